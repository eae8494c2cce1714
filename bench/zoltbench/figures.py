"""The memory plan's figures: the header src/program/memory_figures.h that the
memory profile (memory.py) writes and the plan (src/program/memory_plan.cpp)
includes, written from the profile's rows and read back, so that a profile
of a few sizes keeps the rows of the others."""

import re
import textwrap
from pathlib import Path

from .common import ROOT

FIGURES = ROOT / "src" / "program" / "memory_figures.h"

# The tables of the header: their names, and what each holds.
TABLES = {
    ("c", "peak"): "kToDecimalPeak",
    ("c", "space"): "kToDecimalSpace",
    ("d", "peak"): "kFromDecimalPeak",
    ("d", "space"): "kFromDecimalSpace",
}
TABLE_TEXT = {
    ("c", "peak"): "c alone, by the bytes of its input: the peak resident set (ru_maxrss)",
    ("c", "space"): "c alone: the peak address space (VmPeak) under an address-space limit",
    ("d", "peak"): "d alone, by the digits of its count: the peak resident set",
    ("d", "space"): "d alone: the peak address space under an address-space limit",
}

HEADER = """\
// The conversions' memory as measured, which the memory plan
// (memory_plan.cpp) plans with.  Written by the benchmark's memory profile,
//
//   python3 bench/run.py --memory-profile
//
// (bench/zoltbench/memory.py) from runs of the program as it is: measured
// again, not edited, whenever its memory changes.  The plan's tests check
// these tables by their relations, never their values.
//
{notes}//
// Each table gives, for random data of increasing sizes (c alone: bytes of
// its input; d alone: digits of its count), the peak of a whole run on
// kThreads[i] CPUs (pinned, as taskset pins them; the last column is every
// CPU of the machine measured on), in KiB: *Peak its resident set
// (ru_maxrss) without a limit, *Space its address space (VmPeak) under an
// address-space limit far above it, where malloc keeps to one arena.  A
// table of address space may stop short of the largest size.  The peak is
// not monotonic in the size: it falls where a product's transform changes
// its course (on one thread, every prime's kept below a length and
// accumulated above it), so the profile measures rows on either side of
// any step of more than {refine:.0%} in the ratio per byte of two rows.
//
// kStreamOvershoot: the most bytes of big blocks a spilled conversion's
// streamed tree held in memory at once, for each byte of memory it was
// given (conversion_memory.h), at the worst of the memories tried
// (the lines above say which), with 2% on top.

#ifndef ZOLT_MEMORY_FIGURES_H
#define ZOLT_MEMORY_FIGURES_H

#include <cstdint>

namespace measured {{

inline constexpr unsigned kThreads[] = {{{threads}}};
inline constexpr int kColumns = {columns};

struct Row {{
  std::uint64_t size;
  std::uint64_t kib[kColumns];
}};

{tables}
inline constexpr double kStreamOvershoot = {stream:.2f};

}}  // namespace measured

#endif  // ZOLT_MEMORY_FIGURES_H
"""

UNIT = {"c": "byte", "d": "digit"}

ROW = re.compile(r"\{(\d+), \{([\d, ]+)\}\}")


def read_figures(path=FIGURES):
    """The header's threads, tables ({(mode, figure): {size: [KiB per column]}}), notes and stream
    figure; None if there is no header, or one of another form."""
    path = Path(path)
    if not path.exists():
        return None
    text = path.read_text()
    threads = re.search(r"kThreads\[\] = \{([\d, ]+)\}", text)
    stream = re.search(r"kStreamOvershoot = ([\d.]+);", text)
    if not threads or not stream:
        return None
    tables = {}
    for key, name in TABLES.items():
        body = re.search(r"Row " + name + r"\[\] = \{(.*?)\n\};", text, re.S)
        tables[key] = {int(m.group(1)): [int(x) for x in m.group(2).split(",")]
                       for m in ROW.finditer(body.group(1))} if body else {}
    # A note and the lines that continue it.
    notes = [re.sub(r"\n//   ", " ", n) for n in re.findall(r"^// Measured: .*(?:\n//   .*)*", text, re.M)]
    return {"threads": [int(x) for x in threads.group(1).split(",")], "tables": tables, "notes": notes,
            "stream": float(stream.group(1))}


def write_figures(path, threads, tables, stream, notes, refine):
    """Writes the header: tables as read_figures gives them, notes its lines of what was measured."""
    blocks = []
    for key, name in TABLES.items():
        rows = tables.get(key, {})
        lines = [f"// {TABLE_TEXT[key]}."]
        lines.append(f"inline constexpr Row {name}[] = {{")
        for size in sorted(rows):
            kib = rows[size]
            per = " ".join(f"{k * 1024 / size:.2f}" for k in kib)
            lines.append(f"    {{{size}, {{{', '.join(map(str, kib))}}}}},  // {per} a {UNIT[key[0]]}")
        lines.append("};")
        blocks.append("\n".join(lines))
    wrapped = ["\n//   ".join(textwrap.wrap(n[3:], 116, break_on_hyphens=False)) for n in notes]
    text = HEADER.format(
        notes="".join(f"// {n}\n" for n in wrapped), refine=refine, threads=", ".join(map(str, threads)),
        columns=len(threads), tables="\n\n".join(blocks) + "\n", stream=stream)
    Path(path).write_text(text)
