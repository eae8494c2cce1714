"""The plan's table (--plan-table): the memory plan's in-memory peak beside the
measured one, c and d alone at a few large sizes on 1, 2 and all CPUs,
written to docs/memory-plan.md.

Bounded: each run's resident peak only, measured once; c alone on a file of
NUL bytes made as a hole (its conversion's memory is that of any file of its
size: the number has every limb, and its count as many digits less a few),
and d alone on the count that c alone on all CPUs made of it; at the
smallest size also on random data, beside it, to show that the content does
not move the peak.  Runs on one CPU above --plan-table-one-cpu-max (whose
conversions take many minutes) are measured at that size, and the table
gives the larger sizes on one CPU as that size's ratio of peaks, one CPU to
two, times the larger size's peak on two.  Runs go side by side while the
plans' figures of those running, and some room, fit the memory the machine
has available; each that may hold more than BIG in a memory cgroup of its
own (as root), limited to its plan's figure and some more."""

import json
import os
import resource
import shutil
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from .common import KIB, MIB, ROOT, fmt_mib, log, parse_size, size_label, text_table
from .files import write_random
from .memory import BIG, MemoryCgroup, mem_available, measure_once, plan_figures
from .record import git_commit

TABLE_DOC = ROOT / "docs" / "memory-plan.md"
RECORD = "plan-table.json"  # in the build directory: every run's peaks, for --plan-table-keep
ROOM = 512 * MIB  # beside the plans' figures, for the rest of the machine
WITHIN = 1.15


class Cpus:
    """CPUs handed to runs on fewer than all of them: no two such runs share one (CPU 0, which
    other pinned work takes first, last); a run on all of them takes all."""

    def __init__(self, usable):
        self.usable, self.free = usable, list(reversed(usable))
        self.cond = threading.Condition()

    def take(self, n):
        if n >= len(self.usable):
            return list(self.usable)
        with self.cond:
            self.cond.wait_for(lambda: len(self.free) >= n)
            taken, self.free = self.free[:n], self.free[n:]
            return taken

    def give(self, cpus):
        if len(cpus) < len(self.usable):
            with self.cond:
                self.free += cpus
                self.cond.notify_all()


class NoSpill:
    """A child's set-up: in its cgroup (if any), and under a file-size limit that the count of c alone
    (2.41 bytes a byte) fits and a spill's file (3 bytes a byte and more) does not, so that a run left
    too little memory by other work is refused, not spilled and measured."""

    def __init__(self, cgroup, size):
        self.cgroup, self.limit = cgroup, int(size * 2.5) + MIB

    def enter(self):
        if self.cgroup:
            self.cgroup.enter()
        resource.setrlimit(resource.RLIMIT_FSIZE, (self.limit, self.limit))


def wait_for_memory(need, most=600):
    """Until the machine has need bytes available, or most seconds have passed."""
    end = time.monotonic() + most
    while mem_available() < need and time.monotonic() < end:
        time.sleep(5)


class Slots:
    """Memory handed to runs: a run starts once its figure fits beside those running."""

    def __init__(self, total):
        self.total, self.used = total, 0
        self.cond = threading.Condition()

    def take(self, n):
        with self.cond:
            # A run larger than all there is starts alone.
            self.cond.wait_for(lambda: self.used + n <= self.total or self.used == 0)
            self.used += n

    def give(self, n):
        with self.cond:
            self.used -= n
            self.cond.notify_all()


