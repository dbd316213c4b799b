"""What callers get from the stubs of the native modules, through two type checkers.

The files under cases/ use the public API as a caller writes it: ``assert_type``
pins each type a caller gets, and a line that a checker must refuse ends with a
marker naming the diagnostics it must give there::

    builder.build_select_query(123)  # rejected: mypy[arg-type] pyright[reportArgumentType]

A checker left out of a marker must accept the line. Each checker runs once over
all cases, against the installed package (the stubs users get): mypy with
--strict, basedpyright in its standard mode. A case file must give exactly its
marked diagnostics, so a refusal that goes missing fails as surely as a
diagnostic nobody expected. The stubs themselves must pass both checkers clean.

Third-party packages without types of their own (pandas, boto3): mypy reads them
as ``Any`` while basedpyright infers from their source; cases/model_verification.py
says how its lines treat that.
"""

import hashlib
import importlib.util
import json
import re
import subprocess
import sys
from collections import defaultdict
from pathlib import Path
from typing import Dict, List, NamedTuple, Set

import pytest

from tests.support.components import require

CASES = sorted((Path(__file__).parent / "cases").glob("*.py"))
CHECKERS = ("mypy", "pyright")

_MARKER = re.compile(r"#\s*rejected:(?P<spec>.*)$")
_MARKER_ENTRY = re.compile(r"\b(?P<checker>mypy|pyright)\[(?P<codes>[^\]]*)\]")
_MYPY_LINE = re.compile(
    r"^(?P<path>.+?):(?P<line>\d+): (?P<severity>error|warning|note): (?P<message>.*?)"
    r"(?:  \[(?P<code>[a-z0-9-]+)\])?$"
)
# Standard mode, as the checker ships it; mypy's ignore comments are mypy's
# alone, so that none of them can hide what basedpyright reports.
_PYRIGHT_CONFIG = {"typeCheckingMode": "standard", "enableTypeIgnoreComments": False}


class Diagnostic(NamedTuple):
    line: int
    code: str
    message: str


# path -> diagnostics, in the checker's order
Found = Dict[Path, List[Diagnostic]]


def expected_codes(case: Path, checker: str) -> Dict[int, Set[str]]:
    expected: Dict[int, Set[str]] = {}
    for number, text in enumerate(case.read_text(encoding="utf-8").splitlines(), start=1):
        marker = _MARKER.search(text)
        if marker is None:
            continue
        for entry in _MARKER_ENTRY.finditer(marker.group("spec")):
            if entry.group("checker") == checker:
                expected[number] = {code.strip() for code in entry.group("codes").split(",")}
    return expected


def found_codes(diagnostics: List[Diagnostic]) -> Dict[int, Set[str]]:
    found: Dict[int, Set[str]] = defaultdict(set)
    for d in diagnostics:
        found[d.line].add(d.code)
    return dict(found)


def _require_checker(module: str) -> None:
    if importlib.util.find_spec(module) is None:
        require(module, "not installed in this interpreter (requirements/test.txt)")


def _installed_stubs() -> List[Path]:
    import zelkor

    stubs = sorted(Path(zelkor.__file__).parent.rglob("*.pyi"))
    assert stubs, "the installed zelkor package carries no stubs"
    return stubs


def _module_name(stub: Path) -> str:
    import zelkor

    relative = stub.relative_to(Path(zelkor.__file__).parent.parent).with_suffix("")
    return ".".join(relative.parts)


def _mypy(args: List[str], workdir: Path, cache: Path) -> Found:
    argv = [sys.executable, "-m", "mypy", "--strict", "--show-absolute-path", "--no-error-summary",
            "--no-color-output", "--no-pretty", "--cache-dir", str(cache), *args]
    # Run outside the checkout: only the installed package is importable, and
    # no configuration file of the repository applies.
    run = subprocess.run(argv, cwd=str(workdir), capture_output=True, text=True)
    assert run.returncode in (0, 1), f"mypy failed to run (exit {run.returncode}):\n{run.stdout}{run.stderr}"
    found: Found = defaultdict(list)
    for text in run.stdout.splitlines():
        parsed = _MYPY_LINE.match(text)
        assert parsed is not None, f"unreadable mypy output line: {text!r}"
        if parsed.group("severity") != "note":
            found[Path(parsed.group("path")).resolve()].append(
                Diagnostic(int(parsed.group("line")), parsed.group("code") or "", parsed.group("message"))
            )
    return found


