"""Nobody but the campaign's own user gets in: its simulators close other
users' connections, its local cluster has no address to submit work to, and
a cluster of several machines (network namespaces here) runs over TLS and
refuses clients without the cluster's certificate."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import psutil
import pytest

from campaign_support import (ALGORITHMS, HERE, PYTHON, REPO, SIM, env, grid, kill_tree, load,
                              needs_sim, run_cli, sequential, simulators_under, start_cli, wait_for,
                              wait_gone, without_runtimes, write_json)
from veskari_campaign import CampaignError, parse_descriptions, run_campaign
from veskari_campaign.settings import Settings

GOOD = {"world_name": "open_field", "mission_name": "short_hop", "trials": 1}

NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
PROBE = os.path.join(HERE, "dask_probe.py")
CERTIFICATES = os.path.join(REPO, "scripts", "cluster-certificates.sh")

# One MessagePack-RPC request with no arguments, raw bytes: the client needs
# nothing a user without access to the build could not import.
TALK = r"""
import socket, sys
name = sys.argv[2].encode()
request = bytes([0x94, 0, 1, 0xa0 | len(name)]) + name + b"\x90"
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
try:
    s.sendall(request)
    data = s.recv(1 << 16)
except (ConnectionResetError, BrokenPipeError):
    data = b""
