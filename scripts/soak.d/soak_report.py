#!/usr/bin/env python3
"""The soak's figures: the CSV of the samples, a plot drawn as plain SVG, and the comparison of
minute 5 with the last minute. Also runs alone on a CSV: soak_report.py soak.csv [soak.svg]."""
import csv, sys

COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"]


def columns(rows):
    seen = []
    for r in rows:
        for k in r:
            if k not in seen:
                seen.append(k)
    return seen


def write_csv(rows, path):
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=columns(rows), restval="")
        w.writeheader()
        w.writerows(rows)


def read_csv(path):
    def value(v):
        try:
            return float(v)
        except (TypeError, ValueError):
            return v or ""  # an empty cell, or "no answer" from the diagnostics page
    with open(path) as f:
        return [{k: value(v) for k, v in r.items()} for r in csv.DictReader(f)]


def num(v):
    return v if isinstance(v, (int, float)) else None


def rates(rows, key):
    """Per-second rate of a counter between samples."""
    out = []
    for a, b in zip(rows, rows[1:]):
        x, y = num(a.get(key)), num(b.get(key))
        out.append((b["t_s"], (y - x) / (b["t_s"] - a["t_s"]) if x is not None and y is not None else None))
    return out


def panel(x0, y0, w, h, title, series, t_max):
    """One chart: series is [(label, [(t, value|None)...])]; y from 0 to the largest value."""
    values = [v for _, pts in series for _, v in pts if v is not None]
    top = max(values) * 1.1 if values and max(values) > 0 else 1.0
    out = ['<g><rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#999"/>' % (x0, y0, w, h),
           '<text x="%d" y="%d" font-size="13" font-weight="bold">%s</text>' % (x0, y0 - 6, title)]
    for i in range(5):
        y = y0 + h - h * i / 4
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#eee"/>' % (x0, x0 + w, y, y))
        out.append('<text x="%d" y="%.1f" font-size="10" text-anchor="end">%s</text>' % (x0 - 4, y + 3, fmt(top * i / 4)))
    for m in range(0, int(t_max // 60) + 1, max(1, int(t_max // 60) // 6 or 1)):
        x = x0 + w * m * 60 / t_max
        out.append('<text x="%.1f" y="%d" font-size="10" text-anchor="middle">%d min</text>' % (x, y0 + h + 12, m))
    for i, (label, pts) in enumerate(series):
        colour = COLOURS[i % len(COLOURS)]
        line = " ".join("%.1f,%.1f" % (x0 + w * t / t_max, y0 + h - h * v / top) for t, v in pts if v is not None)
        out.append('<polyline fill="none" stroke="%s" stroke-width="1.5" points="%s"/>' % (colour, line))
        out.append('<text x="%d" y="%d" font-size="11" fill="%s">%s</text>' % (x0 + w + 8, y0 + 12 + 14 * i, colour, label))
    return "\n".join(out) + "</g>"


def fmt(v):
    return "%.0f" % v if v >= 10 else "%.1f" % v


def write_svg(rows, path, minutes=None):
    if not rows:
        return
    t_max = max(r["t_s"] for r in rows) or 1
    s = lambda key: [(r["t_s"], num(r.get(key))) for r in rows]
    # Queues that ever held something, fullest first (an idle queue only crowds the legend).
    queues = [k for k in columns(rows) if k.startswith("q:") and not k.startswith("q:overlay connections")]
    queues = sorted((k for k in queues if any(num(r.get(k)) for r in rows)), key=lambda k: -max(num(r.get(k)) or 0 for r in rows))[:9]
    overlays = next((k for k in columns(rows) if k.startswith("q:overlay connections")), "overlays_open")
    sources = sorted(k for k in columns(rows) if k.startswith("src") and k.endswith(":received"))
    charts = [
        ("controller CPU (% of one core)", [("cpu", s("cpu_pct"))]),
        ("resident memory (MiB)", [("anonymous", [(t, v / 1024 if v is not None else None) for t, v in s("rss_anon_kib")]),
                                   ("file-backed (store map)", [(t, v / 1024 if v is not None else None) for t, v in s("rss_file_kib")])]),
        ("threads, open files, open overlays", [("threads", s("threads")), ("open files", s("fds")), ("overlays", s(overlays))]),
        ("queue depths (those that ever held something)", [(k[2:], s(k)) for k in queues] +
         [("tasks waiting for a thread", s("pool:tasks waiting for a thread"))] +
         [(k.split(":")[0] + " backlog", s(k)) for k in sorted(c for c in columns(rows) if c.endswith(":backlog"))]),
        ("events received per second, per source", [(k.split(":")[0], rates(rows, k)) for k in sources]),
        ("work done per second", [("KO key datagrams", rates(rows, "udp_datagrams")),
                                  ("overlay messages (all 50)", rates(rows, "overlay_msgs"))]),
    ]
    w, h, gap = 760, 150, 60
    height = gap + len(charts) * (h + gap)
    legend_w = 330
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif">' % (70 + w + legend_w, height),
             '<rect width="100%" height="100%" fill="white"/>',
             '<text x="70" y="22" font-size="15">controller soak, %.0f minutes, samples every 10 s</text>' % (t_max / 60)]
    for i, (title, series) in enumerate(charts):
        parts.append(panel(70, gap + i * (h + gap), w, h, title, series, t_max))
    parts.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(parts) + "\n")


