"""Reading what the report compares: campaign folders (their manifest and
records, through folder.py) and plain results files, into one table of
trials per source, with every problem met on the way kept as a note for the
top of the page instead of stopping the report.
"""
import hashlib
import json
import os

import numpy
import pandas

from .. import simulator
from .._util import as_number
from ..veskari_module import COMPLETED_STATUS
from ..folder import (MANIFEST, RECORDS, RESULTS, CampaignFolder, FolderError, failed_document,
                      is_error_result, read_json, record_name)

TICK_COLUMNS = ["tick_count", "tick_mean_us", "tick_median_us", "tick_p99_us"]
# Flight quality, difficulty and latency per trial (simulator.flight_figures);
# NaN where the simulator that flew it did not measure them.
MEASURE_COLUMNS = list(simulator.QUALITY_METRICS) + list(simulator.DIFFICULTY_METRICS) + \
    ["latency_mean", "latency_max"]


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
        self.manifest = None          # folder.Manifest of a campaign
        self.trials = None            # pandas.DataFrame, one row per trial
        self.descriptions = {}        # key -> {"world", "mission", "seeds", "procedural", "trials"}
        self.map_files = {}           # key -> path of a stored world geometry
        self.has_ticks = False        # the campaign's own microsecond figures
        self.summary = None           # finished / failed / not run, for campaigns
        self.planned = 0              # trials the descriptions asked for
        self.not_run = 0              # of them, never flown (a run or campaign stopped)
        self.latency = "none"         # the latency mode as the simulator takes it
        self.latency_modes = []       # the modes its trials' metrics name
        self.latency_seconds = None   # the mean latency applied, or the fixed setting
        self.fidelity = None          # the trials' fidelity card, when they share one
        self.fidelity_cards = 0       # distinct cards among the trials
        self.measured = set()         # MEASURE_COLUMNS that some trial of it has

    @property
    def conditions(self):
        """What must match for two sources' outcomes to be comparable."""
        if self.manifest is None:
            return {"module": None, "simulator": None, "lockstep": None}
        module = self.manifest.module or {}
        # A module built from a source tree has no version: its build is
        # told apart by its hash, as the campaign itself does on resume.
        build = module.get("version") or (("build " + module["sha256"][:12]) if module.get("sha256") else None)
        return {"module": build, "simulator": self.manifest.simulator.version,
                "lockstep": self.manifest.simulator.lockstep}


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


def _read(path, notes, what, consequence="skipped"):
    """The parsed file, or None with a note naming it."""
    try:
        return read_json(path)
    except FolderError as e:
        notes.append(Note("%s: %s %s; %s" % (what, path, e, consequence)))
        return None


def _entries(label, document, path, notes):
    """(entry, ticks, where) of each description of a results document, or
    None with a note."""
    benchmarks = document.get("Benchmarks") if isinstance(document, dict) else None
    if not isinstance(benchmarks, list):
        notes.append(Note("%s: %s is not a results document (no \"Benchmarks\" list); skipped"
                          % (label, path)))
        return None
    return [(d, None, "%s: description %d" % (path, number + 1)) for number, d in enumerate(benchmarks)]


def fingerprint(outcome, metrics):
    """Equal for trials that ended alike with bit-identical metrics (the
    flown path among them): the same flight flown again."""
    text = json.dumps([outcome, metrics], sort_keys=True, separators=(",", ":"), default=str)
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:32]


def _error_text(metrics):
    """'ValueError in _tick: ...' for the algorithm's exception, 'not
    flown: ...' for a description that failed for good."""
    hook = metrics.get("hook")
    if hook:
        return "%s in %s: %s" % (metrics.get("error_type"), hook, metrics.get("error_message"))
    return "not flown: %s" % metrics.get("error_message")


