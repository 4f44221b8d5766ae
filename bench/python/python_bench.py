"""The Python package's figures against benchsim --pace (bytes take their
real line time), with the conditions printed beside them.

1. bench.set: from the call to the moment its frame's last byte had left the
   line (the library's line clock, LINEREPORT's lineFreeNs after DRAINCOM),
   less the frame's own line time (5 bytes of 11 bits at 9600 baud = 5.73 ms):
   what the call adds before and after its frame. 200 calls, relay 1.1 on
   and off; median and p95. Also how long after that moment the call
   returned.
2. A measured delay against benchsim's own stamps for a 15 ms wire: 200
   switch_and_expect calls; error = measured - (event - wire - 1.146 ms, the
   event byte's line time), benchsim's stamps; p95 of |error|, and median.
   Once with normal scheduling, once with benchsim and this process on
   SCHED_FIFO (benchsim above), where allowed.
3. 1000 switch_and_expect calls in a row (a 2 ms wire, within 1 s): events
   lost (a Timeout), and the events benchsim sent against those taken.

Usage: python_bench.py [tries, default 200] [calls in a row, default 1000]
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "python", "tests"))

import relaybench  # noqa: E402
from simulator import Benchsim  # noqa: E402

FRAME_S = 5 * 11 / 9600
EVENT_BYTE_S = 11 / 9600


def figure(name, value, unit, goal="-"):
    print(f"FIGURE\t{name}\t{value:.4g}\t{unit}\t{goal}", flush=True)


def quantile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * (len(ordered) - 1) + 0.5))]


def conditions():
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    return f"{os.cpu_count()} cores, load {load}"


def set_latency(tries):
    sim = Benchsim("--pace")
    try:
        with relaybench.Bench(sim.slave(), assume_off=True) as bench:
            bench.off()
            extra, returned = [], []
            for i in range(tries):
                start = time.monotonic_ns()
                bench.set("1.1", i % 2 == 0)
                end = time.monotonic_ns()
                switch = bench.last_switch
                assert switch.line_free_from_library, "the library gave no line clock"
                extra.append((switch.line_free_ns - start) / 1e9 - FRAME_S)
                returned.append((end - switch.line_free_ns) / 1e9)
    finally:
        sim.close()
    print(f"set: {tries} calls on benchsim --pace, {conditions()}")
    figure("python.set.beyond_frame_line_time.median", statistics.median(extra) * 1e3, "ms",
           "<= 0.5")
    figure("python.set.beyond_frame_line_time.p95", quantile(extra, 0.95) * 1e3, "ms")
    figure("python.set.returned_after_line_free.median", statistics.median(returned) * 1e3, "ms")


def realtime(pid, priority):
    """SCHED_FIFO for pid (0: this thread; a process: each of its threads)
    where allowed."""
    tasks = [0] if pid == 0 else [int(t) for t in os.listdir(f"/proc/{pid}/task")]
    try:
        for task in tasks:
            os.sched_setscheduler(task, os.SCHED_FIFO, os.sched_param(priority))
        return True
    except (PermissionError, OSError):
        return False


def delay_error(tries, fifo):
    # With fifo: benchsim and this thread (and so the library's writer
    # thread, started by the open) on SCHED_FIFO, benchsim above, so neither
    # waits for the CPU behind other work. The thread that reads benchsim's
    # lines (started with it, before) stays below: it is busy at the very
    # moment an event byte comes.
    sim = Benchsim("--pace", "--wire", "2.3=7@15")
    if fifo and not (realtime(sim._process.pid, 20) and realtime(0, 10)):
        sim.close()
        print("delay: SCHED_FIFO refused, no figure for it")
        return
    errors = []
    try:
        with relaybench.Bench(sim.slave(), assume_off=True) as bench:
            bench.off()
            for i in range(tries):
                on = i % 2 == 0
                measured = bench.switch_and_expect("2.3", on, expect=(7, on), within=1.0)
                wire = sim.wait_for("wire", "2.3", "on" if on else "off")
                event = sim.wait_for("event", (128 if on else 64) + 7)
                stamped = (event.time_ms - wire.time_ms) / 1e3 - EVENT_BYTE_S
                errors.append(measured - stamped)
    finally:
        sim.close()
        if fifo:
            os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    which = "fifo" if fifo else "normal"
    print(f"delay ({which}): {tries} tries, 15 ms wire on benchsim --pace, "
          f"{'SCHED_FIFO' if fifo else 'normal scheduling'}, {conditions()}")
    figure(f"python.delay.error_vs_benchsim.{which}.p95_abs",
           quantile([abs(e) for e in errors], 0.95) * 1e3, "ms", "<= 1")
    figure(f"python.delay.error_vs_benchsim.{which}.median", statistics.median(errors) * 1e3,
           "ms")


def in_a_row(calls):
    sim = Benchsim("--pace", "--wire", "2.3=7@2")
    lost = 0
    try:
        with relaybench.Bench(sim.slave(), assume_off=True) as bench:
            bench.off()
            for i in range(calls):
                on = i % 2 == 0
                try:
                    bench.switch_and_expect("2.3", on, expect=(7, on), within=1.0)
                except relaybench.Timeout:
                    lost += 1
        sim.state()
        sent = len(sim.events("event"))
    finally:
        sim.close()
    print(f"in a row: {calls} switch_and_expect calls, 2 ms wire, benchsim sent {sent} events, "
          f"{conditions()}")
    figure("python.switch_and_expect.lost_of_%d" % calls, lost, "events", "0")


def main():
    tries = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    # A state folder of the benchmark's own: the line's lock and state file.
    with tempfile.TemporaryDirectory() as runtime:
        os.chmod(runtime, 0o700)
        os.environ["XDG_RUNTIME_DIR"] = runtime
        set_latency(tries)
        delay_error(tries, fifo=False)
        delay_error(tries, fifo=True)
        in_a_row(calls)


if __name__ == "__main__":
    main()
