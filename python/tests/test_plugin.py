"""The pytest plugin as a test run uses it: its options, the bench fixture's
safe state after each test (a failed one too) and at the end, and a JUnit
report."""

import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

from conftest import LAB_BENCH

# Safe state of LAB_BENCH: relay 2.2 and relay 4.1.
SAFE = [(1, 0), (2, 2), (3, 0), (4, 1)]

INNER_TESTS = """
def test_switches_and_fails(bench):
    assert bench.state == [0, 2, 0, 1], "the run starts in the safe state"
    bench.set("dut_power", True)
    bench.set("4.8", True)
    assert False, "a failing test"

def test_finds_the_safe_state_again(bench):
    assert bench.state == [0, 2, 0, 1]
    bench.pattern("11111111")

def test_without_the_bench():
    pass
"""


DELAY_TESTS = """
def test_device_answers(bench):
    bench.switch_and_expect("dut_power", True, expect=("dut_ready", True), within=1.0)
    bench.set("dut_power", False)
    bench.wait_for("dut_ready", False, timeout=1.0)

def test_device_too_slow(bench):
    bench.switch_and_expect("dut_power", True, expect=("dut_ready", True), within=0.001)
"""


def run_pytest(tmp_path, *args, env=None, tests=INNER_TESTS):
    (tmp_path / "inner").mkdir(exist_ok=True)
    (tmp_path / "inner" / "test_inner.py").write_text(tests)
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p",
         "relaybench.pytest_plugin", *args, str(tmp_path / "inner")],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
        env={**os.environ, **(env or {})},
    )


def test_safe_state_after_each_test_and_at_the_end(sim, bench_toml, tmp_path):
    report = tmp_path / "report.xml"
    mark = len(sim.events())
    done = run_pytest(tmp_path, "--relaybench-port", sim.slave(), "--relaybench-bench",
                      str(bench_toml(LAB_BENCH)), f"--junitxml={report}")
    assert done.returncode == 1, done.stdout + done.stderr
    assert "1 failed, 2 passed" in done.stdout, done.stdout
    assert sim.frames_since(mark) == [
        *SAFE,  # the session opens the line
        (2, 6), (4, 129),  # the failing test
        *SAFE,  # after it, although it failed
        (1, 255), (2, 0), (3, 0), (4, 0),  # the second test
        *SAFE,  # after it
        *SAFE,  # the session closes the line in the safe state
    ]
    cases = {case.get("name"): case for case in ElementTree.parse(report).iter("testcase")}
    assert cases["test_switches_and_fails"].find("failure") is not None
    assert cases["test_finds_the_safe_state_again"].find("failure") is None


def test_options_come_from_the_environment(sim, bench_toml, tmp_path):
    mark = len(sim.events())
    done = run_pytest(tmp_path, "-k", "safe_state_again",
                      env={"RELAYBENCH_PORT": sim.slave(),
                           "RELAYBENCH_BENCH": str(bench_toml(LAB_BENCH))})
    assert done.returncode == 0, done.stdout + done.stderr
    assert sim.frames_since(mark)[:4] == SAFE


def test_options_are_in_the_help(tmp_path):
    done = run_pytest(tmp_path, "--help")
    assert done.returncode == 0, done.stderr
    assert "--relaybench-port=PORT" in done.stdout
    assert "--relaybench-bench=FILE" in done.stdout


def test_a_line_that_does_not_open_errors_the_tests_that_use_it(state_dir, tmp_path):
    done = run_pytest(tmp_path, "--relaybench-port", str(tmp_path / "no-such-device"))
    assert done.returncode == 1, done.stdout + done.stderr
    assert "2 errors" in done.stdout and "1 passed" in done.stdout, done.stdout
    assert "PortBusy: port busy or not opened" in done.stdout, done.stdout


def test_the_junit_report_carries_each_delay(make_sim, bench_toml, tmp_path):
    sim = make_sim("--pace", "--wire", "2.3=7@15")
    report = tmp_path / "report.xml"
    done = run_pytest(tmp_path, "--relaybench-port", sim.slave(), "--relaybench-bench",
                      str(bench_toml(LAB_BENCH)), f"--junitxml={report}", tests=DELAY_TESTS)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "1 failed, 1 passed" in done.stdout, done.stdout
    assert "relaybench.errors.Timeout" in done.stdout, done.stdout
    cases = {case.get("name"): case for case in ElementTree.parse(report).iter("testcase")}
    delays = {p.get("name"): float(p.get("value"))
              for p in cases["test_device_answers"].iter("property")}
    assert sorted(delays) == ["delay dut_power on -> input 7 on", "delay input 7 off"]
    for value in delays.values():
        assert 0.015 - 0.001 <= value <= 0.015 + 0.025, delays
    # A delay beyond within is the test's failure, not a property.
    assert cases["test_device_too_slow"].find("failure") is not None
    assert list(cases["test_device_too_slow"].iter("property")) == []
