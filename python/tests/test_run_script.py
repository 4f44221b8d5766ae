"""Bench.run_script against benchsim: relayctl run's engine on a Bench's line,
its refusals before anything is sent, its bounds, Ctrl-C and the state it
leaves for relayctl."""

import json
import signal
import threading
import time

import pytest

import relaybench
from conftest import LAB_BENCH

# An event byte's own line time at 9600 8N2.
EVENT_BYTE_S = 11 / 9600


@pytest.fixture
def lab(sim, bench_toml):
    """An open Bench on benchsim with the lab's bench file, all relays off."""
    with relaybench.Bench(sim.slave(), bench_toml(LAB_BENCH), on_close="keep") as bench:
        bench.off()
        yield bench


@pytest.fixture
def script(tmp_path):
    def write(text, name="Pendrel.txt"):
        path = tmp_path / name
        path.write_text(text)
        return path

    return write


def cards_of(bits):
    return [int(bits[i:i + 8], 2) for i in range(0, 32, 8)]


def test_patterns_reach_the_cards_in_order_and_relayctl_sees_the_last(
        sim, lab, script, relayctl):
    path = script("11110000000000000000000000000000,40\n"
                  "00001111000000000000000000000000,40\n"
                  "pause\n"
                  "00000000000000000000000011111111\n40\n"
                  "Stop\n")
    mark = sim.mark()
    start = time.monotonic()
    result = lab.run_script(path)
    took = time.monotonic() - start
    assert result.end == "stop"
    assert (result.steps, result.patterns, result.loops) == (5, 3, 0)
    assert result.last_pattern == [0, 0, 0, 255]
    # Each pattern is four whole-card frames, cards 1 to 4, in script order.
    assert sim.frames_since(mark) == [
        (1, 240), (2, 0), (3, 0), (4, 0),
        (1, 15), (2, 0), (3, 0), (4, 0),
        (1, 0), (2, 0), (3, 0), (4, 255),
    ]
    # 50 ms to the first step, then four intervals of 40 ms ("pause" costs one).
    assert 0.2 <= took < 5
    assert lab.state == [0, 0, 0, 255]
    assert result.late == len(result.late_steps)
    # The state file holds the run's last pattern once it is over, as after
    # relayctl run; relayctl waits for the line until the Bench is closed.
    lab.close()
    shown = relayctl("--port", sim.slave(), "--json", "show")
    assert shown.returncode == 0, shown.stderr
    assert json.loads(shown.stdout)["cards"] == [0, 0, 0, 255]


def test_a_pattern_that_is_the_last_item_still_goes_out(sim, lab, script):
    path = script("1000000000000000000000000000001,20\n01\n")
    result = lab.run_script(path)
    assert result.end == "end of file"
    assert result.last_pattern == cards_of("01".ljust(32, "0"))
    assert sim.state()["cards"] == cards_of("01".ljust(32, "0"))
    assert any("ends without" in w for w in result.warnings), result.warnings


def test_a_script_that_breaks_an_interlock_is_refused_with_nothing_sent(sim, lab, script):
    # load_a is 1.1 (position 8), load_b 2.1 (position 16): the second
    # pattern has both on.
    path = script("00000001000000000000000000000000,20\n"
                  "00000001000000010000000000000000,20\n"
                  "Stop\n")
    mark = sim.mark()
    with pytest.raises(relaybench.InterlockError) as refused:
        lab.run_script(path)
    assert refused.value.rules == ["loads"]
    assert "2:1" in str(refused.value)
    assert "nothing was sent" in str(refused.value)
    assert sim.frames_since(mark) == []
    assert lab.state == [0, 0, 0, 0]
    # Refused whether strict or not, as relayctl run refuses it.
    with pytest.raises(relaybench.InterlockError):
        lab.run_script(path, strict=False)
    assert sim.frames_since(mark) == []


@pytest.mark.parametrize(
    "text, kwargs, words",
    [
        ("1,20\n0,20\n", {"strict": True}, "warnings (strict)"),
        ("1,20\nEndl\n", {}, "loops for ever"),
        ("Endl\n001,20\nEndl\n", {}, "loops for ever"),
    ],
    ids=["strict_with_warnings", "endless_loop_without_bound", "endl_first"],
)
def test_scripts_refused_before_anything_is_sent(sim, lab, script, text, kwargs, words):
    path = script(text)
    mark = sim.mark()
    with pytest.raises(relaybench.ScriptError) as refused:
        lab.run_script(path, **kwargs)
    assert words in str(refused.value)
    assert refused.value.path == str(path)
    assert sim.frames_since(mark) == []


def test_a_missing_or_unreadable_script_is_a_script_error(sim, lab, tmp_path):
    with pytest.raises(relaybench.ScriptError) as missing:
        lab.run_script(tmp_path / "no_such.txt")
    assert "cannot read the script" in str(missing.value)
    assert "No such file or directory" in str(missing.value)
    with pytest.raises(relaybench.ScriptError) as folder:
        lab.run_script(tmp_path)
    assert "a directory, not a regular file" in str(folder.value)


def test_a_stall_is_a_script_error_after_the_pattern_went_out(sim, lab, script):
    path = script("00000000000000000000000000000011,Stop\n")
    mark = sim.mark()
    with pytest.raises(relaybench.ScriptError) as stalled:
        lab.run_script(path)
    error = stalled.value
    assert "the run stalls" in str(error)
    assert (error.line, error.column) == (1, 34)
    assert error.result.end == "stalled"
    assert error.result.last_pattern == [0, 0, 0, 3]
    assert sim.frames_since(mark) == [(1, 0), (2, 0), (3, 0), (4, 3)]
    assert lab.state == [0, 0, 0, 3]


