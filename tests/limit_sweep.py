#!/usr/bin/env python3
"""Runs c and d alone under a limit swept in steps, and fails every run that
the memory plan accepted and that did not complete.

    tests/limit_sweep.py [--zolt build/zolt] [--sizes 8M,32M,64M] [--cpus 1,2,4]
                         [--modes c,d] [--limits data,as,cgroup] [--step 1M] [--pool 0-7]

For each size, mode, CPU count (pinned, as taskset does) and kind of limit
(RLIMIT_DATA, RLIMIT_AS, a v1 or v2 memory cgroup of its own, made and
removed here, as root), the limit goes up from the least under which the
program starts at all, a step at a time, until the run has gone in memory
on all its CPUs `--past` times running.  Each run is one of:

  refused    status 1 and the plan's one line ("zolt: converting needs ...")
  done       status 0 and the right bytes (c: the count made without a limit;
             d: the file itself), and how it ran: in memory or spilled (an
             unnamed file open), on how many threads at most
  FAILED     anything else: "zolt: out of memory", a signal (a cgroup's OOM
             kill), a wrong result, another message, or a refusal under a
             limit larger than one that let the run complete (the plan's
             line is not a line)

Runs go side by side on the CPUs of --pool (one group of --cpus CPUs each).
Prints a line per run that is not a refusal below the first acceptance, a
summary per series, and exits 1 if any run FAILED.  Not part of CI: the
default sweep takes hours (a few minutes per series at 32 MiB on 1 CPU with
8 CPUs in the pool); --sizes 32M --cpus 1 --modes c --limits data is a
short one.  Needs nothing beyond Python 3 and bench/zoltbench beside it.
"""

import argparse
import concurrent.futures
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

# The benchmark's package finds this process's memory cgroup; one finding of it, shared.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
from zoltbench.memory import memory_cgroup_home  # noqa: E402

MIB = 1 << 20
REFUSAL = re.compile(r"^zolt: converting needs ", re.M)


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(float(text[:-1]) * units[text[-1]]) if text[-1] in units else int(text)


def parse_cpus(text):
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus += range(int(lo), int(hi or lo) + 1)
    return cpus


# ---------------------------------------------------------------------------
# Memory cgroups: v1's memory hierarchy where one is mounted, else v2.

def cgroup_home():
    """This process's memory cgroup (the benchmark's finding of it), and whether it is v2; None
    where no memory hierarchy is mounted or the process is in none."""
    try:
        return memory_cgroup_home()
    except RuntimeError:
        return None, False


def limiting(kind, limit, cgroup, cpus=None):
    """What a child runs before exec to be under `limit` bytes of `kind` (data, as or cgroup), on
    `cpus` if given."""

    def before_exec():
        if cpus is not None:
            os.sched_setaffinity(0, cpus)
        if kind == "data":
            resource.setrlimit(resource.RLIMIT_DATA, (limit, limit))
        elif kind == "as":
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        if cgroup:
            cgroup.enter()

    return before_exec


class Cgroup:
    serial = 0
    lock = threading.Lock()

    def __init__(self, limit):
        home, self.v2 = cgroup_home()
        with Cgroup.lock:
            Cgroup.serial += 1
            self.dir = home / f"zolt-sweep-{os.getpid()}-{Cgroup.serial}"
        self.dir.mkdir()
        (self.dir / ("memory.max" if self.v2 else "memory.limit_in_bytes")).write_text(str(limit))
        self.procs = os.open(self.dir / "cgroup.procs", os.O_WRONLY)

    def enter(self):
        """In a child before exec: it, and what it execs, go in.  Writing 0 moves the writer; the file
        was opened before the fork, so nothing here allocates."""
        os.write(self.procs, b"0")

    def close(self):
        os.close(self.procs)
        for _ in range(50):
            try:
                self.dir.rmdir()
                return
            except OSError:
                time.sleep(0.1)


# ---------------------------------------------------------------------------
# One run.

def watch(pid, tmpdir, seen):
    """Samples the run's threads and open unnamed files until it ends."""
    fd_dir = Path(f"/proc/{pid}/fd")
    while True:
        try:
            status = Path(f"/proc/{pid}/status").read_text()
            if "State:\tZ" in status:
                return
            threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
            seen["threads"] = max(seen["threads"], threads)
            if not seen["spill"]:
                for fd in fd_dir.iterdir():
                    target = os.readlink(fd)
                    # The spill's and the store's files, not the new count's (in the working directory).
                    if target.startswith(f"{tmpdir}/#"):
                        seen["spill"] = True
                        break
        except (OSError, AttributeError, ValueError):
            return
        time.sleep(0.02)


