"""The campaign folder (--out): its layout, the types of what is kept there
with their JSON form, and reading and writing them. The driver writes
through this module; resume and the report read through it.

    manifest.json      Manifest: what the campaign is and what ran where, a few
                       KB whatever the campaign's size (written at each run's
                       start and end)
    descriptions.json  the planned descriptions' fields, written once
    runs/NNNN.json     RunEntry: one per invocation, resumes included
    failures/NNNNN.json DescriptionEntry of a description that failed for good
                       in the latest run
    records/NNNNN.json Record: one per finished description, written atomically
                       the moment it finishes, with the campaign's identity and
                       its own description; the durable state a rerun resumes
                       from and the report reads
    logs/NNNNN.log     each description's console output
    maps/*.json        the world geometry of each distinct world and procedural
                       content, when the simulator can describe it
    results.json       the merged document, in the module's results format
    trials.csv         one row per trial: Trial's fields, then the metrics

results.json, trials.csv and manifest.json are rebuilt from the records at
the end of every run, so a driver killed at any moment loses nothing that
had finished: the next run rebuilds them. Nothing written per description
grows with the campaign, so its bookkeeping stays linear in its size.

A folder of the first format (FORMAT_1: one manifest.json holding every
description's entry and every run) is read as well and written anew in
this layout by the next run.
"""
import csv
import errno
import fcntl
import hashlib
import io
import json
import os
import struct
from dataclasses import dataclass, field, fields
from typing import Dict, List, Optional

from ._util import module_json_items, write_atomic
from .descriptions import canonical
from .errors import CampaignError
from .jsonform import JsonForm
from .outcomes import ERROR
from .simulator import STATUS_METRICS, metric_cells, outcome_of
from .veskari_module import COMPLETED_STATUS

FORMAT = "veskari-campaign/2"
FORMAT_1 = "veskari-campaign/1"
FORMATS = (FORMAT, FORMAT_1)
MANIFEST = "manifest.json"
DESCRIPTIONS = "descriptions.json"
RESULTS = "results.json"
TRIALS = "trials.csv"
RECORDS, LOGS, MAPS, RUNS, FAILURES = "records", "logs", "maps", "runs", "failures"
LOCK = ".lock"
OWN_ENTRIES = {MANIFEST, DESCRIPTIONS, RECORDS, LOGS, MAPS, RUNS, FAILURES, RESULTS, TRIALS, LOCK}
RECORD, DAMAGED, STRAY = "record", "damaged", "stray"      # CampaignFolder.each_record's kinds
# Kept in their own files, not in manifest.json.
APART = ("runs", "descriptions")
DESCRIPTION_FIELDS = ("world_name", "mission_name", "trials", "procedural_descriptions")


class FolderError(Exception):
    """A file of the folder that cannot be used; the text completes
    "<path> ...", e.g. "is empty"."""


