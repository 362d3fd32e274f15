"""Reading what the report compares: campaign folders and plain results
files, into one table of trials per source, with every problem met on the
way kept as a note for the top of the page instead of stopping the report.
"""
import json
import math
import os

import numpy
import pandas

OUTCOMES = ["completed", "collision", "ground", "out_of_bounds", "timeout", "unknown"]
OUTCOME_TEXT = {"completed": "completed", "collision": "collision", "ground": "ground",
                "out_of_bounds": "out of bounds", "timeout": "time-out",
                "unknown": "failed, no reason given"}
# The simulator's failure_reason, for metrics without an outcome.
FAILURE_REASONS = {"collision": "collision", "ground_impact": "ground",
                   "out_of_bounds": "out_of_bounds", "timeout": "timeout"}
TICK_COLUMNS = ["tick_count", "tick_mean_us", "tick_median_us", "tick_p99_us"]


class Note:
    """Something the reader must know before trusting a figure."""

    def __init__(self, text, severity="warning"):
        self.text = text
        self.severity = severity

    def __repr__(self):
        return "Note(%r)" % self.text


class Source:
    """One algorithm's trials: a campaign folder or one results file."""

    def __init__(self, path, kind, label):
        self.path = path
        self.kind = kind              # "campaign" or "results file"
        self.label = label
        self.manifest = None
        self.trials = None            # pandas.DataFrame, one row per trial
        self.descriptions = {}        # key -> {"world", "mission", "seeds", "procedural", "trials"}
        self.map_files = {}           # key -> path of a stored world geometry
        self.has_ticks = False        # the campaign's own microsecond figures
        self.summary = None           # finished / failed / not run, for campaigns

    @property
    def conditions(self):
        """What must match for two sources' outcomes to be comparable."""
        m = self.manifest or {}
        module = m.get("module") or {}
        sim = m.get("simulator") or {}
        # A module built from a source tree has no version: its build is
        # told apart by its hash, as the campaign itself does on resume.
        build = module.get("version") or (("build " + module["sha256"][:12]) if module.get("sha256") else None)
        return {"module": build, "simulator": sim.get("version"), "lockstep": sim.get("lockstep")}


def _f32(value):
    # The module stores radii as 32-bit floats: 20.5 and 0.1 given by a user
    # and 20.5 and 0.10000000149011612 read back are the same description.
    return float(numpy.float32(value))


def description_key(world, mission, procedural):
    """Identity of a description, apart from its number of trials."""
    entries = sorted((str(p[0]), _f32(p[1]), int(p[2])) for p in procedural)
    return json.dumps([world, mission, entries], separators=(",", ":"))


def seeds_text(procedural):
    seeds = sorted({int(p[2]) for p in procedural})
    if not seeds:
        return "no procedural content"
    return ("seed " if len(seeds) == 1 else "seeds ") + ",".join(str(s) for s in seeds)


def _number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return math.nan
    return float(value)


def outcome_of(status, metrics):
    if isinstance(metrics, dict):
        outcome = metrics.get("outcome")
        if outcome in OUTCOMES and outcome != "unknown":
            return outcome
        reason = FAILURE_REASONS.get(metrics.get("failure_reason"))
        if reason and status != "Completed":
            return reason
    return "completed" if status == "Completed" else "unknown"


