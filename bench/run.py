#!/usr/bin/env python3
"""zolt's benchmark: every mode against its floor, measured side by side.

Builds zolt and the benchmark programs in Release (build-bench/), makes the
files (random bytes; all 0x00 and all 0xFF; random bytes ending in a long run
of 0x00 or 0xFF; one hole of a sparse file) in a temporary directory,
and times every mode with the baselines on the same file, in interleaved
rounds so that a busy moment of the machine falls on all of them alike:

  cat          the I/O floor of the modes with a short count (cN, dN);
  bare GMP     the conversion floor of `c` and `d` alone: zolt_bench_gmp, which
               does only the GMP work on the same value;
  model        the digit-by-digit algorithms of the test tree
               (zolt_bench_model), on small files only: they are quadratic.

Each figure is the median of --reps runs; peak memory is the kernel's peak
resident set of the process.  Single-threaded rows are pinned to one CPU
(--cpu, as `taskset -c 0` does); `c` and `d` alone also run on every CPU the
benchmark may use and on two (--pair), so that a conversion that spreads over
threads shows its speedup over the single-threaded bare GMP program.  On
random files up to --portable-max they run once more on one CPU with the
portable transform kernels alone (zolt built again beside the build directory
with ZOLT_AVX2 off, as a processor without AVX2 and FMA runs it).

After the files, the engine's own rows: the products (zolt_bench_products,
two random n-limb operands: GMP's mpn_mul against zolt's transform on one
thread and on every usable CPU, in binary and in base 10^19, and against
FLINT's FFT where the benchmark found FLINT installed), and the tree level
by level (zolt_bench_radix_profile, the engine built with its profile), each
up to the sizes the run converts; --products and --profile measure only
those.  The rows from 1 to 16 MiB are set beside those of the record the run
replaces (--previous).

It prints the table and writes docs/benchmarks.md and docs/benchmarks.svg
(unless --no-doc), and keeps the record of the run in docs/benchmarks.json
(with --no-doc, in the build directory) so that --report-only can rewrite
the document from it.  Everything in docs/benchmarks.md from the line
NOTES_MARKER on is written by hand and kept when the file is rewritten.

Run from anywhere: python3 bench/run.py --help
"""

import argparse
import datetime
import json
import math
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
KIB = 1024
MIB = 1024 * KIB

NOTES_MARKER = "<!-- Notes below are written by hand; bench/run.py keeps them. -->"

# A count of 20 decimal digits: one short enough to touch only the last
# bytes of the file, long enough to need more than one byte of its own.
COUNT20 = "12345678901234567890"

KINDS = {
    "random": "random bytes",
    "00": "all 0x00 (a borrow runs through the whole file)",
    "FF": "all 0xFF (a carry runs through the whole file)",
    "random+00": "random bytes ending in a run of 0x00, 25/32 of the file (200 MiB of 256 MiB)",
    "random+FF": "random bytes ending in a run of 0xFF, 25/32 of the file (200 MiB of 256 MiB)",
    "hole": "all 0x00 as one hole: a sparse file with no data on disk",
}

# The share of the file that the run at the end of random+00 and random+FF
# takes: 200 MiB of 256 MiB.
RUN_SHARE = (25, 32)


# ---------------------------------------------------------------------------
# Sizes and formatting

def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)(i?B)?", text.strip(), re.IGNORECASE)
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (e.g. 1K, 64M, 4096)")
    scale = {"": 1, "K": KIB, "M": MIB, "G": 1024 * MIB}[m.group(2).upper()]
    return int(m.group(1)) * scale


def parse_sizes(text):
    if text.strip().lower() in ("", "none"):
        return []
    return [parse_size(t) for t in text.split(",")]


def size_label(n):
    for unit, scale in (("GiB", 1024 * MIB), ("MiB", MIB), ("KiB", KIB)):
        if n >= scale and n % scale == 0:
            return f"{n // scale} {unit}"
    return f"{n} B"


def fmt_time(t):
    if t is None:
        return "-"
    if t < 1:
        return f"{t * 1000:.3g} ms"
    return f"{t:.3g} s"


def fmt_mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f}"


def fmt_ratio(r):
    if r is None:
        return "-"
    if r >= 100:
        return f"{r:.0f}"
    return f"{r:.2f}"


# ---------------------------------------------------------------------------
# Bijective base 256, for checking outputs without trusting any program under
# test: linear-time big-integer work only (no decimal conversion).

def ones(n):
    return ((1 << (8 * n)) - 1) // 255


def value_of(data):
    return int.from_bytes(data, "big") + ones(len(data))


def bytes_of(value):
    n = (value.bit_length() + 7) // 8
    if value < ones(n):
        n -= 1
    return (value - ones(n)).to_bytes(n, "big")


# ---------------------------------------------------------------------------
# Running

class Runner:
    def __init__(self, build, cpu, pair, reps, verbose):
        self.build = build
        self.measure = build / "bench" / "zolt_bench_measure"
        self.zolt = build / "zolt"
        # zolt built with the portable transform kernels alone (ZOLT_AVX2 off).
        self.zolt_portable = portable_build(build) / "zolt"
        self.gmp = build / "bench" / "zolt_bench_gmp"
        self.model = build / "bench" / "zolt_bench_model"
        self.cpu = cpu
        self.pair = pair
        self.reps = reps
        self.verbose = verbose

    def run_once(self, argv, cpus, cwd, stdout):
        cmd = [str(self.measure)]
        if cpus:
            cmd += ["--cpus", cpus]
        if cwd:
            cmd += ["--cwd", str(cwd)]
        if stdout:
            cmd += ["--stdout", str(stdout)]
        cmd += ["--", *map(str, argv)]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True)
        wall, user, system, rss, status = out.stdout.split()
        if int(status) != 0:
            raise RuntimeError(f"{' '.join(map(str, argv))} ended with status {status}:\n{out.stderr}")
        return float(wall), float(user) + float(system), int(rss)


class Job:
    """One command of a round: its series name, how to run it, how to check it."""

    def __init__(self, name, argv, cpus=None, cwd=None, stdout=None, check=None, writes=(), reps=None):
        self.name, self.argv, self.cpus, self.cwd, self.stdout, self.check = (
            name, argv, cpus, cwd, stdout, check)
        self.reps = reps  # runs of this job, if fewer than the round's
        # Removed before each run, untimed: no run pays for freeing the
        # previous run's output when it truncates or replaces it.
        self.writes = [Path(w) for w in writes] + ([Path(stdout)] if stdout else [])
        self.walls, self.cpu_times, self.rss = [], [], []

    def summary(self):
        return {
            "wall": statistics.median(self.walls),
            "min": min(self.walls),
            "max": max(self.walls),
            "cpu": statistics.median(self.cpu_times),
            "rss": statistics.median(self.rss),
            "runs": len(self.walls),
        }


def same_bytes(path, expected, what):
    got = Path(path).read_bytes()
    if got != expected:
        raise RuntimeError(f"wrong output from {what}: {path} ({len(got)} bytes, "
                           f"expected {len(expected)})")


def same_file(path, other, what):
    same_bytes(path, Path(other).read_bytes(), what)


def random_data(size, seed):
    rng = random.Random(f"{seed}:{size}")
    chunk = 16 * MIB  # randbytes takes at most 2^31 bits at once
    return b"".join(rng.randbytes(min(chunk, size - i)) for i in range(0, size, chunk))


def make_data(path, kind, size, seed):
    if kind == "hole":
        with open(path, "wb") as f:
            f.truncate(size)
        return
    if kind == "random":
        data = random_data(size, seed)
    elif kind in ("random+00", "random+FF"):
        run = size * RUN_SHARE[0] // RUN_SHARE[1]
        data = random_data(size - run, seed) + (b"\0" if kind == "random+00" else b"\xff") * run
    elif kind == "00":
        data = bytes(size)
    else:
        data = b"\xff" * size
    path.write_bytes(data)


