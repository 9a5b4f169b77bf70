#!/usr/bin/python3
"""Runs random archives through two builds of tolvane and tolvane-pack extract and compares them.

    tools/walk_compare.py OLD_DIR NEW_DIR [--cases N] [--seed S] [--jobs-list 1,3,8] [-j N]

OLD_DIR and NEW_DIR each hold a built `tolvane` and `tolvane-pack` (a build directory's
program/ folder). Every case is an archive made here from a seed (stored, compressed and
damaged entries, duplicate names, names that clash as file and directory, names tolvane
skips, payloads large enough to be made ahead in a temporary file) and a starting tree
(files already there, directories and files in the way, symbolic links inside, outside, to
/dev/full and dangling, hard links, the archive itself among the outputs). Each program runs
over a fresh copy of the tree at every TOLVANE_JOBS of the list, old and new alike; the tree
it leaves (kinds, bytes, modes, link targets, link counts), what lies outside it, standard
output, standard error and the exit status must be the same. A case that differs is kept in
a folder of its own and named at the end; the exit status is 1 when any did.
"""
import argparse
import concurrent.futures
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

DIRECTORIES = ["a", "b", "d0", "d1", "日本", "sp ace", "A"]
# Names tolvane skips or writes under another name, and then names that end the run where they
# clash with a file or directory of an earlier entry, or name none.
SKIPPED_NAMES = ["../up", "/abs", "C:x", "ctl\x01x", "lone\ud800.txt", "x" * 5000, "in.pak", "a//f0", "./f2",
                 "a/./f3", "aux", "bad|char"]
FATAL_NAMES = ["", "a/", "f0/under", "a", "d0", "b/f1/deeper"]


def corpus(seed):
    r = random.Random(seed)
    words = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 9))) for _ in range(300)]
    text = b" ".join(r.choice(words) for _ in range(2_000_000))
    noise = r.randbytes(9 << 20)
    return text, noise


TEXT, NOISE = corpus(1)


def contents(r):
    roll = r.random()
    size = (r.randint(0, 3000) if roll < 0.7 else r.randint(3000, 200_000) if roll < 0.9
            else r.randint(1_100_000, 2_600_000) if roll < 0.98 else r.randint(3 << 20, 6 << 20))
    source = NOISE if r.random() < 0.1 else TEXT
    start = r.randint(0, len(source) - size)
    return source[start:start + size]


def entry_name(r, files):
    if r.random() < 0.02:
        return r.choice(SKIPPED_NAMES)
    parts = [r.choice(DIRECTORIES) for _ in range(r.choice([0, 0, 1, 1, 2, 3]))] + [r.choice(files)]
    name = parts[0]
    for part in parts[1:]:
        name += r.choice("/\\") + part
    return name


