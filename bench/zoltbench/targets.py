"""The targets: each measured against its bound in the same run.

TARGETS is the table of them, in the order the document lists them: each row
a kind of measurement (a function below) and what sets it apart (its mode,
size, CPUs, bound).  A function gives (target, measured, verdict), the
verdict None when the run lacks the data.  Speeds are against
single-threaded GMP (mpn_mul for the products, bare GMP for the
conversions) in the same run."""

from collections import namedtuple

from .common import KIB, MIB, count_label, fmt_ratio, fmt_time, size_label
from .files import COUNT20, KINDS, bytes_of
from .products import product_row
from .record import CONVERSION_MODES, SHORT_MODES, SLOWER, previous_rows
from .sizes import MODES, PAGE_FACTOR, PAGE_TARGET_SIZES, figures, page_bound, sizes_of
from .table import ROWS, doubling_factors

NOT_MEASURED = "not measured in this run"


class Run:
    """What the targets read of a run: its results by (kind, size, series),
    the sizes measured, and the record."""

    def __init__(self, results, sizes, run):
        self.results, self.sizes, self.run = results, sizes, run

    def get(self, size, series, kind="random"):
        return self.results.get((kind, size, series))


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


# A part of a target: its name in the verdict, whether it keeps its bound,
# and how it is shown.
Part = namedtuple("Part", "name ok shown")


def judged(what, parts, shown=None, of=None):
    """The target from its parts (those measured): shown joins the parts'
    own texts unless given; of, the parts there should be."""
    if not parts:
        return what, NOT_MEASURED, None
    ok = verdict([(p.name, p.ok) for p in parts])
    if of and len(parts) < of:
        ok += f" at the {len(parts)} of {of} sizes measured"
    return what, shown if shown is not None else "; ".join(p.shown for p in parts), ok


# ---------------------------------------------------------------------------
# The kinds of measurement.

def products(r, where, key, limbs, floor):
    """Two random n-limb operands: the transform's speed over mpn_mul's."""
    threads = (r.run.get("products") or {}).get("threads")
    if key == "ntt_T" and threads:
        where = f"{where} ({threads})"
    what = (f"product, n × n random limbs, {where}, {' / '.join(count_label(n) for n in limbs)} limbs: "
            f"≥ {floor} × GMP's `mpn_mul` on one thread")
    parts = []
    for n in limbs:
        row = product_row(r.run, n)
        if row and row.get(key):
            x = row["gmp"] / row[key]
            parts.append(Part(count_label(n), x >= floor, f"{count_label(n)}: {x:.2f} ×"))
    return judged(what, parts, of=len(limbs))


def time_and_memory(r, mode, size, series, base, most):
    """A conversion's time and peak against bare GMP's on one CPU."""
    what = f"`{mode}` alone, {size_label(size)} random: time ≤ {most} × bare GMP, memory ≤ bare GMP"
    z, b = r.get(size, series), r.get(size, base)
    if not (z and b):
        return what, NOT_MEASURED, None
    t = z["wall"] / b["wall"]
    return judged(what, [Part("time", t <= most, ""), Part("memory", z["rss"] <= b["rss"], "")],
                  f"{t:.2f} × the time; {mib(z['rss'])} against {mib(b['rss'])} "
                  f"({100 * (z['rss'] / b['rss'] - 1):+.1f} %)")


def portable(r, size, against_gmp, against_avx2):
    """The portable kernels (no AVX, no FMA) on one CPU, against bare GMP
    and against the same run with the AVX2 kernels."""
    what = (f"`c` alone with the portable kernels, {size_label(size)} random, 1 CPU: ≥ {against_gmp} × faster "
            f"than bare GMP, ≥ {against_avx2} × the speed with the AVX2 kernels")
    z, b, a = r.get(size, "zolt c portable"), r.get(size, "gmp to-decimal"), r.get(size, "zolt c")
    if not (z and b and a):
        return what, NOT_MEASURED, None
    x, y = b["wall"] / z["wall"], a["wall"] / z["wall"]
    return judged(what, [Part("against GMP", x >= against_gmp, ""), Part("against AVX2", y >= against_avx2, "")],
                  f"{x:.2f} × bare GMP, {y:.2f} × the AVX2 kernels ({fmt_time(z['wall'])} against "
                  f"{fmt_time(b['wall'])} and {fmt_time(a['wall'])})")


WHERE = {"": "1 CPU", " pair": "2 CPUs", " all": "all CPUs"}
BARE = {"c": "gmp to-decimal", "d": "gmp to-bytes"}


