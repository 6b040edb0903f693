#!/usr/bin/env python3
"""What each flavour costs on disk and in memory, measured in one run:

  - sizes: the single file, the program it carries, the Debian package's (stripped) program and the
    package's installed size (when scripts/package has built it into build-deb/), for every build
    directory given;
  - for the build directory of this machine's architecture:
      peak resident memory (VmHWM) of the status program while it uses HTTPS: fake host programs
      report a linked node every cycle and the lookups go to a loopback TLS server (tests/tls_server.py);
      start to first frame on the emulated panel, both flavours alternately, and their ratio;
      the memory charged to a memory cgroup made for the run (page cache of what it reads and writes
      included, as systemd counts a service), when the kernel lets this user make one.

Usage: bench/footprint.py [--runs N] [--seconds S] [--before BUILD_DIR] [BUILD_DIR ...]
       (default: build/ and, when present, build-aarch64/; run after scripts/package for each)
       --before: a build of an earlier version, whose single file is measured alongside as the
       baseline (e.g. a worktree of the previous release built with --target ostrel_onefile)
"""
import argparse
import glob
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MB = 1_000_000


def machine_of(path):
    out = subprocess.run(["readelf", "-h", path], capture_output=True, text=True, check=True).stdout
    return "aarch64" if "AArch64" in out else "x86_64" if "X86-64" in out else "other"


def sizes(build):
    row = {}
    for name, path in (("single file", "ostrel"), ("carried program", "onefile-stage/ostrel.bin")):
        full = os.path.join(build, path)
        if os.path.exists(full):
            row[name] = os.path.getsize(full)
    # The package of the build's architecture, as scripts/package left it in build-deb/.
    deb_arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(machine_of(os.path.join(build, "ostrel"))) \
        if "single file" in row else None
    debs = sorted(glob.glob(os.path.join(top, "build-deb", f"ostrel_*_{deb_arch}.deb")), key=os.path.getmtime)
    if deb_arch and debs:
        listing = subprocess.run(["dpkg-deb", "-c", debs[-1]], capture_output=True, text=True,
                                 check=True).stdout
        for line in listing.splitlines():
            if line.endswith(" ./usr/bin/ostrel"):
                row["package program"] = int(line.split()[2])
        field = subprocess.run(["dpkg-deb", "-f", debs[-1], "Installed-Size"], capture_output=True,
                               text=True, check=True).stdout.strip()
        row["package installed"] = int(field) * 1024
        row["package .deb"] = os.path.getsize(debs[-1])
    return row


class Scene:
    """Fake host programs, a configuration and a loopback TLS server with a linked node to ask about."""

    def __init__(self, work):
        self.work = work
        answers, fake_bin = os.path.join(work, "answers"), os.path.join(work, "bin")
        os.makedirs(answers)
        os.makedirs(fake_bin)
        for name in ("systemctl", "service", "asterisk", "sudo", "hostname"):
            os.symlink(os.path.join(top, "tests/fakes", name), os.path.join(fake_bin, name))
        for key, text in {"hostname": "192.0.2.7\n", "systemctl": "active\n",
                          "asterisk.rpt_xnode_1234": "RPT_RXKEYED=0\nRPT_ALINKS=2,2001TU,2002TU\n"}.items():
            with open(os.path.join(answers, key + ".out"), "w") as f:
                f.write(text)
        pki = os.path.join(work, "pki")
        subprocess.run([sys.executable, os.path.join(top, "tests/tls_server.py"), "certs", pki], check=True)
        routes, port_file = os.path.join(work, "routes.json"), os.path.join(work, "port")
        stats = json.dumps({"stats": {"data": {"keyed": False, "linkedNodes": [{"node": 3001}]}}})
        with open(routes, "w") as f:
            json.dump({p: {"status": 200, "body": stats} for p in
                       ("/api/stats/2001", "/api/stats/2002", "/api/stats/3001")} |
                      {"/nodelist/nodelist-server.php": {"status": 200, "body": "[]"}}, f)
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(top, "tests/tls_server.py"), "serve", "--cert",
             os.path.join(pki, "server.pem"), "--key", os.path.join(pki, "server.key"), "--routes", routes,
             "--log", os.path.join(work, "requests.jsonl"), "--port-file", port_file])
        while not os.path.exists(port_file):
            time.sleep(0.01)
        time.sleep(0.05)
        with open(port_file) as f:
            base = f"https://127.0.0.1:{f.read().strip()}"
        config = os.path.join(work, "config.json")
        with open(config, "w") as f:
            json.dump({"node": "1234", "stats_url": base, "nodelist_url": base,
                       "ca_bundle": os.path.join(pki, "ca.pem")}, f)
        self.frames = os.path.join(work, "frames")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("OSTREL_", "FENDRA_"))}
        self.env.update(PATH=fake_bin, FAKE_DIR=answers, OSTREL_CONFIG=config,
                        OSTREL_PANEL="png:" + self.frames)

    def requests(self):
        try:
            with open(os.path.join(self.work, "requests.jsonl")) as f:
                return sum(1 for _ in f)
        except FileNotFoundError:
            return 0

    def close(self):
        self.server.terminate()
        self.server.wait()


