"""The bench file from Python: the C++ reading, its names, its errors."""

import pytest

import relaybench
from conftest import LAB_BENCH


def test_names_interlocks_and_safe_state(bench_toml):
    bench = relaybench.load_bench_file(bench_toml(LAB_BENCH))
    assert bench.relays == {"dut_power": "2.3", "load_a": "1.1", "load_b": "2.1"}
    assert bench.inputs == {"dut_ready": 7}
    assert bench.interlocks == {"loads": ["1.1", "2.1"]}
    assert bench.safe_given and bench.safe_state == [0, 2, 0, 1]
    assert bench.relay_of("dut_power") == "2.3"
    assert bench.relay_of("4.8") == "4.8"
    assert bench.input_of("dut_ready") == 7
    assert bench.input_of("30") == 30
    with pytest.raises(ValueError, match='no relay named "dut_ready"'):
        bench.relay_of("dut_ready")


def test_breaks_names_the_rule(bench_toml):
    bench = relaybench.load_bench_file(bench_toml(LAB_BENCH))
    assert bench.breaks([1, 0, 0, 0]) == []
    assert bench.breaks([1, 1, 0, 0]) == [
        'interlock "loads" (at most one of load_a and load_b on) broken: '
        "load_a (1.1) and load_b (2.1) on"
    ]
    assert "cannot be checked" in bench.breaks([1, None, 0, 0])[0]
    with pytest.raises(ValueError):
        bench.breaks([1, 0, 0])


@pytest.mark.parametrize(
    "text, line, column",
    [
        ("[relays]\na = \n", 2, 5),  # TOML's own error
        ("[relay]\n", 1, 2),
        ('[relays]\na = "5.1"\n', 2, 5),
        ('[interlocks]\nx = ["1.1", "lamp"]\n', 2, 13),
    ],
    ids=["toml", "unknown_table", "card5", "unknown_member"],
)
def test_errors_carry_the_place(bench_toml, text, line, column):
    path = bench_toml(text)
    with pytest.raises(relaybench.BenchFileError) as bad:
        relaybench.load_bench_file(path)
    assert (bad.value.path, bad.value.line, bad.value.column) == (str(path), line, column)
    assert str(bad.value).startswith(f"{path}:{line}:{column}: error: ")


def test_a_missing_file_has_no_place(tmp_path):
    with pytest.raises(relaybench.BenchFileError) as bad:
        relaybench.load_bench_file(tmp_path / "none.toml")
    assert bad.value.line is None and bad.value.column is None
    assert "No such file or directory" in str(bad.value)
