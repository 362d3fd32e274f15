"""The campaign folder (--out): its layout, the types of what is kept there
with their JSON form, and reading and writing them. The driver writes
through this module; resume and the report read through it.

    manifest.json      Manifest: what ran where (written at the start and the end)
    records/NNNNN.json Record: one per finished description, written atomically
                       the moment it finishes; the durable state a rerun resumes
                       from and the report reads
    logs/NNNNN.log     each description's console output
    maps/*.json        the world geometry of each distinct world and procedural
                       content, when the simulator can describe it
    results.json       the merged document, in the module's results format
    trials.csv         one row per trial: Trial's fields, then the metrics

results.json, trials.csv and manifest.json are rebuilt from the records at
the end of every run, so a driver killed at any moment loses nothing that
had finished: the next run rebuilds them.
"""
import csv
import errno
import fcntl
import hashlib
import io
import json
import os
from dataclasses import dataclass, field, fields
from typing import List, Optional

from ._util import module_json, write_atomic
from .descriptions import canonical
from .errors import CampaignError
from .jsonform import JsonForm

FORMAT = "veskari-campaign/1"
MANIFEST = "manifest.json"
RESULTS = "results.json"
TRIALS = "trials.csv"
RECORDS, LOGS, MAPS = "records", "logs", "maps"
LOCK = ".lock"
OWN_ENTRIES = {MANIFEST, RECORDS, LOGS, MAPS, RESULTS, TRIALS, LOCK}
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


# -- the types ---------------------------------------------------------------------


@dataclass
class TickStats(JsonForm):
    """The campaign's own timing of one trial's `_tick` calls."""
    count: int = 0
    mean_us: Optional[float] = None
    median_us: Optional[float] = None
    p99_us: Optional[float] = None


@dataclass
class Trial:
    """One row of trials.csv. Its fields are the leading columns, in order;
    the metrics follow as one `metrics.<key>` column each."""
    description_index: int
    world_name: str
    mission_name: str
    trials: int
    procedural_descriptions: list
    trial_index: int
    status: Optional[str]
    AlgorithmRuntimeMean: Optional[float]
    AlgorithmRuntimeSTD: Optional[float]
    tick_count: Optional[int]
    tick_mean_us: Optional[float]
    tick_median_us: Optional[float]
    tick_p99_us: Optional[float]
    metrics: object = None

    METRIC_PREFIX = "metrics."

    @classmethod
    def columns(cls):
        return [f.name for f in fields(cls) if f.name != "metrics"]

    def cells(self):
        """{column: value} of this row, the metrics' columns included."""
        row = {c: getattr(self, c) for c in self.columns()}
        row["procedural_descriptions"] = json.dumps(self.procedural_descriptions, sort_keys=True)
        if isinstance(self.metrics, dict):
            for key, value in self.metrics.items():
                row[self.METRIC_PREFIX + key] = value
        elif self.metrics is not None:
            row["metrics"] = self.metrics
        return row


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

    def trials(self):
        """Its rows of trials.csv."""
        d = self.description
        rows = []
        for t, result in enumerate(self.document.get("Results", [])):
            tick = self.ticks[t] if t < len(self.ticks) else TickStats(count=None)
            rows.append(Trial(
                description_index=self.index, world_name=d["world_name"],
                mission_name=d["mission_name"], trials=d["trials"],
                procedural_descriptions=d["procedural_descriptions"], trial_index=t,
                status=result.get("MissionStatus"),
                AlgorithmRuntimeMean=result.get("AlgorithmRuntimeMean"),
                AlgorithmRuntimeSTD=result.get("AlgorithmRuntimeSTD"),
                tick_count=tick.count, tick_mean_us=tick.mean_us, tick_median_us=tick.median_us,
                tick_p99_us=tick.p99_us, metrics=result.get("Metrics")))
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


@dataclass
class SimulatorEntry(JsonForm):
    path: Optional[str] = None
    version: Optional[str] = None
    sha256: Optional[str] = None
    lockstep: Optional[float] = None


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
    errors: List[str] = field(default_factory=list)
    log: Optional[str] = None
    map: Optional[str] = None
    run_seconds: Optional[float] = None

    def finished_by(self, record):
        self.status = "finished"
        self.worker, self.host = record.worker, record.host
        self.simulator_port, self.attempts = record.simulator_port, record.attempts
        self.error, self.errors = None, list(record.errors)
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


def trials_csv(records):
    """trials.csv's text: the fixed columns, then every metric seen."""
    rows = [trial.cells() for record in records for trial in record.trials()]
    fixed = Trial.columns()
    extra = sorted({k for row in rows for k in row} - set(fixed))
    columns = fixed + extra
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(columns)
    for row in rows:
        writer.writerow([csv_cell(row.get(c)) for c in columns])
    return text.getvalue()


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

    def path(self, *parts):
        return os.path.join(self.out, *parts)

    # -- reading -------------------------------------------------------------

    def read_manifest(self):
        """The manifest, leniently; FolderError when it is missing, cannot be
        read or is not a manifest."""
        value = read_json(self.path(MANIFEST))
        try:
            return Manifest.from_json(value)
        except (TypeError, ValueError):
            raise FolderError("is not a campaign manifest")

    def read_records(self, count=None):
        """The finished descriptions on disk: ({index: Record}, [(path,
        what is wrong with it)]). `count` bounds the indices."""
        records, problems = {}, []
        try:
            names = sorted(os.listdir(self.path(RECORDS)))
        except OSError:
            return records, problems
        for name in names:
            if not name.endswith(".json") or ".tmp-" in name:
                continue
            path = self.path(RECORDS, name)
            try:
                record = Record.from_json(read_json(path))
                index = int(record.index)
                if not isinstance(record.document, dict):
                    raise TypeError
            except FolderError as e:
                problems.append((path, str(e)))
                continue
            except (TypeError, ValueError):
                problems.append((path, "is not a campaign record"))
                continue
            if (count is None or 0 <= index < count) and name == record_name(index):
                records[index] = record
        return records, problems

    def load_records(self, count):
        """What a rerun keeps: an unreadable record's description runs again."""
        return self.read_records(count)[0]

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
        except FolderError as e:
            raise CampaignError("--out %s: its %s %s" % (self.out, MANIFEST, e))
        if not isinstance(value, dict) or value.get("format") != FORMAT:
            raise CampaignError("--out %s: %s is not a campaign manifest of this version"
                                % (self.out, MANIFEST))
        try:
            return Manifest.from_json(value)
        except (TypeError, ValueError):
            raise CampaignError("--out %s: %s is not a campaign manifest of this version"
                                % (self.out, MANIFEST))

    def open(self):
        """Creates the folders and takes the folder's lock, so that a second
        driver on the same --out is refused instead of interleaving."""
        try:
            if not os.path.isdir(self.out):
                os.makedirs(self.out)
                self._created = True
            for sub in (RECORDS, LOGS, MAPS):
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
        for sub in ("", RECORDS, LOGS, MAPS):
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

    def write_manifest(self, manifest):
        write_atomic(self.path(MANIFEST), json.dumps(manifest.to_json(), indent=2, sort_keys=False,
                                                     allow_nan=False) + "\n")

    def write_outputs(self, records):
        """results.json and trials.csv from the records ({index: Record}), in
        description order."""
        ordered = [records[i] for i in sorted(records)]
        write_atomic(self.path(RESULTS), module_json({"Benchmarks": [r.document for r in ordered]}))
        write_atomic(self.path(TRIALS), trials_csv(ordered))
