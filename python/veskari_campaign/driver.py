"""The campaign driver: checks everything, then hands descriptions to Dask
workers and writes each finished one to --out the moment it arrives.

Local campaigns run on a Dask cluster inside the driver's process: its
workers are threads that only wait on their runner processes (where the
algorithm and the module actually run, see runner.py), its scheduler and
workers talk in memory, and their HTTP endpoints listen on 127.0.0.1. So
nothing the campaign starts listens beyond loopback, no worker process is
spawned from the user's __main__, and Dask's nanny environment never reaches
the process that is timed. With --scheduler the same tasks go to workers
started by hand with dask-worker; each gets the same plugin and starts its
own runner and simulator.
"""
import datetime
import json
import logging
import os
import shlex
import socket
import subprocess
import sys
import time

from . import __version__
from ._util import CHILD_ENV, package_sha256
from .algorithm import describe as describe_reference
from .algorithm import parse_reference
from .descriptions import canonical, label, load_descriptions, map_name, parse_descriptions
from .errors import CampaignError
from .locate import find_simulator, import_veskari
from .progress import Progress
from .store import FORMAT, Store, map_file

import hashlib

DEFAULT_LOCKSTEP = 0.02
DEFAULT_RETRIES = 2
CONNECT_SECONDS = 10.0
WORKERS_SECONDS = 60.0
PROBE_SECONDS = 120.0

GUARD_MESSAGE = ("a campaign was started while its algorithm file was being imported: the "
                 "workers import that file to find the class, so the code that starts the "
                 "campaign must sit under `if __name__ == \"__main__\":`")


class CampaignResult:
    """What a campaign left: exit_status 0 only when every description
    finished."""

    def __init__(self, out, total):
        self.out = out
        self.total = total
        self.finished = []        # indexes
        self.failed = {}          # index -> error text
        self.pending = []         # indexes never finished nor failed (interrupted, refused)
        self.refused = None       # the reason the campaign was stopped, if it was
        self.interrupted = False
        self.results = os.path.join(out, "results.json")

    @property
    def exit_status(self):
        if self.interrupted:
            return 130
        return 0 if len(self.finished) == self.total else 1

    @property
    def ok(self):
        return self.exit_status == 0


