"""The threshold sweep (--sweep)."""

import re
import subprocess

from .common import KIB, MIB, ROOT, fmt_ratio, fmt_time, log, size_label, text_table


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
    for header in ("product/products.h", "tree/radix.h"):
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

    print(f"parallel_limbs (built in: {constant('kParallelLimbs')} limbs to decimal, {constant('kParallelWords')} "
          "words from decimal): the whole tree (threshold 1) against one call into GMP (no tree), all CPUs, "
          "in process; the threshold belongs where the tree starts to win (a process's first conversion "
          "also pays for its first products' tables and pages: bench/run.py's size table shows those)")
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