def jobs_for(r, kind, size, data_dir, opts):
    """The commands of one file's rounds, in the order they run in a round."""
    base = data_dir / f"{kind}-{size}"
    base.mkdir()
    inp = base / "input"
    make_data(inp, kind, size, opts.seed)
    data = inp.read_bytes()
    value = value_of(data)
    one = r.cpu
    jobs = []

    def add(name, argv, **kw):
        jobs.append(Job(name, argv, **kw))

    # The I/O floor, and the modes with a short count.
    add("cat", ["cat", inp], cpus=one, stdout=base / "cat.out",
        check=lambda: same_bytes(base / "cat.out", data, "cat"))
    model_here = size <= opts.model_max
    for word, delta in (("c100", -100), ("d100", 100), ("c" + COUNT20, -int(COUNT20)),
                        ("d" + COUNT20, int(COUNT20))):
        short = word[0] + ("100" if word[1:] == "100" else "20")
        expected = lambda delta=delta: bytes_of(value + delta)
        out = base / f"zolt-{short}.out"
        add(f"zolt {short}", [r.zolt, word, inp, out], cpus=one, cwd=base, writes=[out],
            check=lambda out=out, e=expected, s=short: same_bytes(out, e(), f"zolt {s}"))
        if model_here:
            mout = base / f"model-{short}.out"
            add(f"model {short}", [r.model, word, inp, mout], cpus=one, cwd=base, writes=[mout],
                check=lambda mout=mout, out=out, s=short: same_file(mout, out, f"model {s}"))

    # The conversions past --convert-max: zolt alone on every CPU, fewer
    # runs; the round trip checks both (each conversion is one-to-one).
    if kind == "random" and getattr(opts, "convert_big", False):
        work = base / "c"
        work.mkdir()
        (base / "empty").write_bytes(b"")
        add("zolt c all", [r.zolt, "c", inp, base / "c.out"], cwd=work, reps=opts.big_convert_reps,
            writes=[base / "c.out", work / "zolt.count"])
        add("zolt d all", [r.zolt, "d", base / "empty", base / "d.out"], cwd=work, reps=opts.big_convert_reps,
            writes=[base / "d.out"], check=lambda: same_bytes(base / "d.out", data, "zolt d all"))

    # The conversions.
    if size <= (opts.convert_max if kind == "random" else opts.runs_convert_max):
        empty = base / "empty"
        empty.write_bytes(b"")
        c_dir, d_dir, m_dir = base / "c", base / "d", base / "model-c"
        for d in (c_dir, d_dir, m_dir):
            d.mkdir()
        count = d_dir / "zolt.count"  # written by the bare GMP program, read by every `d`
        add("gmp to-decimal", [r.gmp, "to-decimal", inp, count], cpus=one, writes=[count])
        c_rows = [("zolt c", one)]
        d_rows = [("zolt d", one)]
        if kind == "random" and not opts.no_parallel:
            c_rows += [("zolt c all", None), ("zolt c pair", r.pair)]
            d_rows += [("zolt d all", None), ("zolt d pair", r.pair)]
        for name, cpus in c_rows:
            add(name, [r.zolt, "c", inp, base / "c.out"], cpus=cpus, cwd=c_dir,
                writes=[base / "c.out", c_dir / "zolt.count"],
                check=lambda n=name: (same_file(c_dir / "zolt.count", count, n),
                                      same_bytes(base / "c.out", b"", n)))
        if model_here:
            add("model c", [r.model, "c", inp, base / "model-c.out"], cpus=one, cwd=m_dir,
                writes=[base / "model-c.out", m_dir / "zolt.count"],
                check=lambda: same_file(m_dir / "zolt.count", count, "model c"))
        add("gmp to-bytes", [r.gmp, "to-bytes", count, base / "gmp.out"], cpus=one,
            writes=[base / "gmp.out"],
            check=lambda: same_bytes(base / "gmp.out", data, "gmp to-bytes"))
        for name, cpus in d_rows:
            add(name, [r.zolt, "d", empty, base / "d.out"], cpus=cpus, cwd=d_dir,
                writes=[base / "d.out"],
                check=lambda n=name: same_bytes(base / "d.out", data, n))
        # The portable kernels on one CPU, as on a processor without AVX2
        # and FMA.
        if kind == "random" and size <= opts.portable_max:
            p_dir = base / "portable"
            p_dir.mkdir()
            add("zolt c portable", [r.zolt_portable, "c", inp, base / "c.out"], cpus=one, cwd=p_dir,
                writes=[base / "c.out", p_dir / "zolt.count"],
                check=lambda: (same_file(p_dir / "zolt.count", count, "zolt c portable"),
                               same_bytes(base / "c.out", b"", "zolt c portable")))
            add("zolt d portable", [r.zolt_portable, "d", empty, base / "d.out"], cpus=one, cwd=d_dir,
                writes=[base / "d.out"],
                check=lambda: same_bytes(base / "d.out", data, "zolt d portable"))
        if model_here:
            add("model d", [r.model, "d", empty, base / "model-d.out"], cpus=one, cwd=d_dir,
                writes=[base / "model-d.out"],
                check=lambda: same_bytes(base / "model-d.out", data, "model d"))
    return base, jobs


def measure_file(r, kind, size, data_dir, opts, results):
    base, jobs = jobs_for(r, kind, size, data_dir, opts)
    log(f"== {kind} {size_label(size)}: {len(jobs)} commands x {r.reps} runs")
    try:
        for rep in range(r.reps):
            for job in jobs:
                if job.reps is not None and rep >= job.reps:
                    continue
                for w in job.writes:
                    w.unlink(missing_ok=True)
                wall, cpu, rss = r.run_once(job.argv, job.cpus, job.cwd, job.stdout)
                job.walls.append(wall)
                job.cpu_times.append(cpu)
                job.rss.append(rss)
                if r.verbose or wall > 5:
                    log(f"   {job.name:16} run {rep + 1}: {fmt_time(wall)}, {rss / 1024:.1f} MiB")
                if rep == 0 and job.check:
                    job.check()
    finally:
        shutil.rmtree(base)
    for job in jobs:
        results[(kind, size, job.name)] = job.summary()


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# The table

# Each zolt row: its series, its baseline's, the model's, and how to compare.
ROWS = [
    ("c100", "zolt c100", "cat", "model c100", "ratio"),
    ("d100", "zolt d100", "cat", "model d100", "ratio"),
    ("c, 20-digit N", "zolt c20", "cat", "model c20", "ratio"),
    ("d, 20-digit N", "zolt d20", "cat", "model d20", "ratio"),
    ("c alone", "zolt c", "gmp to-decimal", "model c", "ratio"),
    ("d alone", "zolt d", "gmp to-bytes", "model d", "ratio"),
    ("c alone, all CPUs", "zolt c all", "gmp to-decimal", None, "speedup"),
    ("c alone, 2 CPUs", "zolt c pair", "gmp to-decimal", None, "speedup"),
    ("d alone, all CPUs", "zolt d all", "gmp to-bytes", None, "speedup"),
    ("d alone, 2 CPUs", "zolt d pair", "gmp to-bytes", None, "speedup"),
    ("c alone, portable kernels", "zolt c portable", "gmp to-decimal", None, "ratio"),
    ("d alone, portable kernels", "zolt d portable", "gmp to-bytes", None, "ratio"),
]

BASELINE_NAMES = {"cat": "cat", "gmp to-decimal": "bare GMP", "gmp to-bytes": "bare GMP"}

HEADER = ["file", "size", "mode", "zolt", "zolt MiB", "baseline", "baseline time",
          "baseline MiB", "time ÷ baseline", "MiB ÷ baseline", "speedup", "model",
          "model ÷ zolt"]


def table_rows(results, kinds, sizes):
    rows = []
    for kind in kinds:
        for size in sizes:
            for label, series, base, model, how in ROWS:
                z = results.get((kind, size, series))
                if not z:
                    continue
                b = results.get((kind, size, base))
                m = results.get((kind, size, model)) if model else None
                ratio = z["wall"] / b["wall"] if b else None
                rows.append([
                    kind, size_label(size), label, fmt_time(z["wall"]), fmt_mib(z["rss"]),
                    BASELINE_NAMES[base], fmt_time(b["wall"]) if b else "-",
                    fmt_mib(b["rss"]) if b else "-",
                    fmt_ratio(ratio) if how == "ratio" else "-",
                    fmt_ratio(z["rss"] / b["rss"]) if b else "-",
                    fmt_ratio(1 / ratio) if (how == "speedup" and ratio) else "-",
                    fmt_time(m["wall"]) if m else "-",
                    fmt_ratio(m["wall"] / z["wall"]) if m else "-",
                ])
    return rows


def text_table(header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    lines = ["  ".join(str(x).ljust(w) for x, w in zip(header, widths))]
    lines.append("  ".join("-" * w for w in widths))
    lines += ["  ".join(str(x).ljust(w) for x, w in zip(row, widths)) for row in rows]
    return "\n".join(lines)


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(x) for x in row) + " |" for row in rows]
    return "\n".join(lines)


# Series shown in the growth table and the plot (random files): name, label,
# colour, line (solid zolt, dashed baselines, dotted model).  A baseline has
# the colour of the zolt mode it is the floor of.
GROWTH_SERIES = [
    ("cat", "cat", "#000000", "dashed"),
    ("zolt c100", "zolt c100", "#e6194b", "solid"),
    ("zolt d100", "zolt d100", "#f58231", "solid"),
    ("zolt c20", "zolt c, 20-digit N", "#b8860b", "solid"),
    ("zolt d20", "zolt d, 20-digit N", "#9a6324", "solid"),
    ("gmp to-decimal", "bare GMP to decimal", "#4363d8", "dashed"),
    ("zolt c", "zolt c alone", "#4363d8", "solid"),
    ("zolt c all", "zolt c alone, all CPUs", "#42b4f4", "solid"),
    ("gmp to-bytes", "bare GMP to bytes", "#2e8b3a", "dashed"),
    ("zolt d", "zolt d alone", "#2e8b3a", "solid"),
    ("zolt d all", "zolt d alone, all CPUs", "#8fd14f", "solid"),
    ("model c100", "model c100", "#808080", "dotted"),
    ("model c", "model c alone", "#911eb4", "dotted"),
    ("model d", "model d alone", "#f032e6", "dotted"),
]