def speed(r, mode, size, cpus, floor):
    """On one CPU, two or all: the speed over single-threaded bare GMP, and
    beside it zolt's own scaling from one CPU (the threads alone)."""
    what = f"`{mode}` alone, {size_label(size)} random, {WHERE[cpus]}: ≥ {floor} × faster than bare GMP on one CPU"
    z, b = r.get(size, f"zolt {mode}{cpus}"), r.get(size, BARE[mode])
    if not (z and b):
        return what, NOT_MEASURED, None
    x = b["wall"] / z["wall"]
    one = r.get(size, f"zolt {mode}") if cpus else None
    scaling = f"; {one['wall'] / z['wall']:.2f} × zolt on 1 CPU" if one else ""
    return judged(what, [Part("speed", x >= floor, f"{x:.2f} × ({fmt_time(z['wall'])} against "
                                                   f"{fmt_time(b['wall'])}{scaling})")])


def peak(r, mode, size, cpus, most):
    """The peak resident set against bare GMP's."""
    what = f"`{mode}` alone, {size_label(size)} random, {WHERE[cpus]}: peak memory ≤ {most} × bare GMP's"
    z, b = r.get(size, f"zolt {mode}{cpus}"), r.get(size, BARE[mode])
    if not (z and b):
        return what, NOT_MEASURED, None
    x = z["rss"] / b["rss"]
    return judged(what, [Part("memory", x <= most, f"{mib(z['rss'])} against {mib(b['rss'])}: {x:.2f} ×")])


def start_up(r, size, most):
    """A small c alone's whole run against a bare GMP program's whole run
    (its read, conversion and write), both on one CPU."""
    what = f"`c` alone, {size_label(size)} random, 1 CPU, the whole run: ≤ {most} × a bare GMP program's"
    z, b = r.get(size, "zolt c"), r.get(size, "gmp to-decimal")
    if not (z and b):
        return what, NOT_MEASURED, None
    x = z["wall"] / b["wall"]
    return judged(what, [Part("start-up", x <= most, f"{x:.2f} × ({fmt_time(z['wall'])} against "
                                                     f"{fmt_time(b['wall'])})")])


def size_times(r, all_cpus, most):
    """The size table: every size's time over the bare program's (for `c` the
    one that syncs its text)."""
    section = r.run.get("sizes")
    sizes = sizes_of(section)
    where = "all CPUs" if all_cpus else "1 CPU"
    span = f"{size_label(sizes[0])} to {size_label(sizes[-1])}" if sizes else "the size table's sizes"
    what = (f"`c` and `d` alone, {span} random (the size table), {where}: time ≤ {most} × the bare GMP "
            "program's on one CPU at every size")
    f = figures(section)
    parts = []
    for size in sizes:
        for mode, (bare, one, every) in MODES.items():
            z, b = f.get((size, every if all_cpus else one)), f.get((size, bare))
            if z and b:
                x = z["wall"] / b["wall"]
                parts.append(Part(f"{mode} {size_label(size)} {x:.2f} ×", x <= most, x))
    if not parts:
        return what, NOT_MEASURED, None
    worst = max(parts, key=lambda p: p.shown)
    return judged(what, parts, f"{len(parts)} rows, time ÷ bare from {min(p.shown for p in parts):.2f} to "
                               f"{worst.shown:.2f} (the highest: {worst.name.rsplit(' ', 2)[0]})")


def size_pages(r, all_cpus):
    """The size table's page faults from 4 to 64 KiB against the bound: the
    bare program's times PAGE_FACTOR plus the number's own pages."""
    section = r.run.get("sizes")
    lo, hi = PAGE_TARGET_SIZES
    where = "all CPUs" if all_cpus else "1 CPU"
    what = (f"`c` and `d` alone, {size_label(lo)} to {size_label(hi)} random, {where}: pages touched (minor "
            f"faults) ≤ {PAGE_FACTOR} × the bare GMP program's + the number's own pages")
    f = figures(section)
    parts = []
    for size in sizes_of(section):
        if not lo <= size <= hi:
            continue
        for mode, (bare, one, every) in MODES.items():
            z, b = f.get((size, every if all_cpus else one)), f.get((size, bare))
            if z and b and z.get("faults") is not None and b.get("faults") is not None:
                bound = page_bound(b["faults"], size)
                parts.append(Part(f"{mode} {size_label(size)}", z["faults"] <= bound,
                                  f"{mode} {size_label(size)} {z['faults']:.0f} of {bound:.0f}"))
    return judged(what, parts)


