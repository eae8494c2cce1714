"""The plot, as plain SVG: time against size (log-log), and below it `c`
and `d` alone's speed over the bare GMP program against size, on one CPU and
on all, the small sizes from the size table."""

import math

from .common import MIB, fmt_time, size_label
from .sizes import MODES, size_points
from .table import GROWTH_SERIES

W, L, R, T, B = 980, 70, 260, 30, 50  # width, margins: left, right (the legend), top, bottom
PANEL = 480  # a panel's height, margins included

# The second panel's series: mode, all CPUs, label, colour, line.  A mode's
# colour is its zolt series' in the first panel.
SPEED_SERIES = [
    ("c", False, "c alone, 1 CPU", "#4363d8", "solid"),
    ("c", True, "c alone, all CPUs", "#42b4f4", "dashed"),
    ("d", False, "d alone, 1 CPU", "#2e8b3a", "solid"),
    ("d", True, "d alone, all CPUs", "#8fd14f", "dashed"),
]
DASHES = {"solid": "", "dashed": ' stroke-dasharray="7 4"', "dotted": ' stroke-dasharray="2 3"'}


def panel(top, title, ytitle, series, ylabel, mark=None, steps=(1,)):
    """The SVG elements of one log-log panel at height top: series are
    (label, [(size, y)], colour, line); ylabel formats a y of the grid, which
    has steps times each power of ten; mark, a y drawn as a bold line (None:
    none)."""
    xs = [s for _, pts, _, _ in series for s, _ in pts]
    ys = [y for _, pts, _, _ in series for _, y in pts] + ([mark] if mark else [])
    x0, x1 = math.log2(min(xs)), math.log2(max(xs))
    if x1 == x0:
        x0, x1 = x0 - 1, x1 + 1
    y0, y1 = math.floor(math.log10(min(ys))), math.ceil(math.log10(max(ys)))
    if y1 == y0:
        y1 += 1
    pw, ph = W - L - R, PANEL - T - B

    def px(s):
        return L + (math.log2(s) - x0) / (x1 - x0) * pw

    def py(y):
        return top + T + ph - (math.log10(y) - y0) / (y1 - y0) * ph

    o = [f'<text x="{L + pw / 2}" y="{top + 18}" text-anchor="middle" font-size="14">{title}</text>']
    for e in range(y0, y1 + 1):
        for step in steps:
            v = step * 10.0 ** e
            if v > 10.0 ** y1:
                break
            y = py(v)
            o.append(f'<line x1="{L}" y1="{y:.1f}" x2="{L + pw}" y2="{y:.1f}" stroke="#ddd"/>')
            o.append(f'<text x="{L - 6}" y="{y + 4:.1f}" text-anchor="end">{ylabel(v)}</text>')
    if mark:
        o.append(f'<line x1="{L}" y1="{py(mark):.1f}" x2="{L + pw}" y2="{py(mark):.1f}" stroke="#888" '
                 'stroke-width="1.5"/>')
    # Every size measured, labelled where the labels do not run into each other.
    last = None
    for s in sorted(set(xs)):
        x = px(s)
        o.append(f'<line x1="{x:.1f}" y1="{top + T}" x2="{x:.1f}" y2="{top + T + ph}" stroke="#ddd"/>')
        if last is None or x - last >= 42:
            o.append(f'<text x="{x:.1f}" y="{top + T + ph + 16}" text-anchor="middle">'
                     f'{size_label(s).replace(" ", "&#160;")}</text>')
            last = x
    o.append(f'<rect x="{L}" y="{top + T}" width="{pw}" height="{ph}" fill="none" stroke="black"/>')
    o.append(f'<text x="{L + pw / 2}" y="{top + PANEL - 10}" text-anchor="middle">file size</text>')
    o.append(f'<text transform="translate(16 {top + T + ph / 2}) rotate(-90)" '
             f'text-anchor="middle">{ytitle}</text>')
    for i, (label, pts, color, line) in enumerate(series):
        d = " ".join(f"{px(s):.1f},{py(y):.1f}" for s, y in pts)
        dash = DASHES[line]
        o.append(f'<polyline points="{d}" fill="none" stroke="{color}" stroke-width="1.6"{dash}/>')
        for s, y in pts:
            o.append(f'<circle cx="{px(s):.1f}" cy="{py(y):.1f}" r="2.5" fill="{color}"/>')
        ly = top + T + 10 + i * 18
        o.append(f'<line x1="{L + pw + 14}" y1="{ly}" x2="{L + pw + 44}" y2="{ly}" '
                 f'stroke="{color}" stroke-width="2"{dash}/>')
        o.append(f'<text x="{L + pw + 50}" y="{ly + 4}">{label}</text>')
    return o


def time_series(results, sizes):
    series = []
    for name, label, color, line in GROWTH_SERIES:
        pts = [(s, results[("random", s, name)]["wall"]) for s in sizes if ("random", s, name) in results]
        if pts:
            series.append((label, pts, color, line))
    return series


def speed_series(results, sizes, size_section):
    """× bare GMP for each mode on one CPU and on all: the size table's up to
    1 MiB, the main table's random files above it (whose bare program for
    `c` does not sync its text: a few milliseconds of a run of seconds)."""
    series = []
    for mode, every, label, color, line in SPEED_SERIES:
        bare = "gmp to-decimal" if mode == "c" else "gmp to-bytes"
        zolt = MODES[mode][2 if every else 1]
        pts = size_points(size_section, mode, every)
        top = max((s for s, _ in pts), default=0)
        for s in sizes:
            z, b = results.get(("random", s, zolt)), results.get(("random", s, bare))
            if s > max(top, MIB) and z and b:
                pts.append((s, b["wall"] / z["wall"]))
        if pts:
            series.append((label, pts, color, line))
    return series


def svg_plot(results, sizes, size_section=None):
    panels = []
    times = time_series(results, sizes)
    if times:
        panels.append(("zolt: median time against file size (random files, log-log)", "median wall time", times,
                       lambda t: fmt_time(t).replace(".0", ""), None, (1,)))
    speeds = speed_series(results, sizes, size_section)
    if speeds:
        panels.append(("c and d alone: × bare GMP (its time over zolt's, above 1 faster) against file size",
                       "× bare GMP", speeds, lambda x: f"{x:g}", 1.0, (1, 2, 5)))
    if not panels:
        return None
    H = PANEL * len(panels)
    o = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
         f'viewBox="0 0 {W} {H}" font-family="sans-serif" font-size="12">',
         f'<rect width="{W}" height="{H}" fill="white"/>']
    for i, (title, ytitle, series, ylabel, mark, steps) in enumerate(panels):
        o += panel(i * PANEL, title, ytitle, series, ylabel, mark, steps)
    o.append("</svg>")
    return "\n".join(o) + "\n"