def read_json(path):
    """The parsed file; FolderError saying what is wrong with it."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise FolderError("is missing")
    except OSError as e:
        raise FolderError("cannot be read (%s)" % (e.strerror or e))
    if not data.strip():
        raise FolderError("is empty (the run that wrote it did not finish)")
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise FolderError("is not valid JSON (%s)" % e)
    except RecursionError:
        raise FolderError("is nested too deeply to be read")


def description_fields(description):
    """What a record and the manifest keep of a checked description."""
    return {k: description[k] for k in DESCRIPTION_FIELDS}


def map_name(description):
    """The file under maps/ of a description's world and procedural
    content: what its top-down map depends on."""
    key = {"world_name": description["world_name"],
           "procedural": [[p["procedural_location"], p["radius"], p["seed"]]
                          for p in description["procedural_descriptions"]]}
    digest = hashlib.sha256(canonical(key)).hexdigest()[:12]
    safe = "".join(c if c.isalnum() or c in "-_" else "_" for c in key["world_name"])[:40]
    return "%s_%s.json" % (safe or "world", digest)


def map_file(description):
    return MAPS + "/" + map_name(description)


def record_name(index):
    return "%05d.json" % index


def log_name(index):
    return "%05d.log" % index


def run_name(number):
    return "%04d.json" % number


def _numbered(directory, digits):
    """{number: file name} of the NNN.json files of a folder, none when it
    is missing; temporary files left out."""
    try:
        names = os.listdir(directory)
    except OSError:
        return {}
    found = {}
    for name in names:
        stem = name[:-5]
        if name.endswith(".json") and len(stem) >= digits and stem.isdigit():
            found[int(stem)] = name
    return found


# -- the types ---------------------------------------------------------------------


@dataclass
class TickStats(JsonForm):
    """The campaign's own timing of one trial's `_tick` calls."""
    count: int = 0
    mean_us: Optional[float] = None
    median_us: Optional[float] = None
    p99_us: Optional[float] = None


# -- the trials the campaign planned, flown or not --------------------------------

# A trial the algorithm's exception ended, as a trial of the module's results
# document: "Failed", no runtime figures, and metrics that say why.
ERROR_KEYS = ("error_type", "error_message", "hook")
NOT_RUN = "not_run"


def module_radius(value):
    """A radius as the module keeps it: a 32-bit float, widened."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def error_result(error_type, message, hook=None):
    """The trial result of a trial that did not fly cleanly: the algorithm
    raised in `hook` (_init, _tick, _cleanup, or its constructor __init__),
    or the description could not be flown at all (no hook)."""
    metrics = {"outcome": ERROR, "error_type": error_type, "error_message": message}
    if hook:
        metrics["hook"] = hook
    return {"AlgorithmRuntimeMean": None, "AlgorithmRuntimeSTD": None, "Metrics": metrics,
            "MissionStatus": "Failed"}


def is_error_result(result):
    metrics = result.get("Metrics") if isinstance(result, dict) else None
    return isinstance(metrics, dict) and metrics.get("outcome") == ERROR and "error_message" in metrics


def description_document(description, results, complete=True):
    """A description's entry of the module's results document, built by the
    campaign where the module could not write it whole: trials of several
    runs with error results among them, or none. `complete` adds the
    CollisionPercentage over every trial, errors counted as failed."""
    trials = description["trials"]
    entry = {"MissionName": description["mission_name"], "WorldName": description["world_name"],
             "Trials": trials,
             "ProceduralGenerationSettings": [
                 {"Location": p["procedural_location"], "Radius": module_radius(p["radius"]),
                  "Seed": p["seed"]} for p in description["procedural_descriptions"]],
             "Results": results}
    if complete:
        failed = sum(1 for r in results if r.get("MissionStatus") != COMPLETED_STATUS)
        entry["CollisionPercentage"] = failed / trials if trials > 0 else None
    return entry


def failed_document(description, error_type, message):
    """A description that failed for good: every planned trial an error."""
    return description_document(description, [error_result(error_type, message)
                                              for _ in range(max(0, description["trials"]))])


def pending_document(description):
    """A description not run yet: no trials and no CollisionPercentage, as
    the module leaves a description it has not finished."""
    return description_document(description, [], complete=False)