def doubling_factors(results, series, sizes, above=MIB):
    """[(s1, s2, factor)] for consecutive measured sizes >= above: the time
    ratio per doubling of the size, (t2/t1) ** (1 / log2(s2/s1))."""
    pts = [(s, results[("random", s, series)]["wall"]) for s in sizes
           if s >= above and ("random", s, series) in results]
    out = []
    for (s1, t1), (s2, t2) in zip(pts, pts[1:]):
        out.append((s1, s2, (t2 / t1) ** (1 / math.log2(s2 / s1))))
    return out


def growth_rows(results, sizes):
    steps = []
    for series, *_ in GROWTH_SERIES:
        for s1, s2, _ in doubling_factors(results, series, sizes):
            if (s1, s2) not in steps:
                steps.append((s1, s2))
    steps.sort()
    header = ["series"] + [f"{size_label(a)} → {size_label(b)}" for a, b in steps]
    rows = []
    for series, label, *_ in GROWTH_SERIES:
        f = {(a, b): x for a, b, x in doubling_factors(results, series, sizes)}
        if f:
            rows.append([label] + [fmt_ratio(f.get(st)) for st in steps])
    return header, rows


# ---------------------------------------------------------------------------
# Targets

def verdict(parts):
    """'met', or which of the named parts [(name, ok)] missed."""
    missed = [name for name, ok in parts if not ok]
    if not missed:
        return "met"
    if len(missed) == len(parts):
        return "missed"
    return "missed: " + "; ".join(missed)


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def targets(results, sizes, run):
    """[(target, measured, verdict)] for the targets; verdict None when the
    run lacks the data.  Speeds are against single-threaded GMP (mpn_mul for
    the products, bare GMP for the conversions) in the same run."""
    out = []

    def get(size, series):
        return results.get(("random", size, series))

    def missing(what):
        out.append((what, "not measured in this run", None))

    # The products: two random n-limb operands.
    threads = (run.get("products") or {}).get("threads")
    for where, key, limbs, floor in (("1 thread", "ntt_1", (MIB, 4 * MIB, 16 * MIB), 2.0),
                                     (f"all CPUs ({threads})" if threads else "all CPUs", "ntt_T",
                                      (4 * MIB, 16 * MIB), 10)):
        what = (f"product, n × n random limbs, {where}, {' / '.join(count_label(n) for n in limbs)} limbs: "
                f"≥ {floor} × GMP's `mpn_mul` on one thread")
        found = [(n, product_row(run, n)) for n in limbs]
        parts = [(count_label(n), r["gmp"] / r[key]) for n, r in found if r and r.get(key)]
        if parts:
            ok = verdict([(label, x >= floor) for label, x in parts])
            if len(parts) < len(limbs):
                ok += f" at the {len(parts)} of {len(limbs)} sizes measured"
            out.append((what, "; ".join(f"{label}: {x:.2f} ×" for label, x in parts), ok))
        else:
            missing(what)

    s = 16 * MIB
    for mode, series, base in (("c", "zolt c", "gmp to-decimal"), ("d", "zolt d", "gmp to-bytes")):
        z, b = get(s, series), get(s, base)
        what = f"`{mode}` alone, 16 MiB random: time ≤ 1.15 × bare GMP, memory ≤ bare GMP"
        if z and b:
            t = z["wall"] / b["wall"]
            out.append((what, f"{t:.2f} × the time; {mib(z['rss'])} against {mib(b['rss'])} "
                              f"({100 * (z['rss'] / b['rss'] - 1):+.1f} %)",
                        verdict([("time", t <= 1.15), ("memory", z["rss"] <= b["rss"])])))
        else:
            missing(what)

    # The portable kernels (no AVX, no FMA): 16 MiB random on one CPU,
    # against bare GMP and against the same run with the AVX2 kernels.
    s = 16 * MIB
    z, b, a = get(s, "zolt c portable"), get(s, "gmp to-decimal"), get(s, "zolt c")
    what = ("`c` alone with the portable kernels, 16 MiB random, 1 CPU: ≥ 1.5 × faster than bare GMP, "
            "≥ 0.4 × the speed with the AVX2 kernels")
    if z and b and a:
        x, y = b["wall"] / z["wall"], a["wall"] / z["wall"]
        out.append((what, f"{x:.2f} × bare GMP, {y:.2f} × the AVX2 kernels ({fmt_time(z['wall'])} against "
                          f"{fmt_time(b['wall'])} and {fmt_time(a['wall'])})",
                    verdict([("against GMP", x >= 1.5), ("against AVX2", y >= 0.4)])))
    else:
        missing(what)

    # The engine: 64 MiB random against single-threaded bare GMP, on one
    # CPU, on two and on every usable one; peak memory against bare GMP's.
    s = 64 * MIB
    for mode, base, floors in (("c", "gmp to-decimal", (3.5, 6, 15)), ("d", "gmp to-bytes", (2, 3.6, 12))):
        b = get(s, base)
        for (suffix, where), floor in zip((("", "1 CPU"), (" pair", "2 CPUs"), (" all", "all CPUs")), floors):
            z = get(s, f"zolt {mode}{suffix}")
            what = f"`{mode}` alone, 64 MiB random, {where}: ≥ {floor} × faster than bare GMP on one CPU"
            if z and b:
                x = b["wall"] / z["wall"]
                out.append((what, f"{x:.2f} × ({fmt_time(z['wall'])} against {fmt_time(b['wall'])})",
                            verdict([("speed", x >= floor)])))
            else:
                missing(what)
        for suffix, where, most in (("", "1 CPU", 1.0), (" all", "all CPUs", 1.2)):
            z = get(s, f"zolt {mode}{suffix}")
            what = f"`{mode}` alone, 64 MiB random, {where}: peak memory ≤ {most} × bare GMP's"
            if z and b:
                x = z["rss"] / b["rss"]
                out.append((what, f"{mib(z['rss'])} against {mib(b['rss'])}: {x:.2f} ×",
                            verdict([("memory", x <= most)])))
            else:
                missing(what)

    # The rows from 1 to 16 MiB against the previous record.
    previous = run.get("previous")
    kinds = run.get("settings", {}).get("kinds", [])
    for modes, which in ((SHORT_MODES, "short counts (`c100`, `d100`, a 20-digit N), every file kind, "
                                       "time ÷ cat"),
                         (CONVERSION_MODES, "`c` and `d` alone on 1, 2 and all CPUs, time ÷ single-threaded "
                                            "bare GMP")):
        what = (f"1 MiB to 16 MiB, {which}: no row slower than in the previous record "
                f"(slower: above {SLOWER:.2f} × its ratio there)")
        rows = previous_rows(results, previous, kinds, modes) if previous else []
        if not rows:
            out.append((what, "no previous record to compare with" if not previous
                        else "not measured in this run", None))
            continue
        slow = [r for r in rows if r[5] > SLOWER]
        worst = max(rows, key=lambda r: r[5])
        shown = (f"{len(rows)} rows against {previous.get('commit')}, now ÷ before from "
                 f"{min(r[5] for r in rows):.2f} to {worst[5]:.2f} (the highest: {worst[0]} "
                 f"{size_label(worst[1])} {worst[2]})")
        shown_slow = "; ".join(f"{k} {size_label(s)} {label} {x:.2f} ×" for k, s, label, _, _, x in slow[:6])
        out.append((what, shown, f"missed: {len(slow)} of {len(rows)} rows slower ({shown_slow}"
                    + ("; ..." if len(slow) > 6 else "") + ")" if slow else "met"))

    # The big conversions, on record with the growth from 64 MiB.
    for mode in ("c", "d"):
        z = get(256 * MIB, f"zolt {mode} all")
        f = doubling_factors(results, f"zolt {mode} all", sizes, above=64 * MIB)
        what = f"`{mode}` alone, 256 MiB random, all CPUs: on the record, with the time per doubling from 64 MiB"
        if z:
            out.append((what, fmt_time(z["wall"]) + (f", {mib(z['rss'])}; " if z.get("rss") else "; ")
                        + ("; ".join(f"{size_label(a)} → {size_label(b)}: {x:.2f} per doubling" for a, b, x in f)
                           or "no 64 MiB row to compare with"), "met" if f else None))
        else:
            missing(what)

    # The modes with a short count hold the window, a fixed buffer and the
    # count, whatever the file: 16 MiB and the count's bytes at most.
    shorts = (("c100", "zolt c100", 100), ("d100", "zolt d100", 100),
              ("c, 20-digit N", "zolt c20", int(COUNT20)), ("d, 20-digit N", "zolt d20", int(COUNT20)))
    for kind in KINDS:
        what = (f"`c100`, `d100` and a 20-digit N, 256 MiB {kind}: time ≤ 1.3 × cat, "
                f"memory ≤ 16 MiB + the count's bytes")
        b = results.get((kind, 256 * MIB, "cat"))
        parts, shown = [], []
        for label, series, count in shorts:
            z = results.get((kind, 256 * MIB, series))
            if not (z and b):
                continue
            t = z["wall"] / b["wall"]
            limit = (16 * MIB + len(bytes_of(count))) / KIB
            shown.append(f"{label} {t:.2f} ×, {mib(z['rss'])}")
            parts += [(f"{label} time", t <= 1.3), (f"{label} memory", z["rss"] <= limit)]
        if parts:
            out.append((what, "; ".join(shown), verdict(parts)))
        else:
            missing(what)

    what = "`c` alone, 1 → 64 MiB: each doubling of the size ≤ 2.3 × the time"
    f = doubling_factors(results, "zolt c", sizes)
    g = {(a, b): x for a, b, x in doubling_factors(results, "gmp to-decimal", sizes)}
    if f and f[-1][1] >= 64 * MIB and f[0][0] <= MIB:
        steps = "; ".join(f"{size_label(a)} → {size_label(b)}: {x:.2f}"
                          + (f" (bare GMP {g[(a, b)]:.2f})" if (a, b) in g else "")
                          for a, b, x in f)
        out.append((what, steps, verdict([(f"{size_label(a)} → {size_label(b)}", x <= 2.3)
                                          for a, b, x in f])))
    else:
        missing(what)

    s = 64 * KIB
    parts = []
    for label, series, model in [(r[0], r[1], r[3]) for r in ROWS if r[3]]:
        z, m = get(s, series), get(s, model)
        if z and m:
            parts.append((label, m["wall"] / z["wall"]))
    what = "every mode, 64 KiB random: ≥ 100 × faster than the model"
    if parts:
        out.append((what, "; ".join(f"{label}: {fmt_ratio(x)} ×" for label, x in parts),
                    verdict([(label, x >= 100) for label, x in parts])))
    else:
        missing(what)
    return out