def make_entry(r, name, offset):
    data = contents(r)
    kind = r.random()
    stored, unpacked, payload = len(data), len(data), data
    if kind < 0.45:
        payload = zlib.compress(data, r.choice([1, 6]))
        if len(payload) == len(data):
            payload += b"\0"
        stored = len(payload)
        if kind < 0.05 and len(payload) > 4:  # does not inflate: written as stored
            flipped = bytearray(payload)
            flipped[len(flipped) // 2] ^= 0x10
            payload = bytes(flipped)
        elif kind < 0.08 and unpacked > 1:  # inflates to more than it says
            unpacked -= 1
        elif kind < 0.10:  # inflates to fewer than it says
            unpacked += 5
    elif kind < 0.50:
        stored = 0
    elif kind < 0.53:
        stored, unpacked, payload = 0, 0, b""
    units = name.encode("utf-16-le", "surrogatepass")
    return {"units": units, "payload": payload, "stored": stored, "unpacked": unpacked, "offset": offset}


def build_pak(r, names):
    body, records = bytearray(), bytearray()
    for name in names:
        entry = make_entry(r, name, len(body))
        body += entry["payload"]
        offset = entry["offset"]
        if r.random() < 0.02:
            offset = 0x7FFFFFF0  # a payload past the end of the archive
        records += struct.pack("<IIII", offset, entry["stored"], entry["unpacked"], len(entry["units"]) // 2)
        records += entry["units"]
    return bytes(body + records + struct.pack("<II", len(names), len(records)))


def native(name):
    return name.replace("\\", "/")


def try_file(path, data):
    try:
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)
    except OSError:
        pass


def try_symlink(target, path):
    try:
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        os.symlink(target, path)
    except OSError:
        pass


def prepare(r, root, names):
    """The starting tree in root/work, with root/outside beside it."""
    work, outside = os.path.join(root, "work"), os.path.join(root, "outside")
    os.makedirs(work)
    os.makedirs(outside)
    for i in range(3):
        try_file(os.path.join(outside, "f%d" % i), b"precious %d" % i)
    plain = [native(n) for n in names if n and ".." not in n and not n.startswith(("/", "\\")) and len(n) < 200
             and "\ud800" not in n]
    if not plain or r.random() < 0.35:
        return
    for name in r.sample(plain, max(1, len(plain) * r.choice([1, 3, 6]) // 10)):
        try_file(os.path.join(work, name), TEXT[:r.choice([0, 5, 3000, 2_500_000])])
    choice = lambda: os.path.join(work, r.choice(plain))
    if r.random() < 0.25:  # a directory of the outputs reached through a link inside
        directory = r.choice(DIRECTORIES)
        if not os.path.lexists(os.path.join(work, directory)):
            os.makedirs(os.path.join(work, "real-" + directory))
            try_symlink("real-" + directory, os.path.join(work, directory))
    if r.random() < 0.2:  # a link that leads outside
        try_symlink("../outside", os.path.join(work, r.choice(DIRECTORIES)))
    if r.random() < 0.15:
        try_symlink("../outside/f1", choice())
    if r.random() < 0.2:  # a write that fails: no room on the disk
        try_symlink("/dev/full", choice())
    if r.random() < 0.1:
        try_symlink("nowhere", choice())
    if r.random() < 0.15:  # a directory where a file is to go
        try:
            os.makedirs(choice())
        except OSError:
            pass
    if r.random() < 0.15:  # a file where a directory is to go
        try_file(os.path.join(work, r.choice(DIRECTORIES)), b"in the way")
    if r.random() < 0.15:  # two outputs that are one file
        first, second = choice(), choice()
        if os.path.isfile(first) and not os.path.lexists(second):
            try:
                os.makedirs(os.path.dirname(second), exist_ok=True)
                os.link(first, second)
            except OSError:
                pass


def make_case(seed, root):
    r = random.Random(seed)
    files = ["f%d" % i for i in range(r.choice([2, 6, 30]))]
    count = r.choice([1, 5, 40, 200, 1500]) if r.random() < 0.9 else 0
    names = [entry_name(r, files) for _ in range(count)]
    if names and r.random() < 0.3:  # a file and, later, a directory of the same name
        at = r.randrange(len(names))
        names.insert(r.randrange(at, len(names) + 1), native(names[at]) + "/under")
    if names and r.random() < 0.3:
        names.insert(r.randrange(len(names) + 1), r.choice(FATAL_NAMES))
    archive = build_pak(r, names)
    prepare(r, root, names)
    inside = r.random() < 0.6
    with open(os.path.join(root, "work/in.pak" if inside else "in.pak"), "wb") as out:
        out.write(archive)
    argument = "in.pak" if inside else "../in.pak"
    pattern = r.choice(DIRECTORIES + files)
    commands = [["tolvane", argument],
                ["tolvane-pack", "extract", argument],
                ["tolvane-pack", "extract", "-v", "--follow-links", argument],
                ["tolvane-pack", "extract", "--keep", "-v", argument],
                ["tolvane-pack", "extract", "-C", "sub/dir", argument, pattern]]
    chosen = [commands[0]] + r.sample(commands[1:], 2)
    locale = "ja_JP.SJIS" if r.random() < 0.15 else "C.UTF-8"
    return chosen, locale


def snapshot(top):
    seen = {}
    for directory, subdirectories, files in os.walk(top):
        for name in subdirectories + files:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            key = os.path.relpath(path, top)
            if os.path.islink(path):
                seen[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                seen[key] = ("dir", oct(info.st_mode & 0o7777))
            else:
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                seen[key] = ("file", info.st_size, digest, oct(info.st_mode & 0o7777), info.st_nlink)
        subdirectories[:] = [d for d in subdirectories if not os.path.islink(os.path.join(directory, d))]
    return seen


def run_one(build, command, jobs, locale, template, scratch):
    root = tempfile.mkdtemp(dir=scratch)
    shutil.copytree(template, root, symlinks=True, dirs_exist_ok=True)
    environment = {"PATH": "/usr/bin:/bin", "LC_ALL": locale, "TOLVANE_JOBS": str(jobs)}
    try:
        done = subprocess.run([os.path.join(build, command[0])] + command[1:], cwd=os.path.join(root, "work"),
                              env=environment, capture_output=True, timeout=600)
        status, out, err = done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired:
        status, out, err = "timeout", b"", b""
    seen = (status, out, err, snapshot(os.path.join(root, "work")), snapshot(os.path.join(root, "outside")))
    shutil.rmtree(root)
    return seen


def compare_case(seed, old, new, jobs_list, keep):
    scratch = tempfile.mkdtemp(prefix="walk-compare-")
    template = os.path.join(scratch, "template")
    os.makedirs(template)
    commands, locale = make_case(seed, template)
    runs, differences = 0, []
    for command in commands:
        for jobs in jobs_list:
            before = run_one(old, command, jobs, locale, template, scratch)
            after = run_one(new, command, jobs, locale, template, scratch)
            runs += 1
            if before != after:
                fields = [name for name, a, b in zip(("status", "stdout", "stderr", "tree", "outside"), before, after)
                          if a != b]
                differences.append("%s TOLVANE_JOBS=%d: %s differ" % (" ".join(command), jobs, ", ".join(fields)))
    if differences and keep:
        shutil.move(template, os.path.join(keep, "case-%d" % seed))
    shutil.rmtree(scratch)
    return seed, runs, differences


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--cases", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs-list", default="1,3,8")
    parser.add_argument("-j", type=int, default=4, help="cases compared at once")
    parser.add_argument("--keep", help="a folder for the starting trees of cases that differ")
    arguments = parser.parse_args()
    jobs_list = [int(j) for j in arguments.jobs_list.split(",")]
    if arguments.keep:
        os.makedirs(arguments.keep, exist_ok=True)
    total_runs, failed = 0, 0
    seeds = range(arguments.seed, arguments.seed + arguments.cases)
    with concurrent.futures.ProcessPoolExecutor(arguments.j) as pool:
        for seed, runs, differences in pool.map(compare_case, seeds, *zip(*[(arguments.old, arguments.new, jobs_list,
                                                                              arguments.keep)] * len(seeds))):
            total_runs += runs
            for difference in differences:
                print("case %d: %s" % (seed, difference), flush=True)
            failed += bool(differences)
    print("%d cases, %d runs compared (each old against new), %d cases differ" % (len(seeds), total_runs, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