def against_previous(r, modes, which):
    """The rows from 1 to 16 MiB against the previous record."""
    previous = r.run.get("previous")
    kinds = r.run.get("settings", {}).get("kinds", [])
    what = (f"1 MiB to 16 MiB, {which}: no row slower than in the previous record "
            f"(slower: above {SLOWER:.2f} × its ratio there)")
    rows = previous_rows(r.results, previous, kinds, modes) if previous else []
    if not rows:
        return what, "no previous record to compare with" if not previous else NOT_MEASURED, None
    slow = [x for x in rows if x[5] > SLOWER]
    worst = max(rows, key=lambda x: x[5])
    shown = (f"{len(rows)} rows against {previous.get('commit')}, now ÷ before from "
             f"{min(x[5] for x in rows):.2f} to {worst[5]:.2f} (the highest: {worst[0]} "
             f"{size_label(worst[1])} {worst[2]})")
    shown_slow = "; ".join(f"{k} {size_label(s)} {label} {x:.2f} ×" for k, s, label, _, _, x in slow[:6])
    return what, shown, (f"missed: {len(slow)} of {len(rows)} rows slower ({shown_slow}"
                         + ("; ..." if len(slow) > 6 else "") + ")" if slow else "met")


def big_on_record(r, mode, size):
    """A big conversion on every CPU, on record with its growth from 64 MiB."""
    what = (f"`{mode}` alone, {size_label(size)} random, all CPUs: on the record, with the time per doubling "
            "from 64 MiB")
    z = r.get(size, f"zolt {mode} all")
    if not z:
        return what, NOT_MEASURED, None
    f = doubling_factors(r.results, f"zolt {mode} all", r.sizes, above=64 * MIB)
    return what, (fmt_time(z["wall"]) + (f", {mib(z['rss'])}; " if z.get("rss") else "; ")
                  + ("; ".join(f"{size_label(a)} → {size_label(b)}: {x:.2f} per doubling" for a, b, x in f)
                     or "no 64 MiB row to compare with")), "met" if f else None


def big_doublings(r, most):
    """From 256 MiB to 4 GiB (--big-convert-sizes): the time per doubling."""
    what = f"`c` and `d` alone, 256 MiB → 4 GiB random, all CPUs: each doubling of the size ≤ {most} × the time"
    steps = [(mode, a, b, x) for mode in ("c", "d")
             for a, b, x in doubling_factors(r.results, f"zolt {mode} all", r.sizes, above=256 * MIB)]
    if not steps:
        return what, NOT_MEASURED, None
    whole = all(any(a == 256 * MIB for m, a, _, _ in steps if m == mode) and
                any(b == 4 * 1024 * MIB for m, _, b, _ in steps if m == mode) for mode in ("c", "d"))
    return what, ("; ".join(f"{mode} {size_label(a)} → {size_label(b)}: {x:.2f}" for mode, a, b, x in steps)
                  + ("" if whole else " (256 MiB to 4 GiB not all measured)")), (
        verdict([(f"{mode} {size_label(a)} → {size_label(b)}", x <= most) for mode, a, b, x in steps])
        if whole else None)


def big_peaks(r, from_size, most_c, most_d):
    """From 1 GiB on: the peak against the file (c's input, d's output)."""
    what = (f"`c` and `d` alone, {size_label(from_size)} and up, random, all CPUs: peak memory ≤ {most_c} × the "
            f"input (`c`), ≤ {most_d} × the output (`d`)")
    parts = []
    for s in r.sizes:
        for mode, most in (("c", most_c), ("d", most_d)):
            z = r.get(s, f"zolt {mode} all")
            if s >= from_size and z:
                x = z["rss"] * KIB / s
                parts.append(Part(f"{mode} {size_label(s)}", x <= most, f"{mode} {size_label(s)}: {mib(z['rss'])}, "
                                                                         f"{x:.2f} ×"))
    return judged(what, parts)


SHORTS = (("c100", "zolt c100", 100), ("d100", "zolt d100", 100),
          ("c, 20-digit N", "zolt c20", int(COUNT20)), ("d, 20-digit N", "zolt d20", int(COUNT20)))


def short_counts(r, kind, size, most, memory):
    """The modes with a short count hold the window, a fixed buffer and the
    count, whatever the file: cat's pace, and memory bytes and the count's."""
    what = (f"`c100`, `d100` and a 20-digit N, {size_label(size)} {kind}: time ≤ {most} × cat, "
            f"memory ≤ {memory // MIB} MiB + the count's bytes")
    b = r.get(size, "cat", kind)
    parts = []
    for label, series, count in SHORTS:
        z = r.get(size, series, kind)
        if not (z and b):
            continue
        t = z["wall"] / b["wall"]
        limit = (memory + len(bytes_of(count))) / KIB
        parts += [Part(f"{label} time", t <= most, f"{label} {t:.2f} ×, {mib(z['rss'])}"),
                  Part(f"{label} memory", z["rss"] <= limit, "")]
    return judged(what, parts, "; ".join(p.shown for p in parts if p.shown))


