"""The campaign folder (--out): what is written there, and when.

    manifest.json      what ran where (written at the start, at the end)
    records/NNNNN.json one per finished description, written atomically the
                       moment it finishes: the durable state a rerun resumes from
    logs/NNNNN.log     each description's console output
    maps/*.json        the world geometry of each distinct world and procedural
                       content, when the simulator can describe it
    results.json       the merged document, in the module's results format
    trials.csv         one row per trial

results.json, trials.csv and manifest.json are rebuilt from the records at
the end of every run, so a driver killed at any moment loses nothing that
had finished: the next run rebuilds them.
"""
import csv
import errno
import fcntl
import io
import json
import os

from ._util import module_json, write_atomic
from .descriptions import map_name
from .errors import CampaignError

MANIFEST = "manifest.json"
FORMAT = "veskari-campaign/1"
LOCK = ".lock"
OWN_ENTRIES = {MANIFEST, "records", "logs", "maps", "results.json", "trials.csv", LOCK}

CSV_FIXED = ["description_index", "world_name", "mission_name", "trials", "procedural_descriptions",
             "trial_index", "status", "AlgorithmRuntimeMean", "AlgorithmRuntimeSTD",
             "tick_count", "tick_mean_us", "tick_median_us", "tick_p99_us"]
METRIC_PREFIX = "metrics."


def _json_load(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


class Store:
    def __init__(self, out):
        self.out = os.path.abspath(out)
        self._lock_fd = None
        self._created = False

    def path(self, *parts):
        return os.path.join(self.out, *parts)

    # -- before anything starts --------------------------------------------

    def inspect(self):
        """Read-only look at --out: returns the earlier manifest or None.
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
        manifest_path = self.path(MANIFEST)
        if not os.path.exists(manifest_path):
            others = sorted(set(os.listdir(self.out)) - OWN_ENTRIES)
            if others:
                raise CampaignError("--out %s is not empty and holds no campaign (found %s): "
                                    "choose an empty or new directory" % (self.out, others[0]))
            return None
        try:
            manifest = _json_load(manifest_path)
        except (OSError, ValueError) as e:
            raise CampaignError("--out %s: its manifest.json cannot be read (%s)" % (self.out, e))
        if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
            raise CampaignError("--out %s: manifest.json is not a campaign manifest of this version"
                                % self.out)
        return manifest

    def open(self):
        """Creates the folders and takes the folder's lock, so that a second
        driver on the same --out is refused instead of interleaving."""
        try:
            if not os.path.isdir(self.out):
                os.makedirs(self.out)
                self._created = True
            for sub in ("records", "logs", "maps"):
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
        for sub in ("", "records", "logs", "maps"):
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

    def remove_if_unused(self):
        """After a refusal before the start: leave no empty folder we made."""
        self.close()
        if self._created:
            for sub in ("records", "logs", "maps"):
                try:
                    os.rmdir(self.path(sub))
                except OSError:
                    pass
            for name in (LOCK,):
                try:
                    os.unlink(self.path(name))
                except OSError:
                    pass
            try:
                os.rmdir(self.out)
            except OSError:
                pass

    # -- records -----------------------------------------------------------

    @staticmethod
    def record_name(index):
        return "%05d.json" % index

    @staticmethod
    def log_name(index):
        return "%05d.log" % index

    def load_records(self, count):
        """The finished descriptions on disk: {index: record}."""
        records = {}
        for name in os.listdir(self.path("records")):
            if not name.endswith(".json") or ".tmp-" in name:
                continue
            try:
                record = _json_load(self.path("records", name))
                index = int(record["index"])
            except (OSError, ValueError, KeyError, TypeError):
                continue   # unreadable: that description simply runs again
            if 0 <= index < count and name == self.record_name(index):
                records[index] = record
        return records

    def known_maps(self):
        return {n for n in os.listdir(self.path("maps")) if n.endswith(".json") and ".tmp-" not in n}

    def save_map(self, name, text):
        write_atomic(self.path("maps", name), text)

    def save_log(self, index, text):
        write_atomic(self.path("logs", self.log_name(index)), text)

    def save_record(self, record):
        """The description's commit point: after this rename it is finished
        for every later run."""
        write_atomic(self.path("records", self.record_name(record["index"])),
                     json.dumps(record, sort_keys=True, allow_nan=False) + "\n")

    # -- outputs -----------------------------------------------------------

    def write_manifest(self, manifest):
        write_atomic(self.path(MANIFEST), json.dumps(manifest, indent=2, sort_keys=False,
                                                     allow_nan=False) + "\n")

    def write_results(self, descriptions, records):
        document = {"Benchmarks": [records[i]["document"] for i in range(len(descriptions))
                                   if i in records]}
        write_atomic(self.path("results.json"), module_json(document))

    def write_trials(self, descriptions, records):
        rows = []
        metric_keys = set()
        for i in range(len(descriptions)):
            if i not in records:
                continue
            record = records[i]
            d = descriptions[i]
            ticks = record.get("ticks") or []
            for t, result in enumerate(record["document"].get("Results", [])):
                tick = ticks[t] if t < len(ticks) else {}
                row = {
                    "description_index": i,
                    "world_name": d["world_name"],
                    "mission_name": d["mission_name"],
                    "trials": d["trials"],
                    "procedural_descriptions": json.dumps(d["procedural_descriptions"],
                                                          sort_keys=True),
                    "trial_index": t,
                    "status": result.get("MissionStatus"),
                    "AlgorithmRuntimeMean": result.get("AlgorithmRuntimeMean"),
                    "AlgorithmRuntimeSTD": result.get("AlgorithmRuntimeSTD"),
                    "tick_count": tick.get("count"),
                    "tick_mean_us": tick.get("mean_us"),
                    "tick_median_us": tick.get("median_us"),
                    "tick_p99_us": tick.get("p99_us"),
                }
                metrics = result.get("Metrics")
                if isinstance(metrics, dict):
                    for key, value in metrics.items():
                        row[METRIC_PREFIX + key] = value
                        metric_keys.add(METRIC_PREFIX + key)
                elif metrics is not None:
                    row["metrics"] = metrics
                    metric_keys.add("metrics")
                rows.append(row)
        columns = CSV_FIXED + sorted(metric_keys)
        text = io.StringIO()
        writer = csv.writer(text, lineterminator="\n")
        writer.writerow(columns)
        for row in rows:
            writer.writerow([csv_cell(row.get(c)) for c in columns])
        write_atomic(self.path("trials.csv"), text.getvalue())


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


def map_file(description):
    return "maps/" + map_name(description)
