"""The test runner's legs in the root of the newest interpreters: what a run
reports when the root cannot be made, and how a leg's frameworks are left out."""

import importlib.util
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from tests.conftest import FRAMEWORK_MARKERS

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def runner():
    spec = importlib.util.spec_from_file_location("run_tests_under_test", REPO / "tools" / "run_tests.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up
    spec.loader.exec_module(module)
    yield module
    del sys.modules[spec.name]


@pytest.fixture
def no_root(runner, tmp_path, monkeypatch):
    """A root script that fails as the real one does on a machine without
    debootstrap (a state this machine cannot be put in on demand)."""
    script = tmp_path / "newest_root.sh"
    script.write_text("#!/bin/sh\necho 'newest_root: cannot make the root: debootstrap is not installed' >&2\nexit 3\n")
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setattr(runner, "NEWEST_ROOT", script)
    monkeypatch.setattr(runner, "VENVS", tmp_path / "venvs")
    return script


@pytest.mark.parametrize("ci, status, result", [("", 2, "NOT RUN"), ("1", 1, "FAIL (no root)")])
def test_a_root_that_cannot_be_made(runner, no_root, monkeypatch, capsys, ci, status, result):
    monkeypatch.setenv("ZELKOR_CI", ci)
    # Not the running interpreter's own: that leg would run here, outside any root.
    leg = next(v for v in runner.NEWEST_LEGS if v != "%d.%d" % sys.version_info[:2])
    assert runner.main(["--legs", leg]) == status
    out = capsys.readouterr().out
    row = next(line for line in out.splitlines() if line.startswith(leg + " "))
    assert result in row
    if not ci:
        assert f"NOT RUN: leg {leg}: cannot make the root: debootstrap is not installed" in out


@pytest.mark.parametrize("leg", ["3.14", "3.15"])
def test_deselect_lines_name_framework_markers(runner, leg):
    planned = runner.Leg(leg, None, in_root=True, ml=True)
    deselected = planned.deselect_frameworks
    assert set(deselected) <= set(FRAMEWORK_MARKERS)
    assert all(why for why in deselected.values())
    assert planned.marker_expression() == (" and ".join(f"not {m}" for m in deselected) or None)


def test_framework_parameters_carry_their_marker():
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider", "-m", "onnx",
         "tests/model_registry/methods/frameworks/test_mlflow_verification.py"],
        cwd=REPO, capture_output=True, text=True, timeout=300,
    )
    ids = [line for line in done.stdout.splitlines() if "::" in line]
    assert ids, done.stdout + done.stderr
    # A parameter naming the framework or one of its evaluators; or a mark of its own.
    assert any("[onnx" in i or "-onnx]" in i for i in ids)
    assert any("_evaluate_onnx_model" in i for i in ids)
    assert any(i.endswith("::test_onnx_prepares_for_every_sample") for i in ids)
    assert not any("sklearn" in i or "pytorch" in i or "tensorflow" in i for i in ids)
