"""relaybench: the relay bench from Python and pytest.

    import relaybench
    with relaybench.Bench(port="COM1", bench_file="bench.toml") as bench:
        bench.set("dut_power", True)
        print(bench.inputs()[6])

The rules (names, interlocks, the relayctl state file and lock, frames,
the input module's query round) are relaybench's C++ cores, the same that
relayctl and pendrel-check use. The pytest plugin is
relaybench.pytest_plugin (-p relaybench.pytest_plugin).
"""

from .errors import *  # noqa: F401,F403
from .errors import __all__ as _errors
from ._relaybench import BenchFile, RunResult
from .bench import Bench, Event

__version__ = "0.1"
__all__ = ["Bench", "BenchFile", "Event", "RunResult", "load_bench_file"] + list(_errors)


def load_bench_file(path):
    """Reads a bench file (TOML); raises BenchFileError with path, line and column."""
    return BenchFile.load(str(path))
