"""Memory: the peak memory profile (--memory-profile) and the runs under a
memory cgroup's limit (--memory-limit)."""

import os
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from .common import KIB, MIB, fmt_mib, fmt_ratio, fmt_time, log, size_label, text_table
from .files import make_data, same_file


# Memory.  --memory-profile prints the figures src/program/memory_plan.cpp
# plans with, to be copied there when the engine changes: for sizes x thread
# counts, the peak resident set of `c` and `d` alone per byte converted (c)
# and per digit (d), and their peak address space (VmPeak, read by the
# preloaded zolt_bench_peak as the run ends) in a run under an address-space
# limit far above it, where malloc keeps to one arena: the program's own
# (d on a one-digit count), per byte or digit on one thread, and per further
# CPU.  --memory-limit runs `c` and `d` alone on one random file under a
# memory cgroup's limit (as root), each beside the same run without it, and
# samples the private address space (VmData) of the limited runs, which
# spill: the figure for a spilled run under RLIMIT_DATA.

PROFILE_SIZES = [4 * MIB, 16 * MIB, 64 * MIB]
PROFILE_THREADS = [1, 2, 4, 8, 15]


def memory_cgroup_home():
    """The directory of this process's memory cgroup, and whether it is v2."""
    mounts = Path("/proc/self/mountinfo").read_text().splitlines()
    v1 = v2 = None
    for line in mounts:
        f = line.split()
        dash = f.index("-")
        if f[dash + 1] == "cgroup" and "memory" in f[dash + 3].split(",") and not v1:
            v1 = (f[4], f[3])
        elif f[dash + 1] == "cgroup2" and not v2:
            v2 = (f[4], f[3])
    mount = v1 or v2
    if not mount:
        raise RuntimeError("no memory cgroup hierarchy is mounted")
    for line in Path("/proc/self/cgroup").read_text().splitlines():
        ident, controllers, path = line.split(":", 2)
        if (v1 and "memory" in controllers.split(",")) or (not v1 and ident == "0"):
            root = mount[1].rstrip("/")
            return Path(mount[0] + path[len(root):]), not v1
    raise RuntimeError("this process is in no memory cgroup")


class MemoryCgroup:
    """A memory cgroup below this process's, limited to `limit` bytes."""

    def __init__(self, limit):
        home, self.v2 = memory_cgroup_home()
        self.dir = home / f"zolt-bench-{os.getpid()}-{limit}"
        self.dir.mkdir()
        (self.dir / ("memory.max" if self.v2 else "memory.limit_in_bytes")).write_text(str(limit))

    def enter(self):  # in the child, before exec: it and its children go in
        (self.dir / "cgroup.procs").write_text(str(os.getpid()))

    def close(self):
        self.dir.rmdir()


def measure_once(opts, argv, cwd, cpus=None, cgroup=None, address_space=None):
    """(wall seconds, peak resident KiB) of one run of argv, which must succeed; with
    address_space, under that RLIMIT_AS and (wall, peak resident KiB, peak address space KiB)."""
    cmd = [str(opts.build_dir / "bench" / "zolt_bench_measure"), "--cwd", str(cwd)]
    cmd += ["--cpus", cpus] if cpus else []
    env = None
    if address_space:
        peak_log = Path(cwd) / "peak.log"
        peak_log.unlink(missing_ok=True)
        cmd += ["--address-space", str(address_space),
                "--preload", str(opts.build_dir / "bench" / "libzolt_bench_peak.so")]
        env = dict(os.environ, ZOLT_BENCH_PEAK_LOG=str(peak_log))
    out = subprocess.run(cmd + ["--", *map(str, argv)], check=True, capture_output=True, text=True,
                         preexec_fn=cgroup.enter if cgroup else None, env=env)
    wall, _, _, rss, _, status = out.stdout.split()
    if int(status) != 0:
        raise RuntimeError(f"{' '.join(map(str, argv))} ended with status {status}")
    if not address_space:
        return float(wall), int(rss)
    vm_peak = int(peak_log.read_text().split()[0])
    peak_log.unlink()
    return float(wall), int(rss), vm_peak


def sampled_data_peak(argv, cwd, cgroup):
    """Runs argv (which must succeed) in cgroup, reading its VmData every half millisecond;
    the largest, in KiB."""
    p = subprocess.Popen([str(a) for a in argv], cwd=cwd, preexec_fn=cgroup.enter,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    while p.poll() is None:
        try:
            for line in Path(f"/proc/{p.pid}/status").read_text().splitlines():
                if line.startswith("VmData:"):
                    peak = max(peak, int(line.split()[1]))
        except (OSError, ValueError, IndexError):
            pass
        time.sleep(0.0005)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, argv))} ended with status {p.returncode}")
    return peak


def conversion_files(opts, data_dir, size):
    """A random file of size bytes and its count, made with c alone."""
    work = data_dir / f"w{size}"
    work.mkdir(exist_ok=True)
    make_data(work / "in", "random", size, opts.seed)
    zolt = opts.build_dir / "zolt"
    measure_once(opts, [zolt, "c", "in", "empty"], work)
    return work, (work / "zolt.count").read_bytes()