# ---------------------------------------------------------------------------
# The plot: time against size, log-log, as plain SVG.

def svg_plot(results, sizes):
    series = []
    for name, label, color, line in GROWTH_SERIES:
        pts = [(s, results[("random", s, name)]["wall"]) for s in sizes
               if ("random", s, name) in results]
        if pts:
            series.append((label, pts, color, line))
    if not series:
        return None
    xs = [s for _, pts, _, _ in series for s, _ in pts]
    ys = [t for _, pts, _, _ in series for _, t in pts]
    x0, x1 = math.log2(min(xs)), math.log2(max(xs))
    if x1 == x0:
        x0, x1 = x0 - 1, x1 + 1
    y0, y1 = math.floor(math.log10(min(ys))), math.ceil(math.log10(max(ys)))
    if y1 == y0:
        y1 += 1
    W, H, L, R, T, B = 980, 560, 70, 260, 30, 50
    pw, ph = W - L - R, H - T - B

    def px(s):
        return L + (math.log2(s) - x0) / (x1 - x0) * pw

    def py(t):
        return T + ph - (math.log10(t) - y0) / (y1 - y0) * ph

    o = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
         f'viewBox="0 0 {W} {H}" font-family="sans-serif" font-size="12">',
         f'<rect width="{W}" height="{H}" fill="white"/>',
         f'<text x="{L + pw / 2}" y="18" text-anchor="middle" font-size="14">'
         f'zolt: median time against file size (random files, log-log)</text>']
    for e in range(y0, y1 + 1):
        y = py(10 ** e)
        o.append(f'<line x1="{L}" y1="{y:.1f}" x2="{L + pw}" y2="{y:.1f}" stroke="#ddd"/>')
        lab = fmt_time(10 ** e).replace(".0", "")
        o.append(f'<text x="{L - 6}" y="{y + 4:.1f}" text-anchor="end">{lab}</text>')
    for s in sorted(set(xs)):
        x = px(s)
        o.append(f'<line x1="{x:.1f}" y1="{T}" x2="{x:.1f}" y2="{T + ph}" stroke="#ddd"/>')
        o.append(f'<text x="{x:.1f}" y="{T + ph + 16}" text-anchor="middle">'
                 f'{size_label(s).replace(" ", "&#160;")}</text>')
    o.append(f'<rect x="{L}" y="{T}" width="{pw}" height="{ph}" fill="none" stroke="black"/>')
    o.append(f'<text x="{L + pw / 2}" y="{H - 10}" text-anchor="middle">file size</text>')
    o.append(f'<text transform="translate(16 {T + ph / 2}) rotate(-90)" '
             f'text-anchor="middle">median wall time</text>')
    for i, (label, pts, color, line) in enumerate(series):
        d = " ".join(f"{px(s):.1f},{py(t):.1f}" for s, t in pts)
        dash = {"solid": "", "dashed": ' stroke-dasharray="7 4"',
                "dotted": ' stroke-dasharray="2 3"'}[line]
        o.append(f'<polyline points="{d}" fill="none" stroke="{color}" stroke-width="1.6"{dash}/>')
        for s, t in pts:
            o.append(f'<circle cx="{px(s):.1f}" cy="{py(t):.1f}" r="2.5" fill="{color}"/>')
        ly = T + 10 + i * 18
        o.append(f'<line x1="{L + pw + 14}" y1="{ly}" x2="{L + pw + 44}" y2="{ly}" '
                 f'stroke="{color}" stroke-width="2"{dash}/>')
        o.append(f'<text x="{L + pw + 50}" y="{ly + 4}">{label}</text>')
    o.append("</svg>")
    return "\n".join(o) + "\n"


# ---------------------------------------------------------------------------
# The machine

def first_line(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.splitlines()[0]
    except (OSError, subprocess.CalledProcessError, IndexError):
        return "unknown"


def machine(r, data_dir):
    info = {}
    lscpu = {}
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            k, _, v = line.partition(":")
            lscpu[k.strip()] = v.strip()
    except OSError:
        pass
    cpu = lscpu.get("Model name") or "unknown"
    extra = [f"family {lscpu['CPU family']}, model {lscpu['Model']}"] if "CPU family" in lscpu else []
    if "Hypervisor vendor" in lscpu:
        extra.append(f"{lscpu['Hypervisor vendor']} guest")
    info["CPU"] = cpu + (f" ({', '.join(extra)})" if extra else "")
    info["CPUs"] = (f"{os.cpu_count()} online, {usable_threads()} usable by the benchmark: all-CPU rows, "
                    f"products and profile on {usable_threads()}; single-threaded rows on CPU {r.cpu}, "
                    f"two-CPU rows on {r.pair}")
    try:
        kb = int(re.search(r"MemTotal:\s+(\d+)", Path("/proc/meminfo").read_text()).group(1))
        info["Memory"] = f"{kb / 1024 / 1024:.1f} GiB"
    except (OSError, AttributeError):
        pass
    osname = "Linux"
    try:
        osname = re.search(r'PRETTY_NAME="([^"]*)"', Path("/etc/os-release").read_text()).group(1)
    except (OSError, AttributeError):
        pass
    info["System"] = f"{osname}, kernel {os.uname().release}"
    compiler = "unknown"
    try:
        cache = (r.build / "CMakeCache.txt").read_text()
        cxx = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache, re.M).group(1)
        compiler = first_line([cxx, "--version"])
    except (OSError, AttributeError):
        pass
    info["Compiler"] = compiler + ", Release (-O3 -DNDEBUG)"
    info["GMP"] = first_line([str(r.gmp), "version"])
    fstype = first_line(["findmnt", "-n", "-o", "FSTYPE", "--target", str(data_dir)])
    info["Data directory"] = f"{data_dir.parent} ({fstype})"
    return info


