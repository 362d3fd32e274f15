"""The report as one self-contained HTML page: figures embedded as data
URIs, inline style, no script, nothing fetched."""
import base64
import html
import struct

from . import stats
from .load import OUTCOME_TEXT, OUTCOMES

STYLE = """
body { font-family: "DejaVu Sans", Helvetica, Arial, sans-serif; margin: 24px auto; max-width: 1180px;
       color: #222; line-height: 1.4; font-size: 14px; padding: 0 16px; }
h1 { font-size: 24px; margin-bottom: 4px; }
h2 { font-size: 19px; border-bottom: 1px solid #ccc; padding-bottom: 3px; margin-top: 34px; }
h3 { font-size: 15px; margin: 18px 0 6px; }
p.meta { color: #555; margin-top: 0; }
.notes { border: 1px solid #d9a300; background: #fff8e1; padding: 8px 14px; border-radius: 4px; }
.notes li { margin: 3px 0; }
.notes li.info { color: #555; }
table { border-collapse: collapse; margin: 8px 0 14px; font-size: 13px; }
th, td { border: 1px solid #ddd; padding: 3px 7px; text-align: right; vertical-align: top; }
th { background: #f3f3f3; }
td.t, th.t { text-align: left; }
tr.overall td { background: #f7f7fb; font-weight: bold; }
td.sentence { text-align: left; max-width: 420px; font-size: 12.5px; }
code, pre { font-family: "DejaVu Sans Mono", monospace; font-size: 12px; }
td code { word-break: break-all; }
pre { background: #f6f6f6; padding: 6px 9px; overflow-x: auto; white-space: pre-wrap; word-break: break-all; }
img { max-width: 100%; height: auto; display: block; margin: 8px 0; }
.small { font-size: 12px; color: #555; }
.sig { color: #1b5e20; font-weight: bold; }
"""


def e(value):
    return html.escape("" if value is None else str(value))


def _png_size(data):
    # Width and height from the IHDR chunk, so the page reserves the space.
    return struct.unpack(">II", data[16:24])


def image(report, name, alt):
    data = report.figures[name]
    width, height = _png_size(data)
    return '<img src="data:image/png;base64,%s" width="%d" height="%d" alt="%s">' % (
        base64.b64encode(data).decode("ascii"), width, height, e(alt))


def fmt(value, digits=2):
    return "–" if value is None or value != value else "%.*f" % (digits, value)


def rate_cell(rate, marks):
    if rate is None or not rate.trials:
        return "–"
    text = "%.2f" % rate.value
    if rate.low is None:
        text += ' <span class="small">(one seed per world: no interval)</span>'
    elif rate.degenerate:
        # Resampling seeds that all ended alike gives no spread; the exact
        # interval over the trials says how sure so few trials make us.
        marks.append(rate)
        text += " [%.2f, %.2f]<sup>e</sup>" % (rate.exact_low, rate.exact_high)
    else:
        text += " [%.2f, %.2f]" % (rate.low, rate.high)
    return text + ' <span class="small">%d/%d</span>' % (rate.events, rate.trials)


def _what_ran(report):
    rows = []

    def row(title, values):
        rows.append("<tr><th class=t>%s</th>%s</tr>" % (e(title), "".join(
            "<td class=t>%s</td>" % v for v in values)))

    def manifest(s, *path):
        value = s.manifest or {}
        for p in path:
            value = value.get(p) if isinstance(value, dict) else None
        return value

    sources = report.sources
    rows.append("<tr><th class=t></th>%s</tr>" % "".join("<th class=t>%s</th>" % e(s.label)
                                                          for s in sources))
    row("input", ["%s <span class=small>(%s)</span>" % (e(s.path), e(s.kind)) for s in sources])
    row("algorithm", [e(manifest(s, "algorithm", "reference")) or "–" for s in sources])
    row("algorithm file sha256", ["<code>%s</code>" % e(manifest(s, "algorithm", "sha256") or "–")
                                  for s in sources])
    row("veskari module", [("%s <span class=small>sha256 <code>%s</code></span>" % (
        e(manifest(s, "module", "version") or "built from source"),
        e((manifest(s, "module", "sha256") or "")[:16]))) if s.manifest else "–" for s in sources])
    row("simulator", ["%s, lockstep %s s" % (e(manifest(s, "simulator", "version") or "–"),
                                             e(manifest(s, "simulator", "lockstep") or "–"))
                      if s.manifest else "–" for s in sources])
    workers = []
    for s in sources:
        w = manifest(s, "workers") or {}
        if w.get("count"):
            text = "%s worker%s" % (w["count"], "" if w["count"] == 1 else "s")
            if w.get("cores"):
                text += " on %s cores" % w["cores"]
            scheduler = manifest(s, "scheduler")
            if scheduler and scheduler != "local":
                text += ", scheduler %s" % scheduler
            workers.append(e(text))
        else:
            workers.append("–")
    row("workers", workers)
    row("started", [e(manifest(s, "started") or "–") for s in sources])
    row("finished", [e(manifest(s, "finished") or ("not finished" if s.manifest else "–"))
                     for s in sources])
    row("descriptions", [("%d of %d finished" % (s.summary["finished"], s.summary["total"]))
                         if s.summary else "%d" % len(s.descriptions) for s in sources])
    row("trials", ["%d" % len(s.trials) for s in sources])
    return "<table>%s</table>" % "".join(rows)


