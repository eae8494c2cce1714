"""The targets: each measured against its bound in the same run."""

from .common import KIB, MIB, count_label, fmt_ratio, fmt_time, size_label
from .files import COUNT20, KINDS, bytes_of
from .products import product_row
from .record import CONVERSION_MODES, SHORT_MODES, SLOWER, previous_rows
from .table import ROWS, doubling_factors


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
            # Beside it zolt's own scaling from one CPU: the threads alone.
            one = get(s, f"zolt {mode}") if suffix else None
            if z and b:
                x = b["wall"] / z["wall"]
                scaling = f"; {one['wall'] / z['wall']:.2f} × zolt on 1 CPU" if one else ""
                out.append((what, f"{x:.2f} × ({fmt_time(z['wall'])} against {fmt_time(b['wall'])}{scaling})",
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

    # Beyond: from 256 MiB to 4 GiB (--big-convert-sizes), the time per
    # doubling, and the peak against the file from 1 GiB on.
    what = "`c` and `d` alone, 256 MiB → 4 GiB random, all CPUs: each doubling of the size ≤ 2.2 × the time"
    steps = [(mode, a, b, x) for mode in ("c", "d")
             for a, b, x in doubling_factors(results, f"zolt {mode} all", sizes, above=256 * MIB)]
    if steps:
        whole = all(any(a == 256 * MIB for m, a, _, _ in steps if m == mode) and
                    any(b == 4 * 1024 * MIB for m, _, b, _ in steps if m == mode) for mode in ("c", "d"))
        out.append((what, "; ".join(f"{mode} {size_label(a)} → {size_label(b)}: {x:.2f}" for mode, a, b, x in steps)
                    + ("" if whole else " (256 MiB to 4 GiB not all measured)"),
                    verdict([(f"{mode} {size_label(a)} → {size_label(b)}", x <= 2.2) for mode, a, b, x in steps])
                    if whole else None))
    else:
        missing(what)
    what = ("`c` and `d` alone, 1 GiB and up, random, all CPUs: peak memory ≤ 3.5 × the input (`c`), "
            "≤ 4.0 × the output (`d`)")
    parts, shown = [], []
    for s in sizes:
        for mode, most in (("c", 3.5), ("d", 4.0)):
            z = get(s, f"zolt {mode} all")
            if s >= 1024 * MIB and z:
                x = z["rss"] * KIB / s
                shown.append(f"{mode} {size_label(s)}: {mib(z['rss'])}, {x:.2f} ×")
                parts.append((f"{mode} {size_label(s)}", x <= most))
    if parts:
        out.append((what, "; ".join(shown), verdict(parts)))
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

    # The model: the conversions only.  The short counts take a few
    # milliseconds in both, most of it the process's start, so that no
    # engine can be 100 times faster there: shown, not held to it.
    s = 64 * KIB
    conversions, shorts = [], []
    for label, series, base, model, _ in ROWS:
        z, m = (get(s, series), get(s, model)) if model else (None, None)
        if z and m:
            (shorts if base == "cat" else conversions).append((label, m["wall"] / z["wall"]))
    what = "`c` and `d` alone, 64 KiB random: ≥ 100 × faster than the model"
    if conversions:
        out.append((what, "; ".join(f"{label}: {fmt_ratio(x)} ×" for label, x in conversions),
                    verdict([(label, x >= 100) for label, x in conversions])))
    else:
        missing(what)
    if shorts:
        out.append(("the short counts (`c100`, `d100`, a 20-digit N), 64 KiB random, against the model",
                    "; ".join(f"{label}: {fmt_ratio(x)} ×" for label, x in shorts)
                    + " (both take a few milliseconds, most of it the process's start)",
                    "not this engine's target"))
    return out
