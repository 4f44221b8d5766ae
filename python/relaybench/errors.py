"""The errors of a bench session, each a class of its own under relaybench.Error.

The C++ session raises them with the reason the serial library, the bench
file or a check gave; a bad argument is a ValueError.
"""

__all__ = [
    "Error",
    "BenchFileError",
    "LibraryMissing",
    "PortBusy",
    "LineBusy",
    "StateUnusable",
    "LineLost",
    "InterlockError",
    "UnknownStateError",
    "ModuleSilent",
    "ClosedError",
    "ScriptError",
    "Timeout",
]


class Error(Exception):
    """Anything a bench session refuses or cannot do."""


class BenchFileError(Error):
    """The bench file cannot be read or is not valid.

    path, line and column say where (line and column are None when the
    error is about the file as a whole).
    """

    path = None
    line = None
    column = None


class LibraryMissing(Error):
    """The serial port library, or one of its four routines, is not there."""


class PortBusy(Error):
    """The port did not open: another program holds it, or it does not exist.

    The message carries the serial library's own reason.
    """


class LineBusy(Error):
    """Another session (relayctl or a Bench) held the line's lock beyond lock_timeout."""


class StateUnusable(Error):
    """The state folder or file that relayctl and Bench share cannot be used."""


class LineLost(Error):
    """The serial library took no frame: the line hung up, or the frame was dropped.

    The cards the frames were for are unknown afterwards.
    """


class InterlockError(Error):
    """A switch would break an interlock of the bench file; nothing was sent.

    rules lists the interlocks by their names in the bench file.
    """

    rules = ()


class UnknownStateError(Error):
    """Single relays of a card whose relay byte is not known; nothing was sent.

    cards lists the cards refused.
    """

    cards = ()


class ModuleSilent(Error):
    """The input module did not answer a query (or the line is lost).

    queries lists the query bytes without an answer.
    """

    queries = ()


class ClosedError(Error):
    """The Bench was used after close()."""


class ScriptError(Error):
    """A switching script was not run, or its run ended in a fault.

    Not run (nothing was sent): the file is not a regular file or cannot be
    read, it has warnings and strict was asked for, or it loops for ever and
    run_script() got no bound. Ended in a fault: the run stalled (an interval
    of 0, negative or beyond 32 bits; line and column are the interval
    item's), or the file did not open again after "Endl". path is the
    script; result the RunResult up to the fault (None when nothing ran).
    """

    path = None
    line = None
    column = None
    result = None


class Timeout(Error, TimeoutError):
    """The input's event did not come in time (wait_for, switch_and_expect).

    input and on say what was awaited; delay is the delay of the event when
    it came too late for within, else None.
    """

    input = None
    on = None
    delay = None