def _outcomes(report):
    marks = []
    head = ("<tr><th class=t>world / mission</th><th class=t>algorithm</th><th>seeds</th>"
            "<th>success rate [95 %% CI]</th><th>collision rate [95 %% CI]</th>"
            "<th>time-out rate [95 %% CI]</th>%s<th>failed fraction<br>"
            "<span class=small>module's CollisionPercentage</span></th></tr>")
    others = [o for o in OUTCOMES if o not in ("completed", "collision", "timeout")
              and any(r[o].events for by in report.rates.values() for r in by.values())]
    head = head % "".join("<th>%s rate</th>" % e(OUTCOME_TEXT[o]) for o in others)
    body = []
    for stratum, label, r in report.by_stratum(report.rates):
        ff = report.failed_fraction.get(stratum, {}).get(label)
        cells = [rate_cell(r["success"], marks), rate_cell(r["collision"], marks),
                 rate_cell(r["timeout"], marks)]
        cells += [rate_cell(r[o], marks) for o in others]
        body.append("<tr%s><td class=t>%s</td><td class=t>%s</td><td>%d</td>%s<td>%s</td></tr>" % (
            _row_class(stratum), e(stratum), e(label), r["success"].seeds,
            "".join("<td>%s</td>" % c for c in cells), fmt(ff)))
    foot = ""
    if marks:
        foot = ("<p class=small><sup>e</sup> every trial ended alike, so resampling seeds gives no "
                "spread: the interval shown is the exact binomial (Clopper–Pearson) 95 % interval "
                "over the trials.</p>")
    return "<table>%s%s</table>%s" % (head, "".join(body), foot)


def _row_class(stratum):
    return " class=overall" if stratum == stats.OVERALL else ""


def _pairs(report):
    if not report.pairs:
        if len(report.labels) < 2:
            return "<p>One algorithm: nothing to compare.</p>"
        return "<p>No two inputs can be compared (see the notes at the top).</p>"
    head = ("<tr><th class=t>first − second</th><th class=t>world / mission</th><th>seeds</th>"
            "<th>success rate difference [95 % CI]</th><th>first better</th><th>second better</th>"
            "<th>same</th><th>sign test p</th><th class=t>what it means</th></tr>")
    body = []
    for a, b, per in report.pairs:
        for stratum in [stats.OVERALL] + report.strata:
            p = per.get(stratum)
            if p is None or not p.seeds:
                continue
            interval = " [%+.2f, %+.2f]" % (p.low, p.high) if p.low is not None else \
                ' <span class=small>(one seed per world: no interval)</span>'
            significant = p.p_value < 0.05 and p.wins_first + p.wins_second > 0
            body.append(
                "<tr%s><td class=t>%s − %s</td><td class=t>%s</td><td>%d</td><td>%+.2f%s</td>"
                "<td>%d</td><td>%d</td><td>%d</td><td%s>%s</td><td class=sentence>%s</td></tr>" % (
                    _row_class(stratum), e(a), e(b), e(stratum),
                    p.seeds, p.difference, interval, p.wins_first, p.wins_second, p.ties,
                    " class=sig" if significant else "", stats.format_p(p.p_value), e(p.sentence())))
    text = ("<p>Only seeds that both ran are paired (same world, mission and procedural content). "
            "A seed goes to the algorithm that completed more of its trials there; the sign test "
            "(two-sided exact binomial test on the seeds that differ; with one trial per seed, the "
            "exact McNemar test) asks whether one wins more often than chance would have it. The "
            "interval of the difference resamples the paired seeds within each world and mission.</p>")
    figure = image(report, "comparison.png", "difference in success rate per pair")
    return text + "<table>%s%s</table>" % (head, "".join(body)) + figure


def _flights(report):
    head = ("<tr><th class=t>world / mission</th><th class=t>algorithm</th><th>completed</th>"
            "<th>time to goal, s<br><span class=small>median [quartiles]</span></th>"
            "<th>path length, m<br><span class=small>median [quartiles]</span></th></tr>")
    def s(x):
        return "–" if not x["n"] else "%.1f [%.1f, %.1f]" % (x["median"], x["q1"], x["q3"])

    body = []
    for stratum, label, f in report.by_stratum(report.flights):
        body.append("<tr%s><td class=t>%s</td><td class=t>%s</td><td>%d</td><td>%s</td><td>%s</td></tr>"
                    % (_row_class(stratum), e(stratum), e(label), f["time"]["n"], s(f["time"]),
                       s(f["length"])))
    figure = image(report, "flights.png", "time to goal and path length") \
        if "flights.png" in report.figures else "<p>No trial completed.</p>"
    return "<table>%s%s</table>%s" % (head, "".join(body), figure)


