"""pytest plugin: the relay bench as the fixture `bench`.

    python3 -m pytest -p relaybench.pytest_plugin --relaybench-port COM1 \\
        --relaybench-bench bench.toml tests/

Installed with the Debian package the plugin is registered with pytest and
loads by itself; -p relaybench.pytest_plugin names it in a build tree.

Options (each also from the environment):
  --relaybench-port PORT     COM1..COM4, a device path or a URL (RELAYBENCH_PORT;
                             default COM1)
  --relaybench-bench FILE    the bench file (RELAYBENCH_BENCH)

Fixtures:
  bench                      the Bench, one line for the whole session. The
                             relays are put to the bench file's safe state when
                             the session opens the line and after each test that
                             used it, also after one that failed; the line is
                             closed in the safe state at the end. Each delay
                             measured in a test (wait_for, switch_and_expect)
                             is recorded with record_property, its name
                             beginning with "delay".
  relaybench_session         the same Bench without the safe state after each test
"""

import os

import pytest

from .bench import Bench


def pytest_addoption(parser):
    group = parser.getgroup("relaybench", "relay bench (relaybench)")
    group.addoption(
        "--relaybench-port",
        default=None,
        metavar="PORT",
        help="the bench's line: COM1..COM4, a device path or rfc2217:// tcp:// URL "
        "(default: $RELAYBENCH_PORT, else COM1)",
    )
    group.addoption(
        "--relaybench-bench",
        default=None,
        metavar="FILE",
        help="the bench file: names, interlocks, the safe state (default: $RELAYBENCH_BENCH)",
    )


def _option(config, name, variable, default=None):
    value = config.getoption(name)
    if value is None:
        value = os.environ.get(variable) or default
    return value


@pytest.fixture(scope="session")
def relaybench_session(pytestconfig):
    """The session's Bench: opened at first use, safe at start, closed safe."""
    bench = Bench(
        port=_option(pytestconfig, "--relaybench-port", "RELAYBENCH_PORT", "COM1"),
        bench_file=_option(pytestconfig, "--relaybench-bench", "RELAYBENCH_BENCH"),
        on_close="safe",
    )
    try:
        bench.safe()
        yield bench
    finally:
        bench.close()


@pytest.fixture
def bench(relaybench_session, request):
    """The session's Bench; the relays go back to the safe state after the test.
    Each delay measured during the test is recorded as a property of the test
    (--junitxml carries it), named for what was measured."""

    def listener(name, seconds):
        # pytest's record_property, asked for at the first delay: only a test
        # that measures one gets pytest's note that the xunit2 schema has no
        # properties of a test case.
        request.getfixturevalue("record_property")(name, seconds)

    relaybench_session.delay_listeners.append(listener)
    try:
        yield relaybench_session
    finally:
        relaybench_session.delay_listeners.remove(listener)
        relaybench_session.safe()
