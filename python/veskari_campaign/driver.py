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

The roles: settings.py checks what the user gave, identity.py decides what
the campaign is and whether --out may be resumed, cluster.py starts the
workers, schedule.py runs the loop, outputs.py keeps the books, folder.py
writes them.
"""
import os

from . import names, veskari_module
from . import simulator as sim
from ._util import CHILD_ENV, package_sha256, sweep_scratch
from .cluster import DaskLogs, Workers
from .errors import CampaignError
from .folder import CampaignFolder
from .identity import (GUARD_MESSAGE, campaign_identity, campaign_worlds, own_paths, probe,
                       records_differ, what_changed)
from .locate import find_simulator
from .messages import Expect, PluginConfig
from .outputs import CampaignResult, Ledger  # noqa: F401  (CampaignResult: part of the API)
from .schedule import Scheduler
from .settings import DEFAULT_LOCKSTEP, DEFAULT_RETRIES, Settings
from .veskari_module import import_veskari


def run_campaign(algorithm, descriptions, out, workers=None, scheduler=None, simulator=None,
                 lockstep=DEFAULT_LOCKSTEP, retries=DEFAULT_RETRIES, timeout=None,
                 progress=True, stream=None, command=None, worlds=None, tls_ca=None,
                 tls_cert=None, tls_key=None, latency=None):
    """Runs every description on Dask workers and leaves the campaign folder
    in `out` (README "Campaigns").

    algorithm    "FILE.py:CLASS", "MODULE:CLASS", or the class itself when it
                 is defined at the top level of a file or module
    descriptions a descriptions file (list or grid form), or the list itself
    workers      local workers, default one per core; excludes `scheduler`
    scheduler    "tls://HOST:PORT" of a Dask scheduler whose workers run it
                 ("tcp://" works, with a warning: anyone reaching it runs code)
    tls_ca, tls_cert, tls_key
                 the cluster's certificate authority, and the certificate and
                 key the driver connects with (default: Dask's configuration)
    simulator    the veskari-sim to start (default: found, see simulator.find)
    worlds       the worlds folder every simulator of the campaign loads
                 (default: the simulator's own)
    lockstep     the simulator's lockstep step, seconds
    latency      the simulators' compute latency, as `--latency` takes it:
                 "fixed:SECONDS", "measured[:SCALE]", "sampled:FILE"; None
                 or "none": no latency (the world waits for the algorithm)
    retries      runs of a failed description beyond its first
    timeout      seconds one run of a description may take (default: derived
                 from its mission's time limit and the lockstep step,
                 settings.wall_clock_limit)
    progress     show the progress line on `stream` (default sys.stderr)

    Returns a CampaignResult (exit_status 0 only when every description
    finished and no trial ended in the algorithm's exception; 1 also when
    the campaign stopped: the scheduler lost, --out not writable). Raises
    CampaignError for bad input, misspelt names among it, before anything
    has started or been written."""
    if os.environ.get(CHILD_ENV):
        raise CampaignError(GUARD_MESSAGE)
    # Everything the user gave is checked before anything starts.
    settings = Settings.check(algorithm, descriptions, out, workers=workers, scheduler=scheduler,
                              simulator=simulator, lockstep=lockstep, retries=retries,
                              timeout=timeout, progress=progress, stream=stream, command=command,
                              worlds=worlds, tls_ca=tls_ca, tls_cert=tls_cert, tls_key=tls_key,
                              latency=latency)
    veskari = import_veskari()
    module_dir = os.path.dirname(os.path.abspath(veskari.__file__))
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    python_path = [module_dir, package_parent] + own_paths() + [os.getcwd()]
    probed = probe(settings.reference, python_path)
    campaign_sha = package_sha256()
    if probed.campaign_sha256 != campaign_sha:
        raise CampaignError("the veskari_campaign package changed on disk while the campaign started")
    simulator_identity = None
    if settings.scheduler is None:
        # Local workers start this one; a cluster's workers say theirs.
        settings.simulator = find_simulator(settings.simulator)
        simulator_identity = sim.identify(settings.simulator)
        if settings.latency is not None and not simulator_identity.takes_latency:
            raise CampaignError("--latency %s: the simulator %s does not take %s (a build before "
                                "compute latency)" % (settings.latency.text, settings.simulator,
                                                      sim.LATENCY_OPTION))
    sweep_scratch()   # the name checks' folders of campaigns that were killed
    worlds = check_names(settings)
    identity = campaign_identity(probed, settings, worlds)
    folder = CampaignFolder(out)
    old = folder.inspect()
    if old is not None:
        changed = what_changed(old, identity, settings.descriptions, simulator_identity, worlds)
        if changed:
            raise CampaignError("cannot resume the campaign in %s: %s; rerun with what it was "
                                "started with, or choose another --out" % (folder.out, changed))
    # Each record carries the identity it ran under and its description:
    # one of another campaign (a manifest deleted, a record copied or
    # edited) never mixes into this one.
    changed = records_differ(folder, identity, settings.descriptions, old, simulator_identity)
    if changed:
        raise CampaignError("cannot resume the campaign in %s: %s; choose another --out"
                            % (folder.out, changed))
    return Campaign(settings, folder, old, python_path,
                    (probed, identity, simulator_identity, campaign_sha, worlds)).run()


def write_failure(error, out):
    """One line naming the file of --out that could not be written and why,
    or None for an error that is not about writing there."""
    path = getattr(error, "filename", None)
    if not isinstance(path, str) or not (os.path.abspath(path) + os.sep).startswith(out + os.sep):
        return None
    reason = error.strerror or str(error)
    if not os.path.isdir(out):
        reason += " (%s is gone)" % out
    return "cannot write %s: %s" % (path, reason)


def check_names(settings):
    """Every description against a short-lived simulator of the campaign's
    build and worlds, before anything starts (names.py). Returns the
    record of the world files it loads (identity.campaign_worlds). On a
    cluster the driver checks with a simulator of its own where it has one
    (the workers' path, else the usual search) and the workers' worlds
    folder where it is here too; else it says that it could not."""
    path, worlds = settings.simulator, settings.worlds
    if settings.scheduler is not None:
        try:
            path = find_simulator(settings.simulator if settings.simulator and
                                  os.path.isfile(settings.simulator) else None)
        except CampaignError as e:
            path = None
            why = str(e)
        if worlds is not None and not os.path.isdir(worlds):
            path, why = None, "--worlds %s is not a folder here" % worlds
        if path is None:
            settings.stream.write("note: names not checked before the campaign starts (%s): the "
                                  "workers' simulators check them\n" % why)
            return {}
    source = ("descriptions file %s" % settings.descriptions_path if settings.descriptions_path
              else "descriptions")
    try:
        with sim.Catalogue(path, settings.lockstep, worlds,
                           latency=settings.latency) as catalogue:
            names.check(catalogue, settings.descriptions, settings.places, source)
            return campaign_worlds(settings, catalogue.worlds_dir)
    except RuntimeError as e:   # the module, talking to it
        raise CampaignError("the simulator %s, asked about the descriptions: %s"
                            % (path, veskari_module.simulator_message(e)))


class Campaign:
    """One run of a campaign, once every check has passed."""

    def __init__(self, settings, folder, old, python_path, identities):
        self.settings = settings
        self.folder = folder
        self.old = old
        self.python_path = python_path
        # (ProbeReply, Identity, simulator.Identity or None, package sha256,
        # identity.campaign_worlds' record)
        self.identities = identities
        self.ledger = None
        self.workers = Workers(settings)

    def run(self):
        import importlib
        import dask
        # Dask's distributed defaults must be in dask.config before the set
        # below: leaving it would otherwise remove them from the process.
        importlib.import_module("distributed")
        # Profiling samples every thread of the driver's process ten times a
        # second; nothing here needs it.
        with dask.config.set({"distributed.worker.profile.enabled": False,
                              "distributed.admin.tick.limit": "1h"}):
            if self.settings.scheduler is not None:
                self.workers.connect()
            try:
                self.folder.open()
            except BaseException:
                self.workers.close_client()
                raise
            try:
                probed, identity, simulator_identity, campaign_sha, worlds = self.identities
                # The books open once --out is locked: they read its records.
                self.ledger = Ledger(self.folder, self.settings, probed, identity,
                                     simulator_identity, self.old, campaign_sha, worlds)
                return self._run()
            finally:
                # Closed here on every path (a campaign with nothing left to
                # run included), not by the interpreter's exit.
                self.workers.close_client()
                self.folder.close()

    def _run(self):
        ledger = self.ledger
        if not ledger.pending:
            old = self.old
            ledger.manifest.workers = old.workers if old else {}
            ledger.manifest.scheduler = old.scheduler if old else None
            if self._finish():
                self.settings.stream.write("all %d descriptions had finished before; outputs "
                                           "rebuilt in %s\n" % (ledger.total, self.folder.out))
                if ledger.result.errored:
                    ledger.summary()
            else:
                ledger.summary()
            return ledger.result
        unexpected = None
        with DaskLogs(self.folder.path("logs", "campaign.log")):
            try:
                self._work()
            except KeyboardInterrupt as e:
                # Said in one line at the end, with the command that resumes.
                ledger.result.interrupt(e)
            except CampaignError as e:
                ledger.result.refused = str(e)
            except OSError as e:
                said = write_failure(e, self.folder.out)
                if said is None:
                    unexpected = e
                    said = "%s: %s" % (type(e).__name__, e)
                ledger.result.refused = said
            except BaseException as e:   # still write what finished, then let it go on
                unexpected = e
                ledger.result.refused = "%s: %s" % (type(e).__name__, e)
            finally:
                try:
                    if ledger.bar is not None:
                        ledger.bar.finish()
                    self.workers.shutdown()
                except KeyboardInterrupt as e:
                    # Ctrl-C again while stopping: the runners and simulators
                    # end with this process anyway; the outputs still get
                    # written.
                    ledger.result.interrupt(e)
        self._finish()
        ledger.summary()
        if unexpected is not None:
            raise unexpected
        return ledger.result

    def _finish(self):
        """The outputs from the records; False, with the reason kept for the
        summary, when they cannot be written. An earlier failure stays the
        one the campaign stopped on."""
        try:
            self.ledger.finish()
            return True
        except OSError as e:
            said = write_failure(e, self.folder.out)
            if said is None:
                raise
            self.ledger.result.outputs_failed = said
            return False

    def _work(self):
        config = PluginConfig(algorithm=self.settings.reference, simulator=self.settings.simulator,
                              lockstep=self.settings.lockstep, worlds=self.settings.worlds,
                              latency=self.settings.latency.text if self.settings.latency else None)
        if self.settings.scheduler is None:
            # The driver's module, package and working directory for the
            # runners, as a sequential run from here would have them.
            config.python_path, config.cwd = self.python_path, os.getcwd()
        manifest = self.ledger.manifest
        workers_text = self.workers.start(config, manifest, self.ledger.say)
        self.ledger.run_entry.workers = manifest.workers["count"]
        self.ledger.start(workers_text)
        _, identity, _, campaign_sha, _ = self.identities
        expect = Expect(module_sha256=identity.module_sha256,
                        algorithm_sha256=identity.algorithm_sha256, campaign_sha256=campaign_sha)
        Scheduler(self.workers.client, self.workers.cluster, self.settings, self.ledger, expect,
                  self.folder.known_maps()).run()
