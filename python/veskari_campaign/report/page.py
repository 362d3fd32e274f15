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

import json

from .. import outcomes
from . import measures, stats

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")
ERRORS_LISTED = 40   # rows of the "did not fly cleanly" table, at most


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


def signed(value, digits=2):
    """+1.25, -0.30, and +0.00 for what rounds to zero from either side."""
    return "%+.*f" % (digits, round(value, digits) + 0.0)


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
        "descriptions": _descriptions_text(source),
        "trials": _trials_text(source),
        "worlds": _worlds(m),
        "command": m.command if m else None,
        "runs": len(m.runs) if m else 0,
        "latency": _latency_text(source),
        "fidelity": _fidelity_rows(source),
    }


def _latency_text(source):
    text = source.latency
    if source.latency_seconds is not None and source.latency != "none":
        text += " (mean applied %.3f s)" % source.latency_seconds
    return text


FIDELITY_ROWS = [("simulator_version", "simulator version"), ("airframe", "airframe"),
                 ("airframe_sha256", "airframe parameters sha256"),
                 ("physics_step", "physics step, s"), ("controller_limits", "controller limits"),
                 ("wind_model", "wind model"), ("latency", "latency")]


def _card_value(value):
    if isinstance(value, dict):
        return ", ".join("%s %s" % (k, _card_value(v)) for k, v in sorted(value.items()))
    if isinstance(value, float):
        return "%g" % value
    if value is None:
        return "–"
    return value if isinstance(value, str) else json.dumps(value, sort_keys=True)


def _fidelity_rows(source):
    """{row name: text} of the input's fidelity card, None without one."""
    if source.fidelity is None:
        return None
    card = source.fidelity
    names = [k for k, _ in FIDELITY_ROWS]
    rows = {key: _card_value(card.get(key)) for key in names}
    # Keys a later simulator adds still show.
    rows.update({key: _card_value(value) for key, value in sorted(card.items()) if key not in names})
    return rows


def _fidelity_names(what_ran):
    """The card's rows that some input has, in the card's order."""
    present = [k for s in what_ran if s["fidelity"] for k in s["fidelity"]]
    names = dict(FIDELITY_ROWS)
    ordered = [k for k, _ in FIDELITY_ROWS if k in present]
    ordered += sorted(set(present) - set(ordered))
    return [(k, names.get(k, k.replace("_", " "))) for k in ordered]


def _descriptions_text(source):
    if not source.summary:
        return "%d" % len(source.descriptions)
    s = source.summary
    text = "%d of %d finished" % (s["finished"], s["total"])
    extra = [("%d failed" % s["failed"]) if s["failed"] else "",
             ("%d not run" % s["pending"]) if s["pending"] else ""]
    return text + "".join(", " + e for e in extra if e)


def _trials_text(source):
    """Every planned trial, flown or said why not."""
    errors = int((source.trials["outcome"] == outcomes.ERROR).sum())
    return "%d planned: %d flown to an outcome, %d error%s, %d not run" % (
        source.planned, len(source.trials) - errors, errors, "" if errors == 1 else "s",
        source.not_run)


def _worlds(manifest):
    """[(world, sha256)] of the world files a campaign flew in."""
    if manifest is None:
        return []
    files = (manifest.worlds or {}).get("files") or {}
    known = manifest.identity.worlds or {}
    return [(name, files[name]["sha256"] if name in files else known[name])
            for name in sorted(set(files) | set(known))]


def _outcome_rows(report):
    """The outcome table's columns (success, then every outcome a failure
    can be) and rows."""
    shown = [o for o in outcomes.shown(report.occurred) if o.name != outcomes.COMPLETED]
    rows = []
    for stratum, label, r in report.by_stratum(report.rates):
        rows.append({"stratum": stratum, "label": label, "seeds": r["success"].seeds,
                     "rates": [r["success"]] + [r[o.name] for o in shown],
                     "failed_fraction": report.failed_fraction.get(stratum, {}).get(label)})
    return shown, rows


def _error_rows(report):
    """The trials that did not fly cleanly, alike ones counted together:
    (algorithm, world / mission, seeds, what happened, trials)."""
    rows = []
    for s in report.sources:
        t = s.trials[s.trials["outcome"] == outcomes.ERROR]
        for (stratum, seeds, error), g in t.groupby(["stratum", "seeds", "error"], sort=False):
            rows.append((s.label, stratum, seeds, error, len(g)))
    return rows


def _pair_rows(report):
    return [(a, b, stratum, per[stratum], report.improvements.get((a, b), {}).get(stratum))
            for a, b, per in report.pairs for stratum in [stats.OVERALL] + report.strata
            if per.get(stratum) is not None and per[stratum].seeds]


def _quality_rows(report, shown):
    rows = []
    for stratum, label, by_key in report.by_stratum(report.quality):
        rows.append({"stratum": stratum, "label": label, "cells": [by_key[q.key] for q in shown]})
    return rows


def _difficulty_rows(report):
    if not report.difficulty:
        return []
    rows = []
    for b in report.difficulty["bins"]:
        for label in report.labels:
            entry = report.difficulty["rows"][b.name].get(label)
            if entry is not None:
                rows.append({"bin": b.text, "label": label, "success": entry["success"],
                             "spl": entry["spl"]})
    return rows


def _where(failure):
    if failure["where"] is None:
        return "–"
    x, y, z = failure["where"]
    text = "x %.1f, y %.1f, z %.1f m" % (x, y, z)
    if failure["time"] is not None:
        text += " at %.1f s" % failure["time"]
    return text


def render(report):
    def image(name):
        data = report.figures[name]
        width, height = _png_size(data)
        return {"data": base64.b64encode(data).decode("ascii"), "width": width, "height": height}

    shown, rows = _outcome_rows(report)
    errors = _error_rows(report)
    title = "Algorithm comparison: " + ", ".join(report.labels) if len(report.labels) > 1 \
        else "Benchmark report: " + report.labels[0]
    what_ran = [_what_ran(s) for s in report.sources]
    shown_quality = [q for q in measures.QUALITY
                     if any(e[q.key].value is not None
                            for e in report.quality.get(stats.OVERALL, {}).values())]
    return _environment().get_template("index.html").render(
        report=report, title=title, image=image, fmt=fmt, signed=signed, format_p=stats.format_p,
        overall=stats.OVERALL, methods=stats.METHODS,
        what_ran=what_ran, fidelity_names=_fidelity_names(what_ran), shown_outcomes=shown,
        shown_quality=shown_quality, quality_rows=_quality_rows(report, shown_quality),
        trials_text=measures.TRIALS_TEXT, difficulty_rows=_difficulty_rows(report), where=_where,
        outcome_rows=rows, pair_rows=_pair_rows(report), error_rows=errors[:ERRORS_LISTED],
        errors_more=max(0, len(errors) - ERRORS_LISTED),
        flown_trials=len(report.flown), distinct_trials=len(report.trials))
