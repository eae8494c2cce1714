"""The memory roof: the machine's copy and triad bandwidth, and the
transform product's passes against it."""

import os
import subprocess

from .common import MIB, count_label, fmt_ratio, log, usable_threads
from .profile import cpu_set, parse_profile
from .record import loadavg, stamp


# The roof (--roof and the full run): STREAM's copy and triad
# (bench/roof.cpp) on three arrays of ROOF_MIB MiB each, on one CPU and on
# every usable one, the best pass of ROOF_REPS in each of ROOF_CALLS calls
# (the best of those too: a shared machine only ever lowers it).  Then one
# binary product of two random n-limb operands for each ROOF_LIMBS, on one
# CPU and on every usable one, by the engine built with its profile
# (zolt_bench_radix_profile product-binary, the last of PASS_REPS products):
# each pass's seconds (its thread seconds over the threads it held) beside
# the bytes it moves to and from memory (the plan's, bench/radix_sweep.cpp's
# pass_bytes), and those bytes a second against the roof.

ROOF_MIB = 512
ROOF_REPS = 5
ROOF_CALLS = 3
ROOF_LIMBS = [MIB, 4 * MIB, 16 * MIB]
PASS_REPS = 3
PASSES = ("columns", "rows", "back", "crt")


def pinned(threads, one):
    return (lambda: os.sched_setaffinity(0, one)) if threads == 1 else None


def measure_roof(opts, command, limbs=None):
    build = opts.build_dir / "bench"
    usable = usable_threads()
    one = cpu_set(opts.cpu)
    section = {**stamp(command), "threads": usable, "cpu": opts.cpu, "array_mib": ROOF_MIB,
               "bandwidth": [], "passes": []}
    for threads in sorted({1, usable}):
        best = [0.0, 0.0]
        for _ in range(ROOF_CALLS):
            out = subprocess.run([str(build / "zolt_bench_roof"), str(threads), str(ROOF_MIB), str(ROOF_REPS)],
                                 check=True, capture_output=True, text=True, preexec_fn=pinned(threads, one))
            best = [max(b, float(v)) for b, v in zip(best, out.stdout.split())]
        section["bandwidth"].append({"threads": threads, "copy": best[0], "triad": best[1]})
        log(f"   roof on {threads}: copy {best[0]:.1f} GB/s, triad {best[1]:.1f} GB/s")
    for n in ROOF_LIMBS if limbs is None else limbs:
        for threads in sorted({1, usable}):
            out = subprocess.run([str(build / "zolt_bench_radix_profile"), "product-binary", str(n), str(threads),
                                  "0", "0", str(PASS_REPS)],
                                 check=True, capture_output=True, text=True, preexec_fn=pinned(threads, one))
            lines = out.stdout.split("\n")
            moved = [float(v) for v in next(l for l in lines if l.startswith("bytes ")).split()[1:]]
            rows = {r["level"]: r for r in parse_profile(out.stderr)}
            section["passes"].append({
                "n": n, "threads": threads, "seconds": float(lines[0]),
                "passes": {p: {"seconds": rows[p]["thread_s"] / threads, "bytes": b}
                           for p, b in zip(PASSES, moved) if p in rows}})
            log(f"   product {count_label(n)} limbs on {threads}: {float(lines[0]):.3f} s")
    section["load_end"] = loadavg()
    return section


def roof_tables(section):
    """The roof's table, and the passes' against it."""
    bandwidth = {b["threads"]: b for b in section["bandwidth"]}
    roof = (["threads", "copy GB/s", "triad GB/s"],
            [[b["threads"], f"{b['copy']:.1f}", f"{b['triad']:.1f}"] for b in section["bandwidth"]])
    rows = []
    for p in section["passes"]:
        b = bandwidth.get(p["threads"])
        for name in PASSES:
            q = p["passes"].get(name)
            if not q:
                continue
            rate = q["bytes"] / q["seconds"] / 1e9 if q["seconds"] > 0 else None
            rows.append([count_label(p["n"]), p["threads"], name, f"{q['bytes'] / 1e9:.3f}", f"{q['seconds']:.4f}",
                         f"{rate:.1f}" if rate else "-",
                         fmt_ratio(rate / b["triad"]) if rate and b else "-",
                         fmt_ratio(rate / b["copy"]) if rate and b else "-"])
        moved = sum(q["bytes"] for q in p["passes"].values())
        rows.append([count_label(p["n"]), p["threads"], "the product", f"{moved / 1e9:.3f}", f"{p['seconds']:.4f}",
                     f"{moved / p['seconds'] / 1e9:.1f}", "", ""])
    passes = (["limbs", "threads", "pass", "GB moved", "s", "GB/s", "÷ triad", "÷ copy"], rows)
    return roof, passes
