"""The top-level package: its version, and the workspace functions it lends."""

import re
from pathlib import Path

import pytest

import zelkor
from tests.support.interpreter import python_output

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"


def test_import_zelkor_loads_nothing_else():
    code = "import sys, zelkor; print(*sorted(m for m in sys.modules if m.startswith('zelkor')))"
    assert python_output(code).split() == ["zelkor"]


def test_first_use_loads_the_workspace_module():
    code = ("import sys, zelkor; f = zelkor.set_joined_workspaces; "
            "print(*sorted(m for m in sys.modules if m.startswith('zelkor.workspaces')))")
    assert "zelkor.workspaces.methods" in python_output(code).split()


def test_version_is_the_installed_distributions():
    declared = re.search(r'(?m)^version = "([^"]+)"', PYPROJECT.read_text(encoding="utf-8")).group(1)
    assert zelkor.__version__ == declared
    assert "__version__" in dir(zelkor)


@pytest.mark.parametrize("name, target", [
    ("get_joined_workspaces", "get_joined_workspaces"),
    ("set_joined_workspaces", "set_joined_workspace"),
])
def test_lent_names_follow_the_workspace_module(monkeypatch, name, target):
    import zelkor.workspaces.methods as methods

    assert getattr(zelkor, name) is getattr(methods, target)
    assert name in dir(zelkor)
    replacement = object()
    monkeypatch.setattr(methods, target, replacement)
    assert getattr(zelkor, name) is replacement


def test_unknown_name():
    with pytest.raises(AttributeError, match="^module 'zelkor' has no attribute 'get_workspaces'$"):
        zelkor.get_workspaces


def test_the_docstring_examples_run(logged_in):
    # What the workspace functions' docstrings show, against the platform server.
    from zelkor.settings import settings

    assert [(w.id, w.name) for w in zelkor.get_joined_workspaces()] == [(1, "MyWorkspace"), (2, "Research")]
    zelkor.set_joined_workspaces(workspace_id=1)
    assert settings.ZELKOR_WORKSPACE_ID == "1"
