"""The size table: `c` and `d` alone on random files from 1 byte and 1 KiB
to 1 MiB (doubling), against the bare GMP program, on one CPU and on every
usable one, with the time, the minor page faults and the peak resident set
of each side by side."""

import shutil
import tempfile
from pathlib import Path

from .common import KIB, MIB, fmt_mib, fmt_ratio, fmt_time, log, size_label
from .files import make_data, same_bytes, same_file
from .record import loadavg, stamp
from .runner import Job, Runner, measure_file


# The sizes (--size-table-sizes): one byte, then 1 KiB to 1 MiB doubling.
SIZE_TABLE_SIZES = [1] + [KIB << i for i in range(11)]
PAGE = 4096
# The pages' target holds from 4 KiB to 64 KiB: below, a run's pages are its
# start-up's; above, the number's own.
PAGE_TARGET_SIZES = (4 * KIB, 64 * KIB)
PAGE_FACTOR = 1.2

# Each mode: the bare program's series and zolt's on one CPU and on every
# usable one.  `c` alone's bare program syncs its text before closing it, as
# zolt syncs the count.
MODES = {
    "c": ("gmp to-decimal synced", "zolt c", "zolt c all"),
    "d": ("gmp to-bytes", "zolt d", "zolt d all"),
}


def size_table_jobs(r, kind, size, data_dir, opts):
    """The commands of one size's rounds (measure_file's make_jobs): the bare
    program to decimal first, whose text is the count every `d` reads."""
    base = data_dir / f"sizes-{size}"
    base.mkdir()
    inp = base / "input"
    make_data(inp, "random", size, opts.seed)
    data = inp.read_bytes()
    c_dir, d_dir = base / "c", base / "d"
    c_dir.mkdir()
    d_dir.mkdir()
    empty = base / "empty"
    empty.write_bytes(b"")
    count = d_dir / "zolt.count"
    one = r.cpu
    jobs = [Job("gmp to-decimal synced", [r.gmp, "to-decimal-synced", inp, count], cpus=one, writes=[count])]
    for name, cpus in (("zolt c", one), ("zolt c all", None)):
        jobs.append(Job(name, [r.zolt, "c", inp, base / "c.out"], cpus=cpus, cwd=c_dir,
                        writes=[base / "c.out", c_dir / "zolt.count"],
                        check=lambda n=name: (same_file(c_dir / "zolt.count", count, n),
                                              same_bytes(base / "c.out", b"", n))))
    jobs.append(Job("gmp to-bytes", [r.gmp, "to-bytes", count, base / "gmp.out"], cpus=one,
                    writes=[base / "gmp.out"], check=lambda: same_bytes(base / "gmp.out", data, "gmp to-bytes")))
    for name, cpus in (("zolt d", one), ("zolt d all", None)):
        jobs.append(Job(name, [r.zolt, "d", empty, base / "d.out"], cpus=cpus, cwd=d_dir, writes=[base / "d.out"],
                        check=lambda n=name: same_bytes(base / "d.out", data, n)))
    return base, jobs


def measure_size_table(opts, sizes, command):
    """The section of the record: every size's rounds, --size-table-reps of them."""
    r = Runner(opts.build_dir, opts.cpu, opts.pair, opts.size_table_reps, opts.verbose)
    section = {**stamp(command), "cpu": opts.cpu, "reps": opts.size_table_reps, "results": []}
    data_dir = Path(tempfile.mkdtemp(prefix="zolt-bench-sizes-", dir=opts.data_dir))
    try:
        for size in sorted(set(sizes)):
            results = {}
            measure_file(r, "sizes", size, data_dir, opts, results, make_jobs=size_table_jobs)
            for (_, s, series), v in results.items():
                section["results"].append({"size": s, "series": series, **v})
            line = [f"{mode} {fmt_ratio(ratio_of(section, size, mode, False))} ×" for mode in MODES]
            log(f"   {size_label(size)}: time ÷ bare GMP on one CPU: {', '.join(line)}")
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    section["load_end"] = loadavg()
    return section