def _pyright(files: List[Path], workdir: Path) -> Found:
    config = workdir / "pyrightconfig.json"
    config.write_text(json.dumps(_PYRIGHT_CONFIG), encoding="utf-8")
    argv = [sys.executable, "-m", "basedpyright", "--outputjson", "--project", str(config),
            "--pythonpath", sys.executable, *map(str, files)]
    run = subprocess.run(argv, cwd=str(workdir), capture_output=True, text=True)
    assert run.returncode in (0, 1), f"basedpyright failed to run (exit {run.returncode}):\n{run.stdout}{run.stderr}"
    report = json.loads(run.stdout)
    assert report["summary"]["filesAnalyzed"] == len(files), f"basedpyright skipped files: {report['summary']}"
    found: Found = defaultdict(list)
    for d in report["generalDiagnostics"]:
        if d["severity"] in ("error", "warning"):
            found[Path(d["file"]).resolve()].append(
                Diagnostic(d["range"]["start"]["line"] + 1, d.get("rule", ""), d["message"])
            )
    return found


def _mypy_cache(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Path:
    # One cache per environment: mlflow's own types make the first run slow.
    # Without pytest's cache (-p no:cacheprovider) the run starts cold.
    tag = hashlib.sha256(sys.prefix.encode()).hexdigest()[:12]
    cache = getattr(request.config, "cache", None)
    if cache is None:
        cold = tmp_path_factory.getbasetemp() / f"mypy-cache-{tag}"
        cold.mkdir(exist_ok=True)
        return cold
    return Path(cache.mkdir(f"zelkor-typing-mypy-{tag}"))


@pytest.fixture(scope="module")
def mypy_found(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Found:
    _require_checker("mypy")
    cache = _mypy_cache(request, tmp_path_factory)
    return _mypy([str(case) for case in CASES], tmp_path_factory.mktemp("mypy"), cache)


@pytest.fixture(scope="module")
def pyright_found(tmp_path_factory: pytest.TempPathFactory) -> Found:
    _require_checker("basedpyright")
    return _pyright(CASES, tmp_path_factory.mktemp("pyright"))


def _describe(diagnostics: List[Diagnostic], lines: Set[int]) -> str:
    return "\n".join(f"  line {d.line}: [{d.code}] {d.message}" for d in diagnostics if d.line in lines)


@pytest.mark.parametrize("checker", CHECKERS)
@pytest.mark.parametrize("case", CASES, ids=[case.stem for case in CASES])
def test_case_gives_exactly_its_marked_diagnostics(case: Path, checker: str, request: pytest.FixtureRequest) -> None:
    diagnostics = request.getfixturevalue(f"{checker}_found").get(case.resolve(), [])
    expected = expected_codes(case, checker)
    found = found_codes(diagnostics)
    missing = {line: codes - found.get(line, set()) for line, codes in expected.items()}
    missing = {line: codes for line, codes in missing.items() if codes}
    unexpected = {line for line, codes in found.items() if codes - expected.get(line, set())}
    assert not missing and not unexpected, (
        f"{checker} on {case.name}:\n"
        + "".join(f"  line {line}: expected {sorted(codes)}, not reported\n" for line, codes in sorted(missing.items()))
        + (f"unexpected:\n{_describe(diagnostics, unexpected)}" if unexpected else "")
    )


@pytest.mark.parametrize("checker", CHECKERS)
def test_installed_stubs_are_clean(checker: str, request: pytest.FixtureRequest,
                                   tmp_path_factory: pytest.TempPathFactory) -> None:
    stubs = _installed_stubs()
    workdir = tmp_path_factory.mktemp(f"stubs-{checker}")
    if checker == "mypy":
        _require_checker("mypy")
        # By module name: mypy reports on the named modules even in site-packages.
        args = [arg for stub in stubs for arg in ("-m", _module_name(stub))]
        found = _mypy(args, workdir, _mypy_cache(request, tmp_path_factory))
    else:
        _require_checker("basedpyright")
        found = _pyright(stubs, workdir)
    reports = [f"{path.name}:{d.line}: [{d.code}] {d.message}" for path, ds in found.items() for d in ds]
    assert not reports, f"{checker} on the installed stubs:\n" + "\n".join(reports)