def _rows(label, entries, notes, source=None):
    """Trial rows and description records from (entry of the module's
    results document, the campaign's TickStats per trial or None, where).
    `source` gets the planned and not flown trials counted."""
    rows, descriptions, trials_seen = [], {}, {}
    short = []
    for d, ticks, where in entries:
        try:
            world, mission = str(d["WorldName"]), str(d["MissionName"])
            procedural = [(p["Location"], p["Radius"], p["Seed"])
                          for p in d.get("ProceduralGenerationSettings", [])]
            results = d["Results"]
            planned = int(d.get("Trials", len(results)))
            key = description_key(world, mission, procedural)
            assert isinstance(results, list)
        except (KeyError, TypeError, ValueError, AssertionError):
            notes.append(Note("%s: %s is malformed; skipped" % (label, where)))
            continue
        if len(results) < planned:
            short.append((world, mission, procedural, len(results), planned))
        if source is not None:
            source.planned += max(0, planned)
            source.not_run += max(0, planned - len(results))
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
            outcome = simulator.outcome_of(status, metrics)
            row = {"algorithm": label, "key": key, "world": world, "mission": mission,
                   "stratum": "%s / %s" % (world, mission), "seeds": seeds_text(procedural),
                   "trial": first_trial + t, "status": status,
                   "success": status == COMPLETED_STATUS, "outcome": outcome,
                   "error": _error_text(metrics) if is_error_result(r) else None,
                   "fingerprint": fingerprint(outcome, metrics),
                   "module_mean_ms": as_number(r.get("AlgorithmRuntimeMean")),
                   "module_std_ms": as_number(r.get("AlgorithmRuntimeSTD"))}
            row.update(simulator.flight_figures(metrics))
            if ticks is not None and t < len(ticks):
                row.update(tick_count=ticks[t].count, tick_mean_us=ticks[t].mean_us,
                           tick_median_us=ticks[t].median_us, tick_p99_us=ticks[t].p99_us)
            rows.append(row)
    if short:
        world, mission, procedural, got, planned = short[0]
        notes.append(Note("%s: %d description%s hold fewer trials than planned (the run stopped "
                          "part-way), e.g. %s/%s %s with %d of %d; the trials flown are included"
                          % (label, len(short), "" if len(short) == 1 else "s", world, mission,
                             seeds_text(procedural), got, planned)))
    return rows, descriptions


def _frame(rows):
    columns = ["algorithm", "key", "world", "mission", "stratum", "seeds", "trial", "status",
               "success", "outcome", "error", "fingerprint", "flight_time", "path_length",
               "final_distance", "clearance", "module_mean_ms", "module_std_ms", "path"] + \
        TICK_COLUMNS + MEASURE_COLUMNS + ["path_exists", "latency_mode", "latency_setting",
                                          "fidelity"]
    frame = pandas.DataFrame(rows, columns=columns)
    for c in TICK_COLUMNS + MEASURE_COLUMNS:
        frame[c] = pandas.to_numeric(frame[c], errors="coerce")
    frame["success"] = frame["success"].astype(bool)
    return frame


def _card_text(card):
    return json.dumps(card, sort_keys=True, separators=(",", ":"), default=str)


def _measures(source):
    """What the source's trials measured beyond outcomes: flight quality,
    difficulty, the latency applied and the fidelity card. SPL is success
    times a ratio: a trial that failed scores 0 whether or not the
    simulator could say so (an algorithm's exception leaves no metrics),
    once its simulator measures SPL at all."""
    t = source.trials
    source.measured = {c for c in MEASURE_COLUMNS if t[c].notna().any()}
    if "spl" in source.measured:
        t.loc[~t["success"] & t["spl"].isna(), "spl"] = 0.0
    cards = {}
    for card in t["fidelity"]:
        if card is not None:
            cards.setdefault(_card_text(card), card)
    source.fidelity_cards = len(cards)
    if len(cards) == 1:
        source.fidelity = next(iter(cards.values()))
    # The campaign's own record first; a results file has only its metrics.
    # Neither: a simulator before compute latency, which had none.
    manifest_latency = source.manifest.simulator.latency if source.manifest else None
    modes = t["latency_mode"].dropna()
    if manifest_latency:
        source.latency = manifest_latency
    elif len(modes):
        mode = modes.iloc[0]
        settings = t.loc[t["latency_mode"] == mode, "latency_setting"].dropna()
        setting = str(settings.iloc[0]) if len(settings) else ""
        source.latency = mode if mode == "none" or not setting or setting == mode else \
            setting if setting.startswith(mode + ":") else "%s:%s" % (mode, setting)
    source.latency_modes = sorted(set(modes))
    applied = t["latency_mean"].dropna()
    if len(applied):
        source.latency_seconds = float(applied.mean())
    elif source.latency == "none":
        source.latency_seconds = 0.0
    elif source.latency.startswith("fixed:"):
        try:
            source.latency_seconds = float(source.latency.split(":", 1)[1])
        except ValueError:
            pass


