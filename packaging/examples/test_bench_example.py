"""Example: switch the device under test on, expect its ready input, and
find the loads interlocked. On the simulator, with the device wired in:

    benchsim --wire 2.3=7@15 --link /tmp/bench1 &
    python3 -m pytest --relaybench-port /tmp/bench1 \\
        --relaybench-bench /usr/share/doc/relaybench/examples/bench.toml \\
        /usr/share/doc/relaybench/examples/test_bench_example.py

The fixture `bench` comes from relaybench's pytest plugin (registered when
the package is installed); it puts the bench file's safe state after each
test.
"""

import time

import pytest

import relaybench


def wait_for_input(bench, name, on, timeout):
    """Asks the input module until the input has the state, or fails."""
    number = bench.input(name)
    deadline = time.monotonic() + timeout
    while True:
        if bench.inputs()[number - 1] == on:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"input {name} ({number}) not {'on' if on else 'off'} "
                                 f"within {timeout} s")
        time.sleep(0.01)


def test_device_comes_up_with_its_power(bench):
    bench.set("dut_power", True)
    wait_for_input(bench, "dut_ready", True, timeout=1.0)
    bench.set("dut_power", False)
    wait_for_input(bench, "dut_ready", False, timeout=1.0)


def test_loads_are_never_on_together(bench):
    bench.set("load_a", True)
    with pytest.raises(relaybench.InterlockError):
        bench.set("load_b", True)
    assert bench.state[1] == 0, "nothing was sent to card 2"
