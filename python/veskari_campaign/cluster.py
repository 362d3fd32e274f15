"""The Dask side of a campaign: a local cluster inside the driver's process,
or a connection to a scheduler started by hand; the campaign's plugin on
every worker; Dask's own log lines kept off the terminal.

Whoever can submit a task to a Dask scheduler runs any code on its workers
as their user. The local cluster therefore has no address another process
can reach: its scheduler and workers talk in memory (inproc://), and the
HTTP endpoints Dask always opens (on 127.0.0.1) serve no route. A scheduler
started by hand is reached over TLS where the user says how (--tls-*, or
Dask's own configuration); plain TCP still works, with a warning.
"""
import logging
import os
import ssl

from .errors import CampaignError
from .messages import PluginConfig
from .worker import PLUGIN_NAME, RESOURCE, CampaignPlugin

CONNECT_SECONDS = 10.0
WORKERS_SECONDS = 60.0
# Schemes whose connections are encrypted and authenticated by certificates.
TLS_SCHEMES = ("tls", "wss")
# Dask opens an HTTP server on every scheduler and worker whatever it is
# told; with no routes it answers 404 to everything (no worker list, no call
# stacks, no proxy to other ports).
NO_HTTP_ROUTES = {"distributed.scheduler.http.routes": [],
                  "distributed.worker.http.routes": []}


def scheme(address):
    return address.split("://", 1)[0].lower() if "://" in address else "tcp"


def security(settings):
    """The Security to reach settings.scheduler with: the campaign's
    --tls-* files, else Dask's configuration (distributed.comm.tls.*).
    CampaignError when a tls:// scheduler has neither."""
    from distributed.security import Security
    if settings.tls is not None:
        return Security(tls_ca_file=settings.tls["ca"], tls_client_cert=settings.tls["cert"],
                        tls_client_key=settings.tls["key"], require_encryption=True)
    configured = Security()
    encrypted = scheme(settings.scheduler) in TLS_SCHEMES
    if encrypted and not (configured.tls_ca_file and configured.tls_client_cert):
        raise CampaignError("--scheduler %s needs the cluster's certificates: --tls-ca, --tls-cert "
                            "and --tls-key (or distributed.comm.tls in the Dask configuration)"
                            % settings.scheduler)
    if not encrypted and configured.require_encryption:
        raise CampaignError("--scheduler %s is not TLS, and the Dask configuration requires "
                            "encryption (distributed.comm.require-encryption): use tls://"
                            % settings.scheduler)
    return configured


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
        address = self.settings.scheduler
        try:
            self.client = Client(address, timeout=CONNECT_SECONDS, set_as_default=False,
                                 security=security(self.settings))
        except (OSError, TimeoutError, ValueError, ssl.SSLError) as e:
            text = str(e).strip().splitlines()
            raise CampaignError("cannot reach the scheduler %s: %s"
                                % (self.settings.scheduler, text[0] if text else type(e).__name__))
        if scheme(address) not in TLS_SCHEMES:
            self.settings.stream.write(
                "warning: %s is plain %s: anyone who can reach that scheduler runs any code on its "
                "workers, as their user; use tls:// (README \"On a Dask cluster\")\n"
                % (address, scheme(address).upper()))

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
        import dask
        from distributed import Client, LocalCluster
        count = self.settings.workers or n_cores
        with dask.config.set(NO_HTTP_ROUTES):
            # inproc:// named, not left to Dask: a configuration asking for
            # encryption or another scheme would otherwise open a port.
            self.cluster = LocalCluster(
                n_workers=count, threads_per_worker=1, processes=False, protocol="inproc://",
                dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                scheduler_kwargs={"dashboard": False}, resources={RESOURCE: 1}, memory_limit=0)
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
