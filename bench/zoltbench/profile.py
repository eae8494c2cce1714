"""The tree level by level, from the engine built with its profile."""

import os
import subprocess

from .common import MIB, fmt_ratio, fmt_time, log, size_label, usable_threads
from .record import loadavg, stamp


# The tree level by level (--profile and the full run): one conversion of a
# random number by zolt_bench_radix_profile, the engine with its per-level
# profile compiled in (src/engine/common/profile.h), on one CPU and on every usable
# one.  Each level's seconds run from its first product's start to its last
# one's end; thread seconds add up every product's time times the threads it
# was given (the threads held); CPU seconds are the CPU time the threads
# used in them (the threads working, src/engine/common/profile.h says how), and
# busy = CPU seconds / seconds.  A row whose CPU time the profile could not
# tell apart has neither (None).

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
    columns = None
    for line in stderr.splitlines():
        if line.startswith("profile "):
            tables.append({"direction": line[len("profile "):], "rows": []})
        elif line.startswith("level\t"):
            columns = line.split("\t")
        elif tables and line.strip():
            f = dict(zip(columns, line.split("\t")))
            row = {"level": f["level"], "words": int(f["words"]), "products": int(f["products"]),
                   "seconds": float(f["seconds"]), "thread_s": float(f["thread_s"])}
            cpu = f.get("cpu_s", "-")
            row["cpu_s"] = None if cpu == "-" else float(cpu)
            row["busy"] = None if cpu == "-" else float(f["threads_busy"])
            # The threads working are some of the threads held: more would
            # be another span's work counted in this one.
            if row["cpu_s"] is not None and row["cpu_s"] > 1.02 * row["thread_s"] + 0.002:
                log(f"   warning: level {row['level']} used {row['cpu_s']:.3f} CPU s in "
                    f"{row['thread_s']:.3f} thread s held")
            tables[-1]["rows"].append(row)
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
                # On one thread the CPU seconds are the thread seconds.
                header += [f"{n} thread{'s' if n > 1 else ''}: s", "thread s"] + (["CPU s", "busy"] if n > 1 else [])
            if len(runs) > 1:
                header.append(f"1 ÷ {runs[-1]['threads']}")
            rows = []
            for level in levels:
                found = [next((r for r in t["rows"] if r["level"] == level), None) for t in runs]
                first = next(r for r in found if r)
                # A pass row sums passes that ran at many moments: its span
                # says nothing, its thread and CPU seconds are its cost.  A
                # record from before the CPU seconds has none (no "cpu_s").
                is_pass = level in PRODUCT_PASSES
                row = [f"pass: {level}" if is_pass else level, first["words"] or "-", first["products"]]
                for t, r in zip(runs, found):
                    row += [f"{r['seconds']:.3f}" if r and not is_pass else "-", f"{r['thread_s']:.3f}" if r else "-"]
                    if t["threads"] > 1:
                        cpu = r.get("cpu_s") if r else None
                        row += [f"{cpu:.3f}" if cpu is not None else "-",
                                f"{r['busy']:.2f}" if cpu is not None and not is_pass else "-"]
                if len(runs) > 1:
                    a, b = found[0], found[-1]
                    row.append(fmt_ratio(a["seconds"] / b["seconds"])
                               if a and b and b["seconds"] > 0 and not is_pass else "-")
                rows.append(row)
            total = ["whole conversion", "", ""]
            for t in runs:
                total += [f"{t['seconds']:.3f}", ""] + (["", ""] if t["threads"] > 1 else [])
            if len(runs) > 1:
                total.append(fmt_ratio(runs[0]["seconds"] / runs[-1]["seconds"]))
            rows.append(total)
            out.append((f"{title}, {size_label(size)}", header, rows))
    return out
