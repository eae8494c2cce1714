"""The plot: time against size, log-log, as plain SVG."""

import math

from .common import fmt_time, size_label
from .table import GROWTH_SERIES


def svg_plot(results, sizes):
    series = []
    for name, label, color, line in GROWTH_SERIES:
        pts = [(s, results[("random", s, name)]["wall"]) for s in sizes
               if ("random", s, name) in results]
        if pts:
            series.append((label, pts, color, line))
    if not series:
        return None
    xs = [s for _, pts, _, _ in series for s, _ in pts]
    ys = [t for _, pts, _, _ in series for _, t in pts]
    x0, x1 = math.log2(min(xs)), math.log2(max(xs))
    if x1 == x0:
        x0, x1 = x0 - 1, x1 + 1
    y0, y1 = math.floor(math.log10(min(ys))), math.ceil(math.log10(max(ys)))
    if y1 == y0:
        y1 += 1
    W, H, L, R, T, B = 980, 560, 70, 260, 30, 50
    pw, ph = W - L - R, H - T - B

    def px(s):
        return L + (math.log2(s) - x0) / (x1 - x0) * pw

    def py(t):
        return T + ph - (math.log10(t) - y0) / (y1 - y0) * ph

    o = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
         f'viewBox="0 0 {W} {H}" font-family="sans-serif" font-size="12">',
         f'<rect width="{W}" height="{H}" fill="white"/>',
         f'<text x="{L + pw / 2}" y="18" text-anchor="middle" font-size="14">'
         f'zolt: median time against file size (random files, log-log)</text>']
    for e in range(y0, y1 + 1):
        y = py(10 ** e)
        o.append(f'<line x1="{L}" y1="{y:.1f}" x2="{L + pw}" y2="{y:.1f}" stroke="#ddd"/>')
        lab = fmt_time(10 ** e).replace(".0", "")
        o.append(f'<text x="{L - 6}" y="{y + 4:.1f}" text-anchor="end">{lab}</text>')
    for s in sorted(set(xs)):
        x = px(s)
        o.append(f'<line x1="{x:.1f}" y1="{T}" x2="{x:.1f}" y2="{T + ph}" stroke="#ddd"/>')
        o.append(f'<text x="{x:.1f}" y="{T + ph + 16}" text-anchor="middle">'
                 f'{size_label(s).replace(" ", "&#160;")}</text>')
    o.append(f'<rect x="{L}" y="{T}" width="{pw}" height="{ph}" fill="none" stroke="black"/>')
    o.append(f'<text x="{L + pw / 2}" y="{H - 10}" text-anchor="middle">file size</text>')
    o.append(f'<text transform="translate(16 {T + ph / 2}) rotate(-90)" '
             f'text-anchor="middle">median wall time</text>')
    for i, (label, pts, color, line) in enumerate(series):
        d = " ".join(f"{px(s):.1f},{py(t):.1f}" for s, t in pts)
        dash = {"solid": "", "dashed": ' stroke-dasharray="7 4"',
                "dotted": ' stroke-dasharray="2 3"'}[line]
        o.append(f'<polyline points="{d}" fill="none" stroke="{color}" stroke-width="1.6"{dash}/>')
        for s, t in pts:
            o.append(f'<circle cx="{px(s):.1f}" cy="{py(t):.1f}" r="2.5" fill="{color}"/>')
        ly = T + 10 + i * 18
        o.append(f'<line x1="{L + pw + 14}" y1="{ly}" x2="{L + pw + 44}" y2="{ly}" '
                 f'stroke="{color}" stroke-width="2"{dash}/>')
        o.append(f'<text x="{L + pw + 50}" y="{ly + 4}">{label}</text>')
    o.append("</svg>")
    return "\n".join(o) + "\n"
