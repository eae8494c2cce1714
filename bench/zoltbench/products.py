"""The product rows: GMP's mpn_mul against the engine's transform."""

import re
import subprocess
from pathlib import Path

from .common import KIB, MIB, count_label, fmt_ratio, fmt_time, log, usable_threads
from .record import loadavg, stamp


# The products (bench/products.cpp, --products and the full run): two random
# n-limb operands, GMP's mpn_mul against the engine's transform on one thread
# and on every usable CPU, in binary and in base 10^19 (n words below 10^19
# each), and against FLINT's FFT where the benchmark was built with FLINT.
# Each figure is the best of a few products in one process; every product is
# checked against GMP's.

PRODUCT_LIMBS = [64 * KIB, 256 * KIB, MIB, 4 * MIB, 16 * MIB]
BIG_PRODUCT = MIB  # from this many limbs on, best of 2 at most
# The columns of zolt_bench_products' lines after n: the record's key and the
# heading ({T}: the threads).
PRODUCT_COLUMNS = [
    ("gmp", "GMP mpn_mul"),
    ("ntt_1", "zolt, 1 thread"),
    ("ntt_T", "zolt, {T} threads"),
    ("flint_1", "FLINT, 1 thread"),
    ("flint_T", "FLINT, {T} threads"),
    ("decimal_1", "zolt base 10^19, 1 thread"),
    ("decimal_T", "zolt base 10^19, {T} threads"),
]


def debian_package(path):
    """The Debian package that installed a file, with its version, or None."""
    try:
        owner = subprocess.run(["dpkg-query", "-S", str(path)], capture_output=True, text=True, check=True)
        package = owner.stdout.strip().rsplit(": ", 1)[0]  # "libflint-dev:amd64: /usr/include/..."
        version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True,
                                 text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return f"{package.split(':')[0]} {version}"


def flint_version(build_dir):
    """The version of the FLINT that the build found (from its flint/flint.h,
    and the package that installed it where dpkg knows), or None."""
    try:
        cache = (Path(build_dir) / "CMakeCache.txt").read_text()
        include = re.search(r"^ZOLT_BENCH_FLINT_INCLUDE:\w+=(.*)$", cache, re.M).group(1)
        header = Path(include) / "flint" / "flint.h"
        found = dict(re.findall(r"^#define (__FLINT_VERSION(?:_MINOR|_PATCHLEVEL)?)\s+(\d+)", header.read_text(),
                                re.M))
        version = ".".join(found[k] for k in ("__FLINT_VERSION", "__FLINT_VERSION_MINOR",
                                              "__FLINT_VERSION_PATCHLEVEL"))
    except (OSError, AttributeError, KeyError):
        return None
    package = debian_package(header)
    return f"{version} (Debian's {package})" if package else version


def measure_products(opts, limbs, command):
    prog = opts.build_dir / "bench" / "zolt_bench_products"
    threads = usable_threads()
    section = {**stamp(command), "threads": threads, "rows": []}
    for n in limbs:
        reps = opts.product_reps if n < BIG_PRODUCT else min(2, opts.product_reps)
        out = subprocess.run([str(prog), str(threads), str(reps), str(n)], check=True, capture_output=True,
                             text=True)
        fields = out.stdout.split()
        row = {"n": int(fields[0]), "reps": reps}
        for (key, _), value in zip(PRODUCT_COLUMNS, map(float, fields[1:])):
            row[key] = value if value >= 0 else None  # -1: built without FLINT
        section["rows"].append(row)
        log(f"   product {count_label(n)} limbs: " +
            ", ".join(f"{k} {fmt_time(row[k])}" for k, _ in PRODUCT_COLUMNS if row[k] is not None))
    if any(r["flint_1"] is not None for r in section["rows"]):
        section["flint"] = flint_version(opts.build_dir)
    section["load_end"] = loadavg()
    return section


def product_table(section):
    """The header and rows: seconds, and single-threaded GMP's time over each."""
    rows = section["rows"]
    cols = [(k, h.format(T=section["threads"])) for k, h in PRODUCT_COLUMNS
            if any(r.get(k) is not None for r in rows)]
    out = []
    for r in rows:
        cells = [count_label(r["n"])]
        for k, _ in cols:
            t = r.get(k)
            if t is None:
                cells.append("-")
            elif k == "gmp":
                cells.append(fmt_time(t))
            else:
                cells.append(f"{fmt_time(t)} ({fmt_ratio(r['gmp'] / t)} ×)")
        out.append(cells)
    return ["limbs"] + [h for _, h in cols], out


def product_row(run, n):
    for r in (run.get("products") or {}).get("rows", []):
        if r["n"] == n:
            return r
    return None
