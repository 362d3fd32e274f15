"""The report as one self-contained HTML page: figures embedded as data
URIs, inline style, no script, nothing fetched. The page is the template
templates/index.html, rendered with HTML autoescaping, so that no world,
mission, metric or algorithm name can add markup; this module hands it
plain values."""
import base64
import os
import re
import struct

import jinja2

from .. import outcomes
from . import stats

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")
# Always shown in the outcome table; the others when a trial ended so.
MAIN_OUTCOMES = ("completed", "collision", "timeout")


class _OneLine(jinja2.Environment):
    """Templates written over many lines for people, rendered as one line
    of markup: a line break (with the blanks around it) between a tag and a
    tag goes, elsewhere it becomes one space. Other files (the style sheet)
    are taken as they are."""

    @staticmethod
    def _join(match):
        text, start, end = match.string, match.start(), match.end()
        before = text[start - 1] if start else ""
        after = text[end] if end < len(text) else ""
        return "" if before in ">}" and after in "<{" or not after else " "

    def preprocess(self, source, name=None, filename=None):
        source = super().preprocess(source, name, filename)
        if name and name.endswith(".html"):
            body = re.sub(r"[ \t]*\n\s*", self._join, source.rstrip("\n"))
            source = body + "\n"
        return source


def _environment():
    return _OneLine(loader=jinja2.FileSystemLoader(TEMPLATES), autoescape=True,
                    keep_trailing_newline=True, undefined=jinja2.StrictUndefined)


def _png_size(data):
    # Width and height from the IHDR chunk, so the page reserves the space.
    return struct.unpack(">II", data[16:24])


def fmt(value, digits=2):
    return "–" if value is None or value != value else "%.*f" % (digits, value)


def _workers_text(manifest):
    w = manifest.workers or {} if manifest else {}
    if not w.get("count"):
        return None
    text = "%s worker%s" % (w["count"], "" if w["count"] == 1 else "s")
    if w.get("cores"):
        text += " on %s cores" % w["cores"]
    if manifest.scheduler and manifest.scheduler != "local":
        text += ", scheduler %s" % manifest.scheduler
    return text


def _what_ran(source):
    """One input's column of "What ran" and its "Reproduce" lines."""
    m = source.manifest
    return {
        "label": source.label, "path": source.path, "kind": source.kind, "manifest": m is not None,
        "algorithm": m.algorithm.get("reference") if m else None,
        "algorithm_sha256": m.algorithm.get("sha256") if m else None,
        "module_version": m.module.get("version") if m else None,
        "module_sha256": (m.module.get("sha256") or "") if m else "",
        "simulator_version": m.simulator.version if m else None,
        "lockstep": m.simulator.lockstep if m else None,
        "workers": _workers_text(m),
        "started": m.started if m else None,
        "finished": m.finished if m else None,
        "descriptions": ("%d of %d finished" % (source.summary["finished"], source.summary["total"]))
        if source.summary else "%d" % len(source.descriptions),
        "trials": "%d" % len(source.trials),
        "command": m.command if m else None,
        "runs": len(m.runs) if m else 0,
    }


def _outcome_rows(report):
    """The outcome table's extra columns and rows, and whether an exact
    interval is among its cells."""
    others = [o for o in outcomes.TABLE if o.name not in MAIN_OUTCOMES and o.name in report.occurred]
    rows, marked = [], False
    for stratum, label, r in report.by_stratum(report.rates):
        rates = [r["success"], r["collision"], r["timeout"]] + [r[o.name] for o in others]
        marked = marked or any(x is not None and x.trials and x.low is not None and x.degenerate
                               for x in rates)
        rows.append({"stratum": stratum, "label": label, "seeds": r["success"].seeds, "rates": rates,
                     "failed_fraction": report.failed_fraction.get(stratum, {}).get(label)})
    return others, rows, marked


def _pair_rows(report):
    return [(a, b, stratum, per[stratum])
            for a, b, per in report.pairs for stratum in [stats.OVERALL] + report.strata
            if per.get(stratum) is not None and per[stratum].seeds]


def render(report):
    def image(name):
        data = report.figures[name]
        width, height = _png_size(data)
        return {"data": base64.b64encode(data).decode("ascii"), "width": width, "height": height}

    others, rows, marked = _outcome_rows(report)
    title = "Algorithm comparison: " + ", ".join(report.labels) if len(report.labels) > 1 \
        else "Benchmark report: " + report.labels[0]
    return _environment().get_template("index.html").render(
        report=report, title=title, image=image, fmt=fmt, format_p=stats.format_p,
        overall=stats.OVERALL, resamples=stats.RESAMPLES, seed=stats.SEED,
        what_ran=[_what_ran(s) for s in report.sources], other_outcomes=others,
        outcome_rows=rows, exact_marked=marked, pair_rows=_pair_rows(report))
