"""The scheduling loop: hands descriptions to the Dask workers, at most as
many as there are workers, and decides what each reply means: finished,
another attempt, or failed for good."""
import collections
import hashlib
import itertools
import os
import queue
import threading
import time

from .descriptions import label
from .errors import CampaignError
from .folder import map_name
from .messages import FINISHED, REFUSED, Expect, Task, TaskReply
from .worker import RESOURCE, STARTED_TOPIC, run_description

# Dask gives up on a description this often as its workers die.
GIVE_UP_BLAMED = 3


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
        future = self.client.submit(run_description, task.to_json(), key=key, pure=False,
                                    resources={RESOURCE: 1}, retries=0, priority=self.total - i)
        future.add_done_callback(self._completed)

    def _fill(self):
        # No more descriptions with Dask than there are workers: a
        # description queued on a worker counts as running there, and Dask
        # blames every description on a worker that dies (four deaths and it
        # gives up on it), so queued bystanders of a description that kills
        # its workers would be given up too.
        while self.waiting and len(self.running) < self.slots:
            self._submit(self.waiting.popleft())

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
                        with self.lock:
                            self.slots = self._slots()
                            self._fill()
                    self.ledger.bar.tick()
                    continue
                try:
                    reply = TaskReply.from_json(future.result())
                except KilledWorker as e:
                    reply = self._killed(i, future.key, e)
                except Exception as e:
                    reply = TaskReply(i, self.attempts[i], "failed", retry=True,
                                      error="%s: %s" % (type(e).__name__, e))
                future.release()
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

    def _slots(self):
        """Workers that can take a description now."""
        if self.cluster is not None:
            return max(1, len(self.cluster.workers))
        try:
            return max(1, len(self.client.scheduler_info()["workers"]))
        except Exception:
            return 1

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