def memory_profile(opts):
    usable = sorted(os.sched_getaffinity(0))
    zolt = opts.build_dir / "zolt"
    data_dir = Path(tempfile.mkdtemp(prefix="zolt-bench-", dir=opts.data_dir))
    far = 1 << 40  # an address-space limit that no run comes near
    rows, space_rows = [], []
    try:
        tiny = data_dir / "tiny"
        tiny.mkdir()
        (tiny / "in").write_bytes(b"\x01")
        (tiny / "zolt.count").write_text("5")
        program = measure_once(opts, [zolt, "d", "in", "out"], tiny, address_space=far)[2]
        for size in PROFILE_SIZES if opts.profile_sizes is None else opts.profile_sizes:
            work, count = conversion_files(opts, data_dir, size)
            one = None
            for t in [t for t in PROFILE_THREADS if t <= len(usable)]:
                cpus = ",".join(map(str, usable[:t]))
                _, c_rss = measure_once(opts, [zolt, "c", "in", "empty"], work, cpus)
                if (work / "zolt.count").read_bytes() != count:
                    raise RuntimeError("c alone gave another count")
                _, d_rss = measure_once(opts, [zolt, "d", "empty", "back"], work, cpus)
                same_file(work / "back", work / "in", "d alone")
                rows.append([size_label(size), t, fmt_mib(c_rss), f"{c_rss * KIB / size:.2f}", len(count),
                             fmt_mib(d_rss), f"{d_rss * KIB / len(count):.2f}"])
                c_vm = measure_once(opts, [zolt, "c", "in", "empty"], work, cpus, address_space=far)[2]
                d_vm = measure_once(opts, [zolt, "d", "empty", "back"], work, cpus, address_space=far)[2]
                one = one or (c_vm, d_vm)
                further = [f"{(vm - base) / (t - 1) / KIB:.1f}" if t > 1 else "-" for vm, base in zip((c_vm, d_vm), one)]
                space_rows.append([size_label(size), t, fmt_mib(c_vm), f"{(c_vm - program) * KIB / size:.2f}",
                                   further[0], fmt_mib(d_vm), f"{(d_vm - program) * KIB / len(count):.2f}",
                                   further[1]])
                log(f"   {size_label(size)} on {t}: c {fmt_mib(c_rss)} ({fmt_mib(c_vm)} mapped), "
                    f"d {fmt_mib(d_rss)} ({fmt_mib(d_vm)} mapped)")
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    print(text_table(["size", "threads", "c peak", "per byte", "digits", "d peak", "per digit"], rows))
    print()
    print(f"Address space under a limit (one malloc arena); the program alone: {fmt_mib(program)} MiB")
    print(text_table(["size", "CPUs", "c VmPeak", "beyond the program, per byte", "MiB per further CPU",
                      "d VmPeak", "per digit", "MiB per further CPU"], space_rows))


def memory_limit(opts):
    zolt = opts.build_dir / "zolt"
    data_dir = Path(tempfile.mkdtemp(prefix="zolt-bench-", dir=opts.data_dir))
    rows = []
    try:
        work, count = conversion_files(opts, data_dir, opts.limit_size)
        data = {}
        for limit in opts.memory_limit:
            series = {}
            for rep in range(opts.reps):
                for name, limited in (("free", False), ("limited", True)):
                    cgroup = MemoryCgroup(limit) if limited else None
                    try:
                        (work / "zolt.count").unlink()
                        c = measure_once(opts, [zolt, "c", "in", "empty"], work, cgroup=cgroup)
                        if (work / "zolt.count").read_bytes() != count:
                            raise RuntimeError(f"c alone under {size_label(limit)} gave another count")
                        d = measure_once(opts, [zolt, "d", "empty", "back"], work, cgroup=cgroup)
                        same_file(work / "back", work / "in", f"d alone under {size_label(limit)}")
                        if limited and rep == 0:
                            data[limit] = (sampled_data_peak([zolt, "c", "in", "empty"], work, cgroup),
                                           sampled_data_peak([zolt, "d", "empty", "back"], work, cgroup))
                    finally:
                        if cgroup:
                            cgroup.close()
                    series.setdefault(name, []).append((c, d))
                    log(f"   {name} {size_label(limit)}: c {fmt_time(c[0])}, d {fmt_time(d[0])}")
            for i, mode in enumerate(("c alone", "d alone")):
                free = statistics.median(x[i][0] for x in series["free"])
                limited = statistics.median(x[i][0] for x in series["limited"])
                peak = max(x[i][1] for x in series["limited"])
                rows.append([mode, size_label(opts.limit_size), size_label(limit), fmt_time(free),
                             fmt_time(limited), fmt_ratio(limited / free), fmt_mib(peak),
                             fmt_mib(data[limit][i])])
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    print(text_table(["mode", "file", "cgroup limit", "no limit", "limited", "limited ÷ no limit",
                      "peak MiB limited", "VmData MiB limited"], rows))
