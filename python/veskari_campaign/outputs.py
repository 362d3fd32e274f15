"""A campaign's outputs as it runs: the manifest with one entry per
description, a record for each one that finishes, the progress line, and at
the end results.json, trials.csv, the manifest and the summary on the
terminal. Everything is written through folder.py."""
import dataclasses
import os

from . import __version__
from .algorithm import describe as describe_reference
from .descriptions import label
from .errors import CampaignError
from .folder import (DAMAGED, IDENTITY_SCALARS, LOGS, RECORD, DescriptionEntry, Identity,
                     Manifest, Record, RunEntry, SimulatorEntry, Summary, description_fields,
                     log_name, map_file, map_name)
from .progress import Progress
from .settings import now


class CampaignResult:
    """What a campaign left: exit_status 0 only when every description
    finished and no trial ended in the algorithm's exception."""

    def __init__(self, out, total):
        self.out = out
        self.total = total
        self.finished = []        # indexes
        self.failed = {}          # index -> error text
        self.pending = []         # indexes never finished nor failed (interrupted, refused)
        self.errored = {}         # index -> [(trial, error metrics)]: the algorithm raised
        self.refused = None       # the reason the campaign was stopped, if it was
        self.interrupted = False
        self.signal = None        # what interrupted it: None for Ctrl-C, else the signal's name
        self.outputs_failed = None  # why results.json, trials.csv or the manifest were not written
        self.results = os.path.join(out, "results.json")

    def interrupt(self, error):
        """Ctrl-C, or a signal handled like it (cli.py raises
        KeyboardInterrupt with the signal's name)."""
        self.interrupted = True
        if error.args and self.signal is None:
            self.signal = str(error.args[0])

    @property
    def exit_status(self):
        if self.interrupted:
            return 130
        if self.refused or self.outputs_failed:
            return 1
        return 0 if len(self.finished) == self.total and not self.errored else 1

    @property
    def ok(self):
        return self.exit_status == 0


