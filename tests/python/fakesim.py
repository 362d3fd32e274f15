"""A scriptable fake simulator for the Python tests.

The server runs in a child process: every bound call of the module holds the
interpreter lock while it waits for its reply, so a server thread inside the
test process could never answer. The test drives the child through a control
connection (multiprocessing.connection) while no module call is in flight.

    sim.reply("get_mission_state", 2)                 # from now on
    sim.reply_sequence("get_mission_state", [0, 2, 5])  # one-shot, first
    sim.reply("load_world", Error("no such world"))
    sim.requests("set_reference_rate")[0].raw         # exact bytes received
"""

import os
import socket
import struct
import subprocess
import sys
import threading
import time
from multiprocessing.connection import Client as ControlClient
from multiprocessing.connection import Listener

import msgpack


# Actions a procedure can be scripted with. Plain values are packed as they are.
class Error:
    def __init__(self, obj):
        self.obj = obj


class NoReply:
    pass


class Close:
    pass


class Raw:
    """These bytes are sent instead of the whole response frame."""

    def __init__(self, data):
        self.data = bytes(data)


class RawResult:
    """These MessagePack bytes stand as the result element of the response."""

    def __init__(self, data):
        self.data = bytes(data)


class F32:
    """A float that goes on the wire as float 32."""

    def __init__(self, value):
        self.value = float(value)


class Bin:
    def __init__(self, data):
        self.data = bytes(data)


class Delay:
    def __init__(self, seconds, action):
        self.seconds = seconds
        self.action = action


class Before:
    """These raw bytes first, then `action` as usual (with the request's id)."""

    def __init__(self, data, action):
        self.data = bytes(data)
        self.action = action


class Partial:
    """The first `n` bytes of `action`'s response frame (all but the last -n
    when negative), then the connection is closed, or left silent when
    `close` is false."""

    def __init__(self, action, n, close=True):
        self.action = action
        self.n = n
        self.close = close


class Split:
    """`action`'s response frame in pieces cut at the offsets `at`, with a
    pause between the writes."""

    def __init__(self, action, at, seconds=0.05):
        self.action = action
        self.at = sorted([at] if isinstance(at, int) else at)
        self.seconds = seconds


class ThenClose:
    """`action` as usual, then the connection is closed."""

    def __init__(self, action):
        self.action = action


class Request:
    def __init__(self, conn, msgid, name, params, raw):
        self.conn = conn
        self.msgid = msgid
        self.name = name
        self.params = params
        self.raw = raw

    def __repr__(self):
        return "Request(conn=%r, msgid=%r, name=%r, params=%r)" % (
            self.conn, self.msgid, self.name, self.params)


DEFAULT_REPLIES = {
    "get_available_worlds": ["W"],
    "get_current_world": "W",
    "load_world": True,
    "get_procedural_locations": ["L"],
    "set_procedural_location": None,
    "get_available_missions": ["M"],
    "load_mission": True,
    "get_mission_info": [0.0] * 8,
    "start_mission": None,
    "get_mission_state": 5,
    "get_metric_results": "{}",
    "cancel_task": None,
    "get_camera_names": ["front"],
    "get_image": [2, 1, Bin(b"\x00" * 6)],
    "get_drone_state": [0.0] * 18,
    "set_reference_thrust": None,
    "set_reference_rate": None,
    "set_reference_attitude": None,
    "set_reference_velocity": None,
    "set_reference_position": None,
}


# ---------------------------------------------------------------- server side

def pack_f32(value):
    """A float 32 as the module sends and the tests expect it: 0xca and the
    IEEE-754 bits, most significant byte first. The one packer of the tests."""
    return b"\xca" + struct.pack(">f", value)


def _pack_value(value):
    """Packs a reply value, honouring F32 and Bin wherever they appear."""
    if isinstance(value, F32):
        return pack_f32(value.value)
    if isinstance(value, Bin):
        return msgpack.packb(value.data, use_bin_type=True)
    if isinstance(value, RawResult):
        return value.data
    if isinstance(value, (list, tuple)):
        n = len(value)
        if n < 16:
            head = bytes([0x90 | n])
        elif n < 65536:
            head = b"\xdc" + struct.pack(">H", n)
        else:
            head = b"\xdd" + struct.pack(">I", n)
        return head + b"".join(_pack_value(v) for v in value)
    return msgpack.packb(value, use_bin_type=True)


def _response(msgid, error, result_bytes):
    return (b"\x94\x01" + msgpack.packb(msgid) + error + result_bytes)


