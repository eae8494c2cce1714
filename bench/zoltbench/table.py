"""The table: each mode against its baseline, and the growth per doubling."""

import math

from .common import MIB, fmt_mib, fmt_ratio, fmt_time, size_label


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

# The rows on several CPUs, each with zolt's own row on one CPU: the speed
# over single-threaded bare GMP mixes the algorithm and the threads, zolt's
# time on one CPU over the row's is the threads alone.
ONE_CPU = {"zolt c all": "zolt c", "zolt c pair": "zolt c", "zolt d all": "zolt d", "zolt d pair": "zolt d"}

HEADER = ["file", "size", "mode", "zolt", "zolt MiB", "baseline", "baseline time",
          "baseline MiB", "time ÷ baseline", "MiB ÷ baseline", "× bare GMP", "× zolt on 1 CPU",
          "model", "model ÷ zolt"]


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
                one = results.get((kind, size, ONE_CPU[series])) if series in ONE_CPU else None
                ratio = z["wall"] / b["wall"] if b else None
                rows.append([
                    kind, size_label(size), label, fmt_time(z["wall"]), fmt_mib(z["rss"]),
                    BASELINE_NAMES[base], fmt_time(b["wall"]) if b else "-",
                    fmt_mib(b["rss"]) if b else "-",
                    fmt_ratio(ratio) if how == "ratio" else "-",
                    fmt_ratio(z["rss"] / b["rss"]) if b else "-",
                    fmt_ratio(1 / ratio) if (base != "cat" and ratio) else "-",
                    fmt_ratio(one["wall"] / z["wall"]) if one else "-",
                    fmt_time(m["wall"]) if m else "-",
                    fmt_ratio(m["wall"] / z["wall"]) if m else "-",
                ])
    return rows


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


def big_rows(results, sizes, big_sizes=()):
    """The conversions on every CPU from 64 MiB up (and at the sizes of
    --big-convert-sizes, whatever they are): time, runs, peak and peak over
    the file (the input of c, the output of d), and the time factor per
    doubling from the size above.  ([header], [rows]), no rows without any."""
    header = ["size"]
    for mode in ("c", "d"):
        header += [f"{mode} alone", "runs", "MiB", "MiB ÷ file", "per doubling"]
    shown = [s for s in sizes if (s >= 64 * MIB or s in big_sizes)
             and any(("random", s, f"zolt {m} all") in results for m in "cd")]
    rows = []
    for i, s in enumerate(shown):
        row = [size_label(s)]
        for mode in ("c", "d"):
            z = results.get(("random", s, f"zolt {mode} all"))
            before = results.get(("random", shown[i - 1], f"zolt {mode} all")) if i else None
            if not z:
                row += ["-"] * 5
                continue
            row += [fmt_time(z["wall"]), z.get("runs", "-"), fmt_mib(z["rss"]), fmt_ratio(z["rss"] * 1024 / s),
                    fmt_ratio((z["wall"] / before["wall"]) ** (1 / math.log2(s / shown[i - 1]))) if before else "-"]
        rows.append(row)
    return header, rows
