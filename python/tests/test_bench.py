"""Bench against benchsim: frames, names, the unknown-state rule, interlocks,
inputs, errors, and the state and lock shared with relayctl."""

import fcntl
import os
import signal
import subprocess
import time

import pytest

import relaybench
from conftest import LAB_BENCH

FRAME_S = 5 * 11 / 9600  # one relay card frame at 9600 8N2


@pytest.fixture
def lab(sim, bench_toml):
    """An open Bench on benchsim with the lab's bench file, all relays off."""
    with relaybench.Bench(sim.slave(), bench_toml(LAB_BENCH), on_close="keep") as bench:
        bench.off()
        yield bench


def test_set_by_card_relay_name_and_dict(sim, lab):
    mark = sim.mark()
    lab.set("1.8", True)
    lab.set("dut_power", True)
    lab.set({"4.1": True, "1.8": False, "4.2": True})
    assert sim.frames_since(mark) == [(1, 128), (2, 4), (1, 0), (4, 3)]
    assert lab.state == [0, 4, 0, 3]
    assert sim.state()["cards"] == [0, 4, 0, 3]


def test_whole_cards_off_and_pattern(sim, lab):
    mark = sim.mark()
    lab.set_cards({3: 0x81, 1: 27})
    lab.pattern("11110000000000000000000000000001")
    assert lab.state == [240, 0, 0, 1]
    lab.off()
    assert sim.frames_since(mark) == [
        (1, 27), (3, 0x81),
        (1, 240), (2, 0), (3, 0), (4, 1),
        (1, 0), (2, 0), (3, 0), (4, 0),
    ]
    assert lab.state == [0, 0, 0, 0]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda b: b.set("2.9", True), ValueError),
        (lambda b: b.set("no_such_relay", True), ValueError),
        (lambda b: b.set("dut_ready", True), ValueError),  # an input's name is no relay
        (lambda b: b.set("2.3", "on"), TypeError),
        (lambda b: b.set("2.3"), TypeError),
        (lambda b: b.set({"2.3": True}, True), TypeError),
        (lambda b: b.pattern("2111"), ValueError),
        (lambda b: b.pattern("0" * 33), ValueError),
        (lambda b: b.set_cards({5: 1}), ValueError),
        (lambda b: b.set_cards({1: 256}), ValueError),
        (lambda b: b.switch_and_expect("2.3", True, expect=(31, True)), ValueError),
        (lambda b: b.switch_and_expect("2.3", True, expect=("no_such_input", True)), ValueError),
        (lambda b: b.switch_and_expect("2.3", True, expect=7), TypeError),
        (lambda b: b.switch_and_expect("2.3", True, expect=(7, "on")), TypeError),
        (lambda b: b.switch_and_expect("2.3", True, expect=(7, True), within=-1), ValueError),
        (lambda b: b.switch_and_expect("no_such_relay", True, expect=(7, True)), ValueError),
        (lambda b: b.wait_for(0, True), ValueError),
        (lambda b: b.wait_for(7, True, timeout=-1), ValueError),
    ],
    ids=["relay9", "unknown_name", "input_name", "on_text", "no_on", "dict_and_on",
         "not_a_pattern", "pattern33", "card5", "byte256", "expect_input31",
         "expect_unknown_name", "expect_not_a_pair", "expect_on_text", "within_negative",
         "expect_after_unknown_relay", "wait_for_input0", "wait_for_negative_timeout"],
)
def test_bad_arguments_send_nothing(sim, lab, call, error):
    mark = sim.mark()
    with pytest.raises(error):
        call(lab)
    assert sim.frames_since(mark) == []
    assert lab.state == [0, 0, 0, 0]


def test_set_returns_once_its_frames_have_left_the_line(sim, lab):
    for cards in ({"1.1": True}, {"1.1": False, "3.3": True, "4.4": True}):
        start = time.monotonic()
        lab.set(cards)
        took = time.monotonic() - start
        frames = len({relay.split(".")[0] for relay in cards})
        assert frames * FRAME_S <= took < 2.0