def plan_table(opts):
    zolt = opts.build_dir / "zolt"
    usable = sorted(os.sched_getaffinity(0))
    columns = sorted({1, 2, len(usable)})
    sizes = sorted(opts.plan_table)
    one_max = opts.plan_table_one_cpu_max
    # (kind, size): the CPU counts run there; the most of them makes the count d alone reads.
    runs = {("hole", s): [t for t in columns if t > 1 or s <= one_max] for s in sizes}
    if any(s > one_max for s in sizes):
        runs.setdefault(("hole", one_max), [1, 2])
    runs[("random", sizes[0])] = columns
    data_dir = Path(tempfile.mkdtemp(prefix="zolt-plan-", dir=opts.data_dir))
    slots = Slots(mem_available() - ROOM)
    pinned = Cpus(usable)
    counts = {key: [threading.Event(), None] for key in runs}  # the count's path and digits, once made
    measured = {}  # (mode, kind, size, cpus): peak KiB
    record_path = opts.build_dir / RECORD
    kept = {}  # of an earlier run: (mode, kind, size, cpus): (peak KiB, when), and the counts' digits
    if opts.plan_table_keep and record_path.exists():
        old = json.loads(record_path.read_text())
        kept = {tuple(k.split()[:2]) + tuple(map(int, k.split()[2:])): tuple(v) for k, v in old["peaks"].items()}
        kept_digits = {int(k): v for k, v in old["digits"].items()}
        for redo in opts.plan_table_redo:
            mode, size, cpus = redo.split(":")
            kept.pop((mode, "hole", parse_size(size), int(cpus)), None)
        for key, (v, _) in kept.items():
            measured[key] = v
    else:
        kept_digits = {}

    def run(mode, kind, size, cpus):
        count = counts[(kind, size)]
        # d alone runs where its count is, one directory for every d alone of that count: a link made
        # or removed while another reads it changes its inode, which d alone takes for a count changed.
        work = data_dir / f"{mode}-{kind}-{size}-{cpus}" if mode == "c" else data_dir / f"count-{kind}-{size}"
        try:
            maker = mode == "c" and cpus == max(runs[(kind, size)])
            count_needed = any(("d", kind, size, t) not in kept for t in runs[(kind, size)])
            if (mode, kind, size, cpus) in kept and not (maker and count_needed):
                return
            if mode == "d":
                count[0].wait()
                if count[1] is None:
                    raise RuntimeError(f"no count of {size_label(size)} for d alone")
            if mode == "c":
                work.mkdir()
                if kind == "random":
                    write_random(work / "in", size, opts.seed)
                else:
                    with open(work / "in", "wb") as f:
                        f.truncate(size)
                units = size
            else:
                units = count[1][1]
            need = int(max(plan_figures(opts, mode, units, [cpus])[cpus][:2]) * 1.05) + 256 * MIB
            slots.take(need)
            on = pinned.take(cpus)
            cgroup = MemoryCgroup(need) if need > BIG else None
            try:
                argv = [zolt, "c", "in", "empty"] if mode == "c" else [zolt, "d", "empty", "/dev/null"]
                for attempt in range(3):
                    wait_for_memory(need)
                    try:
                        wall, peak = measure_once(opts, argv, work, ",".join(map(str, on)), NoSpill(cgroup, size))
                        break
                    except RuntimeError as e:  # a run that other work on the machine left too little for
                        if attempt == 2:
                            raise
                        log(f"   {e}; once more")
                        time.sleep(30)
            finally:
                if cgroup:
                    cgroup.close()
                pinned.give(on)
                slots.give(need)
            log(f"   {mode} alone, {'NUL bytes' if kind == 'hole' else kind} {size_label(size)} on {cpus}: "
                f"{fmt_mib(peak)} MiB, {wall:.1f} s")
            measured[(mode, kind, size, cpus)] = peak
            if maker:
                there = data_dir / f"count-{kind}-{size}"
                there.mkdir()
                os.replace(work / "zolt.count", there / "zolt.count")
                (there / "empty").touch()
                count[1] = (there / "zolt.count", (there / "zolt.count").stat().st_size)
        finally:
            if mode == "c" and cpus == max(runs[(kind, size)]):
                count[0].set()
            if mode == "c":
                shutil.rmtree(work, ignore_errors=True)

    # The largest first, so that the small ones fill in beside them; each count's maker before the rest
    # of its size, and d alone after c alone (it waits for its count).
    jobs = [(m, k, s, t) for (k, s), ts in runs.items() for m in ("c", "d") for t in ts]
    jobs.sort(key=lambda j: (j[0] == "d", -j[2], j[3] != max(runs[(j[1], j[2])]), j[1] == "random"))
    started = time.monotonic()
    try:
        with ThreadPoolExecutor(max_workers=opts.plan_table_parallel) as pool:
            for f in [pool.submit(run, *j) for j in jobs]:
                f.result()
        digits_of = {s: counts[("hole", s)][1][1] if counts[("hole", s)][1] else kept_digits[s] for s in sizes}
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    now = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    record = {"digits": {str(k): v for k, v in digits_of.items()},
              "peaks": {" ".join(map(str, k)): kept[k] if k in kept else (v, f"{now} at {git_commit()}")
                        for k, v in measured.items()}}
    record_path.write_text(json.dumps(record, indent=1) + "\n")
    minutes = (time.monotonic() - started) / 60
    rows = table_rows(opts, sizes, columns, one_max, measured, digits_of, kept)
    write_doc(opts, rows, sizes, columns, one_max, measured, minutes)


