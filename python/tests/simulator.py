"""benchsim as a child of a test: its lines, its commands and its events.

Events are consumed in order, as tests/support/benchsim_process.h does it:
wait_for() looks at the events after the last one an earlier wait_for()
returned, so waiting for "frame 1 64" and then "frame 1 0" never matches a
frame from before the first.
"""

import os
import subprocess
import threading
import time


class Event:
    def __init__(self, text):
        words = text.split()
        self.raw = text
        self.time_ms = float(words[0])
        self.line = int(words[1][1:])
        self.kind = words[2]
        self.args = words[3:]

    def __repr__(self):
        return f"<{self.raw}>"


def _is_event(text):
    words = text.split()
    if len(words) < 3 or not words[1].startswith("L"):
        return False
    try:
        float(words[0])
        int(words[1][1:])
    except ValueError:
        return False
    return True


class Benchsim:
    """benchsim with the given options; slave(i) is line i's device."""

    def __init__(self, *options, path=None):
        path = path or os.environ["RELAYBENCH_BENCHSIM"]
        self._process = subprocess.Popen(
            [path, *options],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            bufsize=1,
        )
        self._changed = threading.Condition()
        self._events = []
        self._consumed = 0
        self._slaves = {}
        self._ready = False
        self._ended = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        with self._changed:
            if not self._changed.wait_for(lambda: self._ready or self._ended, timeout=10):
                self.close()
                raise RuntimeError("benchsim did not start")
        if not self._ready:
            raise RuntimeError("benchsim ended at its start: " + self._process.stderr.read())

    def _read(self):
        for text in self._process.stdout:
            text = text.rstrip("\n")
            with self._changed:
                if text.startswith("line "):
                    _, number, slave = text.split(" ", 2)
                    self._slaves[int(number)] = slave
                elif text == "ready":
                    self._ready = True
                elif _is_event(text):
                    self._events.append(Event(text))
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def slave(self, line=1):
        return self._slaves[line]

    def command(self, text):
        self._process.stdin.write(text + "\n")
        self._process.stdin.flush()

    def wait_for(self, kind, *args, line=None, timeout=5.0):
        """The next event of that kind whose first words are args; None on timeout."""

        def matches(event):
            return (
                event.kind == kind
                and event.args[: len(args)] == [str(a) for a in args]
                and (line is None or event.line == line)
            )

        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for i in range(self._consumed, len(self._events)):
                    if matches(self._events[i]):
                        self._consumed = i + 1
                        return self._events[i]
                left = deadline - time.monotonic()
                if left <= 0 or self._ended:
                    return None
                self._changed.wait(left)

    def state(self, line=1):
        """Cards and inputs once every earlier command has had its effect:
        {"cards": [...], "inputs": "0100..."}; benchsim takes commands in order."""
        self.command(f"L{line} state")
        event = self.wait_for("state", line=line)
        assert event is not None, "benchsim gave no state"
        return {"cards": [int(c) for c in event.args[1:5]], "inputs": event.args[6]}

    def events(self, kind=None):
        with self._changed:
            return [e for e in self._events if kind is None or e.kind == kind]

    def frames_since(self, mark):
        """The frames after event number mark, as (card, byte), once every byte
        written to the line before has been taken (the state question is
        answered after them): a frame that should not have gone out is seen."""
        self.state()
        with self._changed:
            return [
                (int(e.args[0]), int(e.args[1]))
                for e in self._events[mark:]
                if e.kind == "frame"
            ]

    def mark(self):
        """Everything up to now, settled: a mark for frames_since()."""
        self.state()
        with self._changed:
            return len(self._events)

    def close(self):
        if self._process.poll() is None:
            try:
                self.command("quit")
            except (BrokenPipeError, ValueError):
                pass
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        for stream in (self._process.stdin, self._process.stdout, self._process.stderr):
            try:
                stream.close()
            except (BrokenPipeError, ValueError):
                pass
