#!/usr/bin/env bash
# Launcher memory while the main program runs: the launcher's VmRSS (its resident payload, code and
# buffers) once the status program is up and drawing, against a baseline measured in the same run: a
# small static program that only forks, execs the same main program and waits for it.
# Usage: bench/launcher_rss.sh [SINGLE_FILE...] (default: build/ostrel; RUNS, default 5, per file)
# The status program runs with the emulated panel writing PNG frames and lookups that fail at once.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
files=("$@")
((${#files[@]})) || files=("$top/build/ostrel")
work=$(mktemp -d /tmp/ostrel-launcher-rss.XXXXXX)
trap 'rm -rf "$work"' EXIT

cat >"$work/config.json" <<'JSON'
{"callsign": "TEST1", "node": "1234", "stats_url": "https://127.0.0.1:1", "nodelist_url": "https://127.0.0.1:1"}
JSON
# The baseline: fork, exec argv[1] with the rest of the arguments, wait.
cat >"$work/waiter.c" <<'C'
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv) {
    (void)argc;
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return 0;
}
C
cc -O2 -static -o "$work/waiter" "$work/waiter.c"

python3 - "$work" "$runs" "${files[@]}" <<'PY'
import os, signal, statistics, subprocess, sys, time
work, runs, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")

def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as text:
            return [int(p) for p in text.read().split()]
    except OSError:
        return []

def stop(process):
    """Ends the process and whatever it started (the baseline does not pass the signal on)."""
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass

def measure(argv):
    """VmRSS of the process started with argv once its child has drawn frames, in kB."""
    frames = os.path.join(work, "frames")
    subprocess.run(["rm", "-rf", frames], check=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OSTREL_", "FENDRA_"))}
    env.update(OSTREL_CONFIG=os.path.join(work, "config.json"), OSTREL_PANEL="png:" + frames,
               PATH=work + ":/usr/bin:/bin")
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while not (os.path.isdir(frames) and len(os.listdir(frames)) >= 3):
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{argv[0]}: the main program did not start drawing")
            time.sleep(0.05)
        if not children(process.pid):
            raise RuntimeError(f"{argv[0]}: no child")
        return vm_rss_kb(process.pid)
    finally:
        stop(process)

# The baseline runs the very main program that the first single file carries, from a copy of its
# run directory, so both wait for the same child.
def unpacked_main(single_file):
    frames = os.path.join(work, "frames")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OSTREL_", "FENDRA_"))}
    env.update(OSTREL_CONFIG=os.path.join(work, "config.json"), OSTREL_PANEL="png:" + frames)
    subprocess.run(["rm", "-rf", frames], check=True)
    process = subprocess.Popen([single_file], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while True:
            kids = children(process.pid)
            if kids:
                exe = os.readlink(f"/proc/{kids[0]}/exe")
                if not exe.endswith(" (deleted)") and os.path.dirname(exe) != os.path.dirname(single_file):
                    copy = os.path.join(work, "unpacked")
                    subprocess.run(["cp", "-a", os.path.dirname(exe), copy], check=True)
                    return os.path.join(copy, os.path.basename(exe))
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{single_file}: the main program did not start")
            time.sleep(0.02)
    finally:
        stop(process)

main = unpacked_main(files[0])
results = {"baseline (fork, exec, wait)": [], **{f: [] for f in files}}
for _ in range(runs):  # interleaved, so that the machine's state falls on all alike
    results["baseline (fork, exec, wait)"].append(measure([os.path.join(work, "waiter"), main]))
    for f in files:
        results[f].append(measure([f]))

med = {k: statistics.median(v) for k, v in results.items()}
base = med["baseline (fork, exec, wait)"]
print(f"runs: {runs}; medians of the waiting process's VmRSS while the main program draws")
for k, v in med.items():
    print(f"  {v:8.0f} kB  {v / base:6.2f}x baseline  {k}")
PY