@dataclass
class Trial:
    """One row of trials.csv, for every trial the campaign planned: flown
    (its outcome), ended by the algorithm's exception (`error`, with the
    exception), or not flown (`not_run`, with why). Its fields are the
    columns, in order; after `seed` come each procedural location's seed and
    radius, and the metrics follow as one `metrics.<key>` column each,
    without the simulator's own words for how the flight ended (`outcome`
    says it)."""
    description_index: int
    algorithm: Optional[str]
    world_name: str
    mission_name: str
    seed: Optional[int]                 # the description's seed, when its locations share one
    trials: int
    trial_index: int
    outcome: str                        # outcomes.py's names, or not_run
    error_type: Optional[str]
    error_message: Optional[str]
    algorithm_runtime_mean_ms: Optional[float]     # the module's, whole-ms samples
    algorithm_runtime_std_ms: Optional[float]
    tick_count: Optional[int]
    tick_mean_us: Optional[float]
    tick_median_us: Optional[float]
    tick_p99_us: Optional[float]
    log: Optional[str]                  # under --out
    procedural_descriptions: list
    metrics: object = None

    METRIC_PREFIX = "metrics."
    LOCATION_PREFIX = "procedural."
    AFTER_LOCATIONS = "trials"          # the first column after the locations' ones

    @classmethod
    def columns(cls):
        return [f.name for f in fields(cls) if f.name != "metrics"]

    def location_cells(self):
        """procedural.<location>.seed and .radius, in the description's order
        (#2 for a location given twice)."""
        cells, seen = {}, {}
        for p in self.procedural_descriptions:
            name = p["procedural_location"]
            seen[name] = seen.get(name, 0) + 1
            prefix = self.LOCATION_PREFIX + name + ("#%d" % seen[name] if seen[name] > 1 else "")
            cells[prefix + ".seed"] = p["seed"]
            cells[prefix + ".radius"] = p["radius"]
        return cells

    def cells(self):
        """{column: value} of this row, the locations' and the metrics'
        columns included."""
        row = {c: getattr(self, c) for c in self.columns()}
        row["procedural_descriptions"] = json.dumps(self.procedural_descriptions, sort_keys=True)
        row.update(self.location_cells())
        if isinstance(self.metrics, dict):
            row.update(metric_cells({k: v for k, v in self.metrics.items()
                                     if k not in STATUS_METRICS and k not in ERROR_KEYS},
                                    self.METRIC_PREFIX))
        elif self.metrics is not None:
            row["metrics"] = self.metrics
        return row


def _seed(description):
    seeds = {p["seed"] for p in description["procedural_descriptions"]}
    return seeds.pop() if len(seeds) == 1 else None


def planned_trials(index, description, results, ticks=(), algorithm=None, log=None, why_not=None):
    """The Trial rows of one description: one per result (flown or error),
    then a `not_run` row, saying `why_not`, for each planned trial without."""
    d = description
    rows = []
    common = dict(description_index=index, algorithm=algorithm, world_name=d["world_name"],
                  mission_name=d["mission_name"], seed=_seed(d), trials=d["trials"], log=log,
                  procedural_descriptions=d["procedural_descriptions"])
    for t, result in enumerate(results):
        result = result if isinstance(result, dict) else {}
        tick = ticks[t] if t < len(ticks) else TickStats(count=None)
        metrics = result.get("Metrics")
        error = is_error_result(result)
        rows.append(Trial(
            trial_index=t, outcome=outcome_of(result.get("MissionStatus"), metrics),
            error_type=metrics.get("error_type") if error else None,
            error_message=metrics.get("error_message") if error else None,
            algorithm_runtime_mean_ms=result.get("AlgorithmRuntimeMean"),
            algorithm_runtime_std_ms=result.get("AlgorithmRuntimeSTD"),
            tick_count=tick.count, tick_mean_us=tick.mean_us, tick_median_us=tick.median_us,
            tick_p99_us=tick.p99_us, metrics=metrics, **common))
    for t in range(len(results), max(0, d["trials"])):
        rows.append(Trial(trial_index=t, outcome=NOT_RUN, error_type=None, error_message=why_not,
                          algorithm_runtime_mean_ms=None, algorithm_runtime_std_ms=None,
                          tick_count=None, tick_mean_us=None, tick_median_us=None,
                          tick_p99_us=None, **common))
    return rows


