"""Fixtures of the Python package's own tests: benchsim, a state folder of the
test's own, the build's relayctl."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from simulator import Benchsim  # noqa: E402


@pytest.fixture
def state_dir(tmp_path, monkeypatch):
    """relayctl's and Bench's state folder for this test alone."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))
    # No Bench of a test may reach a real serial port through COMn.
    for n in range(1, 5):
        monkeypatch.setenv(f"RELAYBENCH_COM{n}", f"/nonexistent/relaybench-com{n}")
    return runtime


@pytest.fixture
def sim(state_dir):
    simulator = Benchsim()
    yield simulator
    simulator.close()


@pytest.fixture
def make_sim(state_dir):
    """benchsim with options of the test's choosing."""
    started = []

    def make(*options):
        started.append(Benchsim(*options))
        return started[-1]

    yield make
    for simulator in started:
        simulator.close()


@pytest.fixture
def relayctl(state_dir):
    """Runs the build's relayctl with the test's state folder."""

    def run(*args, timeout=30):
        return subprocess.run(
            [os.environ["RELAYBENCH_RELAYCTL"], *args],
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run


@pytest.fixture
def bench_toml(tmp_path):
    """Writes a bench file and gives its path."""

    def write(text, name="bench.toml"):
        path = tmp_path / name
        path.write_text(text)
        return path

    return write


LAB_BENCH = """\
[relays]
dut_power = "2.3"
load_a = "1.1"
load_b = "2.1"

[inputs]
dut_ready = 7

[interlocks]
loads = ["load_a", "load_b"]

[safe]
pattern = "00000000000000100000000000000001"
"""