class _Server:
    def __init__(self):
        self.lock = threading.Lock()
        self.persistent = dict(DEFAULT_REPLIES)
        self.sequences = {}
        self.log = []
        self.connections = 0
        self.closed = 0
        self.sockets = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]

    def next_action(self, name):
        with self.lock:
            seq = self.sequences.get(name)
            if seq:
                return seq.pop(0)
            if name in self.persistent:
                return self.persistent[name]
        return Error("unknown procedure")

    def accept_loop(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.connections += 1
                number = self.connections
                self.sockets.append(sock)
            threading.Thread(target=self.serve, args=(sock, number), daemon=True).start()

    def serve(self, sock, number):
        unpacker = msgpack.Unpacker(raw=False, unicode_errors="surrogateescape",
                                    strict_map_key=False, max_buffer_size=2**31 - 1)
        stream = bytearray()  # everything received, so each request's exact bytes can be logged
        start = 0
        try:
            while True:
                data = sock.recv(1 << 16)
                if not data:
                    return
                stream.extend(data)
                unpacker.feed(data)
                for message in unpacker:
                    end = unpacker.tell()
                    raw = bytes(stream[start:end])
                    start = end
                    if not self.handle(sock, number, message, raw):
                        return
        except (OSError, ValueError, msgpack.ExtraData, msgpack.FormatError, msgpack.StackError):
            return
        finally:
            try:
                sock.close()
            except OSError:
                pass
            with self.lock:
                self.closed += 1

    def handle(self, sock, number, message, raw):
        if not (isinstance(message, list) and len(message) == 4 and message[0] == 0):
            return True
        _, msgid, name, params = message
        with self.lock:
            self.log.append(Request(number, msgid, name, params, raw))
        action = self.next_action(name)
        return self.perform(sock, msgid, action)

    def perform(self, sock, msgid, action):
        if isinstance(action, Delay):
            time.sleep(action.seconds)
            return self.perform(sock, msgid, action.action)
        if isinstance(action, NoReply):
            return True
        if isinstance(action, Close):
            sock.shutdown(socket.SHUT_RDWR)
            return False
        if isinstance(action, Before):
            sock.sendall(action.data)
            return self.perform(sock, msgid, action.action)
        if isinstance(action, ThenClose):
            self.perform(sock, msgid, action.action)
            sock.shutdown(socket.SHUT_RDWR)
            return False
        if isinstance(action, Partial):
            sock.sendall(self.frame(msgid, action.action)[:action.n])
            if action.close:
                sock.shutdown(socket.SHUT_RDWR)
                return False
            return True
        if isinstance(action, Split):
            frame = self.frame(msgid, action.action)
            cuts = [0] + [c for c in action.at if 0 < c < len(frame)] + [len(frame)]
            for i, (a, b) in enumerate(zip(cuts, cuts[1:])):
                if i:
                    time.sleep(action.seconds)
                sock.sendall(frame[a:b])
            return True
        sock.sendall(self.frame(msgid, action))
        return True

    @staticmethod
    def frame(msgid, action):
        if isinstance(action, Raw):
            return action.data
        if isinstance(action, Error):
            return _response(msgid, _pack_value(action.obj), b"\xc0")
        return _response(msgid, b"\xc0", _pack_value(action))

    def control(self, conn):
        while True:
            try:
                command, args = conn.recv()
            except (EOFError, OSError):
                return
            with self.lock:
                if command == "reply":
                    name, action = args
                    self.persistent[name] = action
                    result = None
                elif command == "reply_sequence":
                    name, actions = args
                    self.sequences[name] = list(actions)
                    result = None
                elif command == "log":
                    result = list(self.log)
                elif command == "clear_log":
                    self.log.clear()
                    result = None
                elif command == "connections":
                    result = self.connections
                elif command == "closed":
                    result = self.closed
                elif command == "close_all":
                    for s in self.sockets:
                        try:
                            s.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass
                    result = None
                else:
                    result = RuntimeError("unknown command %r" % command)
            conn.send(result)


def _serve_main(authkey_hex):
    server = _Server()
    control = Listener(("127.0.0.1", 0), authkey=bytes.fromhex(authkey_hex))
    sys.stdout.write("%d %d\n" % (server.port, control.address[1]))
    sys.stdout.flush()
    threading.Thread(target=server.accept_loop, daemon=True).start()
    conn = control.accept()
    server.control(conn)  # returns when the test side closes the control link


# ---------------------------------------------------------------- test side

class FakeSimulator:
    host = "127.0.0.1"

    def __init__(self):
        authkey = os.urandom(16)
        self._proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), authkey.hex()],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self._proc.stdout.readline().decode()
        if not line:
            raise RuntimeError("fake simulator did not start")
        port, control_port = (int(x) for x in line.split())
        self.port = port
        self._control = ControlClient(("127.0.0.1", control_port), authkey=authkey)

    def _call(self, command, *args):
        self._control.send((command, args))
        result = self._control.recv()
        if isinstance(result, Exception):
            raise result
        return result

    def reply(self, name, action):
        self._call("reply", name, action)

    def reply_sequence(self, name, actions):
        self._call("reply_sequence", name, list(actions))

    def requests(self, name=None):
        log = self._call("log")
        return [r for r in log if name is None or r.name == name]

    def names(self):
        return [r.name for r in self._call("log")]

    def count(self, name):
        return len(self.requests(name))

    def clear_log(self):
        self._call("clear_log")

    def connection_count(self):
        return self._call("connections")

    def closed_count(self):
        """Connections that have ended, closed by either side."""
        return self._call("closed")

    def close_connections(self):
        """Closes every accepted connection from the server side."""
        self._call("close_all")

    def wait_for_count(self, name, n, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.count(name) >= n:
                return True
            time.sleep(0.01)
        return self.count(name) >= n

    def stop(self):
        """Ends the server process; connections made to it see the peer go away."""
        if self._proc.poll() is None:
            try:
                self._control.close()
            except OSError:
                pass
            self._proc.kill()
            self._proc.wait(timeout=5)
        self._proc.stdout.close()


if __name__ == "__main__":
    # Run through the importable module so that pickled actions unpickle as
    # the same classes that the server checks against.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import fakesim
    fakesim._serve_main(sys.argv[1])
