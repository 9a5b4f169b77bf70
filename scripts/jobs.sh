# jobs.sh - sourced by scripts/test and scripts/sample: their one option, the number of jobs
# for building and testing. -j N, -jN or --jobs N, else JOBS=N, else one per processor.
jobs=${JOBS:-}
while [[ $# -gt 0 ]]; do
  case $1 in
    -j | --jobs)
      if [[ $# -lt 2 ]]; then
        echo "$0: $1 needs a number of jobs" >&2
        exit 2
      fi
      jobs=$2
      shift 2
      ;;
    -j* | --jobs=*)
      jobs=${1#-j}
      jobs=${jobs#--jobs=}
      shift
      ;;
    *)
      echo "usage: $0 [-j N]   (or JOBS=N; by default one job per processor)" >&2
      exit 2
      ;;
  esac
done
[[ -n $jobs ]] || jobs=$(nproc 2>/dev/null || echo 2)
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "$0: -j and JOBS take a number of jobs from 1 up, not '$jobs'" >&2
  exit 2
fi
