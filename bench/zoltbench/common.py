"""Sizes and formatting, shared by every part of the benchmark."""

import argparse
import os
import re
import sys
from pathlib import Path


ROOT = Path(__file__).resolve().parent.parent.parent
KIB = 1024
MIB = 1024 * KIB


def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)(i?B)?", text.strip(), re.IGNORECASE)
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (e.g. 1K, 64M, 4096)")
    scale = {"": 1, "K": KIB, "M": MIB, "G": 1024 * MIB}[m.group(2).upper()]
    return int(m.group(1)) * scale


def parse_sizes(text):
    if text.strip().lower() in ("", "none"):
        return []
    return [parse_size(t) for t in text.split(",")]


def size_label(n):
    for unit, scale in (("GiB", 1024 * MIB), ("MiB", MIB), ("KiB", KIB)):
        if n >= scale and n % scale == 0:
            return f"{n // scale} {unit}"
    return f"{n} B"


def fmt_time(t):
    if t is None:
        return "-"
    if t < 1:
        return f"{t * 1000:.3g} ms"
    return f"{t:.3g} s"


def fmt_mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f}"


def fmt_ratio(r):
    if r is None:
        return "-"
    if r >= 100:
        return f"{r:.0f}"
    return f"{r:.2f}"


def count_label(n):
    for unit, scale in (("M", MIB), ("K", KIB)):
        if n >= scale and n % scale == 0:
            return f"{n // scale}{unit}"
    return str(n)


def text_table(header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    lines = ["  ".join(str(x).ljust(w) for x, w in zip(header, widths))]
    lines.append("  ".join("-" * w for w in widths))
    lines += ["  ".join(str(x).ljust(w) for x, w in zip(row, widths)) for row in rows]
    return "\n".join(lines)


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(x) for x in row) + " |" for row in rows]
    return "\n".join(lines)


def log(text):
    print(text, file=sys.stderr, flush=True)


def usable_threads():
    return len(os.sched_getaffinity(0))