print("answered" if data else "closed")
"""


def other_user_unavailable():
    """Why a client cannot be run as another user here, or None."""
    if os.geteuid() != 0:
        return "running a client as another user (setpriv) needs root"
    if shutil.which("setpriv") is None:
        return "setpriv (util-linux) is not installed"
    done = subprocess.run(AS_NOBODY + [PYTHON, "-c", "pass"], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        return "setpriv cannot switch to uid %d: %s" % (NOBODY, done.stderr.strip()[-200:])
    return None


def talk(port, procedure, as_nobody=False):
    done = subprocess.run((AS_NOBODY if as_nobody else []) + [PYTHON, "-c", TALK, str(port), procedure],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30,
                          cwd="/")
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def listening_ports(process):
    return [c.laddr for c in process.connections(kind="inet") if c.status == psutil.CONN_LISTEN]


def certificates(directory):
    done = subprocess.run([CERTIFICATES, str(directory)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return [os.path.join(str(directory), name) for name in ("ca.pem", "cert.pem", "key.pem")]


def start_probe(address, tls=None, prefix=(), workers=0, seconds=5):
    return subprocess.Popen(
        list(prefix) + [PYTHON, PROBE, address, "--workers", str(workers), "--seconds", str(seconds)]
        + (["--tls"] + list(tls) if tls else []),
        env=env(), cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)


def probe_result(process, seconds=60):
    try:
        out, err = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise AssertionError("the Dask client did not give up within %d s" % seconds)
    return out.strip() or err.strip()[-300:]


def finish(process, seconds=240):
    try:
        return process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        kill_tree(process)
        process.communicate()
        raise AssertionError("the campaign did not finish within %d s" % seconds)


@needs_sim
@pytest.mark.timeout(300)
def test_other_users_cannot_reach_a_campaign_simulator(tmp_path):
    """Another user's cancel_task is closed unread (one line in the
    simulator's log), the campaign's own user is served, and the campaign
    flies as if nobody had tried."""
    reason = other_user_unavailable()
    if reason:
        pytest.skip(reason)
    descriptions = parse_descriptions(grid(seeds=2, trials=2, far=False))
    spec = write_json(tmp_path / "d.json", descriptions)
    out = tmp_path / "out"
    process = start_cli("Slow", spec, out, "--workers", "1", "--no-progress", cwd=str(tmp_path))
    try:
        (simulator,) = wait_for(lambda: simulators_under(tmp_path), seconds=120,
                                what="the campaign's simulator")
        (address,) = wait_for(lambda: listening_ports(simulator), what="the simulator's port")
        assert talk(address.port, "cancel_task", as_nobody=True) == "closed"
        assert talk(address.port, "get_available_worlds") == "answered"
        command = simulator.cmdline()
        assert command[command.index("--allow-uid") + 1] == str(os.getuid())
        with open("/proc/%d/fd/2" % simulator.pid, "rb") as f:
            log = f.read().decode("utf-8", "replace")
        assert re.search(r"refused a connection from 127\.0\.0\.1:\d+ of uid %d \(only uid %d may "
                         r"connect\)" % (NOBODY, os.getuid()), log), log
        assert process.poll() is None, "the campaign ended before the other user tried"
        stdout, stderr = finish(process)
    finally:
        kill_tree(process)
    assert process.returncode == 0, stderr
    reference, _ = sequential(descriptions, tmp_path / "seq", algorithm="Slow")
    assert without_runtimes(load(out / "results.json")) == without_runtimes(reference)


@needs_sim
@pytest.mark.timeout(300)
def test_the_local_cluster_has_no_door(tmp_path):
    """The driver's only listening sockets are the HTTP endpoints Dask always
    opens, on 127.0.0.1, and they serve nothing; a plain Dask client and one
    with a certificate of its own get no cluster there."""
    wrong = certificates(tmp_path / "wrong")
    descriptions = parse_descriptions(grid(seeds=4, trials=3, far=False))
    spec = write_json(tmp_path / "d.json", descriptions)
    process = start_cli("Slow", spec, tmp_path / "out", "--workers", "1", "--no-progress",
                        cwd=str(tmp_path))
    try:
        wait_for(lambda: simulators_under(tmp_path), seconds=120, what="the campaign's simulator")
        addresses = listening_ports(psutil.Process(process.pid))
        assert addresses and {a.ip for a in addresses} == {"127.0.0.1"}
        probes = []
        for a in addresses:
            for path in ("/", "/json/identity.json", "/info/main/workers.html", "/metrics",
                         "/health", "/proxy/8786/127.0.0.1/status"):
                with pytest.raises(urllib.error.HTTPError) as answer:
                    urllib.request.urlopen("http://127.0.0.1:%d%s" % (a.port, path), timeout=10)
                assert answer.value.code == 404, path
            probes += [start_probe("tcp://127.0.0.1:%d" % a.port),
                       start_probe("tls://127.0.0.1:%d" % a.port, tls=wrong)]
        results = [probe_result(p) for p in probes]
        assert all(r.startswith("refused: ") for r in results), results
        assert process.poll() is None, "the campaign ended before the clients tried"
        stdout, stderr = finish(process)
    finally:
        kill_tree(process)
    assert process.returncode == 0, stderr


@needs_sim
def test_a_simulator_without_allow_uid_is_not_run_open(tmp_path):
    """A build from before the option, as its command line refuses it."""
    old = tmp_path / "veskari-sim"
    old.write_text("#!/bin/sh\n"
                   "for a in \"$@\"; do if [ \"$a\" = --allow-uid ]; then\n"
                   "  echo \"veskari-sim: The following arguments were not expected: --allow-uid\" >&2\n"
                   "  exit 2; fi; done\n"
                   "exec %s \"$@\"\n" % SIM)
    old.chmod(0o755)
    with pytest.raises(CampaignError) as caught:
        run_campaign("%s:Straight" % ALGORITHMS, [GOOD], str(tmp_path / "out"), progress=False,
                     simulator=str(old))
    assert str(caught.value).endswith(
        "exited with status 2 at start: veskari-sim: The following arguments were not expected: "
        "--allow-uid (a build without --allow-uid: rebuild it)")
    assert not (tmp_path / "out").exists()


# -- the cluster's certificates, given to the driver ------------------------------


@pytest.fixture(scope="module")
def cluster_files(tmp_path_factory):
    """Two clusters' certificates (a/ and b/), and a/'s key with a passphrase."""
    directory = tmp_path_factory.mktemp("tls")
    certificates(directory / "a")
    certificates(directory / "b")
    subprocess.run(["openssl", "pkey", "-in", str(directory / "a" / "key.pem"), "-aes256",
                    "-passout", "pass:secret", "-out", str(directory / "a" / "locked.pem")],
                   check=True, capture_output=True, timeout=30)
    return str(directory)


A = {"tls_ca": "a/ca.pem", "tls_cert": "a/cert.pem", "tls_key": "a/key.pem"}


@pytest.mark.parametrize("kwargs, message", [
    (A, "--tls-ca, --tls-cert and --tls-key are for a cluster's --scheduler: the local cluster "
        "talks in memory"),
    ({"scheduler": "tls://127.0.0.1:1", "tls_ca": "a/ca.pem"},
     "--tls-ca, --tls-cert and --tls-key go together (missing: --tls-cert, --tls-key)"),
    (dict(A, scheduler="tcp://127.0.0.1:1"),
     "--scheduler tcp://127.0.0.1:1 is plain TCP: the cluster's certificates (--tls-*) need a "
     "tls://HOST:PORT scheduler"),
    (dict(A, scheduler="tls://127.0.0.1:1", tls_ca="a/none.pem"),
     "--tls-ca {d}/a/none.pem: No such file or directory"),
    (dict(A, scheduler="tls://127.0.0.1:1", tls_ca="a/key.pem"),
     "--tls-ca {d}/a/key.pem: not a PEM certificate"),
    (dict(A, scheduler="tls://127.0.0.1:1", tls_key="b/key.pem"),
     "--tls-cert {d}/a/cert.pem and --tls-key {d}/b/key.pem: not a PEM certificate and its key"),
    (dict(A, scheduler="tls://127.0.0.1:1", tls_key="a/locked.pem"),
     "--tls-key {d}/a/locked.pem is encrypted: the cluster needs a key without a passphrase"),
], ids=["local", "partial", "tcp", "missing", "ca-not-pem", "other-key", "encrypted-key"])
def test_bad_tls_options(tmp_path, cluster_files, kwargs, message):
    kwargs = {k: os.path.join(cluster_files, v) if k.startswith("tls_") else v
              for k, v in kwargs.items()}
    with pytest.raises(CampaignError) as caught:
        run_campaign("%s:Straight" % ALGORITHMS, [GOOD], str(tmp_path / "out"), progress=False,
                     **kwargs)
    assert message.format(d=cluster_files) in str(caught.value)
    assert not (tmp_path / "out").exists()


def test_certificates_make_a_bare_scheduler_address_tls(tmp_path, cluster_files):
    files = {k: os.path.join(cluster_files, v) for k, v in A.items()}
    settings = Settings.check("%s:Straight" % ALGORITHMS, [GOOD], str(tmp_path / "out"),
                              scheduler="127.0.0.1:8786", **files)
    assert settings.scheduler == "tls://127.0.0.1:8786"
    assert settings.tls == {"ca": files["tls_ca"], "cert": files["tls_cert"], "key": files["tls_key"]}


@needs_sim
@pytest.mark.parametrize("scheduler, config, message", [
    ("tls://127.0.0.1:1", {},
     "--scheduler tls://127.0.0.1:1 needs the cluster's certificates: --tls-ca, --tls-cert and "
     "--tls-key (or distributed.comm.tls in the Dask configuration)"),
    ("tcp://127.0.0.1:1", {"distributed.comm.require-encryption": True},
     "--scheduler tcp://127.0.0.1:1 is not TLS, and the Dask configuration requires encryption "
     "(distributed.comm.require-encryption): use tls://"),
], ids=["tls-without-certificates", "tcp-where-encryption-required"])
def test_dask_configuration_without_what_the_scheduler_needs(tmp_path, scheduler, config, message):
    import dask
    import distributed  # noqa: F401  (its defaults in dask.config first)
    config = dict({"distributed.comm.tls.ca-file": None, "distributed.comm.tls.client.cert": None},
                  **config)
    with dask.config.set(config), pytest.raises(CampaignError) as caught:
        run_campaign("%s:Straight" % ALGORITHMS, [GOOD], str(tmp_path / "out"), progress=False,
                     scheduler=scheduler)
    assert str(caught.value) == message
    assert not (tmp_path / "out").exists()


# -- a cluster of "machines": network namespaces on a bridge ---------------------


def ip(*args, check=True):
    return subprocess.run(["ip"] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=20, check=check)


class Machines:
    """Network namespaces, each with its own address on a bridge in this
    one (like machines on one network); this namespace is the driver's
    machine. `close` ends every process started in them, then removes them,
    their links and the bridge; it is safe to call after a partial start."""

    PREFIX = "vkd"

    def __init__(self, names):
        self.tag = "%s%d" % (self.PREFIX, os.getpid())
        # A subnet of its own per test process: 10.(200+)...
        n = os.getpid() % 50000
        self.net = "10.%d.%d" % (200 + n // 256 % 50, n % 256)
        self.bridge = self.tag + "b"
        self.namespaces = []
        self.address = {}
        self.processes = []
        self._sweep()
        try:
            ip("link", "add", self.bridge, "type", "bridge")
            ip("addr", "add", self.net + ".1/24", "dev", self.bridge)
            ip("link", "set", self.bridge, "up")
            for i, name in enumerate(names):
                self._add(i, name)
        except BaseException:
            self.close()
            raise

    @classmethod
    def unavailable(cls):
        if os.geteuid() != 0:
            return "network namespaces need root"
        if shutil.which("ip") is None:
            return "ip (iproute2) is not installed"
        name = "%s%d-probe" % (cls.PREFIX, os.getpid())
        made = ip("netns", "add", name, check=False)
        if made.returncode != 0:
            return "cannot make a network namespace: %s" % made.stderr.strip()
        ip("netns", "del", name, check=False)
        bridge = "%s%dp" % (cls.PREFIX, os.getpid())
        made = ip("link", "add", bridge, "type", "bridge", check=False)
        if made.returncode != 0:
            return "cannot make a bridge: %s" % made.stderr.strip()
        ip("link", "del", bridge, check=False)
        return None

    def _sweep(self):
        """Namespaces and bridges of earlier test processes that were killed
        before they could clean up."""
        listed = ip("netns", "list", check=False).stdout.split()
        links = re.findall(r"^\d+: (%s\d+b):" % self.PREFIX,
                           ip("-o", "link", "show", check=False).stdout, re.M)
        for name in listed + links:
            match = re.match(r"^%s(\d+)" % self.PREFIX, name)
            if not match or psutil.pid_exists(int(match.group(1))):
                continue
            if name in listed:
                self._empty(name)
                ip("netns", "del", name, check=False)
            else:
                ip("link", "del", name, check=False)

    def _add(self, i, name):
        ns = "%s-%s" % (self.tag, name)
        host_end, ns_end = "%sh%d" % (self.tag, i), "%sn%d" % (self.tag, i)
        ip("netns", "add", ns)
        self.namespaces.append(ns)
        ip("link", "add", host_end, "type", "veth", "peer", "name", ns_end)
        ip("link", "set", ns_end, "netns", ns)
        ip("link", "set", host_end, "master", self.bridge)
        ip("link", "set", host_end, "up")
        address = "%s.%d" % (self.net, i + 2)
        ip("-n", ns, "addr", "add", address + "/24", "dev", ns_end)
        ip("-n", ns, "link", "set", ns_end, "up")
        ip("-n", ns, "link", "set", "lo", "up")
        self.address[name] = address

    def start(self, name, args, log):
        """A process in machine `name`'s namespace, its output in `log`."""
        with open(log, "wb") as f:
            p = subprocess.Popen(["ip", "netns", "exec", "%s-%s" % (self.tag, name)] + args,
                                 env=env(), cwd=os.path.dirname(log), stdin=subprocess.DEVNULL,
                                 stdout=f, stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append(p)
        return p

    def prefix(self, name):
        return ["ip", "netns", "exec", "%s-%s" % (self.tag, name)]

    @staticmethod
    def _empty(ns):
        # Everything still in the namespace is a process this test started
        # there (a worker's nanny leaves its worker behind when killed).
        for _ in range(50):
            pids = [int(p) for p in ip("netns", "pids", ns, check=False).stdout.split()]
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in self.processes:
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait(15)
        for ns in self.namespaces:
            self._empty(ns)
            # Its veth goes with it, and with it the other end on the bridge.
            ip("netns", "del", ns, check=False)
        self.namespaces = []
        ip("link", "del", self.bridge, check=False)


def reachable(machines, source, address, port, seconds=10):
    """Whether a TCP connection from machine `source` reaches address:port."""
    code = ("import socket, sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), "
            "timeout=%g)" % seconds)
    done = subprocess.run(machines.prefix(source) + [PYTHON, "-c", code, address, str(port)],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=seconds + 20)
    return done.returncode == 0


@needs_sim
@pytest.mark.slow
@pytest.mark.timeout(600)
def test_tls_cluster_across_machines():
    """A scheduler and two workers on machines of their own, all over TLS
    with certificates made by scripts/cluster-certificates.sh: the campaign
    gives the sequential document; the campaign's driver with plain TCP or
    with another cluster's certificate is refused in one line, --out
    untouched."""
    reason = Machines.unavailable()
    if reason:
        pytest.skip(reason)
    scratch = tempfile.mkdtemp(prefix="veskari-tls-cluster-")
    machines = None
    try:
        right = certificates(os.path.join(scratch, "certs"))
        wrong = certificates(os.path.join(scratch, "other-certs"))
        tls = ["--tls-ca-file", right[0], "--tls-cert", right[1], "--tls-key", right[2]]
        machines = Machines(["scheduler", "w0", "w1"])
        host = machines.address["scheduler"]
        address = "tls://%s:8786" % host
        machines.start("scheduler", [PYTHON, "-m", "distributed.cli.dask_scheduler", "--protocol",
                                     "tls", "--host", host, "--port", "8786", "--dashboard-address",
                                     "127.0.0.1:0"] + tls, os.path.join(scratch, "scheduler.log"))
        for w in ("w0", "w1"):
            os.makedirs(os.path.join(scratch, w))
            machines.start(w, [PYTHON, "-m", "distributed.cli.dask_worker", address, "--host",
                               machines.address[w], "--nthreads", "1", "--dashboard-address",
                               "127.0.0.1:0", "--name", w, "--local-directory",
                               os.path.join(scratch, w)] + tls,
                           os.path.join(scratch, w, "worker.log"))
        scheduler = machines.processes[0]
        deadline = time.monotonic() + 60
        while not reachable(machines, "w0", host, 8786, seconds=2):
            assert scheduler.poll() is None, open(os.path.join(scratch, "scheduler.log")).read()
            if time.monotonic() > deadline:
                pytest.skip("the scheduler's namespace is not reachable from another one through "
                            "the bridge (a firewall on bridged traffic?)")
            time.sleep(0.5)
        joined = probe_result(start_probe(address, tls=right, workers=2, seconds=90), seconds=150)
        assert joined == "connected 2", joined

        descriptions = parse_descriptions(grid(seeds=2, trials=1))
        spec = write_json(os.path.join(scratch, "d.json"), descriptions)
        refused = {}
        for name, scheduler, files in (("plain", "tcp://%s:8786" % host, []),
                                       ("wrong", address, wrong)):
            extra = ["--scheduler", scheduler, "--no-progress"]
            for option, path in zip(("--tls-ca", "--tls-cert", "--tls-key"), files):
                extra += [option, path]
            refused[name] = run_cli("Straight", spec, os.path.join(scratch, name), *extra,
                                    cwd=scratch, timeout=120)
        for name, done in refused.items():
            assert done.returncode == 2, (name, done.stderr)
            (line,) = done.stderr.splitlines()
            assert line.startswith("veskari_campaign: error: cannot reach the scheduler "), line
            assert not os.path.exists(os.path.join(scratch, name)), name

        out = os.path.join(scratch, "out")
        done = run_cli("Straight", spec, out, "--scheduler", address, "--tls-ca", right[0],
                       "--tls-cert", right[1], "--tls-key", right[2], "--no-progress",
                       cwd=scratch, timeout=300)
        assert done.returncode == 0, done.stderr
        assert "warning" not in done.stderr
        reference, _ = sequential(descriptions, os.path.join(scratch, "seq"))
        assert without_runtimes(load(os.path.join(out, "results.json"))) == without_runtimes(reference)
        manifest = load(os.path.join(out, "manifest.json"))
        assert manifest["scheduler"] == address
        # The command that resumes it carries the certificates.
        assert "--tls-ca %s --tls-cert %s --tls-key %s" % tuple(right) in manifest["command"]
        assert sorted(a.rsplit(":", 1)[0] for a in manifest["workers"]["addresses"]) == \
            ["tls://" + machines.address[w] for w in ("w0", "w1")]
    finally:
        if machines is not None:
            machines.close()
        shutil.rmtree(scratch, ignore_errors=True)
    assert wait_gone(scratch) == []