@pytest.mark.parametrize(
    "text, passes, patterns",
    [
        ("1,20\n01,20\nEndl\n", 3, ["1", "01"]),
        # An Endl that is the file's first item is read (and passed over) on
        # each loop and counts as one: the first pass sends nothing.
        ("Endl\n001,20\nEndl\n", 2, ["001"]),
    ],
    ids=["two_patterns", "endl_first"],
)
def test_loops_bound_an_endless_script(sim, lab, script, text, passes, patterns):
    path = script(text)
    mark = sim.mark()
    # The timeout only keeps a broken loop bound from holding the test.
    result = lab.run_script(path, loops=3, timeout=30)
    assert result.end == "loops"
    assert result.loops == 3
    assert result.patterns == passes * len(patterns)
    expected = []
    for _ in range(passes):
        for bits in patterns:
            expected += list(zip((1, 2, 3, 4), cards_of(bits.ljust(32, "0"))))
    # The step that read the last Endl sent nothing.
    assert sim.frames_since(mark) == expected
    assert lab.state == cards_of(patterns[-1].ljust(32, "0"))


def test_timeout_bounds_an_endless_script(sim, lab, script):
    path = script("1,30\n0,30\nEndl\n")
    start = time.monotonic()
    result = lab.run_script(path, timeout=0.5)
    took = time.monotonic() - start
    assert result.end == "timeout"
    # The run ends at its time, between two steps: not before, and well
    # before a busy machine's worst.
    assert 0.5 <= took < 5
    # The first step comes 50 ms after the start, one every 30 ms after that.
    assert 2 <= result.patterns <= 16
    assert result.last_pattern == lab.state
    assert sim.state()["cards"] == lab.state


def test_ctrl_c_ends_the_run_between_steps_and_records_the_state(
        sim, lab, script, relayctl):
    path = script("1,20\n0,20\nEndl\n")
    previous = signal.getsignal(signal.SIGALRM)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, interrupt)
    mark = sim.mark()
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            lab.run_script(path, timeout=60)
        took = time.monotonic() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert 0.3 <= took < 10
    frames = sim.frames_since(mark)
    # Whole steps only: four frames each, cards 1 to 4.
    assert frames and len(frames) % 4 == 0
    assert [card for card, _ in frames] == [1, 2, 3, 4] * (len(frames) // 4)
    last = [byte for _, byte in frames[-4:]]
    assert lab.state == last
    # The Bench goes on after the interrupted run.
    assert not lab.closed
    lab.close()
    shown = relayctl("--port", sim.slave(), "--json", "show")
    assert json.loads(shown.stdout)["cards"] == last


def test_the_gil_is_free_and_the_bench_refuses_other_calls_while_a_run_goes(
        sim, lab, script):
    path = script("1,50\n0,50\nEndl\n")
    seen = {"ticks_while_running": 0, "refused": None}

    def other_thread():
        # Python code runs beside the run: it sees the run going, several
        # times, and its call on the same Bench is refused.
        deadline = time.monotonic() + 10
        while not lab._session.running and time.monotonic() < deadline:
            time.sleep(0.005)
        while seen["ticks_while_running"] < 5 and lab._session.running:
            seen["ticks_while_running"] += 1
            time.sleep(0.01)
        try:
            lab.set("1.1", True)
        except relaybench.Error as e:
            seen["refused"] = str(e)

    worker = threading.Thread(target=other_thread)
    worker.start()
    result = lab.run_script(path, timeout=2)
    worker.join(10)
    assert result.end == "timeout"
    assert seen["ticks_while_running"] == 5
    assert seen["refused"] and "switching script runs on this Bench" in seen["refused"]
    # After the run the Bench is the caller's again.
    lab.set("1.1", True)
    assert lab.state[0] & 1


def test_input_events_during_a_run_are_kept_with_their_delays(make_sim, bench_toml, script):
    # --pace: bytes take their line time, so benchsim's stamps are the line's.
    sim = make_sim("--pace", "--wire", "4.1=7@15")
    with relaybench.Bench(sim.slave(), bench_toml(LAB_BENCH)) as bench:
        bench.off()
        path = script("00000000000000000000000000000001,100\nStop\n")
        bench.run_script(path)
        ev = bench.wait_for(7, True, timeout=2)
        wire = sim.wait_for("wire", "4.1", "on")
        event = sim.wait_for("event", 128 + 7)
        assert wire is not None and event is not None, "benchsim did not switch the input"
        # From the pattern's frames leaving the line to the event byte's
        # start, as benchsim saw it: 1 ms below it at most, and no more than a
        # busy machine's wake-up above it.
        stamped = (event.time_ms - wire.time_ms) / 1e3 - EVENT_BYTE_S
        assert stamped - 0.001 <= ev.delay <= stamped + 0.025


def test_bad_bounds_are_refused(sim, lab, script):
    path = script("1,20\nStop\n")
    with pytest.raises(ValueError):
        lab.run_script(path, loops=0)
    with pytest.raises(TypeError):
        lab.run_script(path, loops=1.5)
    with pytest.raises(ValueError):
        lab.run_script(path, timeout=-1)