@dataclass
class Identity(JsonForm):
    """What decides a flight, as far as the campaign knows it: results of
    two identities never mix in one campaign (identity.what_changed names
    the first difference)."""
    algorithm_class: Optional[str] = None
    algorithm_sha256: Optional[str] = None
    descriptions_sha256: Optional[str] = None
    module_sha256: Optional[str] = None
    lockstep: Optional[float] = None
    # The simulators' --latency (None: none) and a sampled distribution
    # file's sha256: another latency is another campaign.
    latency: Optional[str] = None
    latency_sha256: Optional[str] = None
    # {world name: sha256 of its file} of the worlds the descriptions fly in;
    # None where the campaign could not read them (an older simulator build).
    worlds: Optional[Dict[str, str]] = None


IDENTITY_SCALARS = ("algorithm_class", "algorithm_sha256", "descriptions_sha256",
                    "module_sha256", "lockstep", "latency", "latency_sha256")


@dataclass
class Record(JsonForm):
    """One finished description: the module's results for it, the
    campaign's timing of each trial, and where and how it ran."""
    index: int
    document: dict                      # its entry of the module's results document
    description: Optional[dict] = None  # the description's fields
    ticks: List[TickStats] = field(default_factory=list)   # one per trial
    worker: Optional[str] = None
    host: Optional[str] = None
    simulator_port: Optional[int] = None
    simulator: Optional[dict] = None    # path, sha256, version, port
    attempts: int = 1
    errors: List[str] = field(default_factory=list)        # the failed attempts' errors
    run_seconds: Optional[float] = None
    setup_seconds: Optional[float] = None
    run_window: Optional[List[float]] = None               # monotonic clock, start and end
    map: Optional[str] = None           # under maps/
    finished: Optional[str] = None      # local time, ISO 8601
    # The campaign's identity when it ran, its world's file alone under
    # `worlds`: a rerun keeps the record only where it matches its own.
    identity: Optional[Identity] = None

    def trials(self, algorithm=None):
        """Its rows of trials.csv."""
        return planned_trials(self.index, self.description, self.document.get("Results", []),
                              self.ticks, algorithm, LOGS + "/" + log_name(self.index),
                              "not run: the module's run of it stopped before")

    def errors_in_trials(self):
        """(trial index, error result's metrics) of the trials the
        algorithm's exception ended."""
        return [(t, r["Metrics"]) for t, r in enumerate(self.document.get("Results", []))
                if is_error_result(r)]


@dataclass
class SimulatorEntry(JsonForm):
    path: Optional[str] = None
    version: Optional[str] = None
    sha256: Optional[str] = None
    lockstep: Optional[float] = None
    latency: Optional[str] = None       # its --latency, None: none


@dataclass
class RunEntry(JsonForm):
    """One invocation of the campaign, resumes included."""
    command: Optional[str] = None
    started: Optional[str] = None
    ended: Optional[str] = None
    workers: Optional[int] = None
    resumed: int = 0
    finished: int = 0
    failed: int = 0
    exit_status: Optional[int] = None
    stopped: Optional[str] = None       # why the campaign was stopped
    interrupted: bool = False
    simulator: Optional[dict] = None    # this run's: path, version, sha256
    worlds: Optional[dict] = None       # this run's: dir, and {name: sha256}


@dataclass
class DescriptionEntry(JsonForm):
    index: int
    description: dict
    status: str = "pending"             # pending, finished, failed
    worker: Optional[str] = None
    host: Optional[str] = None
    simulator_port: Optional[int] = None
    attempts: Optional[int] = 0
    error: Optional[str] = None
    error_type: Optional[str] = None    # the exception's type, when one ended it
    errors: List[str] = field(default_factory=list)
    log: Optional[str] = None
    map: Optional[str] = None
    run_seconds: Optional[float] = None

    def finished_by(self, record):
        self.status = "finished"
        self.worker, self.host = record.worker, record.host
        self.simulator_port, self.attempts = record.simulator_port, record.attempts
        self.error, self.error_type, self.errors = None, None, list(record.errors)
        self.log, self.map = LOGS + "/" + log_name(record.index), record.map
        self.run_seconds = record.run_seconds


