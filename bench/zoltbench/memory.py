"""Memory: the peak memory profile (--memory-profile), which writes the
memory plan's figures, the plan checked at other sizes (--memory-check), and
the runs under a memory cgroup's limit (--memory-limit)."""

import math
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from .common import KIB, MIB, fmt_mib, fmt_ratio, fmt_time, log, size_label, text_table
from .figures import FIGURES, TABLES, read_figures, write_figures
from .files import same_file, write_random
from .record import git_commit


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
    address_space, under that RLIMIT_AS and (wall, peak resident KiB, peak address space KiB,
    KiB of the address space that is not data as the run ends)."""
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
        raise RuntimeError(f"{' '.join(map(str, argv))} in {cwd} ended with status {status}: {out.stderr.strip()}")
    if not address_space:
        return float(wall), int(rss)
    vm_peak, _, vm_size, vm_data = map(int, peak_log.read_text().split())
    peak_log.unlink()
    return float(wall), int(rss), vm_peak, vm_size - vm_data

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


# ---------------------------------------------------------------------------
# The memory profile (--memory-profile): the figures that
# src/program/memory_plan.cpp plans with, written to
# src/program/memory_figures.h (figures.py; BUILD_DIR/memory_figures.h with
# --no-doc).  For each size of --profile-sizes, a random file and its count:
# c alone on the file and d alone on the count, on each of
# profile_columns() CPUs, each run once without a limit (its peak resident
# set) and, up to --space-max, once under an address-space limit far above
# it, where malloc keeps to one arena (its VmPeak, logged by the preloaded
# zolt_bench_peak).  Between two sizes whose ratios per byte differ by more
# than REFINE, the size between them too, up to --refine-max, until the gap
# is narrow: the peak falls where a product changes its course, and the
# plan takes the larger ratio of the two rows around a size.  Then the
# streamed tree's memory against what it is given (zolt_bench_stream, at
# --stream-sizes).  Rows and figures not measured are kept from the header
# as it was.  Last, zolt_bench_plan built from the header just written sets
# the plan's figures beside the measured ones.
#
# --memory-check measures the same at other sizes (on 1, 2 and all CPUs)
# against the plan as built, writing nothing: the plan between its rows.
#
# A run that may hold more than BIG goes in a memory cgroup of its own (as
# root), limited to what the plan lets it hold in memory and some more; no
# run starts unless the machine has room for it by the plan, so none is
# spilled or cut to fewer threads by a plan that finds too little.

PROFILE_SIZES = [s * MIB for s in (4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256)]
STREAM_SIZES = [8 * MIB, 32 * MIB]
REFINE = 0.06
REFINE_LEAST = 32  # a gap narrower than 1/32 of its lower size is not split
BIG = 2 * 1024 * MIB
FAR = 1 << 40  # an address-space limit that no run comes near
DIGITS_PER_BYTE = 2.408239965  # log10(256): a random file's count has about this many digits a byte
PLANNED_SIZE = 4 * MIB  # memory_plan.h's kPlannedSize: the least size planned for


def plan_figures(opts, mode, units, threads):
    """{threads: (peak, address space, least stream memory)} in bytes, of the plan as built
    (zolt_bench_plan)."""
    out = subprocess.run([str(opts.build_dir / "bench" / "zolt_bench_plan"), mode, str(units), *map(str, threads)],
                         check=True, capture_output=True, text=True).stdout.splitlines()
    return {int(t): (int(p), int(s), int(m)) for t, p, s, m in (line.split() for line in out)}


def profile_columns():
    """The CPU counts of the figures' columns: 1, 2, 4, 8 (those below the machine's) and all."""
    usable = len(os.sched_getaffinity(0))
    return [t for t in (1, 2, 4, 8) if t < usable] + [usable]


def mem_available():
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * KIB
    return 1 << 62


class Profiler:
    """Runs of c and d alone on random files, their peaks, and the plan's figures for them."""

    def __init__(self, opts, data_dir):
        self.opts, self.data_dir = opts, data_dir
        self.zolt = opts.build_dir / "zolt"
        self.usable = sorted(os.sched_getaffinity(0))
        self.columns = profile_columns()
        self.works = {}

    def files(self, nbytes):
        """The directory of a random file of nbytes ("in") and its count; the count's digits."""
        if nbytes not in self.works:
            work = self.data_dir / f"w{nbytes}"
            work.mkdir()
            write_random(work / "in", nbytes, self.opts.seed)
            self.run("c", nbytes, work, len(self.usable), False)
            self.works[nbytes] = (work, (work / "zolt.count").stat().st_size)
            os.replace(work / "zolt.count", work / "count")
        return self.works[nbytes]

    def planned(self, mode, units, threads):
        """The plan's (peak, address space) in bytes, as built."""
        return {t: (p, s) for t, (p, s, _) in plan_figures(self.opts, mode, units, threads).items()}

    def run(self, mode, nbytes, work, threads, space):
        """One run on `threads` CPUs, checked: its peak resident KiB, or with space (peak address space
        KiB, KiB not data as it ends)."""
        units = nbytes if mode == "c" else self.works[nbytes][1]
        # Room for the plan's figure and some more: the run stays in memory on all its threads.
        room = int(max(self.planned(mode, units, [threads])[threads]) * 1.05) + 256 * MIB
        if room > mem_available():
            raise RuntimeError(f"{mode} alone on {size_label(nbytes)} may need {room // MIB} MiB: "
                               f"the machine has {mem_available() // MIB} MiB available")
        cgroup = MemoryCgroup(room) if room > BIG else None
        cpus = ",".join(map(str, self.usable[:threads]))
        try:
            if mode == "c":
                argv = [self.zolt, "c", "in", "empty"]
            else:
                shutil.copyfile(work / "count", work / "zolt.count")
                argv = [self.zolt, "d", "empty", "back"]
            got = measure_once(self.opts, argv, work, cpus, cgroup, FAR if space else None)
            if mode == "c" and work.joinpath("count").exists():
                same_file(work / "zolt.count", work / "count", f"c alone on {size_label(nbytes)}")
            if mode == "d":
                same_file(work / "back", work / "in", f"d alone on {size_label(nbytes)}")
                (work / "back").unlink()
        finally:
            if cgroup:
                cgroup.close()
        return (got[2], got[3]) if space else got[1]

    def row(self, mode, nbytes):
        """A row of each figure: the size (bytes or digits) and {figure: [KiB per column]}."""
        work, digits = self.files(nbytes)
        units = nbytes if mode == "c" else digits
        peaks, spaces = [], []
        for t in self.columns:
            peaks.append(self.run(mode, nbytes, work, t, False))
            if nbytes <= self.opts.space_max:
                spaces.append(self.run(mode, nbytes, work, t, True)[0])
            log(f"   {mode} alone, {size_label(nbytes)} ({units} {'bytes' if mode == 'c' else 'digits'}) on "
                f"{t}: {fmt_mib(peaks[-1])} MiB" + (f", {fmt_mib(spaces[-1])} MiB mapped" if spaces else ""))
        return units, {"peak": peaks, "space": spaces or None}


