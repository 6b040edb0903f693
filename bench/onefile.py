#!/usr/bin/env python3
"""Time from starting the shipped single file to its first frame on the emulated panel, against
starting the unpacked status program directly, measured alternately in the same run.

Both run with fake host programs that answer at once and lookups pointed at a closed local port, so
the time is start-up: unpacking (single file only), loading the libraries, configuration, the first
cycle's probes and the first frame.

Usage: bench/onefile.py [RUNS]   (after the build; OSTREL_BUILD_DIR overrides build/)
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.environ.get("OSTREL_BUILD_DIR", os.path.join(top, "build"))
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 15


def first_frame_time(command, env, frames):
    shutil.rmtree(frames, ignore_errors=True)
    # The panel's opening writes a blank frame; the first cycle's splash is the second.
    target = os.path.join(frames, "frame-000002.png")
    start = time.perf_counter()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(target):
        if proc.poll() is not None:
            sys.exit(f"{command[0]} ended with status {proc.returncode} before its first frame")
        time.sleep(0.0005)
    elapsed = time.perf_counter() - start
    proc.send_signal(signal.SIGTERM if command[0].endswith("/ostrel") else signal.SIGINT)
    proc.wait(timeout=30)
    return elapsed * 1000.0


def main():
    work = tempfile.mkdtemp(prefix="ostrel-onefile-bench.")
    try:
        answers, fake_bin = os.path.join(work, "answers"), os.path.join(work, "bin")
        os.makedirs(answers)
        os.makedirs(fake_bin)
        for name in ("systemctl", "service", "asterisk", "sudo", "hostname"):
            os.symlink(os.path.join(top, "tests/fakes", name), os.path.join(fake_bin, name))
        for key, text in {"hostname": "192.0.2.7\n", "systemctl": "active\n",
                          "asterisk.rpt_xnode_1234": "RPT_ALINKS=0\n",
                          "asterisk.rpt_stats_1234": "Nodes currently connected to us: <NONE>\n"}.items():
            with open(os.path.join(answers, key + ".out"), "w") as f:
                f.write(text)
        config = os.path.join(work, "config.json")
        with open(config, "w") as f:
            f.write('{"node": "1234", "stats_url": "https://127.0.0.1:1", "nodelist_url": "https://127.0.0.1:1"}')
        frames = os.path.join(work, "frames")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("OSTREL_", "FENDRA_"))}
        env.update(PATH=fake_bin, FAKE_DIR=answers, OSTREL_CONFIG=config, OSTREL_PANEL="png:" + frames)

        single = os.path.join(build, "ostrel")
        direct = os.path.join(build, "onefile-stage", "ostrel.bin")
        times = {"single file": [], "ostrel.bin directly": []}
        for _ in range(runs):
            times["single file"].append(first_frame_time([single], env, frames))
            times["ostrel.bin directly"].append(first_frame_time([direct], env, frames))
        medians = {k: statistics.median(v) for k, v in times.items()}
        print(f"runs: {runs}; start to first frame, medians in ms")
        for k, v in medians.items():
            print(f"  {k:22} {v:8.2f}")
        ratio = medians["single file"] / medians["ostrel.bin directly"]
        print(f"single file / direct: {ratio:.2f}x (adds {100 * (ratio - 1):.0f}%, "
              f"{medians['single file'] - medians['ostrel.bin directly']:.1f} ms)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