class Ledger:
    """The bookkeeping of one run of a campaign: what finished before, what
    is still to run, and each description's attempts, errors and log."""

    def __init__(self, folder, settings, probe, identity, simulator, old, campaign_sha, worlds=None):
        self.folder = folder
        self.settings = settings
        self.descriptions = settings.descriptions
        self.total = len(self.descriptions)
        self.result = CampaignResult(folder.out, self.total)
        # {index: the finished description's Record, without its results}
        # and {index: its trials the algorithm's exception ended}: the
        # results stay on disk, so memory does not grow with them.
        self.records, self.raised, self.damaged = {}, {}, []
        for kind, key, value in folder.each_record(self.total):
            if kind == RECORD:
                self._keep(value)
            elif kind == DAMAGED:
                self.damaged.append((key, value))
        self.pending = [i for i in range(self.total) if i not in self.records]
        self.logs = {i: [] for i in self.pending}
        self.bar = None
        self.run_entry = RunEntry(
            command=settings.command, started=settings.started_at, resumed=len(self.records),
            simulator=simulator.summary() if simulator is not None else None,
            worlds={"dir": worlds["dir"], "sha256": dict(identity.worlds or {})} if worlds else None)
        self.manifest = self._manifest(probe, identity, simulator, old or Manifest(), campaign_sha,
                                       worlds)
        self.algorithm = self.manifest.algorithm.get("class")

    def _manifest(self, probe, identity, simulator, old, campaign_sha, worlds):
        # The campaign's simulator and worlds are those of its first run;
        # each run's own are in its entry under `runs`.
        first = old.simulator if old.simulator.sha256 else None
        entry = SimulatorEntry(**(
            {"path": first.path, "version": first.version, "sha256": first.sha256} if first else
            simulator.summary() if simulator is not None else {}), lockstep=self.settings.lockstep,
            latency=self.settings.latency.text if self.settings.latency else None)
        if identity.worlds is None and old.identity.worlds:
            identity.worlds = dict(old.identity.worlds)   # pinned by the workers of a cluster
        entries = []
        for i, d in enumerate(self.descriptions):
            entries.append(DescriptionEntry(index=i, description=description_fields(d)))
            if i in self.records:
                entries[-1].finished_by(self.records[i])
        return Manifest(
            algorithm=dict(probe.algorithm, reference=describe_reference(self.settings.reference)),
            descriptions_file={"path": self.settings.descriptions_path,
                               "sha256": self.settings.file_sha256, "count": self.total},
            module=probe.module, campaign={"version": __version__, "sha256": campaign_sha},
            simulator=entry, worlds=old.worlds or worlds or {}, workers={}, scheduler=None,
            started=old.started or self.settings.started_at, updated=self.settings.started_at,
            finished=old.finished, command=self.settings.command, identity=identity,
            runs=list(old.runs) + [self.run_entry], descriptions=entries)

    def _keep(self, record):
        self.raised[record.index] = record.errors_in_trials()
        self.records[record.index] = dataclasses.replace(record, document={}, ticks=[])

    # -- as it runs ----------------------------------------------------------

    def say(self, text):
        if self.bar is not None:
            self.bar.message(text)
        else:
            self.settings.stream.write(text + "\n")
            self.settings.stream.flush()

    def start(self, workers_text):
        """The progress line, and the manifest of this run on disk."""
        self.bar = Progress(self.settings.stream, self.total, len(self.records), 0, workers_text,
                            enabled=self.settings.progress)
        self.bar.trials_left = sum(max(0, self.descriptions[i]["trials"]) for i in self.pending)
        if self.records:
            self.say("resuming: %d of %d descriptions had finished" % (len(self.records), self.total))
        for path, problem in self.damaged:
            self.say("record %s %s: its description runs again" % (path, problem))
        self.folder.write_manifest(self.manifest)

    def attempt_log(self, i, attempt, where, port, text):
        if text:
            self.logs.setdefault(i, []).append("== attempt %d on %s (simulator port %s)\n%s%s" % (
                attempt, where, port, text, "" if text.endswith("\n") else "\n"))

    def check_simulator(self, reply, where):
        """Every description of a campaign runs on the same simulator build
        and the same world files."""
        sim = reply.simulator or {}
        pinned = self.manifest.simulator
        if pinned.sha256 is None:
            pinned.path, pinned.version = sim.get("path"), sim.get("version")
            pinned.sha256 = sim.get("sha256")
        elif sim.get("sha256") != pinned.sha256:
            raise CampaignError("%s runs another simulator build (%s, sha256 %s; campaign %s): "
                                "every worker must run the same veskari-sim"
                                % (where, sim.get("path"), str(sim.get("sha256"))[:12],
                                   str(pinned.sha256)[:12]))
        if self.run_entry.simulator is None:
            self.run_entry.simulator = {k: sim.get(k) for k in ("path", "version", "sha256")}
        world, got = self.descriptions[reply.index]["world_name"], sim.get("world_sha256")
        if got is None:
            return          # a simulator build that does not say its worlds folder
        identity = self.manifest.identity
        if identity.worlds is None:
            identity.worlds = {}
        if self.run_entry.worlds is None:
            self.run_entry.worlds = {"dir": sim.get("worlds_dir"), "sha256": {}}
        self.run_entry.worlds["sha256"].setdefault(world, got)
        expected = identity.worlds.setdefault(world, got)
        if got != expected:
            raise CampaignError("%s's simulator loads another version of the world '%s' (%s, "
                                "sha256 %s; campaign %s): the world files changed since the "
                                "campaign started, or the workers load others (--worlds)"
                                % (where, world, sim.get("worlds_dir"), got[:12], expected[:12]))

    def finished(self, i, reply, attempts, errors, has_map, where):
        """Saves the description's record: from then on it is finished for
        good."""
        d = self.descriptions[i]
        self.folder.save_log(i, "".join(self.logs.pop(i, [])))
        identity = self.manifest.identity
        world = d["world_name"]
        own = Identity(**{f: getattr(identity, f) for f in IDENTITY_SCALARS},
                       worlds={world: identity.worlds[world]}
                       if identity.worlds and world in identity.worlds else None)
        record = Record(index=i, description=description_fields(d), document=reply.document,
                        identity=own,
                        ticks=reply.ticks, worker=reply.worker, host=reply.host,
                        simulator_port=reply.simulator_port, simulator=reply.simulator,
                        attempts=attempts, errors=errors, run_seconds=reply.run_seconds,
                        setup_seconds=reply.setup_seconds, run_window=reply.run_window,
                        map=map_file(d) if has_map else None, finished=now())
        self.folder.save_record(record)
        self._keep(record)
        self.manifest.descriptions[i].finished_by(record)
        self.run_entry.finished += 1
        trials = max(0, d["trials"])
        self.bar.done += 1
        self.bar.trials += trials
        self.bar.trials_left -= trials
        raised = record.errors_in_trials()
        if raised:
            self.result.errored[i] = raised
        self.bar.event("done #%d %s (%d trials%s, %.1f s, %s)"
                       % (i, label(d), trials, ", %d ended in the algorithm's exception: %s; see %s"
                          % (len(raised), _exception_words(raised[0][1]), self._log(i))
                          if raised else "", reply.run_seconds, where))

    def _log(self, i):
        return os.path.join(self.folder.out, LOGS, log_name(i))

    def save_map(self, description, text):
        self.folder.save_map(map_name(description), text)

    def failed(self, i, error, errors, attempts, error_type=None):
        d = self.descriptions[i]
        entry = self.manifest.descriptions[i]
        entry.status, entry.error, entry.errors = "failed", error, errors
        entry.error_type = error_type
        entry.attempts, entry.log = attempts, LOGS + "/" + log_name(i)
        self.folder.save_log(i, "".join(self.logs.pop(i, [])))
        self.folder.save_failure(entry)
        self.result.failed[i] = error
        self.run_entry.failed += 1
        self.bar.failed += 1
        self.bar.trials_left -= max(0, d["trials"])
        self.bar.event("FAILED #%d %s after %d attempt(s): %s" % (i, label(d), attempts, error))

    # -- at the end ----------------------------------------------------------

    def finish(self):
        """results.json, trials.csv and manifest.json from the records."""
        result = self.result
        # A Ctrl-C can land between a record's save and its bookkeeping here:
        # what is on disk is what finished.
        for i, record in self.folder.load_records(self.total, known=self.records).items():
            self._keep(record)
            self.run_entry.finished += 1
            result.failed.pop(i, None)
            self.manifest.descriptions[i].finished_by(record)
        result.finished = sorted(self.records)
        # Finished before too: a rerun says them again, and exits as the run did.
        result.errored = {i: raised for i, raised in sorted(self.raised.items()) if raised}
        result.pending = [i for i in range(self.total)
                          if i not in self.records and i not in result.failed]
        stamp = now()
        self.manifest.updated = stamp
        self.manifest.summary = Summary(total=self.total, finished=len(result.finished),
                                        failed=len(result.failed), not_run=len(result.pending))
        if len(result.finished) == self.total and not self.manifest.finished:
            self.manifest.finished = stamp
        self.run_entry.ended, self.run_entry.exit_status = stamp, result.exit_status
        self.run_entry.stopped = result.refused or \
            ("interrupted (%s)" % (result.signal or "Ctrl-C") if result.interrupted else None)
        self.run_entry.interrupted = result.interrupted
        # Each written if it can be: a results.json that cannot be written
        # leaves the manifest's summary to be; the first error is raised.
        failed = None
        for write in (lambda: self.folder.write_outputs(set(self.records),
                                                        self.manifest.descriptions,
                                                        self.algorithm),
                      lambda: self.folder.write_manifest(self.manifest)):
            try:
                write()
            except OSError as e:
                failed = failed or e
        if failed is not None:
            raise failed

    def summary(self):
        """The last lines on the terminal: what did not fly cleanly, and
        why; after Ctrl-C one line with the command that resumes."""
        result, lines = self.result, []
        if result.refused:
            lines.append("campaign stopped: %s" % result.refused)
        if result.errored:
            count = sum(len(v) for v in result.errored.values())
            lines.append("%d trial%s of %d description%s ended in the algorithm's exception "
                         "(outcome error, tracebacks in the logs):"
                         % (count, "" if count == 1 else "s", len(result.errored),
                            "" if len(result.errored) == 1 else "s"))
            lines += self._listed([(i, "trial %s: %s; see %s" % (
                ", ".join(str(t) for t, _ in raised), _exception_words(raised[0][1]), self._log(i)))
                for i, raised in result.errored.items()])
        if result.failed:
            lines.append("%d of %d descriptions failed (their trials count as errors):"
                         % (len(result.failed), result.total))
            lines += self._listed([(i, "%s; see %s" % (error, self._log(i)))
                                   for i, error in sorted(result.failed.items())])
        if result.interrupted:
            lines.append("interrupted: %d of %d descriptions finished, kept in %s; to resume, run: %s"
                         % (len(result.finished), result.total, self.folder.out,
                            self.settings.command))
        else:
            if result.pending:
                lines.append("%d of %d descriptions not run: the campaign stopped"
                             % (len(result.pending), result.total))
            if result.outputs_failed and not os.path.isdir(self.folder.out):
                lines.append("%d of %d descriptions had finished; %s is gone, and their records "
                             "with it" % (len(result.finished), result.total, self.folder.out))
            elif result.outputs_failed:
                lines.append("%d of %d descriptions finished; the outputs were not rebuilt (%s): "
                             "the same command rebuilds them from the records once %s can be "
                             "written" % (len(result.finished), result.total,
                                          result.outputs_failed, self.folder.out))
            else:
                lines.append("%d of %d descriptions finished; results in %s"
                             % (len(result.finished), result.total, result.results))
        if result.interrupted and result.outputs_failed:
            lines.append("the outputs were not rebuilt: %s" % result.outputs_failed)
        try:
            self.settings.stream.write("\n".join(lines) + "\n")
            self.settings.stream.flush()
        except (OSError, ValueError):
            pass    # a terminal that is gone: the outputs are written already

    SHOWN = 10   # descriptions listed by name in the summary, at most

    def _listed(self, items):
        lines = ["  #%d %s: %s" % (i, label(self.descriptions[i]), text)
                 for i, text in items[:self.SHOWN]]
        if len(items) > self.SHOWN:
            lines.append("  ... and %d more (trials.csv lists every trial)"
                         % (len(items) - self.SHOWN))
        return lines


def _exception_words(metrics):
    """'ValueError in _tick: no way through'."""
    hook = metrics.get("hook")
    return "%s%s: %s" % (metrics.get("error_type"), " in %s" % hook if hook else "",
                         metrics.get("error_message"))