def test_unknown_card_is_refused_unless_assumed_off(sim, state_dir):
    mark = sim.mark()
    with relaybench.Bench(sim.slave()) as bench:
        assert bench.state == [None, None, None, None]
        with pytest.raises(relaybench.UnknownStateError) as refused:
            bench.set({"2.3": True, "1.1": True})
        assert refused.value.cards == [1, 2]
        bench.set_cards({2: 0})
        bench.set("2.3", True)
        assert bench.state == [None, 4, None, None]
    with relaybench.Bench(sim.slave(), assume_off=True) as bench:
        bench.set("1.1", True)
        assert bench.state == [1, 4, None, None]
    assert sim.frames_since(mark) == [(2, 0), (2, 4), (1, 1)]


def test_interlocks_are_refused_with_nothing_sent(sim, lab):
    lab.set("load_a", True)
    mark = sim.mark()
    with pytest.raises(relaybench.InterlockError) as refused:
        lab.set("load_b", True)
    assert refused.value.rules == ["loads"]
    assert 'interlock "loads"' in str(refused.value)
    assert "load_a (1.1) and load_b (2.1) on" in str(refused.value)
    with pytest.raises(relaybench.InterlockError):
        lab.pattern("00000001000000010000000000000000")
    assert sim.frames_since(mark) == []
    assert lab.state == [1, 0, 0, 0]
    # A swap in one call: the frame that switches off goes first.
    lab.set({"load_a": False, "load_b": True})
    lab.set({"load_a": True, "load_b": False})
    assert sim.frames_since(mark) == [(1, 0), (2, 1), (2, 0), (1, 1)]


def test_inputs_are_one_query_round_and_waiting_events_are_not_answers(sim, lab):
    sim.command("inputs 100000000000000010000000000001")
    sim.state()
    expected = [i in (1, 17, 30) for i in range(1, 31)]
    # The three event bytes wait on the line; they must not be read as answers.
    assert lab.inputs() == expected
    sim.command("off 17")
    sim.command("on 2")
    sim.state()
    expected[16], expected[1] = False, True
    assert lab.inputs() == expected
    assert [sim.wait_for("query", q) is not None for q in (32, 33, 34, 35)] == [True] * 4


def test_silent_module_is_an_error(sim, lab):
    sim.command("mute on")
    sim.state()
    with pytest.raises(relaybench.ModuleSilent) as silent:
        lab.inputs()
    assert silent.value.queries == [32, 33, 34, 35]


@pytest.mark.parametrize(
    "on_close, frames",
    [("keep", []), ("off", [(1, 0), (2, 0), (3, 0), (4, 0)]),
     ("safe", [(1, 0), (2, 2), (3, 0), (4, 1)])],
)
def test_close_applies_on_close(sim, bench_toml, on_close, frames):
    bench = relaybench.Bench(sim.slave(), bench_toml(LAB_BENCH), on_close=on_close)
    bench.pattern("00000000000000000000000011111111")
    mark = sim.mark()
    bench.close()
    assert bench.closed
    assert sim.frames_since(mark) == frames
    bench.close()  # again: nothing
    with pytest.raises(relaybench.ClosedError):
        bench.off()
    with pytest.raises(ValueError):
        relaybench.Bench(sim.slave(), on_close="later")


def test_state_is_shared_with_relayctl(sim, relayctl):
    done = relayctl("--port", sim.slave(), "set", "3=0x21")
    assert done.returncode == 0, done.stderr
    with relaybench.Bench(sim.slave()) as bench:
        assert bench.state == [None, None, 0x21, None]
        bench.set("3.8", True)
        bench.set_cards({1: 7})
    shown = relayctl("--port", sim.slave(), "--json", "show")
    assert shown.stdout == '{"cards": [7, null, 161, null]}\n'


def test_a_killed_session_leaves_its_cards_unknown(sim, relayctl):
    assert relayctl("--port", sim.slave(), "off").returncode == 0
    script = (
        "import relaybench, os\n"
        f"b = relaybench.Bench({sim.slave()!r})\n"
        "b.set('1.1', True)\n"
        "os._exit(9)\n"
    )
    child = subprocess.run([os.environ.get("RELAYBENCH_PYTHON", "/usr/bin/python3"), "-c", script],
                           capture_output=True, text=True, timeout=30)
    assert child.returncode == 9, child.stderr
    shown = relayctl("--port", sim.slave(), "--json", "show")
    assert shown.stdout == '{"cards": [null, null, null, null]}\n'


