"""The progress line. On a terminal it is one line rewritten in place; into a
file or a pipe it is one plain line per finished or failed description, so a
log never fills with carriage returns."""
import time


class Terminal:
    """The stream the campaign talks on, where a failed write is no error:
    after a closed terminal (SIGHUP) or a closed pipe the campaign still
    stops its workers and writes its outputs."""

    def __init__(self, stream):
        self.stream = stream
        self.gone = False

    def write(self, text):
        if not self.gone:
            try:
                self.stream.write(text)
            except (OSError, ValueError):
                self.gone = True

    def flush(self):
        if not self.gone:
            try:
                self.stream.flush()
            except (OSError, ValueError):
                self.gone = True

    def isatty(self):
        try:
            return self.stream.isatty()
        except (OSError, ValueError, AttributeError):
            return False


def clock(seconds):
    if seconds is None:
        return "?"
    seconds = int(round(seconds))
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


class Progress:
    def __init__(self, stream, total, done, failed, workers_text, enabled=True, tty=None):
        self.stream = stream
        self.total = total
        self.done = done
        self.failed = failed
        self.workers_text = workers_text
        self.enabled = enabled
        self.tty = stream.isatty() if tty is None else tty
        self.started = time.monotonic()
        self.trials = 0          # trials finished by this run
        self.trials_left = 0     # trials of descriptions still to run
        self._shown = 0.0
        self._width = 0

    def line(self):
        elapsed = time.monotonic() - self.started
        rate = self.trials / elapsed if elapsed > 0 else 0.0
        remaining = self.trials_left / rate if rate > 0 else None
        left = self.total - self.done - self.failed
        return ("%d/%d done, %d failed, %d to go | %s | %.1f trials/s | elapsed %s | remaining %s"
                % (self.done, self.total, self.failed, left, self.workers_text, rate,
                   clock(elapsed), "~" + clock(remaining) if remaining is not None else "?"))

    def tick(self, force=False):
        """Refreshes the terminal line at most twice a second."""
        if not self.enabled or not self.tty:
            return
        now = time.monotonic()
        if force or now - self._shown >= 0.5:
            self._shown = now
            text = self.line()
            self.stream.write("\r" + text + "\x1b[K")
            self.stream.flush()
            self._width = len(text)

    def event(self, text):
        """A finished or failed description."""
        if not self.enabled:
            return
        if self.tty:
            self.stream.write("\r\x1b[K" + text + "\n")
            self.tick(force=True)
        else:
            self.stream.write("%s | %s\n" % (text, self.line()))
            self.stream.flush()

    def message(self, text):
        if self.tty and self.enabled and self._width:
            self.stream.write("\r\x1b[K")
        self.stream.write(text + "\n")
        self.stream.flush()
        if self.tty and self.enabled and self._width:
            self.tick(force=True)

    def finish(self):
        if self.enabled and self.tty and self._width:
            self.stream.write("\r\x1b[K" + self.line() + "\n")
            self.stream.flush()
            self._width = 0
