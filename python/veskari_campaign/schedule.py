"""The scheduling loop: hands descriptions to the Dask workers, at most as
many as there are workers, and decides what each reply means: finished,
another attempt, or failed for good.

The loop never waits without end: a scheduler whose connection is lost and
not back within Dask's reconnect window, or no worker able to run the
campaign for WORKERS_SECONDS, stops the campaign with one line. A worker
that runs other campaign code offers another resource (worker.RESOURCE
carries the code's digest), so Dask never hands it a description; it is
named once and left out."""
import collections
import hashlib
import itertools
import os
import queue
import threading
import time

from .cluster import CONNECT_SECONDS, WORKERS_SECONDS
from .descriptions import label
from .errors import CampaignError
from .folder import map_name
from .messages import FINISHED, REFUSED, Expect, Task, TaskReply
from .worker import RESOURCE, RESOURCE_PREFIX, STARTED_TOPIC, run_description

# Dask gives up on a description this often as its workers die.
GIVE_UP_BLAMED = 3
# Beyond the client's reconnect window (its connect time-out): the client
# closes itself when the window ends; this bounds the wait if it does not.
LOST_SLACK_SECONDS = 5.0
# The most a look at the scheduler's workers may take.
INFO_SECONDS = 10.0


class Scheduler:
    def __init__(self, client, cluster, settings, ledger, expect: Expect, maps_known):
        self.client = client
        self.cluster = cluster
        self.settings = settings
        self.ledger = ledger
        self.descriptions = settings.descriptions
        self.total = len(self.descriptions)
        self.expect = expect
        self.token = hashlib.sha256(("%s %s %s" % (ledger.folder.out, time.time(), os.getpid()))
                                    .encode()).hexdigest()[:12]
        self.maps_known = maps_known
        self.maps_asked = set()
        self.maps_supported = True
        self.attempts = {}
        self.errors = {i: [] for i in ledger.pending}
        self.blamed = {}
        self.keys = itertools.count()
        self.waiting = collections.deque(ledger.pending)   # input order
        self.running = {}                                  # key -> (index, asked for its map)
        self.done = queue.Queue()                          # (future, index)
        self.lock = threading.Lock()
        self.slots = 1
        self.stopping = False
        self.disconnected = None        # monotonic time the scheduler's connection was lost
        self.no_worker = None           # since when no worker can run the campaign
        self.left_out = set()           # workers named as running other code

    # -- dispatch (under the lock) ---------------------------------------------

    def _submit(self, i):
        self.attempts[i] = self.attempts.get(i, 0) + 1
        name = map_name(self.descriptions[i])
        want_map = self.maps_supported and name not in self.maps_known and name not in self.maps_asked
        if want_map:
            self.maps_asked.add(name)
        key = "veskari-campaign-%s-%05d-%d" % (self.token, i, next(self.keys))
        task = Task(index=i, attempt=self.attempts[i], description=self.descriptions[i],
                    expect=self.expect, map=want_map, timeout=self.settings.timeout, key=key)
        self.running[key] = (i, want_map)
        try:
            future = self.client.submit(run_description, task.to_json(), key=key, pure=False,
                                        resources={RESOURCE: 1}, retries=0,
                                        priority=self.total - i)
        except Exception:
            # The client closed (the scheduler lost): the loop says so.
            del self.running[key]
            self.attempts[i] -= 1
            if want_map:
                self.maps_asked.discard(name)
            self.waiting.appendleft(i)
            return False
        future.add_done_callback(self._completed)
        return True

    def _connected(self):
        return self.cluster is not None or getattr(self.client, "status", "running") == "running"

    def _fill(self):
        # No more descriptions with Dask than there are workers: a
        # description queued on a worker counts as running there, and Dask
        # blames every description on a worker that dies (four deaths and it
        # gives up on it), so queued bystanders of a description that kills
        # its workers would be given up too.
        while self.waiting and len(self.running) < self.slots and self._connected():
            if not self._submit(self.waiting.popleft()):
                break

    def _completed(self, future):
        # On Dask's callback thread: the next description goes out before
        # the driver looks at this one's result.
        with self.lock:
            i, wanted_map = self.running.pop(future.key)
            if wanted_map:
                self.maps_asked.discard(map_name(self.descriptions[i]))
            self.done.put((future, i))
            if not self.stopping:
                self._fill()

    # -- the loop ----------------------------------------------------------------

    def run(self):
        try:
            from distributed.scheduler import KilledWorker
        except ImportError:
            from distributed import KilledWorker
        from concurrent.futures import CancelledError
        self.slots = self._slots()
        try:
            with self.lock:
                self._fill()
            checked = time.monotonic()
            while True:
                with self.lock:
                    if not self.waiting and not self.running and self.done.empty():
                        break
                try:
                    future, i = self.done.get(timeout=0.5)
                except queue.Empty:
                    if time.monotonic() - checked > 1.0:
                        checked = time.monotonic()
                        self._check_connection()
                        slots = self._slots()
                        with self.lock:
                            self.slots = slots
                            self._fill()
                    self.ledger.bar.tick()
                    continue
                try:
                    reply = TaskReply.from_json(future.result())
                except KilledWorker as e:
                    reply = self._killed(i, future.key, e)
                except CancelledError as e:
                    if self._connected():
                        reply = TaskReply(i, self.attempts[i], "failed", retry=True,
                                          error="%s: %s" % (type(e).__name__, e))
                    else:
                        # Dask cancels everything when the scheduler's
                        # connection drops: not the description's fault. It
                        # goes again if the scheduler is back in time.
                        self._lost_connection()
                        self.attempts[i] -= 1
                        with self.lock:
                            self.waiting.appendleft(i)
                        continue
                except Exception as e:
                    reply = TaskReply(i, self.attempts[i], "failed", retry=True,
                                      error="%s: %s" % (type(e).__name__, e))
                try:
                    future.release()
                except Exception:
                    pass
                # Outside the lock: the records' fsyncs must not hold up the
                # next description's dispatch.
                if self._take(i, reply):
                    with self.lock:
                        self.waiting.appendleft(i)
                        self._fill()
                self.ledger.bar.tick()
        finally:
            with self.lock:
                self.stopping = True

    def _killed(self, i, key, error):
        """Dask gave up on a description because the workers it was on
        died. It blames every description a dying worker had, also one
        merely waiting there: only one that was running each time is the
        cause. The others go again, a bounded number of times."""
        allowed = getattr(error, "allowed_failures", 3)
        try:
            started = sum(1 for _, msg in self.client.get_events(STARTED_TOPIC)
                          if isinstance(msg, dict) and msg.get("key") == key)
        except Exception:
            started = allowed + 1
        attempt = self.attempts.get(i, 0)
        if started > allowed:
            return TaskReply(i, attempt, "failed", retry=False,
                             error="the worker running it died each of the %d times it ran "
                                   "(Dask gave up)" % started)
        self.blamed[i] = self.blamed.get(i, 0) + 1
        if self.blamed[i] > GIVE_UP_BLAMED:
            return TaskReply(i, attempt, "failed", retry=False,
                             error="Dask gave up on it %d times as its workers died" % self.blamed[i])
        self.attempts[i] -= 1   # not its fault: does not count as an attempt
        return TaskReply(i, attempt, "failed", retry=True,
                         error="requeued: Dask gave up on it while it waited on dying workers")

    # -- the scheduler and its workers --------------------------------------------

    def _lost_connection(self):
        if self.disconnected is None:
            self.disconnected = time.monotonic()
            self.ledger.say("the connection to the scheduler %s was lost; waiting up to %.0f s "
                            "for it" % (self.settings.scheduler, CONNECT_SECONDS))

    def _check_connection(self):
        """Raises CampaignError once the scheduler is lost for good: the
        client closed after its reconnect window, or the window is long
        past."""
        if self._connected():
            self.disconnected = None
            return
        self._lost_connection()
        status = getattr(self.client, "status", "closed")
        waited = time.monotonic() - self.disconnected
        if status in ("closing", "closed") or waited > CONNECT_SECONDS + LOST_SLACK_SECONDS:
            raise CampaignError("lost the Dask scheduler %s: its connection closed and it did not "
                                "come back within %.0f s" % (self.settings.scheduler, waited))

    def _workers(self):
        """{address: resources} of the scheduler's workers; None when the
        scheduler does not answer in time."""
        client = self.client
        try:
            if hasattr(client, "_update_scheduler_info"):
                client.sync(client._update_scheduler_info, callback_timeout=INFO_SECONDS)
                info = client._scheduler_identity
            else:
                info = client.scheduler_info()
            return {a: w.get("resources") or {} for a, w in info.get("workers", {}).items()}
        except Exception:
            return None

    def _slots(self):
        """Workers that can take a description now. On a cluster, a worker
        whose plugin offers another resource runs other campaign code: named
        once, and left out by Dask itself."""
        if self.cluster is not None:
            return max(1, len(self.cluster.workers))
        if not self._connected():
            return self.slots
        workers = self._workers()
        if workers is None:
            return self.slots
        usable = [a for a, r in workers.items() if r.get(RESOURCE)]
        other = sorted(a for a, r in workers.items() if not r.get(RESOURCE) and
                       any(k.startswith(RESOURCE_PREFIX) for k in r))
        for address in other:
            if address not in self.left_out:
                self.left_out.add(address)
                self.ledger.say("warning: worker %s runs other veskari_campaign code than the "
                                "driver: restart the workers after an update; it is left out, "
                                "the descriptions go to the other workers" % address)
        if usable:
            self.no_worker = None
        elif other and len(other) == len(workers):
            raise CampaignError("no worker runs this campaign's code (%d left out: %s runs other "
                                "veskari_campaign code than the driver): restart the workers "
                                "after an update" % (len(other), other[0]))
        else:
            if self.no_worker is None:
                self.no_worker = time.monotonic()
            if time.monotonic() - self.no_worker > WORKERS_SECONDS:
                raise CampaignError("no worker of the scheduler %s could run the descriptions for "
                                    "%.0f s: start workers with dask-worker (README \"Campaigns\")"
                                    % (self.settings.scheduler, WORKERS_SECONDS))
        return max(1, len(usable))

    def _take(self, i, reply):
        """Handles one reply; True when the description should run again."""
        where = "worker %s" % reply.worker if reply.worker else "Dask"
        self.ledger.attempt_log(i, self.attempts[i], where, reply.simulator_port, reply.log)
        if reply.status == REFUSED:
            raise CampaignError(reply.error)
        if reply.status == FINISHED:
            self.ledger.check_simulator(reply, where)
            self._keep_map(i, reply)
            self.ledger.finished(i, reply, self.attempts[i], self.errors[i],
                                 map_name(self.descriptions[i]) in self.maps_known, where)
            return False
        error = "%s: %s" % (where, reply.error)
        self.errors[i].append(error)
        if reply.retry and self.attempts[i] <= self.settings.retries:
            self.ledger.say("retrying #%d %s: %s" % (i, label(self.descriptions[i]), error))
            return True
        self.ledger.failed(i, error, self.errors[i], self.attempts[i], reply.error_type)
        return False

    def _keep_map(self, i, reply):
        if reply.map is not None:
            self.ledger.save_map(self.descriptions[i], reply.map)
            self.maps_known.add(map_name(self.descriptions[i]))
        if reply.map_unsupported:
            self.maps_supported = False