def figures(section):
    """(size, series) -> the run's medians."""
    return {(x["size"], x["series"]): x for x in (section or {}).get("results", [])}


def sizes_of(section):
    return sorted({x["size"] for x in (section or {}).get("results", [])})


def ratio_of(section, size, mode, all_cpus):
    """zolt's time over the bare program's at this size, or None."""
    f = figures(section)
    bare, one, every = MODES[mode]
    z, b = f.get((size, every if all_cpus else one)), f.get((size, bare))
    return z["wall"] / b["wall"] if z and b else None


def own_pages(size):
    """The number's own pages: its bytes' and its count's digits' (about 2.41
    a byte), each rounded up to whole pages."""
    digits = int(size * 2.408239965) + 1
    return -(-size // PAGE) + -(-digits // PAGE)


def page_bound(bare_faults, size):
    return PAGE_FACTOR * bare_faults + own_pages(size)


def size_rows(section):
    """The size table: one row a size and mode, the bare program's figures
    and zolt's on one CPU and on all, side by side."""
    f = figures(section)
    header = ["size", "mode", "bare GMP", "zolt 1 CPU", "÷ bare", "zolt all CPUs", "÷ bare",
              "faults: bare", "zolt 1 CPU", "zolt all", "bound", "MiB: bare", "zolt 1 CPU", "zolt all"]
    rows = []
    for size in sizes_of(section):
        for mode, (bare, one, every) in MODES.items():
            b, z, a = f.get((size, bare)), f.get((size, one)), f.get((size, every))
            if not b:
                continue

            def time(x):
                return fmt_time(x["wall"]) if x else "-"

            def over(x):
                return fmt_ratio(x["wall"] / b["wall"]) if x else "-"

            def faults(x):
                return f"{x['faults']:.0f}" if x and x.get("faults") is not None else "-"

            bound = f"{page_bound(b['faults'], size):.0f}" if b.get("faults") is not None else "-"
            rows.append([size_label(size), f"{mode} alone", time(b), time(z), over(z), time(a), over(a),
                         faults(b), faults(z), faults(a), bound, fmt_mib(b["rss"]),
                         fmt_mib(z["rss"]) if z else "-", fmt_mib(a["rss"]) if a else "-"])
    return header, rows


def size_points(section, mode, all_cpus):
    """[(size, × bare GMP)] for the plot: the bare program's time over zolt's."""
    pts = []
    for size in sizes_of(section):
        x = ratio_of(section, size, mode, all_cpus)
        if x:
            pts.append((size, 1 / x))
    return pts


def size_table_text(section, run_command):
    """The paragraph above the table in the document."""
    note = ""
    if section.get("command") != run_command:
        note = (f" Measured by `{section['command']}` on {section['started']}, at commit {section['commit']}; "
                f"load average {section.get('load_start', '?')} at the start, {section.get('load_end', '?')} "
                "at the end.")
    return ("`c` and `d` alone on random files of each size, one process a conversion, against the bare GMP "
            "program (for `c` its `to-decimal-synced`, which syncs its text before closing it, as zolt syncs "
            f"the count), in interleaved rounds of the six commands; medians of {section['reps']} runs. The bare "
            f"program and the `1 CPU` rows are pinned to CPU {section['cpu']}, the `all CPUs` rows are not (a "
            "number of less than 64 KiB per CPU takes one thread per 64 KiB). `÷ bare` is the time over the bare "
            "program's (below 1 faster). Faults are the minor page faults of the whole process (ru_minflt: the "
            "pages it touched first, its start included); the bound is "
            f"{PAGE_FACTOR} times the bare program's plus the number's own pages (its bytes and its count's "
            f"digits, each in whole pages of {PAGE} bytes), the target from "
            f"{size_label(PAGE_TARGET_SIZES[0])} to {size_label(PAGE_TARGET_SIZES[1])}. MiB is the peak "
            "resident set." + note)


def size_table_from(opts):
    """--size-table-sizes, or the default."""
    sizes = SIZE_TABLE_SIZES if opts.size_table_sizes is None else opts.size_table_sizes
    return [s for s in sizes if 0 < s <= 64 * MIB]
