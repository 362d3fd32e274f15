"""Reading what the report compares: campaign folders (their manifest and
records, through folder.py) and plain results files, into one table of
trials per source, with every problem met on the way kept as a note for the
top of the page instead of stopping the report.

Memory stays bounded by the table, not by the inputs: records are read one
at a time, a results file one description at a time (with Debian's
python3-ijson; without it the file is read whole), and each flown path is
kept thinned to what a map draws.
"""
import hashlib
import json
import os

import numpy
import pandas

from .. import simulator
from .._util import as_number
from ..veskari_module import COMPLETED_STATUS
from ..folder import (DAMAGED, MANIFEST, RECORD, RECORDS, RESULTS, CampaignFolder, FolderError,
                      failed_document, is_error_result, read_json, record_name)

TICK_COLUMNS = ["tick_count", "tick_mean_us", "tick_median_us", "tick_p99_us"]
# Flight quality, difficulty and latency per trial (simulator.flight_figures);
# NaN where the simulator that flew it did not measure them.
MEASURE_COLUMNS = list(simulator.QUALITY_METRICS) + list(simulator.DIFFICULTY_METRICS) + \
    ["latency_mean", "latency_max"]
# A results document nests about ten deep; past this an input is not one.
MAX_DEPTH = 64
# Points of a flown path kept for the maps: more do not show at their size.
PATH_POINTS = 256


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


class _Table:
    """Trial rows and description records from entries of the module's
    results document, added one at a time. `source` gets the planned and
    not flown trials counted."""

    def __init__(self, label, notes, source=None):
        self.label, self.notes, self.source = label, notes, source
        self.rows, self.descriptions, self.trials_seen, self.short = [], {}, {}, []

    def add(self, d, ticks, where):
        """d: an entry of the results document; ticks: the campaign's
        TickStats per trial, or None; where: for a note."""
        try:
            world, mission = str(d["WorldName"]), str(d["MissionName"])
            procedural = [(p["Location"], p["Radius"], p["Seed"])
                          for p in d.get("ProceduralGenerationSettings", [])]
            results = d["Results"]
            planned = int(d.get("Trials", len(results)))
            key = description_key(world, mission, procedural)
            assert isinstance(results, list)
        except (KeyError, TypeError, ValueError, AssertionError, AttributeError):
            self.notes.append(Note("%s: %s is malformed; skipped" % (self.label, where)))
            return
        if len(results) < planned:
            self.short.append((world, mission, procedural, len(results), planned))
        if self.source is not None:
            self.source.planned += max(0, planned)
            self.source.not_run += max(0, planned - len(results))
        entry = self.descriptions.setdefault(key, {
            "world": world, "mission": mission, "procedural": procedural,
            "seeds": seeds_text(procedural), "trials": 0, "failed_fraction": []})
        entry["trials"] += len(results)
        cp = d.get("CollisionPercentage")
        if isinstance(cp, (int, float)) and not isinstance(cp, bool):
            entry["failed_fraction"].append((float(cp), planned))
        # A description listed twice is one description with more trials.
        first_trial = self.trials_seen.get(key, 0)
        self.trials_seen[key] = first_trial + len(results)
        for t, r in enumerate(results):
            r = r if isinstance(r, dict) else {}
            status = r.get("MissionStatus")
            metrics = r.get("Metrics")
            outcome = simulator.outcome_of(status, metrics)
            row = {"algorithm": self.label, "key": key, "world": world, "mission": mission,
                   "stratum": "%s / %s" % (world, mission), "seeds": seeds_text(procedural),
                   "trial": first_trial + t, "status": status,
                   "success": status == COMPLETED_STATUS, "outcome": outcome,
                   "error": _error_text(metrics) if is_error_result(r) else None,
                   "fingerprint": fingerprint(outcome, metrics),
                   "module_mean_ms": as_number(r.get("AlgorithmRuntimeMean")),
                   "module_std_ms": as_number(r.get("AlgorithmRuntimeSTD"))}
            row.update(simulator.flight_figures(metrics))
            row["path"] = thinned(row["path"])
            if ticks is not None and t < len(ticks):
                row.update(tick_count=ticks[t].count, tick_mean_us=ticks[t].mean_us,
                           tick_median_us=ticks[t].median_us, tick_p99_us=ticks[t].p99_us)
            self.rows.append(row)

    def done(self):
        """(rows, descriptions), with a note on descriptions cut short."""
        if self.short:
            world, mission, procedural, got, planned = self.short[0]
            count = len(self.short)
            self.notes.append(Note(
                "%s: %d description%s hold fewer trials than planned (the run stopped part-way), "
                "e.g. %s/%s %s with %d of %d; the trials flown are included"
                % (self.label, count, "" if count == 1 else "s", world, mission,
                   seeds_text(procedural), got, planned)))
        return self.rows, self.descriptions