def status_program_pid(proc, single_file):
    if not single_file:
        return proc.pid
    for _ in range(2000):
        try:
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                children = f.read().split()
            if children:
                return int(children[0])
        except FileNotFoundError:
            pass
        time.sleep(0.005)
    return None


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def stop(proc, single_file):
    proc.send_signal(signal.SIGTERM if single_file else signal.SIGINT)
    proc.wait(timeout=30)


def first_frame_ms(command, scene):
    shutil.rmtree(scene.frames, ignore_errors=True)
    # The panel's opening writes a blank frame; the first cycle's splash is the second.
    target = os.path.join(scene.frames, "frame-000002.png")
    start = time.perf_counter()
    proc = subprocess.Popen(command, env=scene.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(target):
        if proc.poll() is not None:
            sys.exit(f"{command[0]} ended with status {proc.returncode} before its first frame")
        time.sleep(0.0005)
    elapsed = time.perf_counter() - start
    stop(proc, "/native/" not in command[0])
    return elapsed * 1000.0


def memory_cgroup():
    """A memory cgroup (v1 or v2) below this process's own, or None when the kernel refuses."""
    with open("/proc/self/cgroup") as f:
        lines = [line.strip().split(":", 2) for line in f]
    for _, controllers, path in lines:
        if "memory" in controllers.split(","):
            base = os.path.join("/sys/fs/cgroup/memory", path.lstrip("/"))
            files = ("memory.max_usage_in_bytes", "memory.usage_in_bytes")
            break
    else:
        base = os.path.join("/sys/fs/cgroup", lines[0][2].lstrip("/"))
        files = ("memory.peak", "memory.current")
    group = os.path.join(base, f"ostrel-footprint-{os.getpid()}")
    try:
        os.mkdir(group)
    except OSError:
        return None
    if not os.path.exists(os.path.join(group, files[1])):
        os.rmdir(group)
        return None
    return group, files


def run_in(command, scene, seconds, single_file, group=None):
    """Runs one flavour with HTTPS in use; gives the status program's VmHWM and the cgroup's figures."""
    shutil.rmtree(scene.frames, ignore_errors=True)
    if group:
        # Into the cgroup before exec, so everything it starts is charged there too.
        command = ["/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group[0]] + command
    asked = scene.requests()
    proc = subprocess.Popen(command, env=scene.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pid = status_program_pid(proc, single_file)
    time.sleep(seconds)
    hwm = vm_hwm_kib(pid) if pid else 0
    charged = None
    if group:
        with open(os.path.join(group[0], group[1][0])) as f:
            peak = int(f.read())
        with open(os.path.join(group[0], group[1][1])) as f:
            current = int(f.read())
        charged = (peak, current)
    stop(proc, single_file)
    if scene.requests() == asked:
        sys.exit(f"{command[-1]} made no HTTPS request in {seconds} s")
    return hwm, charged


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--before")
    parser.add_argument("builds", nargs="*")
    args = parser.parse_args()
    builds = args.builds or [d for d in (os.path.join(top, "build"), os.path.join(top, "build-aarch64"))
                             if os.path.isdir(d)]

    print("sizes (MB = 10^6 bytes)")
    for build in builds + ([args.before] if args.before else []):
        row = sizes(build)
        arch = machine_of(os.path.join(build, "ostrel")) if "single file" in row else "?"
        print(f"  {'before: ' if build == args.before else ''}{build} ({arch}):")
        for name, value in row.items():
            print(f"    {name:20} {value / MB:7.2f} MB")

    native = [b for b in builds if os.path.exists(os.path.join(b, "ostrel"))
              and machine_of(os.path.join(b, "ostrel")) == platform.machine()]
    if not native:
        return
    build = native[0]
    flavours = {"single file": ([os.path.join(build, "ostrel")], True),
                "package program": ([os.path.join(build, "native", "ostrel")], False)}
    if args.before:
        flavours["single file before"] = ([os.path.join(args.before, "ostrel")], True)
    work = tempfile.mkdtemp(prefix="ostrel-footprint.")
    scene = Scene(work)
    try:
        print(f"\nwith HTTPS in use for {args.seconds:.0f} s ({os.path.basename(build)})")
        group = memory_cgroup()
        for name, (command, single_file) in flavours.items():
            hwm, charged = run_in(command, scene, args.seconds, single_file, group)
            line = f"  {name:18} status program peak RSS {hwm / 1024:6.2f} MiB"
            if charged:
                line += f"; cgroup peak {charged[0] / MB:6.2f} MB, at the end {charged[1] / MB:6.2f} MB"
            print(line)
            if group:  # a fresh group per flavour, so the peaks do not mix
                os.rmdir(group[0])
                group = memory_cgroup()
        if group:
            os.rmdir(group[0])
        else:
            print("  (no memory cgroup could be made here: service memory not measured)")

        times = {name: [] for name in flavours}
        for _ in range(args.runs):
            for name, (command, _) in flavours.items():
                times[name].append(first_frame_ms(command, scene))
        medians = {k: statistics.median(v) for k, v in times.items()}
        print(f"\nstart to first frame, medians of {args.runs} runs")
        for k, v in medians.items():
            print(f"  {k:18} {v:8.2f} ms")
        for name in medians:
            if name != "single file":
                print(f"  single file / {name}: {medians['single file'] / medians[name]:.2f}x")
    finally:
        scene.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