def git_commit():
    head = first_line(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"])
    dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    return head + (" with uncommitted changes" if dirty else "")


def loadavg():
    try:
        return " ".join(Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "unknown"


# ---------------------------------------------------------------------------

def section_note(section):
    """Where a section of the record comes from, when measured on its own."""
    return (f"Measured by `{section['command']}` on {section['started']}, at commit {section['commit']}; "
            f"load average {section.get('load_start', '?')} at the start, {section.get('load_end', '?')} "
            "at the end.")


def extra_blocks(run, results):
    """The record's sections beyond the main table, as blocks for the
    document and the printout: ("heading", text), ("text", text) and
    ("table", header, rows)."""
    blocks = []
    products = run.get("products")
    if products and products.get("rows"):
        t = products["threads"]
        flint = any(r.get("flint_1") is not None for r in products["rows"])
        small = {r["reps"] for r in products["rows"] if r["n"] < BIG_PRODUCT}
        big = {r["reps"] for r in products["rows"] if r["n"] >= BIG_PRODUCT}
        reps = f"Best of {'/'.join(map(str, sorted(small or big)))}" + (
            f" (of {'/'.join(map(str, sorted(big)))} from {count_label(BIG_PRODUCT)} limbs on)"
            if small and big else "")
        blocks += [("heading", "Products"),
                   ("text", "Two random operands of n limbs each (`zolt_bench_products`, bench/products.cpp): "
                            "GMP's `mpn_mul` on one thread against the engine's number-theoretic transform "
                            f"on one thread and on {t} (every usable CPU), "
                            + ("and against FLINT's FFT (`flint_mpn_mul_fft_main`) on as many, " if flint else
                               "(the benchmark was built without FLINT, so there is no FLINT column), ")
                            + "and the same transform in base 10^19 on n words below 10^19 each, as the "
                            f"binary to decimal tree multiplies them. {reps}; each binary product is checked "
                            "against GMP's (the base-10^19 ones only up to 4096 words, against the schoolbook). "
                            "In brackets single-threaded "
                            "`mpn_mul`'s time over the column's. "
                            + (section_note(products) if products.get("command") != run.get("command") else "")),
                   ("table", *product_table(products))]
    profile = run.get("tree_profile")
    if profile and profile.get("tables"):
        blocks += [("heading", "The tree level by level"),
                   ("text", "One conversion of a random number by `zolt_bench_radix_profile` (bench/radix_sweep.cpp "
                            "built with the engine's profile, src/engine/profile.h), on one thread pinned to CPU "
                            f"{profile['cpu']} and on {profile['threads']} threads (every usable CPU). Levels "
                            "count from the leaves up; words per part is a part's size at that level (base-10^19 "
                            "words from binary to decimal, limbs the other way). A level's seconds run from its "
                            "first product's start to its last one's end; thread s adds up every product's time "
                            "times the threads it held (so on one thread, the time the row really took, "
                            "where its span may hold other rows' work: each power is squared just before its "
                            "level's products), and busy is thread s over seconds; the last column is the one-thread "
                            "span over the many-thread one. `leaves` is the "
                            "leaves' conversion by GMP, `powers` the powers' squarings, `digits` the digit "
                            "characters; the whole conversion is timed apart. The `pass:` rows split the "
                            "transform products' time (all levels and powers together) by pass over memory: each "
                            "operand's columns (`columns`, counted per operand), the rows (both operands' rows, "
                            "pointwise product, inverse rows), the columns back (`back`), the CRT (`crt`, once a "
                            "prime, or once a product where every prime is kept), and the small transforms done "
                            "whole (`whole`, in the cache); their count is of passes, their thread s their cost. "
                            + (section_note(profile) if profile.get("command") != run.get("command") else ""))]
        for title, header, rows in profile_tables(profile):
            blocks += [("subheading", title), ("table", header, rows)]
    previous = run.get("previous")
    if previous and "settings" in run:
        rows = previous_rows(results, previous, run["settings"]["kinds"], SHORT_MODES + CONVERSION_MODES)
        if rows:
            blocks += [("heading", "Against the previous record"),
                       ("text", f"The rows from 1 to 16 MiB beside the same rows of `{previous.get('command')}` "
                                f"on {previous.get('started')}, at commit {previous.get('commit')}: each as its "
                                "time over its baseline's in its own run (cat for the short counts, "
                                "single-threaded bare GMP for `c` and `d` alone), so that runs on a machine "
                                f"busy in different ways compare. A row above {SLOWER:.2f} is counted as "
                                "slower in the targets."),
                       ("table", ["file", "size", "mode", "before", "now", "now ÷ before"],
                        [[k, size_label(s), label, fmt_ratio(b), fmt_ratio(n), fmt_ratio(x)]
                         for k, s, label, b, n, x in rows])]
    return blocks


def render_blocks(blocks, markdown):
    lines = []
    for block in blocks:
        kind = block[0]
        if kind == "heading":
            lines += [f"## {block[1]}" if markdown else f"\n{block[1]}:", ""]
        elif kind == "subheading":
            lines += [f"### {block[1]}" if markdown else f"{block[1]}:", ""]
        elif kind == "text":
            if markdown:
                lines += [block[1], ""]
        else:
            lines += [(markdown_table if markdown else text_table)(block[1], block[2]), ""]
    return lines


def write_doc(path, svg_path, results, run):
    all_sizes = sorted({k[1] for k in results})
    md = ["# Benchmarks", ""]
    st = run.get("settings")
    if st:
        kinds = st["kinds"]
        md += [f"Written by `{run['command']}` on {run['started']}, at commit {run['commit']}.",
               "Everything above the notes at the end is generated; rerun the command to refresh it, "
               "or `python3 bench/run.py --report-only` to rewrite it from the run's record, "
               "benchmarks.json.",
               "",
               "Each figure is the median of "
               f"{st['reps']} runs of the whole program (start to exit, files on the data directory "
               "below, already in the page cache); MiB is the peak resident set of the process. "
               "All rows of one file ran in interleaved rounds in the same run, so their ratios "
               "are comparable even on a busy machine; absolute times are not.",
               "",
               "- **cat**: `cat FILE > OUT`, the I/O floor of the modes with a short count.",
               "- **bare GMP**: `zolt_bench_gmp` (bench/gmp_convert.cpp): read the file, "
               "`mpz_import` plus (256^n - 1)/255, `mpz_get_str`, write the text; and back, "
               "`mpz_set_str`, minus the offset, `mpz_export`, write the bytes. The floor of "
               "`c` and `d` alone.",
               "- **model**: `zolt_bench_model` (bench/model_run.cpp), the modes done with the "
               f"digit-by-digit algorithms of tests/model.cpp; up to {size_label(st['model_max'])}.",
               f"- Single-threaded rows are pinned to CPU {st['cpu']} (as `taskset -c {st['cpu']}`); "
               f"`all CPUs` rows run unpinned, `2 CPUs` rows on `taskset -c {st['pair']}`. "
               "Their speedup is bare GMP's single-threaded time over zolt's.",
               f"- `d alone` decompresses the empty file with the count of the same file in "
               f"zolt.count; the 20-digit count is {COUNT20}.",
               "- Outputs are removed before each run, outside the timed span, so that no run "
               "pays for freeing the previous run's output when it replaces it.",
               "- Every output was checked once against an independent result (Python big "
               "integers for the short counts, the bare GMP program for the conversions).",
               "",
               "## Machine", ""]
        md += [f"- {k}: {v}" for k, v in run["machine"].items()]
        md += [f"- Load average (1, 5, 15 min): {run['load_start']} at the start, {run['load_end']} at the end",
               "", "## Results", ""]
        for kind in kinds:
            rows = table_rows(results, [kind], all_sizes)
            if rows:
                md += [f"### {KINDS[kind]}", "", markdown_table(HEADER[1:], [r[1:] for r in rows]), ""]
        header, rows = growth_rows(results, all_sizes)
        md += ["## Growth above 1 MiB", "",
               "Time factor per doubling of the size, (t2 / t1) ^ (1 / log2(s2 / s1)), random "
               "files: 2 is linear, n log^2 n is a little above 2.", ""]
        md += [markdown_table(header, rows) if rows else "Not measured in this run (no sizes above 1 MiB).", ""]
        if svg_path:
            md += ["## Plot", "", f"![time against size, log-log]({svg_path.name})", ""]
    else:
        md += ["Generated by bench/run.py; the record holds no run of the whole table yet.", ""]
    md += render_blocks(extra_blocks(run, results), markdown=True)
    md += ["## Targets", "",
           "Ratios against single-threaded GMP in the same run: `mpn_mul` for the products, bare GMP for "
           "`c` and `d` alone; all CPUs are every CPU the benchmark may use (the machine's CPUs line above).",
           "", "| target | measured | |", "|---|---|---|"]
    for what, measured, ok in targets(results, all_sizes, run):
        shown = "-" if ok is None else (ok if ok == "met" else f"**{ok}**")
        md.append(f"| {what} | {measured} | {shown} |")
    md.append("")
    notes = ""
    if path.exists():
        old = path.read_text()
        if NOTES_MARKER in old:
            notes = old[old.index(NOTES_MARKER):]
    if not notes:
        notes = NOTES_MARKER + "\n"
    path.write_text("\n".join(md) + "\n" + notes)


# ---------------------------------------------------------------------------
# The products (bench/products.cpp, --products and the full run): two random
# n-limb operands, GMP's mpn_mul against the engine's transform on one thread
# and on every usable CPU, in binary and in base 10^19 (n words below 10^19
# each), and against FLINT's FFT where the benchmark was built with FLINT.
# Each figure is the best of a few products in one process; every product is
# checked against GMP's.

PRODUCT_LIMBS = [64 * KIB, 256 * KIB, MIB, 4 * MIB, 16 * MIB]
BIG_PRODUCT = MIB  # from this many limbs on, best of 2 at most
# The columns of zolt_bench_products' lines after n: the record's key and the
# heading ({T}: the threads).
PRODUCT_COLUMNS = [
    ("gmp", "GMP mpn_mul"),
    ("ntt_1", "zolt, 1 thread"),
    ("ntt_T", "zolt, {T} threads"),
    ("flint_1", "FLINT, 1 thread"),
    ("flint_T", "FLINT, {T} threads"),
    ("decimal_1", "zolt base 10^19, 1 thread"),
    ("decimal_T", "zolt base 10^19, {T} threads"),
]


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def stamp(command):
    """When, where and by what a section of the record was measured."""
    return {"command": command, "started": now_utc(), "commit": git_commit(), "load_start": loadavg()}


def count_label(n):
    for unit, scale in (("M", MIB), ("K", KIB)):
        if n >= scale and n % scale == 0:
            return f"{n // scale}{unit}"
    return str(n)


def usable_threads():
    return len(os.sched_getaffinity(0))


def measure_products(opts, limbs, command):
    prog = opts.build_dir / "bench" / "zolt_bench_products"
    threads = usable_threads()
    section = {**stamp(command), "threads": threads, "rows": []}
    for n in limbs:
        reps = opts.product_reps if n < BIG_PRODUCT else min(2, opts.product_reps)
        out = subprocess.run([str(prog), str(threads), str(reps), str(n)], check=True, capture_output=True,
                             text=True)
        fields = out.stdout.split()
        row = {"n": int(fields[0]), "reps": reps}
        for (key, _), value in zip(PRODUCT_COLUMNS, map(float, fields[1:])):
            row[key] = value if value >= 0 else None  # -1: built without FLINT
        section["rows"].append(row)
        log(f"   product {count_label(n)} limbs: " +
            ", ".join(f"{k} {fmt_time(row[k])}" for k, _ in PRODUCT_COLUMNS if row[k] is not None))
    section["load_end"] = loadavg()
    return section


def product_table(section):
    """The header and rows: seconds, and single-threaded GMP's time over each."""
    rows = section["rows"]
    cols = [(k, h.format(T=section["threads"])) for k, h in PRODUCT_COLUMNS
            if any(r.get(k) is not None for r in rows)]
    out = []
    for r in rows:
        cells = [count_label(r["n"])]
        for k, _ in cols:
            t = r.get(k)
            if t is None:
                cells.append("-")
            elif k == "gmp":
                cells.append(fmt_time(t))
            else:
                cells.append(f"{fmt_time(t)} ({fmt_ratio(r['gmp'] / t)} ×)")
        out.append(cells)
    return ["limbs"] + [h for _, h in cols], out


def product_row(run, n):
    for r in (run.get("products") or {}).get("rows", []):
        if r["n"] == n:
            return r
    return None


# ---------------------------------------------------------------------------
# The tree level by level (--profile and the full run): one conversion of a
# random number by zolt_bench_radix_profile, the engine with its per-level
# profile compiled in (src/engine/profile.h), on one CPU and on every usable
# one.  Each level's seconds run from its first product's start to its last
# one's end; thread seconds add up every product's time times the threads it
# was given, so busy = thread seconds / seconds.

TREE_PROFILE_SIZES = [16 * MIB, 64 * MIB]
DIRECTIONS = {"to-decimal": "binary to decimal (`c`)", "to-bytes": "decimal to binary (`d`)"}
# The transform products' passes, rows of the profile beside the levels.
PRODUCT_PASSES = ("columns", "rows", "back", "crt", "whole")


def cpu_set(text):
    """The CPUs of a taskset-style list such as 0,2-3."""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def parse_profile(stderr):
    """The rows of the last table zolt_bench_radix_profile printed: to-bytes
    first converts to decimal, untimed, to have the digits, and that
    conversion prints its own table first."""
    tables = []
    for line in stderr.splitlines():
        if line.startswith("profile "):
            tables.append({"direction": line[len("profile "):], "rows": []})
        elif tables and line.strip() and not line.startswith("level\t"):
            level, words, products, seconds, thread_s, busy = line.split("\t")
            tables[-1]["rows"].append({"level": level, "words": int(words), "products": int(products),
                                       "seconds": float(seconds), "thread_s": float(thread_s),
                                       "busy": float(busy)})
    if not tables:
        raise RuntimeError("zolt_bench_radix_profile printed no profile:\n" + stderr)
    last = tables[-1]
    if last["direction"] == "decimal to binary":
        # Decimal to binary has no digit-writing step: a `digits` row there is
        # the setup conversion's, counted after that one printed its table.
        last["rows"] = [r for r in last["rows"] if r["level"] != "digits"]
    return last["rows"]


def measure_profile(opts, sizes, command):
    prog = opts.build_dir / "bench" / "zolt_bench_radix_profile"
    usable = usable_threads()
    one = cpu_set(opts.cpu)
    section = {**stamp(command), "threads": usable, "cpu": opts.cpu, "tables": []}
    for size in sizes:
        for direction in DIRECTIONS:
            for threads in sorted({1, usable}):
                pin = (lambda: os.sched_setaffinity(0, one)) if threads == 1 else None
                out = subprocess.run([str(prog), direction, str(size), str(threads), "0", "0", "1"],
                                     check=True, capture_output=True, text=True, preexec_fn=pin)
                section["tables"].append({"direction": direction, "size": size, "threads": threads,
                                          "seconds": float(out.stdout), "rows": parse_profile(out.stderr)})
                log(f"   profile {direction} {size_label(size)} on {threads}: {fmt_time(float(out.stdout))}")
    section["load_end"] = loadavg()
    return section


def profile_tables(section):
    """[(title, header, rows)]: per size and direction, the levels on one
    thread beside the same on every thread."""
    out = []
    tables = section["tables"]
    for size in sorted({t["size"] for t in tables}):
        for direction, title in DIRECTIONS.items():
            runs = sorted((t for t in tables if t["size"] == size and t["direction"] == direction),
                          key=lambda t: t["threads"])
            if not runs:
                continue
            levels = []
            for t in runs:
                for r in t["rows"]:
                    if r["level"] not in levels:
                        levels.append(r["level"])
            header = ["level", "words per part", "products"]
            for t in runs:
                n = t["threads"]
                header += [f"{n} thread{'s' if n > 1 else ''}: s", "thread s"] + (["busy"] if n > 1 else [])
            if len(runs) > 1:
                header.append(f"1 ÷ {runs[-1]['threads']}")
            rows = []
            for level in levels:
                found = [next((r for r in t["rows"] if r["level"] == level), None) for t in runs]
                first = next(r for r in found if r)
                # A pass row sums passes that ran at many moments: its span
                # says nothing, its thread seconds are its cost.
                is_pass = level in PRODUCT_PASSES
                row = [f"pass: {level}" if is_pass else level, first["words"] or "-", first["products"]]
                for t, r in zip(runs, found):
                    row += [f"{r['seconds']:.3f}" if r and not is_pass else "-", f"{r['thread_s']:.3f}" if r else "-"]
                    if t["threads"] > 1:
                        row += [f"{r['busy']:.2f}" if r and not is_pass else "-"]
                if len(runs) > 1:
                    a, b = found[0], found[-1]
                    row.append(fmt_ratio(a["seconds"] / b["seconds"])
                               if a and b and b["seconds"] > 0 and not is_pass else "-")
                rows.append(row)
            total = ["whole conversion", "", ""]
            for t in runs:
                total += [f"{t['seconds']:.3f}", ""] + ([""] if t["threads"] > 1 else [])
            if len(runs) > 1:
                total.append(fmt_ratio(runs[0]["seconds"] / runs[-1]["seconds"]))
            rows.append(total)
            out.append((f"{title}, {size_label(size)}", header, rows))
    return out


# ---------------------------------------------------------------------------
# Against the previous record: the rows from 1 to 16 MiB, each as its time
# over its baseline's in the same run (cat for the short counts, bare GMP
# for the conversions), so that two runs on a machine busy in different ways
# still compare.

PREVIOUS_SIZES = [MIB, 4 * MIB, 16 * MIB]
SLOWER = 1.10  # a row counts as slower above this factor: the runs' noise


def previous_subset(record):
    """What the comparison needs of an earlier record, or None."""
    if not record or not record.get("results"):
        return None
    keep = {s for row in ROWS for s in (row[1], row[2])}
    return {"command": record.get("command"), "started": record.get("started"), "commit": record.get("commit"),
            "results": [x for x in record["results"] if x["size"] in PREVIOUS_SIZES and x["series"] in keep]}


def previous_rows(results, previous, kinds, modes):
    """[(kind, size, label, before, now, now ÷ before)] of the rows with
    labels in modes that both runs measured; before and now are time ÷
    baseline."""
    old = {(x["kind"], x["size"], x["series"]): x for x in previous["results"]}
    out = []
    for kind in kinds:
        for size in PREVIOUS_SIZES:
            for label, series, base, _, _ in ROWS:
                if label not in modes:
                    continue
                z, b = results.get((kind, size, series)), results.get((kind, size, base))
                oz, ob = old.get((kind, size, series)), old.get((kind, size, base))
                if z and b and oz and ob:
                    now, before = z["wall"] / b["wall"], oz["wall"] / ob["wall"]
                    out.append((kind, size, label, before, now, now / before))
    return out


SHORT_MODES = [row[0] for row in ROWS if row[2] == "cat"]
CONVERSION_MODES = [row[0] for row in ROWS if row[2] != "cat"]


# ---------------------------------------------------------------------------
# The threshold sweep: the products' crossovers at small sizes (products.h)
# and the trees' parallel_limbs and leaf_limbs (radix.h), re-measured in
# process by bench/products.cpp and bench/radix_sweep.cpp, each value beside
# the built-in choice in the same run.

SWEEP_SMALL_LIMBS = [8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072,
                     4096, 6144, 8192]
SWEEP_PARALLEL_SIZES = [8 * KIB, 16 * KIB, 32 * KIB, 64 * KIB, 128 * KIB, 256 * KIB, 512 * KIB]
SWEEP_LEAF_SIZES = [MIB, 4 * MIB]
SWEEP_LEAF_LIMBS = [4, 8, 16, 32, 64, 128, 256]
NEVER = 1 << 60  # a parallel_limbs that no number reaches


def engine_constants():
    """The engine's built-in thresholds, read from its headers (name -> value)."""
    found = {}
    for header in ("products.h", "radix.h"):
        try:
            text = (ROOT / "src" / "engine" / header).read_text()
        except OSError:
            continue
        for name, value in re.findall(r"constexpr std::size_t (k\w+) = (\d+);", text):
            found[name] = int(value)
    return found


def crossover(rows, slow, fast):
    """The smallest n of the sweep from which fast is faster at every larger
    n measured, or None."""
    at = None
    for r in reversed(rows):
        if r[fast] >= r[slow]:
            break
        at = r["n"]
    return at


def sweep(opts):
    prog = opts.build_dir / "bench" / "zolt_bench_radix_sweep"
    built_in = engine_constants()

    def constant(name):
        return f"{name} = {built_in[name]}" if name in built_in else name

    print(f"products of two n-word operands, one thread, seconds per product (best of {opts.reps}): "
          "GMP's mpn_mul against the transform (binary), the base-10^19 schoolbook against the "
          "transform (decimal)")
    out = subprocess.run([str(opts.build_dir / "bench" / "zolt_bench_products"), "small", str(opts.reps),
                          *map(str, SWEEP_SMALL_LIMBS)], check=True, capture_output=True, text=True)
    small = []
    for line in out.stdout.splitlines():
        if line.strip():
            n, g, t, s, d = line.split()
            small.append({"n": int(n), "gmp": float(g), "ntt": float(t), "school": float(s),
                          "decimal": float(d)})
    print(text_table(["n", "GMP", "transform", "GMP ÷ transform", "decimal schoolbook", "decimal transform",
                      "schoolbook ÷ transform"],
                     [[r["n"], fmt_time(r["gmp"]), fmt_time(r["ntt"]), fmt_ratio(r["gmp"] / r["ntt"]),
                       fmt_time(r["school"]), fmt_time(r["decimal"]), fmt_ratio(r["school"] / r["decimal"])]
                      for r in small]))
    for what, slow, fast, name, unit in (("binary: the transform", "gmp", "ntt", "kTransformLimbs", "limbs"),
                                         ("decimal: the transform", "school", "decimal",
                                          "kDecimalTransformWords", "words")):
        at = crossover(small, slow, fast)
        where = f"from {at} {unit} on" if at else "at none of these sizes for good"
        print(f"{what} is faster {where} (built in: {constant(name)})")
    print()

    def time(direction, size, threads, parallel, leaf):
        """Median seconds, or None when the conversion failed (shown as such,
        the sweep going on)."""
        argv = [str(prog), direction, str(size), str(threads), str(parallel), str(leaf), str(opts.reps)]
        out = subprocess.run(argv, capture_output=True, text=True)
        if out.returncode != 0:
            why = f"signal {-out.returncode}" if out.returncode < 0 else f"status {out.returncode}"
            log(f"   FAILED ({why}): {' '.join(argv[1:])}" + (f": {out.stderr.strip()[-300:]}"
                                                              if out.stderr.strip() else ""))
            return None
        return float(out.stdout)

    def over(t, base):
        return "failed" if t is None else fmt_ratio(t / base) if base else fmt_time(t)

    print(f"parallel_limbs ({constant('kParallelLimbs')}): the whole tree (threshold 1) against one call "
          "into GMP (no tree), all CPUs; the threshold belongs where the tree starts to win")
    rows = []
    for direction in ("to-decimal", "to-bytes"):
        for size in SWEEP_PARALLEL_SIZES:
            tree, single = time(direction, size, 0, 1, 0), time(direction, size, 0, NEVER, 0)
            rows.append([direction, size_label(size), size // 8, over(tree, None), over(single, None),
                         over(single, tree) if tree else "-"])
            log(f"   {direction} {size_label(size)}: tree {over(tree, None)}, single {over(single, None)}")
    print(text_table(["direction", "size", "limbs", "tree", "single call", "single ÷ tree"], rows))

    leaves = ", ".join(constant(k) for k in ("kLeafChunks", "kLeafWords"))
    print(f"\nleaf_limbs: leaves of about that many limbs (to-decimal) or base-10^19 words (to-bytes), "
          f"converted by GMP; time of each over the built-in leaves' ({leaves}), the tree forced")
    rows = []
    for direction in ("to-decimal", "to-bytes"):
        for size in SWEEP_LEAF_SIZES:
            for threads in (1, 0):
                base = time(direction, size, threads, 1, 0)
                row = [direction, size_label(size), "1" if threads == 1 else "all", over(base, None)]
                for leaf in SWEEP_LEAF_LIMBS:
                    row.append(over(time(direction, size, threads, 1, leaf), base) if base else "-")
                rows.append(row)
                log(f"   {direction} {size_label(size)} threads {row[2]}: {' '.join(row[3:])}")
    print(text_table(["direction", "size", "threads", "built-in"] + [str(x) for x in SWEEP_LEAF_LIMBS],
                     rows))


# ---------------------------------------------------------------------------
# Memory.  --memory-profile prints the figures src/memory/memory_plan.cpp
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
    wall, _, _, rss, status = out.stdout.split()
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


EXAMPLES = """examples:
  python3 bench/run.py                 the whole run, about 40 minutes: every table, the products
                                       and the tree level by level; rewrites docs/benchmarks.md
  python3 bench/run.py --sizes 1K,1M --big-sizes none --no-doc
                                       a short run (products up to 64K limbs, no profile)
  python3 bench/run.py --products      the product rows alone, 64K to 16M limbs (a few minutes,
                                       a few GiB of memory at 16M), into the document
  python3 bench/run.py --products --product-limbs 64K,256K --no-doc
  python3 bench/run.py --profile       the tree level by level alone, 16 and 64 MiB, into the document
  python3 bench/run.py --profile --profile-sizes 4M --no-doc
  python3 bench/run.py --sweep         the engine's thresholds: the products' crossovers, the tree
                                       against one GMP call, the leaf size
  python3 bench/run.py --report-only   rewrite the document from docs/benchmarks.json
"""


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EXAMPLES)
    p.add_argument("--sizes", type=parse_sizes,
                   default=[KIB * 4 ** i for i in range(9)],
                   help="file sizes for every mode (default 1K,4K,...,64M)")
    p.add_argument("--big-sizes", type=parse_sizes, default=[256 * MIB],
                   help="extra sizes for the short-count modes only (default 256M; 'none')")
    p.add_argument("--big-convert", type=parse_sizes, default=[256 * MIB],
                   help="big sizes at which c and d alone also run, on every CPU only (default 256M; 'none')")
    p.add_argument("--big-convert-reps", type=int, default=3,
                   help="runs of c and d alone at the --big-convert sizes (default 3)")
    p.add_argument("--kinds", type=lambda t: t.split(","), default=list(KINDS),
                   help="file kinds: " + ", ".join(KINDS) + " (default all)")
    p.add_argument("--reps", type=int, default=5, help="runs per command (default 5)")
    p.add_argument("--model-max", type=parse_size, default=64 * KIB,
                   help="largest file for the model (default 64K)")
    p.add_argument("--convert-max", type=parse_size, default=64 * MIB,
                   help="largest random file for c and d alone (default 64M)")
    p.add_argument("--runs-convert-max", type=parse_size, default=4 * MIB,
                   help="largest file of the other kinds for c and d alone (default 4M): the "
                        "conversions cost the same on them as on random files")
    p.add_argument("--portable-max", type=parse_size, default=16 * MIB,
                   help="c and d alone with the portable transform kernels (a build with ZOLT_AVX2 off) "
                        "on random files up to this size (default 16M; 0: none)")
    p.add_argument("--no-parallel", action="store_true",
                   help="skip the all-CPU and two-CPU rows")
    usable = sorted(os.sched_getaffinity(0))
    p.add_argument("--cpu", default=str(usable[0]),
                   help=f"the CPU of single-threaded rows (default the first usable: {usable[0]})")
    p.add_argument("--pair", default=",".join(map(str, usable[:2])),
                   help="the CPUs of the two-CPU rows (default the first two usable: "
                        f"{','.join(map(str, usable[:2]))})")
    p.add_argument("--data-dir", type=Path, default=None,
                   help="where to make the temporary files (default: the system's temp dir)")
    p.add_argument("--build-dir", type=Path, default=ROOT / "build-bench")
    p.add_argument("--seed", default="zolt", help="seed of the random files")
    p.add_argument("--no-doc", action="store_true", help="print only; leave docs/ alone")
    p.add_argument("--doc", type=Path, default=ROOT / "docs" / "benchmarks.md")
    p.add_argument("--results", type=Path, default=None,
                   help="the record of the run (default: beside the document, docs/benchmarks.json; "
                        "with --no-doc BUILD_DIR/bench-results.json)")
    p.add_argument("--report-only", action="store_true",
                   help="measure nothing: print and write the document from the record")
    p.add_argument("-v", "--verbose", action="store_true", help="print every run")
    p.add_argument("--products", action="store_true",
                   help="instead of the table: only the product rows (they are also part of the full run), "
                        "n x n random limbs, GMP's mpn_mul against zolt's transform on 1 thread and on every "
                        "usable CPU, in binary and in base 10^19, and against FLINT's FFT where FLINT is "
                        "installed; put into the record and the document beside the last full run")
    p.add_argument("--product-limbs", type=parse_sizes, default=None,
                   help="the products' n, in limbs (default 64K,256K,1M,4M,16M; in the full run those of "
                        "at most a sixteenth of the largest conversion's bytes: all of them with the "
                        "default sizes, none with --sizes 1K --big-sizes none; 'none')")
    p.add_argument("--product-reps", type=int, default=5,
                   help="products per figure, the best taken (default 5; at most 2 from 1M limbs on)")
    p.add_argument("--profile", action="store_true",
                   help="instead of the table: only the tree level by level (also part of the full run), "
                        "one conversion each way by the engine built with its profile, on 1 thread and on "
                        "every usable CPU; put into the record and the document beside the last full run")
    p.add_argument("--profile-sizes", type=parse_sizes, default=None,
                   help="sizes of --profile (default 16M,64M; in the full run those up to the largest "
                        "conversion) and of --memory-profile (default 4M,16M,64M)")
    p.add_argument("--previous", type=Path, default=None,
                   help="the record that the rows from 1 to 16 MiB are compared with (default: the one "
                        "this run replaces, docs/benchmarks.json; an older one with e.g. "
                        "git show REV:docs/benchmarks.json > old.json)")
    p.add_argument("--sweep", action="store_true",
                   help="instead of the table: re-measure the engine's thresholds, in process (--reps "
                        "calls each): the products' crossovers from 8 to 8192 words (src/engine/products.h), "
                        "the trees' parallel_limbs and leaf_limbs (src/engine/radix.h)")
    p.add_argument("--memory-profile", action="store_true",
                   help="instead of the table: the peak memory and the peak address space (under a "
                        "limit, as root or not) of c and d alone for sizes x thread counts, per byte "
                        "and per digit (src/memory/memory_plan.cpp's figures)")
    p.add_argument("--memory-limit", type=parse_sizes, default=None,
                   help="instead of the table: c and d alone under a memory cgroup of each of these "
                        "limits (as root), beside the same without it, --reps rounds")
    p.add_argument("--limit-size", type=parse_size, default=64 * MIB,
                   help="the random file of --memory-limit (default 64M)")
    opts = p.parse_args()
    for k in opts.kinds:
        if k not in KINDS:
            p.error(f"unknown kind {k!r}")
    if opts.reps < 1 or opts.product_reps < 1:
        p.error("--reps and --product-reps must be at least 1")
    if sum(map(bool, (opts.sweep, opts.memory_profile, opts.memory_limit, opts.products or opts.profile,
                      opts.report_only))) > 1:
        p.error("--sweep, --memory-profile, --memory-limit, --products/--profile and --report-only "
                "go one at a time")
    command = "python3 bench/run.py" + "".join(f" {a}" for a in sys.argv[1:])
    # A run that writes the document keeps its record beside it, so that the
    # document can be rewritten from it; any other run keeps it in the build.
    results_path = opts.results or (opts.build_dir / "bench-results.json" if opts.no_doc and
                                    not opts.report_only else opts.doc.with_suffix(".json"))

    if opts.report_only:
        run = json.loads(results_path.read_text())
    else:
        log("== building in Release: " + str(opts.build_dir))
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(opts.build_dir),
                        "-DCMAKE_BUILD_TYPE=Release", "-DZOLT_TESTS=OFF", "-DZOLT_BENCH=ON"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(opts.build_dir), "-j", str(min(8, os.cpu_count() or 1))],
                       check=True, stdout=subprocess.DEVNULL)
        if opts.portable_max > 0 and not (opts.sweep or opts.memory_profile or opts.memory_limit or
                                          opts.products or opts.profile):
            portable = portable_build(opts.build_dir)
            log("== building the portable kernels alone (ZOLT_AVX2=OFF): " + str(portable))
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(portable), "-DCMAKE_BUILD_TYPE=Release",
                            "-DZOLT_TESTS=OFF", "-DZOLT_BENCH=OFF", "-DZOLT_AVX2=OFF"],
                           check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", str(portable), "-j", str(min(8, os.cpu_count() or 1)),
                            "--target", "zolt"], check=True, stdout=subprocess.DEVNULL)
        if opts.sweep:
            sweep(opts)
            return
        if opts.memory_profile:
            memory_profile(opts)
            return
        if opts.memory_limit:
            memory_limit(opts)
            return
        if opts.products or opts.profile:
            run = measure_sections(opts, command, results_path)
        else:
            run = measure_all(opts, command, results_path)
    report(run, opts)


