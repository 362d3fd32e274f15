"""The run prints its progress lines on the process's standard output; a
benchmark that prints a table sends them to /dev/null meanwhile."""

import contextlib
import os
import sys


@contextlib.contextmanager
def stdout_to_devnull():
    sys.stdout.flush()
    saved, devnull = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)