def table_rows(opts, sizes, columns, one_max, measured, digits_of, kept):
    """Rows of the table: mode, size, CPUs, measured (or extrapolated) MiB, planned MiB, planned ÷ measured."""
    rows = []
    for mode in ("c", "d"):
        for size in sizes:
            for cpus in columns:
                key = (mode, "hole", size, cpus)
                how = "measured"
                if key in measured:
                    peak = measured[key] * KIB
                    if key in kept:
                        how = f"measured {kept[key][1]}"
                else:  # on one CPU above one_max: one_max's ratio of one CPU to two
                    peak = (measured[(mode, "hole", size, 2)] * measured[(mode, "hole", one_max, 1)] /
                            measured[(mode, "hole", one_max, 2)]) * KIB
                    how = f"from {size_label(one_max)}"
                units = size if mode == "c" else digits_of[size]
                planned = max(plan_figures(opts, mode, units, [cpus])[cpus][0], 1)
                rows.append([f"{mode} alone", size_label(size), cpus, fmt_mib(int(peak) // KIB), how,
                             fmt_mib(planned // KIB), f"{planned / peak:.3f}",
                             "yes" if peak <= planned <= WITHIN * peak else "NO"])
    return rows


def write_doc(opts, rows, sizes, columns, one_max, measured, minutes):
    header = ["mode", "file", "CPUs", "measured MiB", "how", "planned MiB", "planned ÷ measured",
              f"within {WITHIN:.2f}"]
    table = text_table(header, rows)
    print(table)
    content = [f"{mode} alone {size_label(s)} on {t}: random {fmt_mib(measured[(mode, 'random', s, t)])}, "
               f"NUL bytes {fmt_mib(measured[(mode, 'hole', s, t)])} MiB"
               for mode in ("c", "d") for s in sizes[:1] for t in columns
               if (mode, "random", s, t) in measured and (mode, "hole", s, t) in measured]
    md = ["# The memory plan against the measured peaks", "",
          f"Written by `python3 bench/run.py --plan-table {','.join(size_label(s) for s in sizes)}` on "
          f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, at commit {git_commit()}, in "
          f"{minutes:.0f} minutes (bench/zoltbench/plan_table.py says how).", "",
          "The plan's in-memory figure (src/program/memory_plan.h's conversion_peak, built from "
          "src/program/memory_figures.h) beside the peak resident set (ru_maxrss) of one whole run of "
          "c alone on a file of NUL bytes and of d alone on its count, pinned to the CPUs given. The "
          f"target: the plan at or above the peak, and at most {WITHIN:.2f} times it. Runs on one CPU "
          f"above {size_label(one_max)} are not measured (many minutes each): their figure is "
          f"{size_label(one_max)}'s ratio of one CPU to two, times the size's peak on two.", "",
          "| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    md += ["| " + " | ".join(map(str, r)) + " |" for r in rows]
    md += ["", "The content does not move the peak, at the smallest size:", ""]
    md += [f"- {line}" for line in content]
    if not opts.no_doc:
        TABLE_DOC.write_text("\n".join(md) + "\n")
        log(f"== wrote {TABLE_DOC}")