def _waits_for_a_lock(pid):
    # A process blocked on a lock appears in /proc/locks behind "->".
    with open("/proc/locks") as locks:
        return any("->" in line and f" {pid} " in line for line in locks)


def test_relayctl_waits_for_the_session(sim, relayctl):
    with relaybench.Bench(sim.slave()) as bench:
        bench.off()
        call = subprocess.Popen(
            [os.environ["RELAYBENCH_RELAYCTL"], "--port", sim.slave(), "set", "1.1=on"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while not _waits_for_a_lock(call.pid) and call.poll() is None:
            assert time.monotonic() < deadline, "relayctl never waited for the lock"
            time.sleep(0.01)
        assert call.poll() is None, call.communicate()
        mark = sim.mark()
        bench.set("4.8", True)
    output, errors = call.communicate(timeout=30)
    assert call.returncode == 0, errors
    assert sim.frames_since(mark) == [(4, 128), (1, 1)]


def test_a_held_line_is_line_busy_after_the_lock_timeout(sim, relayctl):
    watcher = subprocess.Popen(
        [os.environ["RELAYBENCH_RELAYCTL"], "--port", sim.slave(), "watch", "--timeout", "60"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert sim.wait_for("query", 35, timeout=10), "relayctl watch did not start"
        start = time.monotonic()
        with pytest.raises(relaybench.LineBusy):
            relaybench.Bench(sim.slave(), lock_timeout=0.2)
        assert 0.2 <= time.monotonic() - start < 10
    finally:
        watcher.terminate()
        watcher.wait(timeout=30)
    with relaybench.Bench(sim.slave(), lock_timeout=10) as bench:
        assert not bench.closed


class Interrupted(Exception):
    pass


def test_the_wait_for_the_lock_gives_way_to_a_signal(sim):
    """Ctrl-C (here: a signal handler that raises) ends the wait for a line
    that another session holds, long before the lock timeout."""
    watcher = subprocess.Popen(
        [os.environ["RELAYBENCH_RELAYCTL"], "--port", sim.slave(), "watch", "--timeout", "60"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def interrupt(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        assert sim.wait_for("query", 35, timeout=10), "relayctl watch did not start"
        start = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Interrupted):
            relaybench.Bench(sim.slave(), lock_timeout=30)
        assert 0.2 <= time.monotonic() - start < 10
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        watcher.terminate()
        watcher.wait(timeout=30)


def test_a_port_held_by_another_program_is_port_busy_with_the_reason(sim):
    holder = os.open(sim.slave(), os.O_RDWR | os.O_NOCTTY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(relaybench.PortBusy) as busy:
            relaybench.Bench(sim.slave())
        assert sim.slave() in str(busy.value)
        assert "in use by another program" in str(busy.value)
    finally:
        os.close(holder)
    with relaybench.Bench(sim.slave()):
        pass


def test_one_bench_at_a_time_in_a_process(make_sim):
    first, second = make_sim(), make_sim()
    with relaybench.Bench(first.slave()):
        with pytest.raises(relaybench.Error) as refused:
            relaybench.Bench(second.slave())
        assert "one port at a time" in str(refused.value)
    with relaybench.Bench(second.slave()):
        pass


def test_a_line_that_hung_up_is_line_lost(sim, lab):
    sim.command("hangup")
    assert sim.wait_for("hangup")
    with pytest.raises(relaybench.LineLost):
        for _ in range(3):  # the library may learn of the hang-up at its first write
            lab.set("1.1", True)
    assert lab.state[0] is None


def test_a_bad_bench_file_names_its_place(sim, bench_toml):
    path = bench_toml('[relays]\ndut = "2.3"\n[inputs]\ndut_ready = 31\n')
    with pytest.raises(relaybench.BenchFileError) as bad:
        relaybench.Bench(sim.slave(), path)
    assert (bad.value.path, bad.value.line, bad.value.column) == (str(path), 4, 13)
    assert str(bad.value).startswith(f"{path}:4:13: error: input \"dut_ready\" is 31")
    # The line was not taken: a Bench without the file opens it.
    with relaybench.Bench(sim.slave()):
        pass