def portable_build(build):
    """The build of zolt with the portable transform kernels alone, beside build."""
    return build.parent / (build.name + "-portable")


def read_record(path):
    try:
        return json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return None


def save_record(run, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(run, indent=1) + "\n")


def measure_sections(opts, command, results_path):
    """--products and --profile on their own: measured, then put into the
    record in place of its own (the rest of the record is kept), so that the
    document shows them beside the last full run."""
    run = read_record(results_path) or {}
    if opts.products:
        log("== products")
        run["products"] = measure_products(opts, PRODUCT_LIMBS if opts.product_limbs is None
                                           else opts.product_limbs, command)
        save_record(run, results_path)
    if opts.profile:
        log("== the tree level by level")
        run["tree_profile"] = measure_profile(opts, TREE_PROFILE_SIZES if opts.profile_sizes is None
                                              else opts.profile_sizes, command)
        save_record(run, results_path)
    return run


def largest_conversion(opts):
    """The largest random file that c and d alone convert in the full run."""
    if "random" not in opts.kinds:
        return 0
    sizes = [s for s in opts.sizes if s <= opts.convert_max]
    if not opts.no_parallel:
        sizes += [s for s in opts.big_sizes if s in opts.big_convert]
    return max(sizes, default=0)


def measure_all(opts, command, results_path):
    """Runs everything; the record is saved after each file, so that a run cut
    short can still be reported with --report-only."""
    r = Runner(opts.build_dir, opts.cpu, opts.pair, opts.reps, opts.verbose)
    results = {}
    data_dir = Path(tempfile.mkdtemp(prefix="zolt-bench-", dir=opts.data_dir))
    # Read before this run's record replaces it.
    previous = previous_subset(read_record(opts.previous or opts.doc.with_suffix(".json")))
    run = {
        "command": command,
        "started": now_utc(),
        "commit": git_commit(),
        "load_start": loadavg(),
        "machine": machine(r, data_dir),
        "settings": {"reps": opts.reps, "model_max": opts.model_max, "cpu": opts.cpu,
                     "pair": opts.pair, "kinds": opts.kinds},
        "results": [],
    }
    if previous:
        run["previous"] = previous

    def save():
        run["load_end"] = loadavg()
        run["results"] = [{"kind": k, "size": s, "series": n, **v} for (k, s, n), v in results.items()]
        save_record(run, results_path)

    try:
        sizes = sorted(set(opts.sizes))
        for kind in opts.kinds:
            for size in sizes:
                measure_file(r, kind, size, data_dir, opts, results)
                save()
            for size in sorted(set(opts.big_sizes) - set(sizes)):
                big = argparse.Namespace(**vars(opts))
                big.model_max = big.convert_max = big.runs_convert_max = -1
                big.convert_big = size in opts.big_convert and not opts.no_parallel
                measure_file(r, kind, size, data_dir, big, results)
                save()
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    # The products of the conversions' sizes: a conversion of s bytes has
    # halves of s / 16 limbs at its top; and the tree level by level.
    largest = largest_conversion(opts)
    limbs = opts.product_limbs if opts.product_limbs is not None else [
        n for n in PRODUCT_LIMBS if 16 * n <= largest]
    if limbs:
        log("== products")
        run["products"] = measure_products(opts, limbs, command)
        save()
    sizes = opts.profile_sizes if opts.profile_sizes is not None else [
        s for s in TREE_PROFILE_SIZES if s <= largest]
    if sizes:
        log("== the tree level by level")
        run["tree_profile"] = measure_profile(opts, sizes, command)
    save()
    return run