def c_doublings(r, lo, hi, most):
    """c alone on one CPU from lo to hi: each doubling's time factor."""
    what = f"`c` alone, {size_label(lo)} → {size_label(hi)}: each doubling of the size ≤ {most} × the time"
    f = doubling_factors(r.results, "zolt c", r.sizes)
    g = {(a, b): x for a, b, x in doubling_factors(r.results, "gmp to-decimal", r.sizes)}
    if not (f and f[-1][1] >= hi and f[0][0] <= lo):
        return what, NOT_MEASURED, None
    return judged(what, [Part(f"{size_label(a)} → {size_label(b)}", x <= most,
                              f"{size_label(a)} → {size_label(b)}: {x:.2f}"
                              + (f" (bare GMP {g[(a, b)]:.2f})" if (a, b) in g else "")) for a, b, x in f])


def against_model(r, size, floor):
    """The model: the conversions only.  The short counts take a few
    milliseconds in both, most of it the process's start, so that no engine
    can be 100 times faster there: shown, not held to it."""
    conversions, shorts = [], []
    for label, series, base, model, _ in ROWS:
        z, m = (r.get(size, series), r.get(size, model)) if model else (None, None)
        if z and m:
            (shorts if base == "cat" else conversions).append((label, m["wall"] / z["wall"]))
    out = [judged(f"`c` and `d` alone, {size_label(size)} random: ≥ {floor} × faster than the model",
                  [Part(label, x >= floor, f"{label}: {fmt_ratio(x)} ×") for label, x in conversions])]
    if shorts:
        out.append((f"the short counts (`c100`, `d100`, a 20-digit N), {size_label(size)} random, against the model",
                    "; ".join(f"{label}: {fmt_ratio(x)} ×" for label, x in shorts)
                    + " (both take a few milliseconds, most of it the process's start)", "not this engine's target"))
    return out


# ---------------------------------------------------------------------------
# The table.

TARGETS = [
    (products, "1 thread", "ntt_1", (MIB, 4 * MIB, 16 * MIB), 2.0),
    (products, "all CPUs", "ntt_T", (4 * MIB, 16 * MIB), 10),
    (time_and_memory, "c", 16 * MIB, "zolt c", "gmp to-decimal", 1.15),
    (time_and_memory, "d", 16 * MIB, "zolt d", "gmp to-bytes", 1.15),
    (portable, 16 * MIB, 1.5, 0.4),
    # The engine at 64 MiB: the speed on one, two and every CPU; the peak.
    (speed, "c", 64 * MIB, "", 4.5), (speed, "c", 64 * MIB, " pair", 8), (speed, "c", 64 * MIB, " all", 25),
    (peak, "c", 64 * MIB, "", 1.0), (peak, "c", 64 * MIB, " all", 1.2),
    (speed, "d", 64 * MIB, "", 2.5), (speed, "d", 64 * MIB, " pair", 4.5), (speed, "d", 64 * MIB, " all", 15),
    (peak, "d", 64 * MIB, "", 1.0), (peak, "d", 64 * MIB, " all", 1.2),
    (start_up, KIB, 1.1),
    # The small sizes, one process a conversion.
    (size_times, False, 1.0), (size_times, True, 1.0), (size_pages, False), (size_pages, True),
    (against_previous, SHORT_MODES, "short counts (`c100`, `d100`, a 20-digit N), every file kind, time ÷ cat"),
    (against_previous, CONVERSION_MODES, "`c` and `d` alone on 1, 2 and all CPUs, time ÷ single-threaded bare GMP"),
    (big_on_record, "c", 256 * MIB), (big_on_record, "d", 256 * MIB),
    (big_doublings, 2.2),
    (big_peaks, 1024 * MIB, 3.5, 4.0),
    *[(short_counts, kind, 256 * MIB, 1.3, 16 * MIB) for kind in KINDS],
    (c_doublings, MIB, 64 * MIB, 2.3),
    (against_model, 64 * KIB, 100),
]


def targets(results, sizes, run):
    """[(target, measured, verdict)], TARGETS in order."""
    r = Run(results, sizes, run)
    out = []
    for measure, *args in TARGETS:
        got = measure(r, *args)
        out += got if isinstance(got, list) else [got]
    return out
