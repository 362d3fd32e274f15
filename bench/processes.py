"""The servers a benchmark starts, and the CPU time they use."""

import os
import subprocess


def cpu_seconds(pid):
    """User + system CPU time of a process so far, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Process:
    """A server that says on its first line of output which port it listens
    on; `ready` reads the port from that line. Its errors go nowhere."""

    def __init__(self, argv, ready):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            self.port = ready(self.proc.stdout.readline())
        except BaseException:
            self.proc.kill()
            self.proc.wait()
            raise

    def cpu_seconds(self):
        return cpu_seconds(self.proc.pid)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def simulator(binary, *options):
    """veskari-sim on a free port, with the given options."""
    def ready(line):
        if not line.startswith("veskari-sim listening on "):
            raise SystemExit("veskari-sim did not start: %r" % line)
        return int(line.rsplit(":", 1)[1])
    return Process([binary, "--port", "0", *options], ready)
