"""The Dask side of a campaign: a local cluster inside the driver's process,
or a connection to a scheduler started by hand; the campaign's plugin on
every worker; Dask's own log lines kept off the terminal."""
import logging
import os

from .errors import CampaignError
from .messages import PluginConfig
from .worker import PLUGIN_NAME, RESOURCE, CampaignPlugin

CONNECT_SECONDS = 10.0
WORKERS_SECONDS = 60.0


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class _QuietFileHandler(logging.FileHandler):
    def handleError(self, record):
        pass    # a full or lost --out is said once, by the campaign, not per log line


class DaskLogs:
    """Dask's own log lines, and those of the asyncio loop it runs on
    ("Future exception was never retrieved" from a connection closing),
    go to logs/campaign.log, not over the progress line."""

    NAMES = ("distributed", "asyncio")

    def __init__(self, path):
        self.loggers = [logging.getLogger(name) for name in self.NAMES]
        self.handler = _QuietFileHandler(path)
        self.handler.setFormatter(logging.Formatter("%(asctime)s %(name)s %(levelname)s %(message)s"))

    def __enter__(self):
        self.saved = [(l.handlers[:], l.propagate, l.level) for l in self.loggers]
        for logger in self.loggers:
            logger.handlers[:] = [self.handler]
            logger.propagate = False
            logger.setLevel(logging.WARNING)
        return self

    def __exit__(self, *exc):
        for logger, (handlers, propagate, level) in zip(self.loggers, self.saved):
            logger.handlers[:], logger.propagate = handlers, propagate
            # The cluster's last messages about its closed connections
            # arrive after close() returns; they are not news. The asyncio
            # logger is the program's own again.
            logger.setLevel(max(level, logging.WARNING) if logger.name == "distributed" else level)
        self.handler.close()


class Workers:
    """The workers a campaign runs on. `start` fills in the manifest's
    scheduler and workers and returns the progress line's words for them."""

    def __init__(self, settings):
        self.settings = settings
        self.client = None
        self.cluster = None

    def connect(self):
        """To the scheduler given: unreachable, it is refused before --out is
        touched."""
        from distributed import Client
        try:
            self.client = Client(self.settings.scheduler, timeout=CONNECT_SECONDS,
                                 set_as_default=False)
        except (OSError, TimeoutError, ValueError) as e:
            text = str(e).strip().splitlines()
            raise CampaignError("cannot reach the scheduler %s: %s"
                                % (self.settings.scheduler, text[0] if text else type(e).__name__))

    def start(self, config: PluginConfig, manifest, say):
        n_cores = cores()
        if self.settings.scheduler is None:
            text = self._start_local(config, manifest, n_cores, say)
        else:
            self._wait_for_workers()
        responses = self.client.register_worker_plugin(CampaignPlugin(config), name=PLUGIN_NAME)
        for address, response in sorted((responses or {}).items()):
            if isinstance(response, dict) and response.get("status") == "error":
                raise CampaignError("worker %s cannot take part: %s" % (
                    address, response.get("exception_text") or response.get("exception")))
        if self.settings.scheduler is not None:
            addresses = sorted(self.client.scheduler_info()["workers"])
            text = "%d workers at %s" % (len(addresses), self.settings.scheduler)
            manifest.scheduler = self.settings.scheduler
            manifest.workers = {"count": len(addresses), "cores": n_cores, "default": False,
                                "kind": "dask-worker processes", "addresses": addresses}
        return text

    def _start_local(self, config, manifest, n_cores, say):
        from distributed import Client, LocalCluster
        count = self.settings.workers or n_cores
        self.cluster = LocalCluster(
            n_workers=count, threads_per_worker=1, processes=False,
            dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
            resources={RESOURCE: 1}, memory_limit=0)
        self.client = Client(self.cluster, set_as_default=False)
        manifest.scheduler = "local"
        manifest.workers = {
            "count": count, "cores": n_cores, "default": self.settings.workers is None,
            "kind": "in-process Dask workers, each owning one runner process and one simulator"}
        if count > n_cores:
            say("note: %d workers on %d cores: every `_tick` figure will be inflated"
                % (count, n_cores))
        return "%d workers (%s, %d cores)" % (
            count, "one per core" if self.settings.workers is None else "--workers", n_cores)

    def _wait_for_workers(self):
        try:
            self.client.wait_for_workers(1, timeout=WORKERS_SECONDS)
        except Exception:
            raise CampaignError("no worker joined the scheduler %s within %.0f s: start "
                                "workers with dask-worker (README \"Campaigns\")"
                                % (self.settings.scheduler, WORKERS_SECONDS))

    def close_client(self):
        if self.client is not None:
            try:
                self.client.close(timeout=10)
            except Exception:
                pass
            self.client = None

    def shutdown(self):
        if self.client is not None and self.settings.scheduler is not None and \
                self.client.status == "running":   # a lost scheduler would be waited for
            try:
                # The workers stay; their runners and simulators go.
                self.client.unregister_worker_plugin(PLUGIN_NAME)
            except Exception:
                pass
        self.close_client()
        if self.cluster is not None:
            # Closing the workers tears their plugins down: runners and
            # simulators end with them.
            try:
                self.cluster.close(timeout=30)
            except Exception:
                pass
            self.cluster = None
