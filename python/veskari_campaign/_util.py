"""Small helpers shared by the driver, the worker side and the runner."""
import ctypes
import ctypes.util
import hashlib
import json
import math
import os
import queue
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import threading

PR_SET_PDEATHSIG = 1
# Set in every process the campaign starts, so that a file that starts a
# campaign when it is imported is caught instead of recursing.
CHILD_ENV = "VESKARI_CAMPAIGN_CHILD"


# Scratch folders are named after the process that owns them, its pid and
# its start time, so that a later campaign can tell those whose owner died
# (a driver or worker killed) and sweep them.
SCRATCH_PREFIX = "veskari-campaign-"
_SCRATCH_NAME = re.compile(r"^veskari-campaign-(?:[a-z]+-)?(\d+)-(\d+)-[^-]+$")


def _start_time(pid):
    """The process's start time in clock ticks since boot, from /proc; None
    when there is no such process (or no /proc)."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        return int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def _alive(pid, started):
    if os.path.isdir("/proc/self"):
        return _start_time(pid) == started
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        pass
    return True


def scratch_folder(parent=None, kind=None):
    """A new scratch folder of this process in `parent` (default: the
    system's temporary folder)."""
    pid = os.getpid()
    return tempfile.mkdtemp(prefix="%s%s%d-%d-" % (SCRATCH_PREFIX, kind + "-" if kind else "", pid,
                                                   _start_time(pid) or 0), dir=parent)


def sweep_scratch(parent=None):
    """Removes the scratch folders in `parent` (default: the system's
    temporary folder) of campaign processes that are gone: only folders of
    this user, named by scratch_folder. Returns how many."""
    parent = parent or tempfile.gettempdir()
    try:
        names = os.listdir(parent)
    except OSError:
        return 0
    removed = 0
    for name in names:
        match = _SCRATCH_NAME.match(name)
        if not match:
            continue
        path = os.path.join(parent, name)
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
            continue
        if _alive(int(match.group(1)), int(match.group(2))):
            continue
        shutil.rmtree(path, ignore_errors=True)
        removed += 1
    return removed


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def package_sha256():
    """Hash of this package's source files, so that a worker still running
    older campaign code is told apart from the driver's."""
    here = os.path.dirname(os.path.abspath(__file__))
    digest = hashlib.sha256()
    for name in sorted(os.listdir(here)):
        if name.endswith(".py"):
            digest.update(name.encode() + b"\0")
            with open(os.path.join(here, name), "rb") as f:
                digest.update(f.read() + b"\0")
    return digest.hexdigest()


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_atomic(path, data):
    """Whole file or nothing: a temporary file beside it, fsync, rename,
    fsync of the directory. A reader (or a rerun after SIGKILL) sees the old
    file or the new one, never a part. `data`: bytes, text, or an iterable
    of either, written as it comes."""
    chunks = [data] if isinstance(data, (str, bytes)) else data
    directory = os.path.dirname(os.path.abspath(path))
    tmp = "%s.tmp-%d" % (path, os.getpid())
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    except OSError as e:
        raise _naming(e, path)
    try:
        try:
            for chunk in chunks:
                view = memoryview(chunk.encode("utf-8") if isinstance(chunk, str) else chunk)
                while view:
                    view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, path)
        fsync_dir(directory)
    except BaseException as e:
        # Tidying up may fail as well (the folder removed, read-only): the
        # first error is the one to say.
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise _naming(e, path)
        raise


def _naming(error, path):
    """The error with the file the caller meant as its filename: os.write
    and fsync name none, the temporary file is not the user's."""
    if error.errno is None:
        return error
    return OSError(error.errno, error.strerror, path)


def as_number(value):
    """A number of a JSON document as a float; NaN for anything else."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return math.nan
    return float(value)


def _nulls(value):
    """NaN and the infinities as null, as the module writes them."""
    if isinstance(value, float):
        return None if math.isnan(value) or math.isinf(value) else value
    if isinstance(value, dict):
        return {k: _nulls(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_nulls(v) for v in value]
    return value


def module_json_items(key, items):
    """module_json's text of {key: list(items)}, one item at a time (an
    iterable of str): what a document too large to hold is written with."""
    first = True
    for item in items:
        text = json.dumps(_nulls(item), sort_keys=True, indent=4, ensure_ascii=False,
                          allow_nan=False)
        yield "%s%s" % ("{\n    %s: [\n" % json.dumps(key, ensure_ascii=False) if first else ",\n",
                        "\n".join(" " * 8 + line for line in text.split("\n")))
        first = False
    yield "{\n    %s: []\n}\n" % json.dumps(key, ensure_ascii=False) if first else "\n    ]\n}\n"


def module_json(value):
    """Text of a results document exactly as the module writes it: keys
    sorted, indent 4, UTF-8 unescaped, shortest round-trip floats with .0 on
    integral ones, null for what is not a number, one line end."""
    return json.dumps(_nulls(value), sort_keys=True, indent=4, ensure_ascii=False,
                      allow_nan=False) + "\n"


def _set_parent_death_signal(parent):
    # In the child, between fork and exec: die with the parent thread.
    libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(1)


def set_own_parent_death_signal(parent):
    """For a process of ours: SIGKILL when the thread that started it ends.
    Returns False when the parent is already gone."""
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    return os.getppid() == parent


def popen_tied(args, **kwargs):
    """Popen for a single-threaded process: the child gets SIGKILL when this
    process ends, however it ends."""
    parent = os.getpid()
    return subprocess.Popen(args, preexec_fn=lambda: _set_parent_death_signal(parent), **kwargs)


class Spawner:
    """Starts processes from one long-lived thread. The kernel's
    parent-death signal fires when the starting *thread* ends, so children
    started from short-lived task threads could be killed behind our back;
    this thread lives as long as the process."""

    _lock = threading.Lock()
    _instance = None

    def __init__(self):
        self._requests = queue.Queue()
        thread = threading.Thread(target=self._serve, name="veskari-campaign-spawner", daemon=True)
        thread.start()

    @classmethod
    def get(cls):
        with cls._lock:
            if cls._instance is None:
                cls._instance = cls()
            return cls._instance

    def _serve(self):
        while True:
            args, kwargs, reply = self._requests.get()
            try:
                reply.put((subprocess.Popen(args, **kwargs), None))
            except BaseException as e:  # handed to the caller
                reply.put((None, e))

    def popen(self, args, **kwargs):
        reply = queue.Queue(maxsize=1)
        self._requests.put((args, kwargs, reply))
        process, error = reply.get()
        if error is not None:
            raise error
        return process