def ratio_step(a, b):
    """The largest step between two rows' ratios per byte, over every column of every figure both have."""
    step = 1.0
    for figure in ("peak", "space"):
        if a[1].get(figure) and b[1].get(figure):
            for x, y in zip(a[1][figure], b[1][figure]):
                ra, rb = x / a[0], y / b[0]
                step = max(step, ra / rb, rb / ra)
    return step


def profile_rows(profiler, mode, sizes):
    """The rows of mode at sizes (bytes of the files), and between them where the ratios step."""
    rows = {n: profiler.row(mode, n) for n in sizes}
    split = True
    while split:
        split = False
        ordered = sorted(rows)
        for lo, hi in zip(ordered, ordered[1:]):
            if hi > profiler.opts.refine_max or (hi - lo) * REFINE_LEAST < lo:
                continue
            if ratio_step(rows[lo], rows[hi]) > 1 + REFINE:
                mid = (lo + hi) // 2
                log(f"   {mode} alone: the ratio steps between {size_label(lo)} and {size_label(hi)}: "
                    f"{mid} bytes too")
                rows[mid] = profiler.row(mode, mid)
                split = True
    return rows


def stream_peaks(opts, mode, units, threads, memories, dir):
    """{memory: the streamed tree's peak of big blocks in memory} (zolt_bench_stream)."""
    usable = sorted(os.sched_getaffinity(0))
    out = subprocess.run([str(opts.build_dir / "bench" / "zolt_bench_stream"), mode, str(units), str(threads),
                          str(dir), *map(str, memories)], check=True, capture_output=True, text=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, usable[:threads])).stdout
    return {int(m): int(p) for m, p in (line.split() for line in out.splitlines())}


