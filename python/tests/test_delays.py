"""Delays from a switch to an input's event, measured by Bench against
benchsim playing the device under test (--wire) on a paced line (--pace),
where every byte takes its real line time. benchsim's own stamps say what
the device did: its wire line when the frame's last byte arrived on the card,
its event line when the event byte had reached the program."""

import time

import pytest

import relaybench
from conftest import LAB_BENCH

EVENT_BYTE_S = 11 / 9600  # one byte at 9600 8N2
# What a measured delay may exceed benchsim's by: the reader's wake-up on a
# busy machine (beside a CPU-bound process and two compilers it was kept
# asleep for up to 229 ms). Below, only the two clocks' rounding; the
# method's own error is judged by the best of a run of tries.
LATE_S = 0.5
EARLY_S = 0.001
# The best of a run of tries: at least one meets its reader awake when the
# byte comes, even on a busy machine, so the best difference is the method's
# own. An error of the method (the frame's first byte for its last, the
# event byte's line time left in or taken twice) moves every try, the best
# one too, by at least one byte's line time (1.15 ms).
BEST_LATE_S = 0.0008
BEST_EARLY_S = 0.0005


def event_byte(input, on):
    return (128 if on else 64) + input


def stamped_delay(sim, relay, on, input):
    """The delay by benchsim's stamps for the next change of input after the
    next wire line of relay: event less wire, less the event byte's line time."""
    wire = sim.wait_for("wire", relay, "on" if on else "off")
    event = sim.wait_for("event", event_byte(input, on))
    assert wire is not None and event is not None, "benchsim did not switch the input"
    return (event.time_ms - wire.time_ms) / 1e3 - EVENT_BYTE_S


@pytest.mark.parametrize("ms", [0, 15, 40], ids=["wire0ms", "wire15ms", "wire40ms"])
def test_delays_match_benchsims_stamps(make_sim, state_dir, ms):
    sim = make_sim("--pace", "--wire", f"2.3=7@{ms}")
    differences = []
    with relaybench.Bench(sim.slave(), assume_off=True) as bench:
        bench.off()
        for i in range(8):
            on = i % 2 == 0
            measured = bench.switch_and_expect("2.3", on, expect=(7, on), within=1.0)
            stamped = stamped_delay(sim, "2.3", on, 7)
            assert stamped == pytest.approx(ms / 1e3, abs=0.0005), "benchsim's own wire"
            assert stamped - EARLY_S <= measured <= stamped + LATE_S, (on, measured, stamped)
            differences.append(measured - stamped)
    assert -BEST_EARLY_S <= min(differences) <= BEST_LATE_S, differences


def test_a_device_slower_than_within_is_a_timeout_and_its_event_stays(make_sim, state_dir):
    sim = make_sim("--pace", "--wire", "2.3=7@60")
    with relaybench.Bench(sim.slave(), assume_off=True) as bench:
        bench.off()
        start = time.monotonic()
        with pytest.raises(relaybench.Timeout) as late:
            bench.switch_and_expect("2.3", True, expect=(7, True), within=0.02)
        took = time.monotonic() - start
        # The frame's line time and within, not the device's 60 ms.
        assert 0.02 + 5 * EVENT_BYTE_S <= took < 0.02 + 1.0
        assert (late.value.input, late.value.on, late.value.delay) == (7, True, None)
        assert isinstance(late.value, TimeoutError)
        # The event that came later is the answer to the same switch.
        ev = bench.wait_for(7, True, timeout=1.0)
        stamped = stamped_delay(sim, "2.3", True, 7)
        assert stamped - EARLY_S <= ev.delay <= stamped + LATE_S


def test_wait_for_passes_over_other_inputs_and_what_came_before_the_switch(
        make_sim, bench_toml):
    sim = make_sim("--pace", "--wire", "2.3=8@0", "--wire", "2.3=7@20")
    with relaybench.Bench(sim.slave(), bench_toml(LAB_BENCH)) as bench:
        bench.off()
        bench.set("dut_power", True)
        assert sim.wait_for("event", event_byte(7, True)), "input 7 went on"
        bench.set("dut_power", False)
        assert sim.wait_for("event", event_byte(7, False)), "input 7 went off"
        # Input 7's first "on" waits on the line now; it is no answer to this:
        bench.set("dut_power", True)
        ev = bench.wait_for("dut_ready", True, timeout=1.0)
        assert (ev.input, ev.on) == (7, True)
        assert ev.time * 1e9 >= bench.last_switch.line_free_ns
        stamped = stamped_delay(sim, "2.3", True, 7)
        assert stamped - EARLY_S <= ev.delay <= stamped + LATE_S


@pytest.mark.parametrize("timeout", [0.0, 0.2], ids=["at_once", "200ms"])
def test_wait_for_without_an_event_is_a_timeout_after_its_time(sim, state_dir, timeout):
    with relaybench.Bench(sim.slave(), assume_off=True) as bench:
        bench.off()
        start = time.monotonic()
        with pytest.raises(relaybench.Timeout) as none:
            bench.wait_for(7, True, timeout=timeout)
        took = time.monotonic() - start
        assert timeout <= took < timeout + 1.0
        assert (none.value.input, none.value.on) == (7, True)


def test_watch_gives_the_events_in_order_and_ends_at_its_timeout(make_sim, state_dir):
    sim = make_sim("--pace", "--wire", "2.3=8@0", "--wire", "2.3=7@20")
    with relaybench.Bench(sim.slave(), assume_off=True) as bench:
        bench.off()
        bench.set("2.3", True)
        start = time.monotonic()
        events = list(bench.watch(timeout=0.3))
        took = time.monotonic() - start
        assert 0.3 <= took < 0.3 + 1.0
        assert [(e.input, e.on) for e in events] == [(8, True), (7, True)]
        assert events[0].delay < events[1].delay
        stamped = stamped_delay(sim, "2.3", True, 7)
        assert stamped - EARLY_S <= events[1].delay <= stamped + LATE_S


def test_a_line_that_hangs_up_while_waiting_is_line_lost(sim, state_dir):
    with relaybench.Bench(sim.slave(), assume_off=True) as bench:
        bench.off()
        sim.command("hangup")
        assert sim.wait_for("hangup")
        start = time.monotonic()
        with pytest.raises(relaybench.LineLost):
            bench.wait_for(7, True, timeout=5.0)
        assert time.monotonic() - start < 4.0, "LineLost comes before the timeout"


def test_many_switches_in_a_row_lose_no_event(make_sim, state_dir):
    sim = make_sim("--pace", "--wire", "2.3=7@2")
    with relaybench.Bench(sim.slave(), assume_off=True) as bench:
        bench.off()
        delays = [bench.switch_and_expect("2.3", i % 2 == 0, expect=(7, i % 2 == 0), within=1.0)
                  for i in range(50)]
    assert len(sim.events("event")) == 50
    assert all(0.002 - EARLY_S <= d <= 0.002 + LATE_S for d in delays), delays