def window(rows, start, end, key):
    vals = [num(r.get(key)) for r in rows if start <= r["t_s"] < end and num(r.get(key)) is not None]
    return sum(vals) / len(vals) if vals else None


def slope_per_10min(rows, key, after):
    pts = [(r["t_s"], num(r.get(key))) for r in rows if r["t_s"] >= after and num(r.get(key)) is not None]
    if len(pts) < 3:
        return None
    n = len(pts)
    mt, mv = sum(t for t, _ in pts) / n, sum(v for _, v in pts) / n
    var = sum((t - mt) ** 2 for t, _ in pts)
    return sum((t - mt) * (v - mv) for t, v in pts) / var * 600 if var else None


def summary(rows):
    if not rows:
        return "no samples"
    t_end = rows[-1]["t_s"]
    m5 = 300 if t_end >= 600 else t_end / 2  # minute 5, or the middle of a short run
    at5 = min(rows, key=lambda r: abs(r["t_s"] - m5))
    last = rows[-1]
    lines = ["soak: %d samples over %.1f minutes; sample at %.0f s against the last at %.0f s" % (len(rows), t_end / 60, at5["t_s"], t_end)]
    for key, label in (("rss_anon_kib", "resident, anonymous (KiB)"), ("rss_file_kib", "resident, file-backed: the store's map (KiB)"),
                       ("rss_kib", "resident, all (KiB)"), ("threads", "threads"), ("fds", "open files"), ("db_kib", "leaderboard.db (KiB)")):
        a, b = num(at5.get(key)), num(last.get(key))
        if a is None or b is None:
            continue
        change = "%+.1f %%" % (100 * (b - a) / a) if a else "n/a"
        lines.append("  %-45s %10.0f -> %10.0f  (%s)" % (label, a, b, change))
    c5 = window(rows, m5 - 30, m5 + 30, "cpu_pct")
    cl = window(rows, t_end - 60, t_end + 1, "cpu_pct")
    slope = slope_per_10min(rows, "cpu_pct", m5)
    if c5 is not None and cl is not None:
        lines.append("  %-45s %10.1f -> %10.1f  (%+.1f %%); trend from then on: %+.2f points per 10 min" % (
            "CPU, % of one core (minute mean)", c5, cl, 100 * (cl - c5) / c5 if c5 else 0, slope or 0))
    for key in sorted(k for k in columns(rows) if k.startswith("src") and k.endswith(":received")):
        r = [v for _, v in rates(rows, key) if v is not None]
        silent = next((i for i, row in enumerate(reversed(rows)) if num(row.get(key)) is not None), len(rows))
        if r:
            lines.append("  %-45s mean %.0f/s, last minute with figures %.0f/s%s" % (
                "events received, source " + key[3:].split(":")[0], sum(r) / len(r), sum(r[-6:]) / len(r[-6:]),
                "; the diagnostics page gave none for the last %d samples" % silent if silent else ""))
    lines.append("  queues (depth at minute 5 -> last, highest seen, capacity; 'grows' when the last third's lowest depth")
    lines.append("  is above everything of the first third, i.e. it never drained again):")
    third = max(1, len(rows) // 3)
    for key in [k for k in columns(rows) if k.startswith("q:")] + ["pool:tasks waiting for a thread"] + \
            sorted(k for k in columns(rows) if k.endswith(":backlog")):
        vals = [num(r.get(key)) for r in rows if num(r.get(key)) is not None]
        if not vals:
            continue
        cap = num(last.get("cap:" + key[2:])) if key.startswith("q:") else None
        grows = len(vals) >= 6 and min(vals[-third:]) > max(vals[:third]) and (cap is None or min(vals[-third:]) < cap)
        lines.append("    %-55s %6s -> %6s  max %6d%s%s" % (key.split(":", 1)[1] if key.startswith(("q:", "pool:")) else key,
                                                              fmt0(at5.get(key)), fmt0(last.get(key)), max(vals),
                                                              "  cap %d" % cap if cap else "", "  GROWS" if grows else ""))
    return "\n".join(lines)


def fmt0(v):
    return "%d" % v if num(v) is not None else "-"


if __name__ == "__main__":
    data = read_csv(sys.argv[1])
    if len(sys.argv) > 2:
        write_svg(data, sys.argv[2])
    print(summary(data))