@dataclass
class Summary(JsonForm):
    total: int = 0
    finished: int = 0
    failed: int = 0
    not_run: int = 0


@dataclass
class Manifest(JsonForm):
    """What ran where. The identity decides whether a rerun may resume."""
    format: str = FORMAT
    algorithm: dict = field(default_factory=dict)        # reference, class, file, sha256
    descriptions_file: dict = field(default_factory=dict)  # path, sha256, count
    module: dict = field(default_factory=dict)           # file, sha256, version
    campaign: dict = field(default_factory=dict)         # version, sha256
    simulator: SimulatorEntry = field(default_factory=SimulatorEntry)
    # The world files of the descriptions: {"dir": folder, "files": {name:
    # simulator.WorldFile's JSON form}}; empty where unknown.
    worlds: dict = field(default_factory=dict)
    workers: dict = field(default_factory=dict)          # count, cores, default, kind[, addresses]
    scheduler: Optional[str] = None                      # "local" or the address
    started: Optional[str] = None
    updated: Optional[str] = None
    finished: Optional[str] = None
    command: Optional[str] = None
    identity: Identity = field(default_factory=Identity)
    runs: List[RunEntry] = field(default_factory=list)
    summary: Summary = field(default_factory=Summary)
    descriptions: List[DescriptionEntry] = field(default_factory=list)


def _entry_rows(record, entry, algorithm=None):
    """The Trial rows of one planned description: a finished one's from its
    record, a failed one's as errors, one not run as not_run."""
    if record is not None:
        return record.trials(algorithm)
    description, log = entry.description, entry.log
    if entry.status == "failed":
        return planned_trials(entry.index, description, failed_document(
            description, entry.error_type, entry.error)["Results"], (), algorithm, log)
    return planned_trials(entry.index, description, [], (), algorithm, log,
                          "not run: the campaign stopped before it")


def planned_rows(records, entries, algorithm=None):
    """The Trial rows of every planned trial ({index: Record} of the
    finished descriptions, the manifest's entries)."""
    return [row for entry in entries for row in _entry_rows(records.get(entry.index), entry,
                                                            algorithm)]


class _Columns:
    """trials.csv's columns: the fixed ones (each procedural location's
    after `seed`), then every metric seen, gathered row by row."""

    def __init__(self):
        self.locations, self.keys = {}, set()

    def see(self, row):
        for k in row:
            if k.startswith(Trial.LOCATION_PREFIX):
                self.locations.setdefault(k, None)
            self.keys.add(k)

    def columns(self):
        fixed = Trial.columns()
        extra = sorted(self.keys - set(fixed) - set(self.locations))
        at = fixed.index(Trial.AFTER_LOCATIONS)
        return fixed[:at] + list(self.locations) + fixed[at:] + extra


def _csv_lines(rows, columns):
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    for row in rows:
        writer.writerow([csv_cell(row.get(c)) for c in columns])
    return text.getvalue()


def trials_csv(records, entries, algorithm=None):
    """trials.csv's text. `entries` are the manifest's DescriptionEntry of
    every planned description."""
    rows = [trial.cells() for trial in planned_rows(records, entries, algorithm)]
    seen = _Columns()
    for row in rows:
        seen.see(row)
    columns = seen.columns()
    return _csv_lines([dict(zip(columns, columns))] + rows, columns)


def _text(value):
    return json.dumps(value, sort_keys=True, allow_nan=False) + "\n"