def run_once(opts, series, limit, cpus, job_dir):
    """(outcome, detail, seen) of one run under limit."""
    mode, files = series["mode"], series["files"]
    for p in job_dir.iterdir():
        p.unlink()
    if mode == "c":
        argv = [opts.zolt, "c", files / "in", job_dir / "empty"]
    else:
        # A copy: a link would change the one file's status (its links) under the runs beside.
        shutil.copyfile(files / "zolt.count", job_dir / "zolt.count")
        argv = [opts.zolt, "d", files / "empty", job_dir / "out"]
    kind = series["limit"]
    cgroup = Cgroup(limit) if kind == "cgroup" else None

    before_exec = limiting(kind, limit, cgroup, cpus)

    seen = {"threads": 0, "spill": False}
    try:
        child = subprocess.Popen([str(a) for a in argv], cwd=job_dir, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=str(opts.tmpdir)),
                                 preexec_fn=before_exec)
        watcher = threading.Thread(target=watch, args=(child.pid, opts.tmpdir, seen))
        watcher.start()
        try:
            _, err = child.communicate(timeout=opts.timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            _, err = child.communicate()
            watcher.join()
            return "FAILED", f"still running after {opts.timeout} s", seen
        watcher.join()
    finally:
        if cgroup:
            cgroup.close()
    err = err.decode(errors="replace").strip()
    status = child.returncode
    if status == 1 and REFUSAL.search(err) and err.count("\n") == 0:
        return "refused", err, seen
    if status != 0:
        how = f"signal {-status}" if status < 0 else f"status {status}"
        return "FAILED", f"{how}: {err or '(nothing on stderr)'}", seen
    if mode == "c":
        same = subprocess.run(["cmp", "-s", files / "zolt.count", job_dir / "zolt.count"]).returncode == 0
    else:
        same = subprocess.run(["cmp", "-s", files / "in", job_dir / "out"]).returncode == 0
    return ("done", "", seen) if same else ("FAILED", "wrong result", seen)


# ---------------------------------------------------------------------------
# A series: one size, mode, CPU count and kind of limit.

def make_files(opts, size):
    files = opts.work / f"files-{size}"
    if files.exists():
        return files
    files.mkdir()
    rng = random.Random(opts.seed * 1000003 + size)
    with open(files / "in", "wb") as f:
        for at in range(0, size, MIB):
            f.write(rng.randbytes(min(MIB, size - at)))
    (files / "empty").write_bytes(b"")
    subprocess.run([opts.zolt, "c", files / "in", files / "empty"], cwd=files, check=True,
                   stdout=subprocess.DEVNULL)
    return files


def floor_of(opts, kind):
    """The least limit (in steps) under which zolt starts: c5 on a one-byte file."""
    probe = opts.work / "probe"
    probe.mkdir(exist_ok=True)
    (probe / "in").write_bytes(b"\x07")
    for mib in range(1, 256):
        limit = mib * MIB
        cgroup = Cgroup(limit) if kind == "cgroup" else None

        before_exec = limiting(kind, limit, cgroup)

        try:
            ok = subprocess.run([opts.zolt, "c5", probe / "in", probe / "out"], cwd=probe, preexec_fn=before_exec,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        finally:
            if cgroup:
                cgroup.close()
        if ok:
            return limit
    raise RuntimeError(f"zolt does not start under any {kind} limit up to 255 MiB")


def sweep_series(opts, series, groups):
    limit = max(series["floor"], opts.start)
    limit = (limit + opts.step - 1) // opts.step * opts.step
    rows, in_memory_run, failed = [], 0, 0
    first_done = None
    job_dirs = [Path(tempfile.mkdtemp(prefix="job-", dir=opts.work)) for _ in groups]
    with concurrent.futures.ThreadPoolExecutor(len(groups)) as pool:
        while in_memory_run < opts.past and limit <= opts.most:
            limits = [limit + i * opts.step for i in range(len(groups))]
            results = list(pool.map(lambda a: run_once(opts, series, *a),
                                    [(l, g, d) for l, g, d in zip(limits, groups, job_dirs)]))
            for l, (outcome, detail, seen) in zip(limits, results):
                if outcome == "done" and first_done is None:
                    first_done = l
                if outcome == "refused" and first_done is not None and first_done < l:
                    outcome, detail = "FAILED", f"refused above {first_done // MIB} MiB, which completed: {detail}"
                way = f"{'spilled' if seen['spill'] else 'in memory'}, {seen['threads']} threads"
                rows.append((l, outcome, detail, way))
                if outcome == "FAILED":
                    failed += 1
                if outcome != "refused" or first_done is not None or opts.verbose:
                    print(f"  {l // MIB:6d} MiB  {outcome:8s} {way if outcome == 'done' else detail}", flush=True)
                elif outcome == "refused" and (l // opts.step) % 16 == 0:
                    print(f"  {l // MIB:6d} MiB  refused  {detail}", flush=True)
                all_threads = seen["threads"] >= series["cpus"]
                in_memory_run = in_memory_run + 1 if outcome == "done" and not seen["spill"] and all_threads else 0
            limit = limits[-1] + opts.step
    for d in job_dirs:
        shutil.rmtree(d, ignore_errors=True)
    return rows, failed, first_done


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    root = Path(__file__).resolve().parent.parent
    ap.add_argument("--zolt", type=Path, default=root / "build" / "zolt")
    ap.add_argument("--sizes", type=lambda t: [parse_size(s) for s in t.split(",")],
                    default=[8 * MIB, 32 * MIB, 64 * MIB])
    ap.add_argument("--cpus", type=lambda t: [int(c) for c in t.split(",")], default=[1, 2, 4])
    ap.add_argument("--modes", type=lambda t: t.split(","), default=["c", "d"])
    ap.add_argument("--limits", type=lambda t: t.split(","), default=["data", "as", "cgroup"])
    ap.add_argument("--step", type=parse_size, default=MIB, help="the limit's step (default 1M)")
    ap.add_argument("--start", type=parse_size, default=0,
                    help="the least limit swept (default: the least under which zolt starts)")
    ap.add_argument("--most", type=parse_size, default=64 << 30, help="the largest limit swept")
    ap.add_argument("--past", type=int, default=3,
                    help="a series ends after this many runs in a row in memory on all its CPUs (default 3)")
    ap.add_argument("--pool", type=parse_cpus, default=sorted(os.sched_getaffinity(0))[:8],
                    help="the CPUs the runs share (default the first 8 usable)")
    ap.add_argument("--timeout", type=float, default=900, help="seconds a run may take (default 900)")
    ap.add_argument("--work", type=Path, help="a directory for the files (default a fresh one in TMPDIR)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--verbose", action="store_true", help="print every refusal too")
    opts = ap.parse_args()
    opts.zolt = opts.zolt.resolve()
    if not opts.zolt.is_file():
        sys.exit(f"no zolt binary at {opts.zolt} (build it first)")
    if "cgroup" in opts.limits and cgroup_home()[0] is None:
        sys.exit("no memory cgroup hierarchy to make cgroups in (drop cgroup from --limits)")
    own_work = opts.work is None
    opts.work = Path(tempfile.mkdtemp(prefix="zolt-sweep-")) if own_work else opts.work.resolve()
    opts.work.mkdir(parents=True, exist_ok=True)
    opts.tmpdir = opts.work / "spill"
    opts.tmpdir.mkdir(exist_ok=True)
    summary, failures = [], 0
    try:
        floors = {kind: floor_of(opts, kind) for kind in opts.limits}
        for size in opts.sizes:
            files = make_files(opts, size)
            for mode in opts.modes:
                for cpus in opts.cpus:
                    groups = [opts.pool[i:i + cpus] for i in range(0, len(opts.pool) - cpus + 1, cpus)]
                    if not groups:
                        sys.exit(f"--pool has fewer than {cpus} CPUs")
                    for kind in opts.limits:
                        series = {"mode": mode, "cpus": cpus, "limit": kind, "files": files,
                                  "floor": floors[kind]}
                        name = f"{mode} alone, {size // MIB} MiB, {cpus} CPU{'s' if cpus > 1 else ''}, {kind}"
                        print(f"{name}:", flush=True)
                        started = time.monotonic()
                        rows, failed, first = sweep_series(opts, series, groups)
                        failures += failed
                        done = sum(1 for r in rows if r[1] == "done")
                        summary.append((name, first, rows[-1][0] if rows else 0, done, failed,
                                        time.monotonic() - started))
    finally:
        if own_work:
            shutil.rmtree(opts.work, ignore_errors=True)
    print()
    print(f"{'series':44s} {'first accepted':>15s} {'last':>8s} {'done':>5s} {'FAILED':>7s} {'time':>7s}")
    for name, first, last, done, failed, seconds in summary:
        first_text = f"{first // MIB} MiB" if first else "-"
        print(f"{name:44s} {first_text:>15s} {last // MIB:5d} MiB {done:5d} {failed:7d} {seconds:6.0f}s")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
