#!/bin/sh
# package_test.sh deb BUILD_DIR | zip WINDOWS_BUILD_DIR
# Makes the package of a build with cpack into a scratch directory and checks what it holds;
# the Debian package is also unpacked into a scratch root, where its programs must run.
# Exits 77 (skipped) when the Windows build is not there.
set -eu
kind=$1
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }
has() { grep -qx "$1" "$scratch/contents" || fail "the package lacks $1; it holds:$(printf '\n'; cat "$scratch/contents")"; }

case $kind in
deb)
    (cd "$build" && cpack -G DEB -B "$scratch/out" >/dev/null)
    deb=$(ls "$scratch"/out/*.deb)
    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' > "$scratch/contents"
    for path in usr/bin/tolvane usr/bin/tolvane-pack usr/share/man/man1/tolvane.1 usr/share/man/man1/tolvane-pack.1 \
                usr/share/doc/tolvane/README.md; do
        has "$path"
    done
    depends=$(dpkg-deb -f "$deb" Depends)
    case $depends in *zlib1g*) ;; *) fail "Depends names no zlib: $depends" ;; esac

    dpkg -x "$deb" "$scratch/unpacked"
    bin=$scratch/unpacked/usr/bin
    "$bin/tolvane-pack" --version | head -n 1 | grep -qx "tolvane-pack 1.0" || fail "tolvane-pack --version"
    mkdir -p "$scratch/cycle/tree/sub" "$scratch/cycle/out"
    printf 'packed and unpacked\n' > "$scratch/cycle/tree/sub/a.txt"
    printf 'second\n' > "$scratch/cycle/tree/b.txt"
    (cd "$scratch/cycle" && "$bin/tolvane-pack" create g.pak tree && "$bin/tolvane-pack" test g.pak >/dev/null) ||
        fail "create and test with the unpacked tolvane-pack"
    (cd "$scratch/cycle/out" && "$bin/tolvane" ../g.pak) || fail "tolvane from the package"
    diff -r "$scratch/cycle/tree" "$scratch/cycle/out" || fail "the unpacked tolvane wrote another tree"
    [ "$(cd "$scratch/cycle" && "$bin/tolvane-pack" extract -O g.pak b.txt)" = second ] || fail "extract -O"
    groff -man -Tutf8 "$scratch/unpacked/usr/share/man/man1/tolvane-pack.1" >/dev/null 2>&1 || fail "the manual page"
    ;;
zip)
    [ -f "$build/CPackConfig.cmake" ] || { echo "no Windows build in $build (the windows-i686 preset)"; exit 77; }
    (cd "$build" && cpack -G ZIP -B "$scratch/out" >/dev/null)
    zip=$(ls "$scratch"/out/*.zip)
    top=$(basename "$zip" .zip)
    unzip -Z1 "$zip" > "$scratch/contents"
    for path in tolvane.exe tolvane-pack.exe README.txt licences/gcc-runtime.txt licences/mingw-w64.txt licences/zlib.txt; do
        has "$top/$path"
    done
    if grep -v "^$top/licences/" "$scratch/contents" | grep -qvxE "$top/(tolvane\.exe|tolvane-pack\.exe|README\.txt|licences/)?"; then
        fail "the .zip holds more than it should: $(cat "$scratch/contents")"
    fi
    unzip -p "$zip" "$top/README.txt" | head -n 1 | od -c | grep -q '\\r  \\n' || fail "README.txt does not end its lines in CR LF"
    unzip -p "$zip" "$top/licences/zlib.txt" | grep -q "Jean-loup Gailly" || fail "licences/zlib.txt is not zlib's licence"
    unzip -p "$zip" "$top/licences/gcc-runtime.txt" | grep -q "GCC RUNTIME LIBRARY EXCEPTION" ||
        fail "licences/gcc-runtime.txt lacks the run-time library exception"
    ;;
*)
    fail "unknown kind $kind"
    ;;
esac
echo "package_test: $kind package holds what it should"