def report(run, opts):
    results = {(x["kind"], x["size"], x["series"]): x for x in run.get("results", [])}
    all_sizes = sorted({k[1] for k in results})
    # --products and --profile alone print only what they measured (the
    # document shows it beside the rest of the record).
    shown = run
    if opts.products or opts.profile:
        shown = {k: run[k] for k, wanted in (("products", opts.products), ("tree_profile", opts.profile))
                 if wanted and k in run}
    if "settings" in shown:
        print(text_table(HEADER, table_rows(results, run["settings"]["kinds"], all_sizes)))
        header, rows = growth_rows(results, all_sizes)
        if rows:
            print("\ntime factor per doubling of the size, random files:")
            print(text_table(header, rows))
    print("\n".join(render_blocks(extra_blocks(shown, results if shown is run else {}), markdown=False)))
    print("targets:")
    for what, measured, ok in targets(results if shown is run else {}, all_sizes, shown):
        if ok or shown is run:
            print(f"  [{ok or '-'}] {what.replace('`', '')}: {measured}")

    if not opts.no_doc:
        opts.doc.parent.mkdir(parents=True, exist_ok=True)
        svg = svg_plot(results, all_sizes)
        svg_path = None
        if svg:
            svg_path = opts.doc.with_suffix(".svg")
            svg_path.write_text(svg)
        write_doc(opts.doc, svg_path, results, run)
        log(f"== wrote {opts.doc}" + (f" and {svg_path}" if svg_path else ""))


if __name__ == "__main__":
    main()
