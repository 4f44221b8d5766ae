"""Bench: one line of the relay bench, held open for a session's life."""

import os
import time

from . import _relaybench
from .errors import Timeout

__all__ = ["Bench", "Event"]


class Event:
    """An input change the module reported with its event byte.

    input is 1..30, on True or False; time is when the serial library took
    the byte from the line (time.monotonic() seconds, None when the library
    cannot say); delay is the seconds from the moment the last switch's
    frames had left the line to the moment this byte began to arrive (None
    before the first switch).
    """

    __slots__ = ("input", "on", "time", "delay")

    def __init__(self, input, on, received_ns, delay_ns):
        self.input = input
        self.on = on
        self.time = None if received_ns is None else received_ns / 1e9
        self.delay = None if delay_ns is None else delay_ns / 1e9

    def __repr__(self):
        delay = "" if self.delay is None else f" delay={self.delay * 1e3:.3f} ms"
        return f"<relaybench.Event input {self.input} {'on' if self.on else 'off'}{delay}>"


def _event(values):
    return None if values is None else Event(*values)

_ON_CLOSE = ("keep", "safe", "off")


def _switch(on, what):
    # True/False or 1/0: a text such as "off" is truthy and must not switch on.
    if isinstance(on, bool) or (isinstance(on, int) and on in (0, 1)):
        return bool(on)
    raise TypeError(f"{what}: on is True or False, not {on!r}")


