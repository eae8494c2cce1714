"""The runs: the whole table with the sections after it, or the sections
alone; then the printout and the document."""

import argparse
import shutil
import tempfile
from pathlib import Path

from .common import log, size_label, text_table
from .document import extra_blocks, render_blocks, write_doc
from .plot import svg_plot
from .products import PRODUCT_LIMBS, measure_products
from .profile import TREE_PROFILE_SIZES, measure_profile
from .record import git_commit, loadavg, machine, now_utc, previous_subset, read_record, save_record
from .roof import ROOF_LIMBS, measure_roof
from .runner import Runner, big_conversion_jobs, measure_file
from .sizes import measure_size_table, size_table_from
from .table import HEADER, growth_rows, table_rows
from .targets import targets


def measure_sections(opts, command, results_path):
    """--products, --roof, --profile and --size-table on their own: measured,
    then put into the record in place of its own (the rest of the record is
    kept), so that the document shows them beside the last full run."""
    run = read_record(results_path) or {}
    if opts.size_table:
        log("== the size table")
        run["sizes"] = measure_size_table(opts, size_table_from(opts), command)
        save_record(run, results_path)
    if opts.products:
        log("== products")
        run["products"] = measure_products(opts, PRODUCT_LIMBS if opts.product_limbs is None
                                           else opts.product_limbs, command)
        save_record(run, results_path)
    if opts.roof:
        log("== the memory roof")
        run["roof"] = measure_roof(opts, command, opts.product_limbs)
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
        sizes += opts.big_convert_sizes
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
                     "pair": opts.pair, "kinds": opts.kinds, "big_convert_sizes": opts.big_convert_sizes,
                     "big_convert_reps": opts.big_convert_reps},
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
        # c and d alone beyond the other sizes, random files, on every CPU.
        # A size that fails (a conversion's status, the disk) is noted and
        # the run goes on: the sections after it are worth more.
        for size in sorted(set(opts.big_convert_sizes)) if not opts.no_parallel else []:
            try:
                measure_file(r, "random", size, data_dir, opts, results, make_jobs=big_conversion_jobs)
            except (RuntimeError, OSError) as e:
                log(f"   {size_label(size)} failed: {e}")
                run.setdefault("big_failures", []).append(
                    {"size": size, "error": " ".join(str(e).split())[:400].rstrip(":")})
            save()
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    small = size_table_from(opts)
    if small and "random" in opts.kinds:
        log("== the size table")
        run["sizes"] = measure_size_table(opts, small, command)
        save()
    # The products of the conversions' sizes: a conversion of s bytes has
    # halves of s / 16 limbs at its top; and the tree level by level.
    largest = largest_conversion(opts)
    limbs = opts.product_limbs if opts.product_limbs is not None else [
        n for n in PRODUCT_LIMBS if 16 * n <= largest]
    if limbs:
        log("== products")
        run["products"] = measure_products(opts, limbs, command)
        save()
        roof_limbs = [n for n in ROOF_LIMBS if n in limbs]
        if roof_limbs:
            log("== the memory roof")
            run["roof"] = measure_roof(opts, command, roof_limbs)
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
    # --products, --roof, --profile and --size-table alone print only what
    # they measured (the document shows it beside the rest of the record).
    shown = run
    if opts.products or opts.profile or opts.roof or opts.size_table:
        shown = {k: run[k] for k, wanted in (("products", opts.products), ("roof", opts.roof),
                                             ("tree_profile", opts.profile), ("sizes", opts.size_table))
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
        svg = svg_plot(results, all_sizes, run.get("sizes"))
        svg_path = None
        if svg:
            svg_path = opts.doc.with_suffix(".svg")
            svg_path.write_text(svg)
        write_doc(opts.doc, svg_path, results, run)
        log(f"== wrote {opts.doc}" + (f" and {svg_path}" if svg_path else ""))
