#!/usr/bin/env bash
# Launcher benchmark: prints ratios against baselines measured in the same run.
#  1. A payload of about 64 MiB in 60 files: time from start until the main program runs, against
#     `tar -xf` of an uncompressed tar of the same tree into a fresh directory, and `cp -r`.
#  2. A tiny payload: launcher start-to-exit against running the same main program directly.
# Usage: bench/launcher.sh [RUNS]   (needs the built launcher library; OSTREL_BUILD_DIR as for make-onefile)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-9}
work=$(mktemp -d /tmp/ostrel-launcher-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The main program: prints the wall clock in nanoseconds at its first instruction, then exits.
cat >"$work/stamp.c" <<'C'
#include <time.h>
#include <stdio.h>
int main(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    printf("%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    return 0;
}
C
cc -O2 -static -o "$work/stamp" "$work/stamp.c"

# Big tree: a 27 MB main program (the program padded; trailing bytes do not disturb it), 44 files
# at the top, 15 in four subdirectories: 64 MiB in all.
big="$work/big"
mkdir -p "$big"/{mods,lib-dynload,plugins,certs}
cp "$work/stamp" "$big/main.bin"
head -c $((27 * 1024 * 1024)) /dev/urandom >>"$big/main.bin"
for i in $(seq -w 1 44); do head -c $((650 * 1024)) /dev/urandom >"$big/lib$i.so"; done
for d in mods lib-dynload plugins; do
  for i in 1 2 3 4 5; do head -c $((500 * 1024)) /dev/urandom >"$big/$d/m$i.so"; done
done
head -c $((220 * 1024)) /dev/urandom >"$big/certs/ca-certificates.crt"
"$top/scripts/make-onefile" -o "$work/big-onefile" --main main.bin "$big"
tar -cf "$work/big.tar" -C "$big" .

tiny="$work/tiny"
mkdir -p "$tiny"
cp "$work/stamp" "$tiny/main"
"$top/scripts/make-onefile" -o "$work/tiny-onefile" --main main "$tiny"

python3 - "$work" "$runs" <<'PY'
import os, shutil, statistics, subprocess, sys, time
work, runs = sys.argv[1], int(sys.argv[2])

def timed(argv):
    start = time.time_ns()
    out = subprocess.run(argv, check=True, stdout=subprocess.PIPE).stdout
    return start, time.time_ns(), out

def to_main(argv):
    start, _, out = timed(argv)
    return (int(out.split()[0]) - start) / 1e6

def to_exit(argv):
    start, end, _ = timed(argv)
    return (end - start) / 1e6

def fresh(name):
    path = os.path.join(work, name)
    shutil.rmtree(path, ignore_errors=True)
    os.mkdir(path)
    return path

results = {k: [] for k in ("onefile to main", "onefile to exit", "tar -xf", "cp -r", "tiny onefile", "tiny direct")}
for _ in range(runs):  # interleaved, so that load on the machine falls on all alike
    results["onefile to main"].append(to_main([os.path.join(work, "big-onefile")]))
    results["onefile to exit"].append(to_exit([os.path.join(work, "big-onefile")]))
    results["tar -xf"].append(to_exit(["tar", "-xf", os.path.join(work, "big.tar"), "-C", fresh("tar-out")]))
    target = os.path.join(work, "cp-out")
    shutil.rmtree(target, ignore_errors=True)
    results["cp -r"].append(to_exit(["cp", "-r", os.path.join(work, "big"), target]))
    results["tiny onefile"].append(to_exit([os.path.join(work, "tiny-onefile")]))
    results["tiny direct"].append(to_exit([os.path.join(work, "tiny", "main")]))

med = {k: statistics.median(v) for k, v in results.items()}
print(f"runs: {runs}; medians in ms (spawned from Python, same overhead for all)")
for k, v in med.items():
    print(f"  {k:16s} {v:8.2f}")
print(f"64 MiB / 60 files, launcher start -> main program: {med['onefile to main'] / med['tar -xf']:.2f}x tar -xf, "
      f"{med['onefile to main'] / med['cp -r']:.2f}x cp -r")
print(f"64 MiB / 60 files, launcher start -> exit (incl. clean-up): {med['onefile to exit'] / med['tar -xf']:.2f}x tar -xf")
print(f"tiny payload: launcher {med['tiny onefile'] / med['tiny direct']:.2f}x running the program directly, "
      f"overhead {med['tiny onefile'] - med['tiny direct']:.2f} ms")
PY
