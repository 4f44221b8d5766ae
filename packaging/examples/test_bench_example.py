"""Example: switch the device under test on, expect its ready input within
50 ms and keep the delay in the report, and find the loads interlocked. On
the simulator, with the device wired in:

    benchsim --pace --wire 2.3=7@15 --link /tmp/bench1 &
    python3 -m pytest --relaybench-port /tmp/bench1 \\
        --relaybench-bench /usr/share/doc/relaybench/examples/bench.toml \\
        --junitxml=report.xml /usr/share/doc/relaybench/examples/test_bench_example.py

The fixture `bench` comes from relaybench's pytest plugin (registered when
the package is installed); it puts the bench file's safe state after each
test, and records each delay measured as a property of the test
(report.xml carries them).
"""

import pytest

import relaybench


def test_device_comes_up_with_its_power(bench):
    # The delay from the frame on the line to the input's event, in seconds.
    delay = bench.switch_and_expect("dut_power", True, expect=("dut_ready", True), within=0.05)
    assert delay >= 0
    bench.set("dut_power", False)
    ev = bench.wait_for("dut_ready", False, timeout=1.0)
    assert ev.delay < 0.05


def test_loads_are_never_on_together(bench):
    bench.set("load_a", True)
    with pytest.raises(relaybench.InterlockError):
        bench.set("load_b", True)
    assert bench.state[1] == 0, "nothing was sent to card 2"