def _read_json(path, notes, what, missing_hint="", consequence="skipped"):
    """The parsed file, or None with a note naming it."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        notes.append(Note("%s: %s is missing%s; %s" % (what, path, missing_hint, consequence)))
        return None
    except OSError as e:
        notes.append(Note("%s: %s cannot be read (%s); %s" % (what, path, e.strerror or e, consequence)))
        return None
    if not data.strip():
        notes.append(Note("%s: %s is empty (the run that wrote it did not finish); %s"
                          % (what, path, consequence)))
        return None
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        notes.append(Note("%s: %s is not valid JSON (%s); %s" % (what, path, e, consequence)))
        return None


def _rows(label, document, path, notes):
    """Trial rows and description records from a results document."""
    benchmarks = document.get("Benchmarks") if isinstance(document, dict) else None
    if not isinstance(benchmarks, list):
        notes.append(Note("%s: %s is not a results document (no \"Benchmarks\" list); skipped"
                          % (label, path)))
        return None, None
    rows, descriptions, trials_seen = [], {}, {}
    for number, d in enumerate(benchmarks):
        try:
            world, mission = str(d["WorldName"]), str(d["MissionName"])
            procedural = [(p["Location"], p["Radius"], p["Seed"])
                          for p in d.get("ProceduralGenerationSettings", [])]
            results = d["Results"]
            planned = int(d.get("Trials", len(results)))
            key = description_key(world, mission, procedural)
            assert isinstance(results, list)
        except (KeyError, TypeError, ValueError, AssertionError):
            notes.append(Note("%s: %s: description %d is malformed; skipped"
                              % (label, path, number + 1)))
            continue
        if len(results) < planned:
            notes.append(Note("%s: %s/%s %s has %d of its %d trials (the run stopped part-way); "
                              "the %d are included" % (label, world, mission, seeds_text(procedural),
                                                       len(results), planned, len(results))))
        entry = descriptions.setdefault(key, {
            "world": world, "mission": mission, "procedural": procedural,
            "seeds": seeds_text(procedural), "trials": 0, "failed_fraction": []})
        entry["trials"] += len(results)
        cp = d.get("CollisionPercentage")
        if isinstance(cp, (int, float)) and not isinstance(cp, bool):
            entry["failed_fraction"].append((float(cp), planned))
        # A description listed twice is one description with more trials.
        first_trial = trials_seen.get(key, 0)
        trials_seen[key] = first_trial + len(results)
        for t, r in enumerate(results):
            r = r if isinstance(r, dict) else {}
            status = r.get("MissionStatus")
            metrics = r.get("Metrics")
            m = metrics if isinstance(metrics, dict) else {}
            path_points = m.get("path") if isinstance(m.get("path"), list) else None
            rows.append({
                "algorithm": label, "key": key, "world": world, "mission": mission,
                "stratum": "%s / %s" % (world, mission), "seeds": seeds_text(procedural),
                "trial": first_trial + t, "status": status,
                "success": status == "Completed", "outcome": outcome_of(status, metrics),
                "flight_time": _number(m.get("flight_time")),
                "path_length": _number(m.get("path_length")),
                "final_distance": _number(m.get("final_distance_to_goal")),
                "clearance": _number(m.get("closest_clearance")),
                "module_mean_ms": _number(r.get("AlgorithmRuntimeMean")),
                "module_std_ms": _number(r.get("AlgorithmRuntimeSTD")),
                "path": path_points,
            })
    return rows, descriptions


def _frame(rows):
    columns = ["algorithm", "key", "world", "mission", "stratum", "seeds", "trial", "status",
               "success", "outcome", "flight_time", "path_length", "final_distance", "clearance",
               "module_mean_ms", "module_std_ms", "path"] + TICK_COLUMNS
    frame = pandas.DataFrame(rows, columns=columns)
    for c in TICK_COLUMNS:
        frame[c] = pandas.to_numeric(frame[c], errors="coerce")
    frame["success"] = frame["success"].astype(bool)
    return frame


def _attach_ticks(source, rows, notes):
    """The campaign's microsecond figures from trials.csv, row for row: it
    lists the trials of results.json in the same order."""
    path = os.path.join(source.path, "trials.csv")
    try:
        table = pandas.read_csv(path, keep_default_na=True)
        needed = ["world_name", "mission_name", "trial_index", "status"] + TICK_COLUMNS
        missing = [c for c in needed if c not in table.columns]
        if missing:
            raise ValueError("no column %s" % missing[0])
    except FileNotFoundError:
        notes.append(Note("%s: %s is missing: no _tick figures in microseconds" % (source.label, path)))
        return
    except (OSError, ValueError, pandas.errors.ParserError, pandas.errors.EmptyDataError) as e:
        notes.append(Note("%s: %s cannot be read (%s): no _tick figures in microseconds"
                          % (source.label, path, str(e).strip().splitlines()[0] if str(e).strip() else
                             type(e).__name__)))
        return
    if len(table) != len(rows) or any(
            (str(t.world_name), str(t.mission_name), str(t.status)) != (r["world"], r["mission"], str(r["status"]))
            for t, r in zip(table.itertuples(index=False), rows)):
        notes.append(Note("%s: %s does not list the trials of results.json (written by another run?): "
                          "no _tick figures in microseconds" % (source.label, path)))
        return
    for r, (_, t) in zip(rows, table[TICK_COLUMNS].iterrows()):
        for c in TICK_COLUMNS:
            r[c] = t[c]
    source.has_ticks = True


def _load_campaign(path, label, notes):
    source = Source(path, "campaign", label)
    manifest = _read_json(os.path.join(path, "manifest.json"), notes, label,
                          consequence="what ran is unknown")
    if isinstance(manifest, dict):
        source.manifest = manifest
    elif manifest is not None:
        notes.append(Note("%s: %s is not a campaign manifest; what ran is unknown"
                          % (label, os.path.join(path, "manifest.json"))))
    results_path = os.path.join(path, "results.json")
    document = _read_json(results_path, notes, label,
                          " (the same campaign command run again rebuilds it)")
    if document is None:
        return None
    rows, descriptions = _rows(label, document, results_path, notes)
    if rows is None:
        return None
    _attach_ticks(source, rows, notes)
    source.trials = _frame(rows)
    source.descriptions = descriptions
    if source.manifest:
        _campaign_state(source, notes)
    return source


def _campaign_state(source, notes):
    entries = source.manifest.get("descriptions")
    if not isinstance(entries, list):
        return
    status = {"finished": 0, "failed": 0, "pending": 0}
    for e in entries:
        if not isinstance(e, dict):
            continue
        status[e.get("status") if e.get("status") in status else "pending"] += 1
        fields = e.get("description") or {}
        try:
            key = description_key(fields["world_name"], fields["mission_name"],
                                  [(p["procedural_location"], p["radius"], p["seed"])
                                   for p in fields.get("procedural_descriptions", [])])
        except (KeyError, TypeError, ValueError):
            continue
        if e.get("map"):
            source.map_files[key] = os.path.join(source.path, e["map"])
    source.summary = dict(status, total=len(entries))
    if status["finished"] < len(entries):
        parts = []
        if status["failed"]:
            parts.append("%d failed" % status["failed"])
        if status["pending"]:
            parts.append("%d not run" % status["pending"])
        notes.append(Note("%s is incomplete: %d of %d descriptions finished (%s); only finished "
                          "descriptions are reported" % (source.label, status["finished"],
                                                         len(entries), ", ".join(parts))))


def _load_results_file(path, label, notes):
    source = Source(path, "results file", label)
    document = _read_json(path, notes, label)
    if document is None:
        return None
    rows, descriptions = _rows(label, document, path, notes)
    if rows is None:
        return None
    source.trials = _frame(rows)
    source.descriptions = descriptions
    return source


def _labels(paths):
    """Each input's name: its folder or file name, made unique by its parent."""
    def name(p, depth):
        parts = os.path.normpath(os.path.abspath(p)).split(os.sep)
        base = parts[-depth:]
        if not os.path.isdir(p) and base[-1].endswith(".json"):
            base[-1] = base[-1][:-5]
        return "/".join(base)
    labels = [name(p, 1) for p in paths]
    for depth in (2, 3):
        dupes = {l for l in labels if labels.count(l) > 1}
        labels = [name(p, depth) if l in dupes else l for p, l in zip(paths, labels)]
    seen = {}
    unique = []
    for l in labels:
        seen[l] = seen.get(l, 0) + 1
        unique.append(l if seen[l] == 1 else "%s #%d" % (l, seen[l]))
    return unique


def load_sources(paths, notes):
    """Every input that can be read, in the order given; the others are
    named in notes."""
    sources = []
    for path, label in zip(paths, _labels(paths)):
        if os.path.isdir(path):
            if os.path.exists(os.path.join(path, "manifest.json")) or \
                    os.path.exists(os.path.join(path, "results.json")):
                source = _load_campaign(path, label, notes)
            else:
                notes.append(Note("%s: %s holds no campaign (no manifest.json or results.json); "
                                  "skipped" % (label, path)))
                source = None
        elif os.path.exists(path):
            source = _load_results_file(path, label, notes)
        else:
            notes.append(Note("%s: %s does not exist; skipped" % (label, path)))
            source = None
        if source is not None:
            if source.trials.empty:
                notes.append(Note("%s: %s holds no trials; skipped" % (label, path)))
                continue
            sources.append(source)
    return sources


def load_map(path):
    """A stored world geometry, or None."""
    try:
        with open(path, "rb") as f:
            value = json.loads(f.read().decode("utf-8"))
        return value if isinstance(value, dict) else None
    except (OSError, ValueError, UnicodeDecodeError):
        return None