class Bench:
    """One line of the bench: relay cards 1 to 4 and the input module.

    port is COM1 to COM4 (the device of RELAYBENCH_COMn, else /dev/ttyS(n-1)),
    a device path, or a network line (rfc2217://HOST:PORT, tcp://HOST:PORT),
    as relayctl --port takes it. bench_file names relays and inputs and lists
    the interlocks and the safe state. on_close says what close() does to the
    relays first: "keep" them, put the bench file's "safe" state, or switch
    all "off".

    The Bench takes the line's lock for its whole life, so relayctl calls on
    the same line, and other Benches, wait until it is closed (lock_timeout
    seconds at most for this one, then LineBusy; None waits as relayctl
    does). It starts from the relay bytes relayctl recorded and records its
    own when it closes. A card whose byte is not known cannot have single
    relays switched (UnknownStateError) unless assume_off is true; off(),
    pattern(), safe() and set_cards() make a card known.

    The line speaks 9600 baud 8N2: relay frames and the input module's bytes
    on one line. One Bench at a time in a process.
    """

    def __init__(self, port="COM1", bench_file=None, on_close="keep", *, assume_off=False,
                 lock_timeout=None):
        if on_close not in _ON_CLOSE:
            raise ValueError(f'on_close is "keep", "safe" or "off", not {on_close!r}')
        # Called with (name, seconds) for each delay measured: the pytest
        # plugin records them as properties of the test.
        self.delay_listeners = []
        self._session = _relaybench.Session(
            str(port),
            None if bench_file is None else os.fspath(bench_file),
            on_close,
            bool(assume_off),
            None if lock_timeout is None else float(lock_timeout),
        )

    # ---- switching ----------------------------------------------------------

    def set(self, target, on=None):
        """Switches relays: set("2.3", True), set("dut_power", False) or
        set({"2.3": True, "1.8": False}) (applied in order, a later one
        about the same relay wins). Every card named gets one frame; the
        call returns once the frames have left the line."""
        self._session.set(self._relays(target, on))

    def set_cards(self, cards):
        """Whole relay bytes: set_cards({2: 0x81}) (bit r-1 is relay r)."""
        self._session.set_cards([(int(card), int(byte)) for card, byte in dict(cards).items()])

    def off(self):
        """All 32 relays off: four frames, cards 1 to 4."""
        self._session.off()

    def pattern(self, bits):
        """All 32 relays from a pattern as in a switching script: position 1
        is relay 1.8, position 32 relay 4.1; at most 32 positions."""
        self._session.pattern(str(bits))

    def safe(self):
        """The bench file's safe state (all off without one)."""
        self._session.safe()

    @property
    def state(self):
        """The relay bytes of cards 1 to 4, None where not known."""
        return self._session.state

    @property
    def last_switch(self):
        """The last switch: cards (in the order sent), first_byte_ns (when
        its first byte was handed to the library) and line_free_ns (when its
        last byte had left the line, by the library's line clock when
        line_free_from_library), CLOCK_MONOTONIC nanoseconds as
        time.monotonic_ns(); None before the first."""
        return self._session.last_switch

    # ---- inputs -------------------------------------------------------------

    def inputs(self):
        """The 30 inputs, input 1 first, from one query round of the module."""
        return list(self._session.inputs())

    def input(self, name):
        """The input number of a name of the bench file (or of a number)."""
        return self._bench().input_of(str(name))

    def relay(self, name):
        """"card.relay" of a relay name of the bench file (or of "card.relay")."""
        return self._bench().relay_of(str(name))

    # ---- events and delays --------------------------------------------------

    def _relays(self, target, on):
        if isinstance(target, dict):
            if on is not None:
                raise TypeError("a dict of relays takes no second argument")
            return [(str(name), _switch(value, name)) for name, value in target.items()]
        if on is None:
            raise TypeError("relay, on: on is True or False")
        return [(str(target), _switch(on, target))]

    def _report(self, name, seconds):
        for listener in list(self.delay_listeners):
            listener(name, seconds)

    def wait_for(self, input, on=True, timeout=0.5):
        """Waits for input (a number or a name) to go on (or off) after the
        last switch and gives its Event; ev.delay is the seconds from the
        moment the switch's frames had left the line. Events of other inputs
        on the way are passed over. Raises relaybench.Timeout after timeout
        seconds. It waits for a change: an input already in that state sends
        no event (inputs() tells the state)."""
        number = self.input(input)
        state = _switch(on, input)
        ev = _event(self._session.wait_for(number, state, float(timeout)))
        if ev is None:
            error = Timeout(f"input {input} ({number}) did not go {'on' if state else 'off'} "
                            f"within {timeout} s")
            error.input, error.on = number, state
            raise error
        if ev.delay is not None:
            self._report(f"delay input {number} {'on' if state else 'off'}", ev.delay)
        return ev

    def switch_and_expect(self, relay, on=None, *, expect, within=0.05):
        """Switches as set() does, then expects expect = (input, on) within
        within seconds: gives the delay in seconds from the moment the frames
        had left the line to the moment the input's event byte began to
        arrive. Raises relaybench.Timeout when the event did not come in
        time (its delay attribute says how late, when it came after all)."""
        relays = self._relays(relay, on)
        try:
            input, state = expect
        except (TypeError, ValueError):
            raise TypeError("expect is (input, on)") from None
        number = self.input(input)
        state = _switch(state, input)
        what = ", ".join(f"{name} {'on' if value else 'off'}" for name, value in relays)
        name = f"delay {what} -> input {number} {'on' if state else 'off'}"
        _, values = self._session.switch_and_expect(relays, number, state, float(within))
        ev = _event(values)
        if ev is None or ev.delay is None or ev.delay > within:
            late = "" if ev is None or ev.delay is None else f" (came after {ev.delay:.6f} s)"
            error = Timeout(f"input {input} ({number}) did not go {'on' if state else 'off'} "
                            f"within {within} s of {what}{late}")
            error.input, error.on = number, state
            error.delay = None if ev is None else ev.delay
            raise error
        self._report(name, ev.delay)
        return ev.delay

    def watch(self, timeout=10):
        """Input events as they come, for timeout seconds in all: the
        iteration ends at the timeout (None: never). Events already taken
        come first."""
        deadline = None if timeout is None else time.monotonic() + float(timeout)
        while True:
            if deadline is None:
                left = 3600.0
            else:
                left = max(0.0, deadline - time.monotonic())
            ev = _event(self._session.next_event(left))
            if ev is not None:
                yield ev
            elif deadline is not None:
                return

    # ---- switching scripts --------------------------------------------------

    def run_script(self, path="Pendrel.txt", *, loops=None, timeout=None, strict=False,
                   realtime=False):
        """Runs a switching script on this line with relayctl run's engine and
        gives a RunResult (end, steps, patterns, late, max_late, late_steps,
        last_pattern, warnings).

        A script that loops for ever ("Endl") needs a bound: loops=N ends the
        run at the N-th "Endl" (N passes through the file; that step sends
        nothing), timeout=S ends it S seconds after its start, between two
        steps. Without either such a script is a ScriptError, before
        anything is sent. A script that breaks an interlock of the bench file
        is an InterlockError, nothing sent; strict=True refuses one with
        warnings. realtime=True asks for SCHED_FIFO for this thread while the
        run goes, as relayctl run does.

        Ctrl-C ends the run between two steps (the step under way goes out
        whole), records the state and raises KeyboardInterrupt. The GIL is
        free while the run goes; this Bench refuses other calls meanwhile.
        The input events that come during the run are kept for wait_for()
        and watch() afterwards, their delays from the pattern before them.
        """
        if loops is not None:
            if isinstance(loops, bool) or not isinstance(loops, int):
                raise TypeError(f"loops is a whole number, not {loops!r}")
        return self._session.run_script(
            os.fspath(path),
            loops,
            None if timeout is None else float(timeout),
            bool(strict),
            bool(realtime),
        )

    # ---- the session --------------------------------------------------------

    @property
    def port(self):
        return self._session.port

    @property
    def bench_file(self):
        """The BenchFile read, or None."""
        bench = self._session.bench_file
        return bench if bench.path else None

    def _bench(self):
        return self._session.bench_file

    @property
    def on_close(self):
        return self._session.on_close

    @property
    def closed(self):
        return not self._session.is_open

    def close(self):
        """Applies on_close, closes the line, records the state for relayctl
        and gives the line's lock back. The line is closed even when the
        on-close switch fails (its error is raised then). Again: nothing."""
        self._session.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return (f"<relaybench.Bench port={self.port!r} "
                f"{'closed' if self.closed else 'open'} state={self.state}>")
