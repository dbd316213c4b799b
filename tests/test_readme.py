"""What the README says that the checkout can check."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def pinned(requirements, package):
    text = (ROOT / "requirements" / requirements).read_text(encoding="utf-8")
    (version,) = re.findall(rf"^{package}==(\S+)$", text, flags=re.MULTILINE)
    return version


@pytest.mark.parametrize("requirements", ["leg-default.txt", "leg-py39.txt", "leg-mlflow3.txt", "leg-3.14.txt", "leg-3.15.txt"])
def test_the_tested_mlflow_releases_are_the_pinned_ones(requirements):
    readme = " ".join((ROOT / "README.md").read_text(encoding="utf-8").split())
    assert f"requirements/{requirements}" in readme
    assert f"MLflow {pinned(requirements, 'mlflow')} " in readme
