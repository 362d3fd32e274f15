"""Talking to veskari-sim from the tests: a server process on a free port and a
plain msgpack-rpc client over a socket, without the veskari module."""
import json
import os
import socket
import subprocess
import sys

import msgpack

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools"))
import build_tree  # noqa: E402

SIM_BINARY = build_tree.sim_binary()

RUNNING, FAILED, COMPLETED = 2, 4, 5


class SimProcess:
    """A veskari-sim on a free port; in lockstep with 20 ms steps unless the
    arguments choose the time mode (or pass mode=() for the default)."""

    def __init__(self, *args, mode=("--lockstep", "0.02")):
        if "--realtime" in args or "--lockstep" in args:
            mode = ()
        self.proc = subprocess.Popen([SIM_BINARY, "--port", "0", *mode, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("veskari-sim listening on "), (line, self.proc.stderr.read())
        self.port = int(line.rsplit(":", 1)[1])

    def client(self):
        return RpcClient(self.port)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """Stops the server; it must shut down cleanly on SIGTERM (under the
        sanitizers that also means no error or leak report)."""
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        errors = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        assert self.proc.returncode == 0, errors
        return errors


class RemoteError(Exception):
    pass


class RpcClient:
    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.unpacker = msgpack.Unpacker(raw=False)
        self.next_id = 0

    def close(self):
        self.sock.close()

    def send(self, payload):
        self.sock.sendall(payload)

    def receive(self):
        while True:
            for message in self.unpacker:
                return message
            data = self.sock.recv(1 << 16)
            if not data:
                raise ConnectionError("closed by the simulator")
            self.unpacker.feed(data)

    def request(self, name, *args, msgid=None):
        self.next_id += 1
        msgid = self.next_id if msgid is None else msgid
        self.send(msgpack.packb([0, msgid, name, list(args)], use_single_float=True))
        reply = self.receive()
        assert reply[0] == 1 and reply[1] == msgid
        return reply

    def call(self, name, *args):
        reply = self.request(name, *args)
        if reply[2] is not None:
            raise RemoteError(reply[2])
        return reply[3]

    def state(self):
        s = self.call("get_drone_state")
        return {"position": s[0:3], "velocity": s[3:6], "orientation": s[9:12], "rate": s[12:15]}

    def poll(self, n):
        state = None
        for _ in range(n):
            state = self.call("get_mission_state")
            if state in (FAILED, COMPLETED):
                break
        return state

    def prepare(self, world, mission, procedural=()):
        assert self.call("load_world", world) is True
        for location, radius, seed in procedural:
            self.call("set_procedural_location", location, radius, seed)
        assert self.call("load_mission", mission) is True


def metrics(c):
    return json.loads(c.call("get_metric_results"))


def depth_image(c, camera="front_depth"):
    w, h, data = c.call("get_image", camera)
    return w, h, data