def _ticks(report):
    head = ("<tr><th class=t>world / mission</th><th class=t>algorithm</th><th>ticks timed</th>"
            "<th>mean, µs<br><span class=small>campaign's timing</span></th>"
            "<th>99th percentile, µs<br><span class=small>median over trials</span></th>"
            "<th>AlgorithmRuntimeMean, ms<br><span class=small>module's figure, whole-ms samples</span></th></tr>")
    body = []
    for stratum, label, t in report.by_stratum(report.ticks):
        body.append("<tr%s><td class=t>%s</td><td class=t>%s</td><td>%s</td><td>%s</td><td>%s</td>"
                    "<td>%s</td></tr>" % (_row_class(stratum), e(stratum), e(label), t["ticks"] or "–",
                                          fmt(t["mean_us"], 1), fmt(t["p99_us"], 1),
                                          fmt(t["module_mean_ms"], 3)))
    text = ("<p>The campaign times the algorithm's own <code>_tick</code> with the monotonic clock, "
            "in microseconds: everything the algorithm does in the hook, its remote calls "
            "included. The module's <code>AlgorithmRuntimeMean</code> is shown beside it as the "
            "module reports it: it averages whole-millisecond samples (so a tick under 1 ms "
            "counts as 0) and includes the module's dispatch into Python.</p>")
    return text + "<table>%s%s</table>" % (head, "".join(body)) + \
        image(report, "ticks.png", "_tick time per trial")


def _maps(report):
    if not report.map_files:
        return "<p>No map drawn.</p>"
    text = ("<p>Each flown path from above, coloured by how the trial ended; a cross marks where "
            "a failed flight stopped. One panel per algorithm, same world and seed.")
    if report.maps_total > len(report.map_files):
        text += (" %d of %d seeds are drawn: first those where the algorithms' outcomes differ, "
                 "then those with a failure (more with <code>--max-maps</code>)."
                 % (len(report.map_files), report.maps_total))
    text += "</p>"
    parts = [text]
    for name, title in report.map_files:
        parts.append(image(report, name, "map: " + title))
    return "".join(parts)


def _reproduce(report):
    parts = []
    for s in report.sources:
        command = (s.manifest or {}).get("command")
        runs = (s.manifest or {}).get("runs") or []
        if command:
            parts.append("<p>%s (campaign; %d run%s, resumes included):</p><pre>%s</pre>" % (
                e(s.label), len(runs), "" if len(runs) == 1 else "s", e(command)))
        elif s.kind == "results file":
            parts.append("<p>%s: a results file; the program that wrote it is not recorded.</p>"
                         % e(s.label))
    if report.command:
        parts.append("<p>This report:</p><pre>%s</pre>" % e(report.command))
    return "".join(parts)


def render(report):
    title = "Algorithm comparison: " + ", ".join(report.labels) if len(report.labels) > 1 \
        else "Benchmark report: " + report.labels[0]
    notes = ""
    if report.notes:
        notes = "<div class=notes><b>Read this first</b><ul>%s</ul></div>" % "".join(
            "<li class=%s>%s</li>" % (n.severity, e(n.text)) for n in report.notes)
    method = ("<p class=small>Rates are fractions of trials. Their 95 %% intervals come from a "
              "stratified bootstrap over seeds: %d resamples that each redraw, within every world "
              "and mission, as many seeds (descriptions) as it has, with replacement, from a "
              "generator with the fixed seed %d, so the same inputs give the same report. Trials of "
              "one seed fly the same obstacles and are resampled together. The figures' numbers are "
              "in <code>statistics.csv</code> and <code>comparisons.csv</code> beside this page.</p>"
              % (stats.RESAMPLES, stats.SEED))
    sections = [
        ("What ran", _what_ran(report)),
        ("Outcomes", "<p>Each rate with its 95 % interval over seeds; a dashed line where every "
                     "trial ended alike and the interval is the exact one over trials; a hollow "
                     "marker where one seed per world and mission leaves no interval.</p>" +
         image(report, "rates.png", "success, collision and time-out rates") + _outcomes(report)),
        ("Pairwise comparison", _pairs(report)),
        ("Flight time and path length", _flights(report)),
        ("_tick time", _ticks(report)),
        ("Where they fail: maps", _maps(report)),
        ("Reproduce", _reproduce(report)),
    ]
    body = "".join("<h2>%s</h2>%s" % (e(h), content) for h, content in sections)
    return ("<!DOCTYPE html>\n<html lang=en><head><meta charset=utf-8>"
            "<meta name=viewport content=\"width=device-width, initial-scale=1\">"
            "<title>%s</title><style>%s</style></head><body><h1>%s</h1>"
            "<p class=meta>Generated %s from %d input%s. %s trials, %d world/mission pairs.</p>"
            "%s%s%s</body></html>\n" % (
                e(title), STYLE, e(title), e(report.generated), len(report.inputs),
                "" if len(report.inputs) == 1 else "s", len(report.trials), len(report.strata),
                notes, method, body))