def thinned(path):
    """A flown path ([t, x, y, z] points) as a float32 array of at most
    PATH_POINTS points, first and last kept; None where there is none."""
    if not path:
        return None
    try:
        points = numpy.asarray(path, dtype=numpy.float32)
    except (TypeError, ValueError):
        return None
    if points.ndim != 2 or points.shape[1] < 3 or not len(points):
        return None
    if len(points) > PATH_POINTS:
        points = points[numpy.linspace(0, len(points) - 1, PATH_POINTS).round().astype(int)]
    return points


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


def _load_campaign(path, label, notes):
    source = Source(path, "campaign", label)
    folder = CampaignFolder(path)
    try:
        source.manifest = folder.read_manifest()
    except FolderError as e:
        notes.append(Note("%s: %s %s; what ran is unknown" % (label, folder.path(MANIFEST), e)))
    count = len(source.manifest.descriptions) if source.manifest and source.manifest.descriptions \
        else None
    table = _Table(label, notes, source)
    found, problems, lacking = set(), [], 0
    # One record at a time: only its rows are kept.
    for kind, key, value in folder.each_record(count):
        if kind == DAMAGED:
            problems.append((key, value))
        if kind != RECORD:
            continue
        found.add(key)
        results = value.document.get("Results") or []
        lacking += len(value.ticks) != len(results)
        table.add(value.document, value.ticks, folder.path(RECORDS, record_name(key)))
        if value.map and isinstance(value.description, dict):
            try:
                description_key_of = description_key(
                    value.description["world_name"], value.description["mission_name"],
                    simulator.procedural_of(value.description))
                source.map_files[description_key_of] = os.path.join(path, value.map)
            except (KeyError, TypeError, ValueError):
                pass
    if problems:
        notes.append(Note("%s: %d record%s cannot be read (%s %s); %s left out"
                          % (label, len(problems), "" if len(problems) == 1 else "s", problems[0][0],
                             problems[0][1], "its description is" if len(problems) == 1 else
                             "their descriptions are")))
    # The campaign's own microsecond figures are shown for all or none.
    source.has_ticks = bool(found) and not lacking
    if lacking:
        notes.append(Note("%s: %d of %d records hold no _tick figures for their trials (written by "
                          "another version?): no _tick figures in microseconds"
                          % (label, lacking, len(found))))
    # A description that failed for good was not flown: every planned trial
    # of it counts as an error.
    for e in (source.manifest.descriptions if source.manifest else []):
        if e.status == "failed" and e.index not in found and e.description:
            table.add(failed_document(e.description, e.error_type, e.error), None,
                      "%s: description %d" % (folder.path(MANIFEST), e.index))
    rows, source.descriptions = table.done()
    source.trials = _frame(rows)
    if not source.has_ticks:
        source.trials[TICK_COLUMNS] = numpy.nan
    _measures(source)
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
    if not os.path.isfile(path):
        notes.append(Note("%s: %s is not a regular file; skipped" % (label, path)))
        return None
    try:
        table = _Table(label, notes, source)
        for number, d in enumerate(benchmarks(path)):
            table.add(d, None, "%s: description %d" % (path, number + 1))
    except FolderError as e:
        notes.append(Note("%s: %s %s; skipped" % (label, path, e)))
        return None
    rows, source.descriptions = table.done()
    source.trials = _frame(rows)
    _measures(source)
    return source


NOT_RESULTS = 'is not a results document (no "Benchmarks" list)'


