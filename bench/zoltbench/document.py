"""The document, docs/benchmarks.md: the generated part above the notes that
are written by hand, and the record's sections as blocks for it and for the
printout."""

from .common import count_label, fmt_ratio, markdown_table, size_label, text_table
from .files import COUNT20, KINDS
from .products import BIG_PRODUCT, product_table
from .profile import profile_tables
from .record import CONVERSION_MODES, SHORT_MODES, SLOWER, previous_rows
from .roof import PASS_REPS, ROOF_CALLS, ROOF_REPS, roof_tables
from .sizes import size_rows, size_table_text
from .table import HEADER, big_rows, growth_rows, table_rows
from .targets import targets


NOTES_MARKER = "<!-- Notes below are written by hand; bench/run.py keeps them. -->"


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
    sizes = run.get("sizes")
    if sizes and sizes.get("results"):
        blocks += [("heading", "Small sizes"), ("text", size_table_text(sizes, run.get("command"))),
                   ("table", *size_rows(sizes))]
    big_sizes = run.get("settings", {}).get("big_convert_sizes", [])
    header, rows = big_rows(results, sorted({k[1] for k in results}), big_sizes)
    failures = run.get("big_failures", [])
    if rows or failures:
        blocks += [("heading", "Big conversions"),
                   ("text", "`c` and `d` alone on every CPU, random files, from 64 MiB up"
                            + (f" ({', '.join(size_label(s) for s in big_sizes)}: "
                               "`--big-convert-sizes`, c and d alone and nothing else, checked by the round trip)"
                               if big_sizes else "")
                            + ": the median of the runs (their number beside it), the peak resident set, "
                            "the peak over the file's size (the input of `c`, the output of `d`; each holds the "
                            "count's text at some point, and the peak includes it), and the time factor per "
                            "doubling of the size from the row above (2 is linear)."
                            + "".join(f" At {size_label(f['size'])} the run failed: {f['error']}."
                                      for f in failures))]
        blocks += [("table", header, rows)] if rows else []
    products = run.get("products")
    if products and products.get("rows"):
        t = products["threads"]
        flint = any(r.get("flint_1") is not None for r in products["rows"])
        flint_name = f"FLINT {products['flint']}" if products.get("flint") else "FLINT (its version not on the record)"
        small = {r["reps"] for r in products["rows"] if r["n"] < BIG_PRODUCT}
        big = {r["reps"] for r in products["rows"] if r["n"] >= BIG_PRODUCT}
        reps = f"Best of {'/'.join(map(str, sorted(small or big)))}" + (
            f" (of {'/'.join(map(str, sorted(big)))} from {count_label(BIG_PRODUCT)} limbs on)"
            if small and big else "")
        blocks += [("heading", "Products"),
                   ("text", "Two random operands of n limbs each (`zolt_bench_products`, bench/products.cpp): "
                            "GMP's `mpn_mul` on one thread against the engine's number-theoretic transform "
                            f"on one thread and on {t} (every usable CPU), "
                            + (f"and against the FFT of {flint_name}, `flint_mpn_mul_fft_main`, on as many, "
                               if flint else
                               "(the benchmark was built without FLINT, so there is no FLINT column), ")
                            + "and the same transform in base 10^19 on n words below 10^19 each, as the "
                            f"binary to decimal tree multiplies them. {reps}; each binary product is checked "
                            "against GMP's (the base-10^19 ones only up to 4096 words, against the schoolbook). "
                            "In brackets single-threaded "
                            "`mpn_mul`'s time over the column's. "
                            + (section_note(products) if products.get("command") != run.get("command") else "")),
                   ("table", *product_table(products))]
    roof = run.get("roof")
    if roof and roof.get("bandwidth"):
        (rh, rr), (ph, pr) = roof_tables(roof)
        blocks += [("heading", "The memory roof"),
                   ("text", "The machine's memory bandwidth (`zolt_bench_roof`, bench/roof.cpp): STREAM's copy "
                            "(c = a) and triad (a = b + s c) on three arrays of "
                            f"{roof['array_mib']} MiB, a slice a thread, on one CPU ({roof['cpu']}) and on "
                            f"{roof['threads']}; the best of {ROOF_CALLS} calls of {ROOF_REPS} passes each, the "
                            "bytes counted as STREAM counts them (16 a double for copy, 24 for triad)."),
                   ("table", rh, rr),
                   ("text", "Then one binary product of two random n-limb operands by the engine built with its "
                            "profile (`zolt_bench_radix_profile product-binary`, the last of "
                            f"{PASS_REPS}), pass by pass, all primes together: the bytes each pass reads and "
                            "writes in main memory (from the product's plan: `pass_bytes` in "
                            "bench/radix_sweep.cpp says what each pass moves), its seconds (thread seconds over "
                            "the threads held), those bytes a second, and their share of the roof on as many "
                            "CPUs. The product's row is the median product's time and every pass's bytes. A "
                            "pass near 1 is at the roof: fewer passes or fewer bytes are what speeds it up; one "
                            "far below is bound by its arithmetic, its joins or its cache misses. "
                            + (section_note(roof) if roof.get("command") != run.get("command") else "")),
                   ("table", ph, pr)]
    profile = run.get("tree_profile")
    if profile and profile.get("tables"):
        blocks += [("heading", "The tree level by level"),
                   ("text", "One conversion of a random number by `zolt_bench_radix_profile` (bench/radix_sweep.cpp "
                            "built with the engine's profile, src/engine/common/profile.h), on one thread pinned to CPU "
                            f"{profile['cpu']} and on {profile['threads']} threads (every usable CPU). Levels "
                            "count from the leaves up; words per part is a part's size at that level (base-10^19 "
                            "words from binary to decimal, limbs the other way). A level's seconds run from its "
                            "first product's start to its last one's end; thread s adds up every product's time "
                            "times the threads it held (so on one thread, the time the row really took, "
                            "where its span may hold other rows' work: each power is squared just before its "
                            "level's products). CPU s counts the threads working instead of the threads held: "
                            "the CPU time, user and system, that the process used in the products of the row "
                            "that held several threads (each holds the whole team, and nothing else runs "
                            "meanwhile), plus the time of those on one thread (whose thread does nothing else); "
                            "a thread in the kernel (clearing fresh pages, waiting on a lock) counts as working, "
                            "one asleep while the others finish does not. Busy is CPU s over seconds: the threads "
                            f"working on average (thread s over seconds would give every product on all threads "
                            f"{profile['threads']} busy, whatever its threads did). The last column is the one-thread "
                            "span over the many-thread one. `leaves` is the "
                            "leaves' conversion by GMP, `powers` the powers' squarings, `digits` the digit "
                            "characters; the whole conversion is timed apart. The `pass:` rows split the "
                            "transform products' time (all levels and powers together) by pass over memory: each "
                            "operand's columns (`columns`, counted per operand), the rows (both operands' rows, "
                            "pointwise product, inverse rows), the columns back (`back`), the CRT (`crt`, once a "
                            "prime, or once a product where every prime is kept), and the small transforms done "
                            "whole (`whole`, in the cache); their count is of passes, their thread s their cost in "
                            "threads held and their CPU s in threads working. "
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
               "`× bare GMP` is single-threaded bare GMP's time over the row's, the algorithm and the "
               "threads together; `× zolt on 1 CPU` is zolt's own single-CPU time on the same file over the "
               "row's, the threads alone. A row whose × bare GMP is above its CPU count is zolt's speed on "
               "one CPU times its scaling, not a superlinear scaling.",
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
            md += ["## Plot", "", "Above, the median time against the size; below, `c` and `d` alone's speed over "
                   "the bare GMP program (its time over zolt's) on one CPU and on all, from the size table up "
                   "to 1 MiB and from the random files of the table above beyond it.", "",
                   f"![time and × bare GMP against size, log-log]({svg_path.name})", ""]
    else:
        md += ["Generated by bench/run.py; the record holds no run of the whole table yet.", ""]
    md += render_blocks(extra_blocks(run, results), markdown=True)
    md += ["## Targets", "",
           "Ratios against single-threaded GMP in the same run: `mpn_mul` for the products, bare GMP for "
           "`c` and `d` alone; all CPUs are every CPU the benchmark may use (the machine's CPUs line above).",
           "", "| target | measured | |", "|---|---|---|"]
    for what, measured, ok in targets(results, all_sizes, run):
        shown = "-" if ok is None else (f"**{ok}**" if ok.startswith("missed") else ok)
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
