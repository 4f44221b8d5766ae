"""Bench: one line of the relay bench, held open for a session's life."""

import os

from . import _relaybench

__all__ = ["Bench"]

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
        if isinstance(target, dict):
            if on is not None:
                raise TypeError("set(dict) takes no second argument")
            relays = [(str(name), _switch(value, name)) for name, value in target.items()]
        else:
            if on is None:
                raise TypeError("set(relay, on): on is True or False")
            relays = [(str(target), _switch(on, target))]
        self._session.set(relays)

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