def benchmarks(path):
    """Each description of a results document, read one at a time where
    python3-ijson is installed (else the file whole). FolderError where the
    file is not one, cannot be read or nests deeper than MAX_DEPTH."""
    try:
        import ijson
    except ImportError:
        document = read_json(path)
        listed = document.get("Benchmarks") if isinstance(document, dict) else None
        if not isinstance(listed, list):
            raise FolderError(NOT_RESULTS)
        yield from listed
        return
    try:
        with open(path, "rb") as f:
            head = f.read(1 << 16)
            if not head.strip() and len(head) < 1 << 16:
                raise FolderError("is empty (the run that wrote it did not finish)")
            f.seek(0)
            yield from _streamed(ijson.basic_parse(f, use_float=True))
    except OSError as e:
        raise FolderError("cannot be read (%s)" % (e.strerror or e))
    except (ijson.JSONError, UnicodeDecodeError) as e:
        # yajl's text draws the place on lines of its own.
        raise FolderError("is not valid JSON (%s)" % (str(e).strip().splitlines() or ["?"])[0])


def _streamed(events):
    """The items of the top-level object's "Benchmarks" list, from ijson's
    basic events (which carry no path: a deep input costs no more than a
    flat one until the depth bound stops it)."""
    first = next(events, (None, None))
    if first[0] != "start_map":
        raise FolderError(NOT_RESULTS if first[0] else "is empty")
    found = False
    for event, value in events:
        if event == "end_map":
            break
        # A key of the top-level object, then its value.
        item = next(events)
        if value != "Benchmarks" or found:
            _value(item, events, keep=False)
            continue
        if item[0] != "start_array":
            raise FolderError(NOT_RESULTS)
        found = True
        for item in events:
            if item[0] == "end_array":
                break
            yield _value(item, events)
    if not found:
        raise FolderError(NOT_RESULTS)


def _value(first, events, keep=True):
    """The value that starts with event `first`, built without recursion;
    None when not `keep`."""
    event, value = first
    if event not in ("start_map", "start_array"):
        return value
    stack, keys = [{} if event == "start_map" else []], [None]
    for event, value in events:
        if event == "map_key":
            keys[-1] = value
            continue
        if event in ("start_map", "start_array"):
            # Two levels for the document and its Benchmarks list.
            if len(stack) + 2 >= MAX_DEPTH:
                raise FolderError("is nested too deeply to be read (over %d levels)" % MAX_DEPTH)
            stack.append(({} if event == "start_map" else []) if keep else None)
            keys.append(None)
            continue
        if event in ("end_map", "end_array"):
            value = stack.pop()
            keys.pop()
            if not stack:
                return value
        top = stack[-1]
        if top is None:
            continue
        if isinstance(top, list):
            top.append(value)
        else:
            top[keys[-1]] = value
    raise FolderError("is not valid JSON (it ends inside a value)")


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
        try:
            source = _load(path, label, notes)
        except RecursionError:
            # Past what the checks above bound, in a part no bound covers.
            notes.append(Note("%s: %s is nested too deeply to be read; skipped" % (label, path)))
            source = None
        if source is not None:
            if source.trials.empty:
                notes.append(Note("%s: %s holds no trials; skipped" % (label, path)))
                continue
            sources.append(source)
    return sources


def _load(path, label, notes):
    """One input's Source, or None with a note."""
    if os.path.isdir(path):
        if os.path.exists(os.path.join(path, MANIFEST)) or \
                os.path.isdir(os.path.join(path, RECORDS)):
            return _load_campaign(path, label, notes)
        if os.path.isfile(os.path.join(path, RESULTS)):
            # Only the merged document of a campaign folder (copied
            # without its records): read as the results file it is.
            return _load_results_file(os.path.join(path, RESULTS), label, notes)
        notes.append(Note("%s: %s holds no campaign (no %s or %s/); skipped"
                          % (label, path, MANIFEST, RECORDS)))
        return None
    if os.path.exists(path):
        return _load_results_file(path, label, notes)
    notes.append(Note("%s: %s does not exist; skipped" % (label, path)))
    return None


def load_map(path):
    """A stored world geometry, or None."""
    try:
        with open(path, "rb") as f:
            value = json.loads(f.read().decode("utf-8"))
        return value if isinstance(value, dict) else None
    except (OSError, ValueError, UnicodeDecodeError):
        return None
