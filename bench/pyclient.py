"""The pure-Python client a user would otherwise write: msgpack-rpc over a
blocking socket with python3-msgpack. It is the baseline the module has to
beat, so it is kept plain but not careless (TCP_NODELAY, one sendall per
request, an incremental unpacker)."""

import socket

import msgpack


class PurePythonClient:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Floats go as float 32, as the module sends them.
        self.packer = msgpack.Packer(use_single_float=True, use_bin_type=True)
        self.unpacker = msgpack.Unpacker(raw=False, max_buffer_size=64 << 20)
        self.msgid = 0

    def call(self, name, *args):
        self.msgid += 1
        msgid = self.msgid
        self.sock.sendall(self.packer.pack([0, msgid, name, list(args)]))
        while True:
            for message in self.unpacker:
                if message[0] == 1 and message[1] == msgid:
                    if message[2] is not None:
                        raise RuntimeError("rpc error: %r" % (message[2],))
                    return message[3]
            data = self.sock.recv(1 << 16)
            if not data:
                raise ConnectionError("server closed the connection")
            self.unpacker.feed(data)

    def close(self):
        self.sock.close()
