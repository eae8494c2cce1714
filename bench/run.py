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
threads shows its speed over the single-threaded bare GMP program (the
algorithm and the threads) and over its own run on one CPU (the threads
alone).  On random files up to --portable-max they run once more on one CPU
with the portable transform kernels alone (zolt built again beside the build
directory with ZOLT_AVX2 off, as a processor without AVX2 and FMA runs it).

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
NOTES_MARKER (zoltbench/document.py) on is written by hand and kept when the
file is rewritten.

This file parses the arguments and dispatches; the benchmark itself is the
package zoltbench beside it, one module a concern (zoltbench/__init__.py
lists them).

Run from anywhere: python3 bench/run.py --help
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

from zoltbench.common import KIB, MIB, ROOT, log, parse_size, parse_sizes
from zoltbench.files import KINDS
from zoltbench.memory import memory_check, memory_limit, memory_profile
from zoltbench.plan_table import plan_table
from zoltbench.runner import portable_build
from zoltbench.runs import measure_all, measure_sections, report
from zoltbench.sweep import sweep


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
  python3 bench/run.py --size-table    the size table alone, c and d alone from 1 byte to 1 MiB against
                                       bare GMP with page faults and peak memory, into the document
  python3 bench/run.py --sweep         the engine's thresholds: the products' crossovers, the tree
                                       against one GMP call, the leaf size
  python3 bench/run.py --big-convert-sizes 1G,4G
                                       the whole run, and c and d alone at 1 and 4 GiB on every CPU
                                       (about 19 GB of disk at 4 GiB): time, peak, time per doubling
  python3 bench/run.py --sizes 1K --big-sizes none --big-convert-sizes 16M,64M --no-doc
                                       the same code path at small sizes, printed only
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
                   help="runs of c and d alone at the --big-convert and --big-convert-sizes sizes (default 3)")
    p.add_argument("--big-convert-sizes", type=parse_sizes, default=[],
                   help="sizes above all others at which only c and d alone run, on random files and every "
                        "CPU, for their time and peak memory (e.g. 1G,4G; default none). A size of n bytes "
                        "needs about 4.4 n of disk in --data-dir (the file, its count, d's output) and c's and "
                        "d's peak memory, several times n: run nothing else meanwhile")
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
    p.add_argument("--roof", action="store_true",
                   help="instead of the table: only the memory roof (also part of the full run), the "
                        "machine's copy and triad bandwidth on 1 and on every usable CPU, and a binary "
                        "product's passes against it at 1M, 4M and 16M limbs (--product-limbs); put into the "
                        "record and the document beside the last full run")
    p.add_argument("--profile", action="store_true",
                   help="instead of the table: only the tree level by level (also part of the full run), "
                        "one conversion each way by the engine built with its profile, on 1 thread and on "
                        "every usable CPU; put into the record and the document beside the last full run")
    p.add_argument("--size-table", action="store_true",
                   help="instead of the table: only the size table (also part of the full run), c and d alone "
                        "on random files from 1 byte and 1 KiB to 1 MiB against the bare GMP program, on one CPU "
                        "and on every usable one, with page faults and peak memory; put into the record and the "
                        "document beside the last full run (about a minute)")
    p.add_argument("--size-table-sizes", type=parse_sizes, default=None,
                   help="the size table's sizes (default 1 byte, then 1K,2K,4K,...,1M; 'none' leaves the table "
                        "out of the full run)")
    p.add_argument("--size-table-reps", type=int, default=31,
                   help="runs of each command of the size table (default 31: its runs take milliseconds, and "
                        "their noise is a few percent, a sync's a good deal more)")
    p.add_argument("--profile-sizes", type=parse_sizes, default=None,
                   help="sizes of --profile (default 16M,64M; in the full run those up to the largest "
                        "conversion) and of --memory-profile (default 4M,6M,8M,12M,...,192M,256M: "
                        "zoltbench/memory.py's PROFILE_SIZES; 1G,4G to add those)")
    p.add_argument("--previous", type=Path, default=None,
                   help="the record that the rows from 1 to 16 MiB are compared with (default: the one "
                        "this run replaces, docs/benchmarks.json; an older one with e.g. "
                        "git show REV:docs/benchmarks.json > old.json)")
    p.add_argument("--sweep", action="store_true",
                   help="instead of the table: re-measure the engine's thresholds, in process (--reps "
                        "calls each): the products' crossovers from 8 to 8192 words (src/engine/product/products.h), "
                        "the trees' parallel_limbs and leaf_limbs (src/engine/tree/radix.h)")
    p.add_argument("--memory-profile", action="store_true",
                   help="instead of the table: the peak memory and the peak address space (under a "
                        "limit) of c and d alone for sizes x 1, 2, 4, 8 and all CPUs, and the streamed "
                        "tree's memory against what it is given, written to src/program/memory_figures.h "
                        "(with --no-doc to BUILD_DIR/memory_figures.h), which the memory plan includes; "
                        "the rows of other sizes are kept; then the plan from it beside the runs. Runs "
                        "that may hold more than 2 GiB go in a memory cgroup (as root)")
    p.add_argument("--space-max", type=parse_size, default=1024 * MIB,
                   help="--memory-profile's largest size for the address space (default 1G; above it the "
                        "plan keeps the largest measured size's ratio)")
    p.add_argument("--refine-max", type=parse_size, default=256 * MIB,
                   help="--memory-profile measures sizes between two whose ratios per byte step, up to "
                        "this size (default 256M)")
    p.add_argument("--stream-sizes", type=parse_sizes, default=[8 * MIB, 32 * MIB],
                   help="--memory-profile's sizes for the streamed tree's memory (default 8M,32M; 'none' "
                        "keeps the figure of the header)")
    p.add_argument("--memory-check", type=parse_sizes, default=None,
                   help="instead of the table: c and d alone at these sizes on 1, 2 and all CPUs, their "
                        "peaks beside the plan's figures as built; writes nothing")
    p.add_argument("--plan-table", type=parse_sizes, default=None,
                   help="instead of the table: the plan's in-memory peak beside the measured one, c and d "
                        "alone at these sizes (e.g. 64M,1G,4G) on 1, 2 and all CPUs, into docs/memory-plan.md "
                        "(zoltbench/plan_table.py; about 30 minutes at 4G, with about 25 GB of disk and "
                        "runs side by side as the memory allows)")
    p.add_argument("--plan-table-one-cpu-max", type=parse_size, default=2 * 1024 * MIB,
                   help="--plan-table's largest size on one CPU (default 2G); above it the figure is "
                        "extrapolated from this size's ratio of one CPU to two")
    p.add_argument("--plan-table-keep", action="store_true",
                   help="--plan-table keeps the peaks of its last run (BUILD_DIR/plan-table.json) and measures "
                        "only those it lacks")
    p.add_argument("--plan-table-redo", type=lambda t: t.split(","), default=[],
                   help="with --plan-table-keep: measure these again, as MODE:SIZE:CPUS (e.g. c:4G:2)")
    p.add_argument("--plan-table-parallel", type=int, default=4,
                   help="--plan-table's most runs at once (default 4)")
    p.add_argument("--memory-limit", type=parse_sizes, default=None,
                   help="instead of the table: c and d alone under a memory cgroup of each of these "
                        "limits (as root), beside the same without it, --reps rounds")
    p.add_argument("--limit-size", type=parse_size, default=64 * MIB,
                   help="the random file of --memory-limit (default 64M)")
    opts = p.parse_args()
    for k in opts.kinds:
        if k not in KINDS:
            p.error(f"unknown kind {k!r}")
    if opts.reps < 1 or opts.product_reps < 1 or opts.big_convert_reps < 1 or opts.size_table_reps < 1:
        p.error("--reps, --product-reps, --big-convert-reps and --size-table-reps must be at least 1")
    if set(opts.big_convert_sizes) & set(opts.sizes + opts.big_sizes):
        p.error("--big-convert-sizes must differ from --sizes and --big-sizes: those sizes run there")
    sections = opts.products or opts.profile or opts.roof or opts.size_table
    if sum(map(bool, (opts.sweep, opts.memory_profile, opts.memory_check, opts.plan_table, opts.memory_limit,
                      sections, opts.report_only))) > 1:
        p.error("--sweep, --memory-profile, --memory-check, --plan-table, --memory-limit, "
                "--products/--profile/--roof/--size-table and --report-only go one at a time")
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
        if opts.portable_max > 0 and not (opts.sweep or opts.memory_profile or opts.memory_check or
                                          opts.plan_table or opts.memory_limit or sections):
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
        if opts.memory_check:
            memory_check(opts)
            return
        if opts.plan_table:
            plan_table(opts)
            return
        if opts.memory_limit:
            memory_limit(opts)
            return
        if sections:
            run = measure_sections(opts, command, results_path)
        else:
            run = measure_all(opts, command, results_path)
    report(run, opts)


if __name__ == "__main__":
    main()