def csv_cell(value):
    """Numbers and text as they are, nothing for null, JSON text for lists,
    objects and booleans."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, (int, str)):
        return value
    return json.dumps(value, sort_keys=True, ensure_ascii=False, separators=(",", ":"))


# -- the folder ----------------------------------------------------------------------


class CampaignFolder:
    def __init__(self, out):
        self.out = os.path.abspath(out)
        self._lock_fd = None
        self._created = False
        self._run = None          # this run's number under runs/, once written

    def path(self, *parts):
        return os.path.join(self.out, *parts)

    # -- reading -------------------------------------------------------------

    def read_manifest(self, records=None):
        """The manifest with its descriptions and runs, leniently;
        FolderError when it is missing, cannot be read or is not a
        manifest. `records` ({index: Record}, read_records') complete the
        entries of the finished descriptions."""
        manifest = self._manifest(read_json(self.path(MANIFEST)))
        for index, record in (records or {}).items():
            if 0 <= index < len(manifest.descriptions):
                manifest.descriptions[index].finished_by(record)
        return manifest

    def _manifest(self, value):
        try:
            manifest = Manifest.from_json(value)
        except (TypeError, ValueError):
            raise FolderError("is not a campaign manifest")
        if value.get("format") == FORMAT:
            # The first format held both inline; this one keeps them apart.
            manifest.descriptions = self._entries()
            manifest.runs = self._runs()
        return manifest

    def _entries(self):
        """Every planned description's DescriptionEntry: finished where its
        record is on disk (the record holds the rest), failed where its
        failure is, else pending."""
        try:
            listed = read_json(self.path(DESCRIPTIONS))
        except FolderError as e:
            raise FolderError("is there, but its %s %s" % (DESCRIPTIONS, e))
        if not isinstance(listed, list) or not all(isinstance(d, dict) for d in listed):
            raise FolderError("is there, but its %s is not a list of descriptions" % DESCRIPTIONS)
        entries = [DescriptionEntry(index=i, description=d) for i, d in enumerate(listed)]
        for index, name in _numbered(self.path(FAILURES), 5).items():
            if index < len(entries):
                try:
                    entry = DescriptionEntry.from_json(read_json(self.path(FAILURES, name)))
                    entries[index] = entry
                except (FolderError, TypeError, ValueError):
                    entries[index].status = "failed"
        for index, name in _numbered(self.path(RECORDS), 5).items():
            if index < len(entries) and name == record_name(index):
                entries[index].status = "finished"
        return entries

    def _runs(self):
        runs = []
        for number, name in sorted(_numbered(self.path(RUNS), 4).items()):
            try:
                runs.append(RunEntry.from_json(read_json(self.path(RUNS, name))))
            except (FolderError, TypeError, ValueError):
                runs.append(RunEntry(stopped="%s/%s cannot be read" % (RUNS, name)))
        return runs

    def scan_records(self, count=None):
        """The records on disk: ({index: Record}, damaged [(path, what is
        wrong with it)], strays [(path, why it belongs to no description)]).
        `count` bounds the indices."""
        records, damaged, strays = {}, [], []
        for kind, key, value in self.each_record(count):
            if kind == RECORD:
                records[key] = value
            else:
                (damaged if kind == DAMAGED else strays).append((key, value))
        return records, damaged, strays

    def each_record(self, count=None, known=()):
        """scan_records one record at a time, in index order, for a reader
        that keeps only what it needs of each: (RECORD, index, Record),
        (DAMAGED, path, what is wrong) or (STRAY, path, why). The files of
        the indices in `known` are not read again."""
        for index, name in sorted(_numbered(self.path(RECORDS), 5).items()):
            if index in known and name == record_name(index):
                continue
            path = self.path(RECORDS, name)
            try:
                record = Record.from_json(read_json(path))
                if not isinstance(record.document, dict) or isinstance(record.index, bool):
                    raise TypeError
                own = int(record.index)
            except FolderError as e:
                yield DAMAGED, path, str(e)
                continue
            except (TypeError, ValueError):
                yield DAMAGED, path, "is not a campaign record"
                continue
            if name != record_name(own):
                yield STRAY, path, "holds the record of description %d" % own
            elif count is not None and not 0 <= own < count:
                yield STRAY, path, "is beyond the campaign's %d descriptions" % count
            else:
                yield RECORD, own, record

    def read_records(self, count=None):
        """The finished descriptions on disk: ({index: Record}, [(path,
        what is wrong with it)]). `count` bounds the indices."""
        records, damaged, _ = self.scan_records(count)
        return records, damaged

    def holds_records(self):
        """The number of record files under records/, whole or not."""
        return len(_numbered(self.path(RECORDS), 5))

    def load_records(self, count, known=()):
        """What a rerun keeps: an unreadable record's description runs
        again. `known`: indices whose records are not read again."""
        return {index: record for kind, index, record in self.each_record(count, known)
                if kind == RECORD}

    def known_maps(self):
        return {n for n in os.listdir(self.path(MAPS)) if n.endswith(".json") and ".tmp-" not in n}

    # -- before anything starts ----------------------------------------------

    def inspect(self):
        """Read-only look at --out: returns the earlier Manifest or None.
        Refuses a folder that holds other things, or cannot be written."""
        if os.path.lexists(self.out) and not os.path.isdir(self.out):
            raise CampaignError("--out %s exists and is not a directory" % self.out)
        if not os.path.isdir(self.out):
            parent = os.path.dirname(self.out)
            while parent and not os.path.isdir(parent):
                if os.path.lexists(parent):
                    raise CampaignError("--out %s cannot be created: %s is not a directory"
                                        % (self.out, parent))
                parent = os.path.dirname(parent)
            if not os.access(parent, os.W_OK | os.X_OK):
                raise CampaignError("--out %s cannot be created: no write access to %s"
                                    % (self.out, parent))
            return None
        if not os.access(self.out, os.W_OK | os.X_OK):
            raise CampaignError("--out %s cannot be written: no write access" % self.out)
        if not os.path.exists(self.path(MANIFEST)):
            others = sorted(set(os.listdir(self.out)) - OWN_ENTRIES)
            if others:
                raise CampaignError("--out %s is not empty and holds no campaign (found %s): "
                                    "choose an empty or new directory" % (self.out, others[0]))
            return None
        try:
            value = read_json(self.path(MANIFEST))
            if not isinstance(value, dict) or value.get("format") not in FORMATS:
                raise FolderError("is not a campaign manifest of this version")
            return self._manifest(value)
        except FolderError as e:
            raise CampaignError("--out %s: its %s %s" % (self.out, MANIFEST, e))

    def open(self):
        """Creates the folders and takes the folder's lock, so that a second
        driver on the same --out is refused instead of interleaving."""
        try:
            if not os.path.isdir(self.out):
                os.makedirs(self.out)
                self._created = True
            for sub in (RECORDS, LOGS, MAPS, RUNS, FAILURES):
                os.makedirs(self.path(sub), exist_ok=True)
            fd = os.open(self.path(LOCK), os.O_RDWR | os.O_CREAT, 0o644)
        except OSError as e:
            raise CampaignError("--out %s cannot be written: %s" % (self.out, e.strerror or e))
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            os.close(fd)
            if e.errno in (errno.EWOULDBLOCK, errno.EACCES):
                raise CampaignError("--out %s is in use by another campaign that is still running"
                                    % self.out)
            raise
        self._lock_fd = fd
        self._sweep()

    def _sweep(self):
        # Temporary files of a writer that was killed between write and rename.
        for sub in ("", RECORDS, LOGS, MAPS, RUNS, FAILURES):
            directory = self.path(sub)
            for name in os.listdir(directory):
                if ".tmp-" in name:
                    try:
                        os.unlink(os.path.join(directory, name))
                    except OSError:
                        pass

    def close(self):
        if self._lock_fd is not None:
            os.close(self._lock_fd)
            self._lock_fd = None

    # -- writing -------------------------------------------------------------

    def save_map(self, name, text):
        write_atomic(self.path(MAPS, name), text)

    def save_log(self, index, text):
        write_atomic(self.path(LOGS, log_name(index)), text)

    def save_record(self, record):
        """The description's commit point: after this rename it is finished
        for every later run."""
        write_atomic(self.path(RECORDS, record_name(record.index)),
                     json.dumps(record.to_json(), sort_keys=True, allow_nan=False) + "\n")

    def save_failure(self, entry):
        """A description that failed for good in this run."""
        write_atomic(self.path(FAILURES, record_name(entry.index)), _text(entry.to_json()))

    def write_manifest(self, manifest):
        """manifest.json and this run's runs/ file; the first time in this
        run also descriptions.json, and the failures of earlier runs cleared
        (their descriptions run again)."""
        if self._run is None:
            for sub in (RUNS, FAILURES):
                os.makedirs(self.path(sub), exist_ok=True)
            write_atomic(self.path(DESCRIPTIONS), json.dumps(
                [e.description for e in manifest.descriptions], sort_keys=True,
                allow_nan=False, separators=(",", ":")) + "\n")
            # runs/ holds the manifest's runs before this one: those of a
            # folder of the first format are written out, any beyond them
            # (left by a campaign whose manifest is gone) removed.
            self._run = max(0, len(manifest.runs) - 1)
            on_disk = _numbered(self.path(RUNS), 4)
            for number, name in on_disk.items():
                if number >= self._run:
                    os.unlink(self.path(RUNS, name))
            for number, run in enumerate(manifest.runs[:self._run]):
                if number not in on_disk:
                    write_atomic(self.path(RUNS, run_name(number)), _text(run.to_json()))
            on_disk = _numbered(self.path(FAILURES), 5)
            for index, name in on_disk.items():
                if index >= len(manifest.descriptions) or \
                        manifest.descriptions[index].status != "failed":
                    os.unlink(self.path(FAILURES, name))
            for entry in manifest.descriptions:
                if entry.status == "failed" and entry.index not in on_disk:
                    self.save_failure(entry)
        if manifest.runs:
            write_atomic(self.path(RUNS, run_name(self._run)), _text(manifest.runs[-1].to_json()))
        runs, entries = manifest.runs, manifest.descriptions
        manifest.runs, manifest.descriptions = [], []
        try:
            header = manifest.to_json()
        finally:
            manifest.runs, manifest.descriptions = runs, entries
        for name in APART:
            del header[name]
        header["format"] = FORMAT
        write_atomic(self.path(MANIFEST), json.dumps(header, indent=2, allow_nan=False) + "\n")

    def write_outputs(self, records, entries, algorithm=None):
        """results.json and trials.csv of every planned description (the
        manifest's `entries`), in description order: a finished one from its
        record, a failed one as error trials, one not run with no trials.
        `records`: {index: Record}, or the indices of the finished
        descriptions, whose records are then read here one at a time (twice:
        trials.csv's columns come first), so that memory does not grow with
        the campaign."""
        if isinstance(records, dict):
            record_of = records.get
        else:
            def record_of(index):
                if index not in records:
                    return None
                return Record.from_json(read_json(self.path(RECORDS, record_name(index))))
        seen = _Columns()

        def documents():
            for entry in entries:
                record = record_of(entry.index)
                for row in _entry_rows(record, entry, algorithm):
                    seen.see(row.cells())
                if record is not None:
                    yield record.document
                elif entry.status == "failed":
                    yield failed_document(entry.description, entry.error_type, entry.error)
                else:
                    yield pending_document(entry.description)
        write_atomic(self.path(RESULTS), module_json_items("Benchmarks", documents()))
        columns = seen.columns()

        def lines():
            yield _csv_lines([dict(zip(columns, columns))], columns)
            for entry in entries:
                rows = _entry_rows(record_of(entry.index), entry, algorithm)
                yield _csv_lines([row.cells() for row in rows], columns)
        write_atomic(self.path(TRIALS), lines())