def _now():
    return datetime.datetime.now().astimezone().isoformat(timespec="seconds")


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _probe(reference, python_path):
    """Imports the module and the algorithm in a fresh interpreter, as the
    runners will: a file that fails to import, or that starts a campaign
    when imported, is reported here, before anything starts."""
    env = dict(os.environ)
    env[CHILD_ENV] = "1"
    env["PYTHONPATH"] = os.pathsep.join(python_path + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    try:
        done = subprocess.run([sys.executable, "-m", "veskari_campaign.runner", "probe",
                               json.dumps(reference)], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=PROBE_SECONDS)
    except subprocess.TimeoutExpired:
        raise CampaignError("algorithm %s: importing it took more than %.0f s"
                            % (describe_reference(reference), PROBE_SECONDS))
    lines = done.stdout.decode("utf-8", "replace").strip().splitlines()
    try:
        reply = json.loads(lines[-1])
    except (IndexError, ValueError):
        tail = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise CampaignError("algorithm %s: importing it ended the interpreter (status %s)%s"
                            % (describe_reference(reference), done.returncode,
                               ": " + tail[-1] if tail else ""))
    if reply.get("status") != "ok":
        message = reply.get("error", "cannot be imported")
        if CHILD_ENV in message or GUARD_MESSAGE in message:
            message = "algorithm %s: %s" % (describe_reference(reference), GUARD_MESSAGE)
        raise CampaignError(message)
    return reply


def _identity(probe, descriptions_sha, lockstep):
    return {"algorithm_class": probe["algorithm"]["class"],
            "algorithm_sha256": probe["algorithm"]["sha256"],
            "descriptions_sha256": descriptions_sha,
            "module_sha256": probe["module"]["sha256"],
            "lockstep": lockstep}


def _what_changed(old, new, old_descriptions, descriptions):
    """One line saying what differs from the campaign in --out, or None."""
    o, n = old.get("identity", {}), new
    if o.get("algorithm_class") != n["algorithm_class"]:
        return "the algorithm class changed (%s -> %s)" % (o.get("algorithm_class"), n["algorithm_class"])
    if o.get("algorithm_sha256") != n["algorithm_sha256"]:
        return "the algorithm file changed (sha256 %s -> %s)" % (
            str(o.get("algorithm_sha256"))[:12], str(n["algorithm_sha256"])[:12])
    if o.get("descriptions_sha256") != n["descriptions_sha256"]:
        detail = ""
        if len(old_descriptions) != len(descriptions):
            detail = ", %d -> %d descriptions" % (len(old_descriptions), len(descriptions))
        else:
            for i, (a, b) in enumerate(zip(old_descriptions, descriptions)):
                if a != b:
                    detail = ", description %d differs (%s -> %s)" % (i, label(a), label(b))
                    break
        return "the descriptions file changed (sha256 %s -> %s%s)" % (
            str(o.get("descriptions_sha256"))[:12], str(n["descriptions_sha256"])[:12], detail)
    if o.get("module_sha256") != n["module_sha256"]:
        return "the veskari module build changed (sha256 %s -> %s)" % (
            str(o.get("module_sha256"))[:12], str(n["module_sha256"])[:12])
    if o.get("lockstep") != n["lockstep"]:
        return "the lockstep step changed (%s -> %s)" % (o.get("lockstep"), n["lockstep"])
    return None


def _description_fields(d):
    return {k: d[k] for k in ("world_name", "mission_name", "trials", "procedural_descriptions")}


class _DaskLogs:
    """Dask's own log lines go to logs/campaign.log, not over the progress
    line."""

    def __init__(self, path):
        self.logger = logging.getLogger("distributed")
        self.handler = logging.FileHandler(path)
        self.handler.setFormatter(logging.Formatter("%(asctime)s %(name)s %(levelname)s %(message)s"))

    def __enter__(self):
        self.saved = (self.logger.handlers[:], self.logger.propagate, self.logger.level)
        self.logger.handlers[:] = [self.handler]
        self.logger.propagate = False
        self.logger.setLevel(logging.WARNING)
        return self

    def __exit__(self, *exc):
        self.logger.handlers[:], self.logger.propagate, level = self.saved
        self.logger.setLevel(level)
        self.handler.close()


def run_campaign(algorithm, descriptions, out, workers=None, scheduler=None, simulator=None,
                 lockstep=DEFAULT_LOCKSTEP, retries=DEFAULT_RETRIES, timeout=None,
                 progress=True, stream=None, command=None):
    """Runs every description on Dask workers and leaves the campaign folder
    in `out`; see README "Campaigns". `algorithm` is "FILE.py:CLASS",
    "MODULE:CLASS" or the class itself (defined at the top level of a file
    or module). `descriptions` is a path to a descriptions file or the list
    itself. Returns a CampaignResult; raises CampaignError for bad input,
    before anything has started or been written."""
    if os.environ.get(CHILD_ENV):
        raise CampaignError(GUARD_MESSAGE)
    stream = stream or sys.stderr
    started_at = _now()

    # Everything the user gave, checked before anything starts.
    if isinstance(descriptions, (str, bytes, os.PathLike)):
        descriptions_path = os.path.abspath(os.fsdecode(descriptions))
        checked, descriptions_sha = load_descriptions(descriptions_path)
    else:
        descriptions_path = None
        checked = parse_descriptions(list(descriptions))
        descriptions_sha = hashlib.sha256(canonical(checked)).hexdigest()
    if scheduler is not None and workers is not None:
        raise CampaignError("--workers and --scheduler exclude each other: the scheduler's workers "
                            "are the workers")
    if workers is not None and (not isinstance(workers, int) or isinstance(workers, bool) or workers < 1):
        raise CampaignError("--workers must be a whole number, 1 or more (got %r)" % (workers,))
    if not isinstance(lockstep, (int, float)) or not 0.002 <= lockstep <= 10:
        raise CampaignError("--lockstep must be from 0.002 to 10 seconds (got %r)" % (lockstep,))
    lockstep = float(lockstep)
    if not isinstance(retries, int) or retries < 0:
        raise CampaignError("--retries must be 0 or more (got %r)" % (retries,))
    if timeout is not None and not timeout > 0:
        raise CampaignError("--timeout must be more than 0 seconds (got %r)" % (timeout,))
    if scheduler is not None and "://" not in scheduler:
        scheduler = "tcp://" + scheduler

    veskari = import_veskari()
    module_dir = os.path.dirname(os.path.abspath(veskari.__file__))
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    python_path = [module_dir, package_parent, os.getcwd()]
    reference = parse_reference(algorithm)
    probe = _probe(reference, python_path)
    campaign_sha = package_sha256()
    if probe["campaign_sha256"] != campaign_sha:
        raise CampaignError("the veskari_campaign package changed while the campaign started")
    simulator_path = None
    simulator_info = None
    if scheduler is None:
        from .runner import simulator_identity
        simulator_path = find_simulator(simulator)
        simulator_info = simulator_identity(simulator_path)
    elif simulator:
        simulator_path = os.path.abspath(simulator)   # as the workers will see it

    identity = _identity(probe, descriptions_sha, lockstep)
    store = Store(out)
    old_manifest = store.inspect()
    if old_manifest is not None:
        old_descriptions = [e.get("description", {}) for e in old_manifest.get("descriptions", [])]
        changed = _what_changed(old_manifest, identity, old_descriptions,
                                [_description_fields(d) for d in checked])
        if changed is None and simulator_info is not None and old_manifest.get("simulator", {}).get("sha256") \
                not in (None, simulator_info["sha256"]):
            changed = "the simulator build changed (sha256 %s -> %s)" % (
                old_manifest["simulator"]["sha256"][:12], simulator_info["sha256"][:12])
        if changed:
            raise CampaignError("cannot resume the campaign in %s: %s; rerun with what it was "
                                "started with, or choose another --out" % (store.out, changed))

    cores = _cores()
    client = cluster = None
    import dask
    with dask.config.set({"distributed.worker.profile.enabled": False,
                          "distributed.worker.daemon": False,
                          "distributed.admin.tick.limit": "1h"}):
        from distributed import Client
        if scheduler is not None:
            try:
                client = Client(scheduler, timeout=CONNECT_SECONDS, set_as_default=False)
            except (OSError, TimeoutError, ValueError) as e:
                raise CampaignError("cannot reach the scheduler %s: %s" % (scheduler, str(e).splitlines()[0] if str(e) else type(e).__name__))
        try:
            store.open()
        except BaseException:
            if client is not None:
                client.close()
            raise
        try:
            return _run(locals())
        finally:
            store.close()


def _run(ctx):
    """The campaign proper, once every check has passed and --out is ours."""
    store, checked, scheduler = ctx["store"], ctx["checked"], ctx["scheduler"]
    stream, client = ctx["stream"], ctx["client"]
    total = len(checked)
    result = CampaignResult(store.out, total)
    records = store.load_records(total)
    resumed = sorted(records)
    pending = [i for i in range(total) if i not in records]
    old = ctx["old_manifest"] or {}
    manifest = {
        "format": FORMAT,
        "algorithm": dict(ctx["probe"]["algorithm"], reference=describe_reference(ctx["reference"])),
        "descriptions_file": {"path": ctx["descriptions_path"], "sha256": ctx["descriptions_sha"],
                              "count": total},
        "module": ctx["probe"]["module"],
        "campaign": {"version": __version__, "sha256": ctx["campaign_sha"]},
        "simulator": dict(old.get("simulator") or {}),
        "workers": {},
        "scheduler": None,
        "started": old.get("started", ctx["started_at"]),
        "updated": ctx["started_at"],
        "finished": None,
        "command": ctx["command"] or " ".join(shlex.quote(a) for a in [sys.executable] + sys.argv),
        "identity": ctx["identity"],
        "runs": list(old.get("runs", [])),
        "descriptions": [],
    }
    if ctx["simulator_info"] is not None:
        info = ctx["simulator_info"]
        manifest["simulator"] = {"path": info["path"], "version": info["version"],
                                 "sha256": info["sha256"]}
    manifest["simulator"]["lockstep"] = ctx["lockstep"]
    entries = []
    for i, d in enumerate(checked):
        entry = {"index": i, "description": _description_fields(d), "status": "pending",
                 "worker": None, "host": None, "simulator_port": None, "attempts": 0,
                 "error": None, "errors": [], "log": None, "map": None, "run_seconds": None}
        if i in records:
            r = records[i]
            entry.update(status="finished", worker=r.get("worker"), host=r.get("host"),
                         simulator_port=r.get("simulator_port"), attempts=r.get("attempts"),
                         errors=r.get("errors", []), log="logs/" + store.log_name(i),
                         map=r.get("map"), run_seconds=r.get("run_seconds"))
        entries.append(entry)
    manifest["descriptions"] = entries
    run_entry = {"command": manifest["command"], "started": ctx["started_at"], "ended": None,
                 "resumed": len(resumed), "finished": 0, "failed": 0, "exit_status": None}
    manifest["runs"].append(run_entry)

    def finish_outputs():
        manifest["updated"] = _now()
        done = sum(1 for e in entries if e["status"] == "finished")
        manifest["summary"] = {"total": total, "finished": done,
                               "failed": sum(1 for e in entries if e["status"] == "failed"),
                               "not_run": sum(1 for e in entries if e["status"] == "pending")}
        if done == total:
            manifest["finished"] = manifest["finished"] or manifest["updated"]
        run_entry["ended"] = manifest["updated"]
        run_entry["exit_status"] = result.exit_status
        store.write_results(checked, records)
        store.write_trials(checked, records)
        store.write_manifest(manifest)

    if not pending:
        result.finished = list(range(total))
        manifest["workers"] = old.get("workers", {})
        manifest["scheduler"] = old.get("scheduler")
        finish_outputs()
        stream.write("all %d descriptions had finished before; outputs rebuilt in %s\n" % (total, store.out))
        return result

    cluster = None
    workers = ctx["workers"]
    cores = ctx["cores"]
    config = {"algorithm": ctx["reference"], "simulator": ctx["simulator_path"],
              "lockstep": ctx["lockstep"]}
    from distributed import Client, as_completed
    from concurrent.futures import CancelledError as FutureCancelledError
    from .worker import CampaignPlugin, PLUGIN_NAME, RESOURCE, run_description
    try:
        from distributed.scheduler import KilledWorker
    except ImportError:  # moved in later releases
        from distributed import KilledWorker

    progress = None
    interrupted = False
    with _DaskLogs(store.path("logs", "campaign.log")):
        try:
            if scheduler is None:
                from distributed import LocalCluster
                count = workers or cores
                config["module_dir"] = ctx["module_dir"]
                config["python_path"] = ctx["python_path"]
                config["cwd"] = os.getcwd()
                cluster = LocalCluster(n_workers=count, threads_per_worker=1, processes=False,
                                       dashboard_address="127.0.0.1:0",
                                       worker_dashboard_address="127.0.0.1:0",
                                       resources={RESOURCE: 1}, memory_limit=0)
                client = Client(cluster, set_as_default=False)
                workers_text = "%d workers (%s, %d cores)" % (
                    count, "default: one per core" if workers is None else "--workers", cores)
                manifest["scheduler"] = "local"
                manifest["workers"] = {"count": count, "cores": cores, "default": workers is None,
                                       "mode": "local: in-process Dask workers, each owning one runner process and one simulator"}
                if count > cores:
                    stream.write("note: %d workers on %d cores: every `_tick` figure will be inflated\n"
                                 % (count, cores))
            else:
                try:
                    client.wait_for_workers(1, timeout=WORKERS_SECONDS)
                except Exception:
                    raise CampaignError("no worker joined the scheduler %s within %.0f s: start "
                                        "workers with dask-worker (see README \"Campaigns\")"
                                        % (scheduler, WORKERS_SECONDS))
            responses = client.register_worker_plugin(CampaignPlugin(config), name=PLUGIN_NAME)
            for address, response in sorted((responses or {}).items()):
                if isinstance(response, dict) and response.get("status") == "error":
                    raise CampaignError("worker %s cannot take part: %s" % (
                        address, str(response.get("exception_text") or response.get("exception"))))
            if scheduler is not None:
                info = client.scheduler_info()["workers"]
                count = len(info)
                manifest["scheduler"] = scheduler
                manifest["workers"] = {"count": count, "cores": cores, "default": False,
                                       "mode": "scheduler", "addresses": sorted(info)}
                workers_text = "%d workers at %s" % (count, scheduler)

            progress = Progress(stream, total, len(resumed), 0, workers_text, enabled=ctx["progress"])
            progress.trials_left = sum(max(0, checked[i]["trials"]) for i in pending)
            if resumed:
                progress.message("resuming: %d of %d descriptions had finished" % (len(resumed), total))
            store.write_manifest(manifest)

            expect = {"module_sha256": ctx["identity"]["module_sha256"],
                      "algorithm_sha256": ctx["identity"]["algorithm_sha256"],
                      "campaign_sha256": ctx["campaign_sha"]}
            token = ctx["descriptions_sha"][:8] + "-" + hashlib.sha256(
                str(time.time()).encode()).hexdigest()[:8]
            maps_known = store.known_maps()
            maps_asked = set()
            maps_supported = [True]
            attempts = {}
            errors = {i: [] for i in pending}
            logs = {i: [] for i in pending}
            by_key = {}
            sim_pin = dict(manifest["simulator"]) if manifest["simulator"].get("sha256") else None
            queue = as_completed(loop=client.loop)

            def submit(i):
                attempts[i] = attempts.get(i, 0) + 1
                name = map_name(checked[i])
                want_map = maps_supported[0] and name not in maps_known and name not in maps_asked
                if want_map:
                    maps_asked.add(name)
                task = {"index": i, "attempt": attempts[i], "description": checked[i],
                        "expect": expect, "map": want_map, "timeout": ctx["timeout"]}
                key = "veskari-%s-%05d-%d" % (token, i, attempts[i])
                future = client.submit(run_description, task, key=key, pure=False,
                                       resources={RESOURCE: 1}, retries=0)
                by_key[key] = (i, want_map)
                queue.add(future)

            def give_up(i, error):
                entries[i].update(status="failed", error=error, errors=errors[i], attempts=attempts[i],
                                  log="logs/" + store.log_name(i))
                store.save_log(i, "".join(logs[i]))
                result.failed[i] = error
                progress.failed += 1
                progress.trials_left -= max(0, checked[i]["trials"])
                progress.event("FAILED #%d %s after %d attempt(s): %s"
                               % (i, label(checked[i]), attempts[i], error))

            for i in pending:
                submit(i)

            while not queue.is_empty():
                batch = queue.next_batch(block=False)
                if not batch:
                    progress.tick()
                    time.sleep(0.1)
                    continue
                for future in batch:
                    i, wanted_map = by_key.pop(future.key)
                    if wanted_map:
                        maps_asked.discard(map_name(checked[i]))
                    try:
                        reply = future.result()
                    except KilledWorker as e:
                        reply = {"status": "failed", "retry": False,
                                 "error": "its worker died while running it, %s times (Dask gave up: %s)"
                                 % (getattr(e, "task", "") and "several", e)}
                    except FutureCancelledError:
                        continue
                    except Exception as e:
                        reply = {"status": "failed", "retry": True,
                                 "error": "%s: %s" % (type(e).__name__, e)}
                    future.release()
                    status = reply["status"]
                    where = "worker %s" % reply.get("worker", "?")
                    if reply.get("log"):
                        logs[i].append("== attempt %d on %s (simulator port %s)\n%s%s" % (
                            attempts[i], where, reply.get("simulator_port"), reply["log"],
                            "" if reply["log"].endswith("\n") else "\n"))
                    if status == "refused":
                        raise CampaignError(reply["error"])
                    if status == "finished":
                        sim = reply.get("simulator") or {}
                        if sim_pin is None:
                            sim_pin = {"path": sim.get("path"), "version": sim.get("version"),
                                       "sha256": sim.get("sha256")}
                            manifest["simulator"].update(sim_pin)
                        elif sim.get("sha256") != sim_pin.get("sha256"):
                            raise CampaignError(
                                "%s runs another simulator build (%s, sha256 %s; campaign %s): "
                                "every worker must run the same veskari-sim" % (
                                    where, sim.get("path"), str(sim.get("sha256"))[:12],
                                    str(sim_pin.get("sha256"))[:12]))
                        name = map_name(checked[i])
                        map_rel = None
                        if reply.get("map") is not None:
                            store.save_map(name, reply["map"])
                            maps_known.add(name)
                        if reply.get("map_unsupported"):
                            maps_supported[0] = False
                        if name in maps_known:
                            map_rel = map_file(checked[i])
                        store.save_log(i, "".join(logs[i]))
                        record = {"index": i, "description": _description_fields(checked[i]),
                                  "document": reply["document"], "ticks": reply["ticks"],
                                  "worker": reply.get("worker"), "host": reply.get("host"),
                                  "simulator_port": reply.get("simulator_port"),
                                  "simulator": sim, "attempts": attempts[i],
                                  "errors": errors[i], "run_seconds": reply["run_seconds"],
                                  "setup_seconds": reply.get("setup_seconds"),
                                  "map": map_rel, "finished": _now()}
                        store.save_record(record)
                        records[i] = record
                        entries[i].update(status="finished", worker=record["worker"],
                                          host=record["host"],
                                          simulator_port=record["simulator_port"],
                                          attempts=attempts[i], errors=errors[i],
                                          log="logs/" + store.log_name(i), map=map_rel,
                                          run_seconds=record["run_seconds"])
                        result.finished.append(i)
                        run_entry["finished"] += 1
                        trials = max(0, checked[i]["trials"])
                        progress.done += 1
                        progress.trials += trials
                        progress.trials_left -= trials
                        progress.event("done #%d %s (%d trials, %.1f s, %s)"
                                       % (i, label(checked[i]), trials, reply["run_seconds"], where))
                        continue
                    error = "%s: %s" % (where, reply.get("error"))
                    errors[i].append(error)
                    if reply.get("retry", True) and attempts[i] <= ctx["retries"]:
                        progress.message("retrying #%d %s: %s" % (i, label(checked[i]), error))
                        submit(i)
                    else:
                        run_entry["failed"] += 1
                        give_up(i, error)
        except KeyboardInterrupt:
            interrupted = True
            result.interrupted = True
            if progress is not None:
                progress.message("interrupted: stopping the workers; finished descriptions are kept")
        except CampaignError as e:
            result.refused = str(e)
        finally:
            if progress is not None:
                progress.finish()
            _shutdown(client, cluster, scheduler is not None, PLUGIN_NAME)

    result.finished = sorted(records)
    result.pending = [i for i in range(total) if i not in records and i not in result.failed]
    finish_outputs()
    _summary(stream, result, checked, interrupted)
    return result


def _shutdown(client, cluster, remote, plugin_name):
    if client is not None:
        try:
            if remote:
                # The workers stay; their runners and simulators go.
                client.unregister_worker_plugin(plugin_name)
        except Exception:
            pass
        try:
            client.close(timeout=10)
        except Exception:
            pass
    if cluster is not None:
        try:
            cluster.close(timeout=30)
        except Exception:
            pass


def _summary(stream, result, checked, interrupted):
    lines = []
    if result.refused:
        lines.append("campaign stopped: %s" % result.refused)
    missing = sorted(set(result.failed) | set(result.pending))
    if missing:
        lines.append("%d of %d descriptions did not finish:" % (len(missing), result.total))
        for i in missing:
            why = result.failed.get(i) or ("interrupted" if interrupted else
                                           "not run (campaign stopped)" if result.refused else "not run")
            lines.append("  #%d %s: %s" % (i, label(checked[i]), why))
    lines.append("%d of %d descriptions finished; results in %s"
                 % (len(result.finished), result.total, result.results))
    stream.write("\n".join(lines) + "\n")
    stream.flush()