def _timed(source, records, notes):
    """Whether every record holds the campaign's timing of each of its
    trials; the microsecond figures are shown for all or none."""
    lacking = [r for r in records
               if len(r.ticks) != len(r.document.get("Results") or [])]
    if lacking:
        notes.append(Note("%s: %d of %d records hold no _tick figures for their trials (written by "
                          "another version?): no _tick figures in microseconds"
                          % (source.label, len(lacking), len(records))))
    return not lacking


def _load_campaign(path, label, notes):
    source = Source(path, "campaign", label)
    folder = CampaignFolder(path)
    try:
        source.manifest = folder.read_manifest()
    except FolderError as e:
        notes.append(Note("%s: %s %s; what ran is unknown" % (label, folder.path(MANIFEST), e)))
    count = len(source.manifest.descriptions) if source.manifest and source.manifest.descriptions \
        else None
    found, problems = folder.read_records(count)
    if problems:
        notes.append(Note("%s: %d record%s cannot be read (%s %s); %s left out"
                          % (label, len(problems), "" if len(problems) == 1 else "s", problems[0][0],
                             problems[0][1], "its description is" if len(problems) == 1 else
                             "their descriptions are")))
    records = [found[i] for i in sorted(found)]
    source.has_ticks = bool(records) and _timed(source, records, notes)
    entries = [(r.document, r.ticks if source.has_ticks else None,
                folder.path(RECORDS, record_name(r.index))) for r in records]
    # A description that failed for good was not flown: every planned trial
    # of it counts as an error.
    failed = [e for e in (source.manifest.descriptions if source.manifest else [])
              if e.status == "failed" and e.index not in found and e.description]
    entries += [(failed_document(e.description, e.error_type, e.error), [] if source.has_ticks
                 else None, "%s: description %d" % (folder.path(MANIFEST), e.index)) for e in failed]
    rows, descriptions = _rows(label, entries, notes, source)
    source.trials = _frame(rows)
    source.descriptions = descriptions
    _measures(source)
    for r in records:
        if r.map and r.description:
            key = description_key(r.description["world_name"], r.description["mission_name"],
                                  simulator.procedural_of(r.description))
            source.map_files[key] = os.path.join(path, r.map)
    if source.manifest:
        _campaign_state(source, notes)
    return source


def _campaign_state(source, notes):
    entries = source.manifest.descriptions
    status = {"finished": 0, "failed": 0, "pending": 0}
    for e in entries:
        status[e.status if e.status in status else "pending"] += 1
    source.summary = dict(status, total=len(entries))
    planned_pending = sum(max(0, (e.description or {}).get("trials", 0)) for e in entries
                          if e.status not in ("finished", "failed"))
    source.planned += planned_pending
    source.not_run += planned_pending
    if status["failed"]:
        notes.append(Note("%s: %d of %d descriptions failed (%s): each of their trials counts as "
                          "an error" % (source.label, status["failed"], len(entries),
                                        next(e.error for e in entries if e.status == "failed"))))
    if status["pending"]:
        notes.append(Note("%s is incomplete: %d of %d descriptions have not run (%d trials); "
                          "only the others are reported" % (source.label, status["pending"],
                                                            len(entries), planned_pending)))


def _load_results_file(path, label, notes):
    source = Source(path, "results file", label)
    document = _read(path, notes, label)
    if document is None:
        return None
    entries = _entries(label, document, path, notes)
    if entries is None:
        return None
    rows, descriptions = _rows(label, entries, notes, source)
    source.trials = _frame(rows)
    source.descriptions = descriptions
    _measures(source)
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
            if os.path.exists(os.path.join(path, MANIFEST)) or \
                    os.path.isdir(os.path.join(path, RECORDS)):
                source = _load_campaign(path, label, notes)
            elif os.path.isfile(os.path.join(path, RESULTS)):
                # Only the merged document of a campaign folder (copied
                # without its records): read as the results file it is.
                source = _load_results_file(os.path.join(path, RESULTS), label, notes)
            else:
                notes.append(Note("%s: %s holds no campaign (no %s or %s/); skipped"
                                  % (label, path, MANIFEST, RECORDS)))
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