def stream_overshoot(opts, data_dir, columns):
    """The most bytes the streamed tree held in memory for each byte it was given, over the memories
    that the plan may give it, from its least to the whole tree's, at each step of the peak found by
    halving; and the table of the steps."""
    spill = data_dir / "stream"
    spill.mkdir()
    worst, rows = 0.0, []
    for mode in ("c", "d"):
        for size in opts.stream_sizes:
            units = size if mode == "c" else round(size * DIGITS_PER_BYTE)
            for t in sorted({1, 2, 4, columns[-1]} & set(columns) | {1}):
                peaks = {}
                top = int(units * (6 if mode == "c" else 2.2))
                coarse, m = [], plan_figures(opts, mode, units, [t])[t][2]
                while m < top:
                    coarse.append(int(m))
                    m *= 1.12
                peaks.update(stream_peaks(opts, mode, units, t, coarse, spill))
                edges = []
                for a, b in zip(coarse, coarse[1:]):
                    if peaks[b] <= peaks[a] * 1.02:
                        continue
                    lo, hi = a, b  # the least memory whose peak is b's
                    while hi - lo > max(MIB // 4, lo // 200):
                        mid = (lo + hi) // 2
                        peaks.update(stream_peaks(opts, mode, units, t, [mid], spill))
                        lo, hi = (lo, mid) if peaks[mid] > peaks[a] * 1.02 else (mid, hi)
                    edges.append(hi)
                m, p = max(peaks.items(), key=lambda kv: kv[1] / kv[0])
                worst = max(worst, p / m)
                rows.append([mode, size_label(size), t, len(peaks), fmt_mib(m // KIB), fmt_mib(p // KIB),
                             f"{p / m:.3f}", " ".join(fmt_mib(e // KIB) for e in edges)])
                log(f"   stream, {mode} alone on {size_label(size)}, {t} threads: at most {p / m:.3f} x "
                    f"its memory (given {fmt_mib(m // KIB)} MiB, held {fmt_mib(p // KIB)} MiB)")
    return worst, rows


def plan_table(profiler, rows_of):
    """Rows of the plan's figures beside the measured ones: rows_of {mode: {nbytes: row}}."""
    out = []
    for mode, rows in rows_of.items():
        for nbytes in sorted(rows):
            units, figures = rows[nbytes]
            plan = profiler.planned(mode, units, profiler.columns)
            for i, t in enumerate(profiler.columns):
                p, s = plan[t]
                peak = figures["peak"][i] * KIB
                space = figures["space"][i] * KIB if figures.get("space") else None
                out.append([f"{mode} alone", size_label(nbytes), t, fmt_mib(peak // KIB), fmt_mib(p // KIB),
                            f"{p / peak:.3f}", fmt_mib(space // KIB) if space else "-",
                            fmt_mib(s // KIB) if space else "-", f"{s / space:.3f}" if space else "-"])
    return out


PLAN_HEADER = ["mode", "file", "CPUs", "peak MiB", "planned", "planned ÷ peak", "address space MiB",
               "planned", "planned ÷ address space"]


def memory_profile(opts):
    data_dir = Path(tempfile.mkdtemp(prefix="zolt-bench-", dir=opts.data_dir))
    sizes = PROFILE_SIZES if opts.profile_sizes is None else opts.profile_sizes
    path = opts.build_dir / "memory_figures.h" if opts.no_doc else FIGURES
    old = read_figures(FIGURES)
    try:
        profiler = Profiler(opts, data_dir)
        columns = profiler.columns
        if old and old["threads"] != columns:
            log(f"   the header was measured on {old['threads']} CPUs, this machine has {columns}: its rows go")
            old = None
        # d's first row at the least count planned for, just above kPlannedSize digits.
        d_sizes = sorted({int(PLANNED_SIZE / DIGITS_PER_BYTE) + 64, *sizes}) if PLANNED_SIZE in sizes else sizes
        rows_of = {"c": profile_rows(profiler, "c", sizes), "d": profile_rows(profiler, "d", d_sizes)}
        stream, stream_rows = (stream_overshoot(opts, data_dir, columns) if opts.stream_sizes
                               else (None, []))
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    tables = {key: dict(old["tables"][key]) if old else {} for key in TABLES}
    for mode, rows in rows_of.items():
        for units, figures in rows.values():
            tables[(mode, "peak")][units] = figures["peak"]
            if figures["space"]:
                tables[(mode, "space")][units] = figures["space"]
    if stream is None and not old:
        raise RuntimeError("no stream figure: measure it (--stream-sizes) or keep a header that has one")
    stream = math.ceil(stream * 1.02 * 100) / 100 if stream is not None else old["stream"]
    measured = []
    if sizes:
        rows = sorted(rows_of["c"])
        measured.append(f"{len(rows)} rows from {size_label(rows[0])} to {size_label(rows[-1])}" if len(rows) > 1
                        else f"the rows of {size_label(rows[0])}")
        if opts.space_max < max(sizes):
            measured.append(f"address space up to {size_label(opts.space_max)}")
    if stream_rows:
        measured.append(f"the stream at {', '.join(size_label(n) for n in opts.stream_sizes)}")
    note = (f"// Measured: {time.strftime('%Y-%m-%d')} at {git_commit()} on {columns[-1]} CPUs: "
            + "; ".join(measured) + ".")
    # A run of every size and the stream measures all anew; any other adds to what was measured before.
    full = set(PROFILE_SIZES) <= set(sizes) and stream_rows
    notes = ([] if full or not old else [n for n in old["notes"] if re.match(r"// Measured: \d{4}-", n)]) + [note]
    write_figures(path, columns, tables, stream, notes, REFINE)
    log(f"== wrote {path}")
    for mode in ("c", "d"):
        rows = [[size_label(n), u, *(fmt_mib(k) for k in f["peak"]), *(fmt_mib(k) for k in f["space"] or [])]
                for n, (u, f) in sorted(rows_of[mode].items())]
        print(f"{mode} alone: peak MiB on {', '.join(map(str, columns))} CPUs, then address space")
        print(text_table(["file", "bytes" if mode == "c" else "digits", *map(str, columns),
                          *(f"{t} mapped" for t in columns)], rows))
        print()
    if stream_rows:
        print(f"The streamed tree's memory: at most {stream:.2f} x what it is given (the worst below, 2% on top)")
        print(text_table(["mode", "file", "threads", "runs", "given MiB", "held MiB", "held ÷ given",
                          "steps of the peak at (MiB given)"], stream_rows))
        print()
    if path == FIGURES:
        subprocess.run(["cmake", "--build", str(opts.build_dir), "--target", "zolt_bench_plan"], check=True,
                       stdout=subprocess.DEVNULL)
        print("The plan from the header just written, beside what the runs measured:")
        print(text_table(PLAN_HEADER, plan_table(profiler, rows_of)))


def memory_check(opts):
    data_dir = Path(tempfile.mkdtemp(prefix="zolt-bench-", dir=opts.data_dir))
    try:
        profiler = Profiler(opts, data_dir)
        profiler.columns = sorted({1, 2, profiler.columns[-1]})
        rows_of = {mode: {n: profiler.row(mode, n) for n in opts.memory_check} for mode in ("c", "d")}
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    print("The plan as built, beside what the runs measured:")
    print(text_table(PLAN_HEADER, plan_table(profiler, rows_of)))

def conversion_files(opts, data_dir, size):
    """A random file of size bytes and its count, made with c alone."""
    work = data_dir / f"w{size}"
    work.mkdir(exist_ok=True)
    write_random(work / "in", size, opts.seed)
    measure_once(opts, [opts.build_dir / "zolt", "c", "in", "empty"], work)
    return work, (work / "zolt.count").read_bytes()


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
