#!/usr/bin/env python3
"""Build zelkor and run its test suite on several interpreters ("legs").

Each leg gets its own virtual environment at .venv/leg-<X.Y>: the build
tools and test requirements are installed (skipped when nothing they depend
on changed), the package is rebuilt from this checkout and installed, then
pytest runs on tests/ and mypy's stubtest checks the stubs of the native
modules that are built.

Legs:
  default python3   pydantic 2, plus the ML frameworks (requirements/ml.txt)
  pyenv's 3.9       pydantic 1.10.x (the target interpreter)
  --all-interpreters adds every other pyenv CPython from 3.9 on (3.10, 3.12,
  3.13, ...) with pydantic 2; these skip the ML tests.
  3.14, 3.15        interpreters newer than this machine's own, run inside a
                    root of Debian's development suite (tools/newest_root.sh)
                    with pydantic 2, MLflow 3 and the ML frameworks that have
                    wheels there (requirements/leg-3.14.txt, leg-3.15.txt); the
                    tests of a framework without one are deselected by its
                    marker and named in the summary
  --sanitize adds a leg on the default python3 whose native modules are
  built with AddressSanitizer and UndefinedBehaviorSanitizer; its runtime is
  preloaded into the test interpreter only (the database servers get a clean
  environment), leak detection stays off (the interpreter leaks at exit),
  and any sanitizer report fails the leg.

An interpreter that cannot be found (or a root that cannot be made) is
reported as NOT RUN at the end and does not fail the run, except under
ZELKOR_CI=1, where a root that cannot be made fails its legs; any leg that
ran and failed does.

Usage:
  python3 tools/run_tests.py [--legs 3.11,3.9] [--all-interpreters] [--sanitize] [--fresh] [-- PYTEST ARGS]

Standard library only, so that it runs on any python3 >= 3.9.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional

ROOT = Path(__file__).resolve().parent.parent
VENVS = ROOT / ".venv"
REQS = ROOT / "requirements"
TEST_REQS = REQS / "test.txt"
ML_REQS = REQS / "ml.txt"
PY39_REQS = REQS / "leg-py39.txt"
DEFAULT_REQS = REQS / "leg-default.txt"
# The leg that runs model verification on MLflow 3 (the others have MLflow 2),
# with the real-model tests that need only MLflow and scikit-learn.
MLFLOW3_LEG = "3.12"
MLFLOW3_REQS = REQS / "leg-mlflow3.txt"
# Optional stubtest allowlists: one for every leg, and one per interpreter
# (tests/stubtest-allowlist-3.9.txt) for what only an older mypy reports.
STUBTEST_ALLOWLIST = ROOT / "tests" / "stubtest-allowlist.txt"

PYDANTIC1_LEG = "3.9"
# The default python3 with sanitizer builds of the native modules.
SANITIZER_LEG = "asan"
# Legs that --all-interpreters expects to find; a missing one is reported.
ALL_LEGS = ["3.9", "3.10", "3.11", "3.12", "3.13", "3.14", "3.15"]
# Newer than this machine's interpreters: run in the root the script makes.
NEWEST_LEGS = ["3.14", "3.15"]
NEWEST_ROOT = ROOT / "tools" / "newest_root.sh"
ROOT_UNAVAILABLE = 3  # the script's exit status when it cannot make the root
# A leg's requirements file names the frameworks whose tests it deselects:
# "# deselect: MARKER: why".
DESELECT_LINE = re.compile(r"^#\s*deselect:\s*([\w-]+):\s*(.+?)\s*$", re.M)
MIN_VERSION = (3, 9)

NATIVE_MODULES = [
    "zelkor.common.enum_",
    "zelkor.common.values",
    "zelkor.inference_services.schemas",
    "zelkor.inference_services.dialectory",
    "zelkor.modelbridge",
    "zelkor.model_registry.methods.frameworks.mlflow",
    "zelkor.users.callgate",
    "zelkor.workspaces.methods",
]

# Bump to force every leg to reinstall its dependencies.
INSTALL_SCHEME = "1"
STAMP_NAME = ".zelkor-deps.sha256"
# tests/support/servers.py writes the servers the session started to the file named here.
SERVERS_REPORT_ENV = "ZELKOR_SERVERS_REPORT"
# tests/conftest.py writes what it deselected, by marker, to the file named here.
DESELECTED_REPORT_ENV = "ZELKOR_DESELECTED_REPORT"
LOG_TAIL_LINES = 80


def say(text: str = "") -> None:
    print(text, flush=True)


def banner(text: str) -> None:
    say()
    say(f"=== {text} " + "=" * max(0, 74 - len(text)))


def fmt_seconds(seconds: float) -> str:
    seconds = int(round(seconds))
    return f"{seconds // 60}m{seconds % 60:02d}s" if seconds >= 60 else f"{seconds}s"


# ---------------------------------------------------------------- interpreters


@dataclass
class Interpreter:
    path: str  # the base interpreter, never a venv's
    version: str  # X.Y.Z

    @property
    def minor(self) -> str:
        return ".".join(self.version.split(".")[:2])


_PROBE = (
    "import sys, os\n"
    "base = sys.executable if sys.prefix == sys.base_prefix else "
    "os.path.join(sys.base_prefix, 'bin', 'python%d.%d' % sys.version_info[:2])\n"
    "print('%d.%d.%d' % sys.version_info[:3]); print(base); print(sys.implementation.name)\n"
)


def probe_interpreter(path: str) -> Optional[Interpreter]:
    try:
        out = subprocess.run(
            [path, "-c", _PROBE], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, env=clean_env(), timeout=60,
        )
    except (OSError, subprocess.TimeoutExpired):
        return None
    lines = out.stdout.split()
    if out.returncode != 0 or len(lines) != 3 or lines[2] != "cpython":
        return None
    return Interpreter(path=lines[1], version=lines[0])


def pyenv_root() -> Optional[Path]:
    if shutil.which("pyenv"):
        out = subprocess.run(["pyenv", "root"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if out.returncode == 0 and out.stdout.strip():
            return Path(out.stdout.strip())
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    return Path(root) if os.path.isdir(root) else None


def pyenv_cpythons() -> dict:
    """{'3.9': Path to the newest 3.9.Z python, ...} for pyenv's plain CPythons."""
    root = pyenv_root()
    if root is None:
        return {}
    names: List[str] = []
    if shutil.which("pyenv"):
        out = subprocess.run(["pyenv", "versions", "--bare"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        names = out.stdout.split() if out.returncode == 0 else []
    if not names and (root / "versions").is_dir():
        names = sorted(os.listdir(root / "versions"))
    best: dict = {}
    for name in names:
        m = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", name)  # skips pypy, free-threaded, named envs
        python = root / "versions" / name / "bin" / "python"
        if not m or not python.exists():
            continue
        key = f"{m.group(1)}.{m.group(2)}"
        patch = int(m.group(3))
        if key not in best or patch > best[key][0]:
            best[key] = (patch, python)
    return {k: v[1] for k, v in best.items()}


def version_key(minor: str):
    return tuple(int(p) for p in minor.split("."))


# ------------------------------------------------------------------------ legs


@dataclass
class Leg:
    name: str  # X.Y
    interpreter: Optional[Interpreter]
    missing_reason: str = ""
    ml: bool = False
    result: str = ""
    failures: List[str] = field(default_factory=list)
    pydantic: str = "-"
    counts: Optional[dict] = None
    seconds: float = 0.0
    stubtest_checked: List[str] = field(default_factory=list)
    sanitize: bool = False
    servers: str = ""  # what the session's fixtures started, with versions
    in_root: bool = False  # run by this script inside the root, from outside
    deselected: dict = field(default_factory=dict)  # reason -> number of tests

    @property
    def newest(self) -> bool:
        return self.name in NEWEST_LEGS and not self.sanitize

    @property
    def deselect_frameworks(self) -> dict:
        """{marker: why} for the frameworks this leg cannot install."""
        if not self.newest or not self.leg_reqs.exists():
            return {}
        return dict(DESELECT_LINE.findall(self.leg_reqs.read_text(encoding="utf-8")))

    @property
    def pydantic1(self) -> bool:
        return self.name == PYDANTIC1_LEG and not self.sanitize

    @property
    def mlflow3(self) -> bool:
        return self.name == MLFLOW3_LEG and not self.sanitize and not self.ml

    @property
    def leg_reqs(self) -> Path:
        if self.newest:
            return REQS / f"leg-{self.name}.txt"
        if self.pydantic1:
            return PY39_REQS
        return MLFLOW3_REQS if self.mlflow3 else DEFAULT_REQS

    @property
    def venv(self) -> Path:
        return VENVS / f"leg-{self.name}"

    @property
    def python(self) -> Path:
        return self.venv / "bin" / "python"

    @property
    def ran(self) -> bool:
        return (self.interpreter is not None or self.in_root) and bool(self.result) and self.result != "NOT RUN"

    @property
    def sanitizer_logs(self) -> Path:
        return self.venv / "sanitizer-reports"

    def describe(self) -> str:
        parts = [f"pydantic {'1' if self.pydantic1 else '2'}"]
        if self.sanitize:
            parts.append("ASan+UBSan build")
        if self.newest:
            parts.append("MLflow 3")
            skipped = self.deselect_frameworks
            parts.append("ML frameworks" + (f" but {', '.join(skipped)}" if skipped else ""))
        else:
            parts.append("ML frameworks" if self.ml else 'no ML tests (-m "not ml")')
        return ", ".join(parts)

    def deselect_reasons(self) -> dict:
        """Why the runner's own -m leaves tests out, by the marker the
        conftest counts them under."""
        if self.ml:
            return {marker: f"{why}" for marker, why in self.deselect_frameworks.items()}
        if self.mlflow3:
            return {"ml": "ML frameworks other than MLflow and scikit-learn are not installed on this leg"}
        return {"ml": "the ML frameworks are installed on the default leg only"}

    def marker_expression(self) -> Optional[str]:
        if self.ml:
            skipped = self.deselect_frameworks
            return " and ".join(f"not {m}" for m in skipped) if skipped else None
        return "not ml or mlflow_majors" if self.mlflow3 else "not ml"



def plan_legs(requested: List[str], default: Interpreter, inside_root: bool) -> List[Leg]:
    pyenv = pyenv_cpythons()
    legs = []
    for name in requested:
        if name == SANITIZER_LEG:
            legs.append(Leg(name, default, sanitize=True))
            continue
        if name == default.minor:
            legs.append(Leg(name, default, ml=True))
            continue
        if name in NEWEST_LEGS and not inside_root:
            legs.append(Leg(name, None, in_root=True, ml=True))
            continue
        path = pyenv.get(name)
        interp = probe_interpreter(str(path)) if path else None
        if interp is None:
            where = "pyenv has no CPython " + name if path is None else f"{path} does not run"
            legs.append(Leg(name, None, missing_reason=where))
        else:
            legs.append(Leg(name, interp))
    return legs


# --------------------------------------------------------------------- helpers


def clean_env(venv: Optional[Path] = None) -> dict:
    """The environment for a leg: nothing that could put the source tree or
    another environment's packages on sys.path."""
    env = dict(os.environ)
    for var in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "VIRTUAL_ENV", "PYTHONSAFEPATH", "__PYVENV_LAUNCHER__"):
        env.pop(var, None)
    env["PYTHONNOUSERSITE"] = "1"
    if venv is not None:
        env["VIRTUAL_ENV"] = str(venv)
        env["PATH"] = str(venv / "bin") + os.pathsep + env.get("PATH", "")
    return env


class StepFailed(Exception):
    pass


def run_logged(leg: Leg, what: str, argv: List[str], log: Path, cwd: Path = ROOT) -> None:
    """Run a step with its output in the leg's log; show the log's end on failure."""
    start = time.monotonic()
    with open(log, "a", encoding="utf-8", errors="replace") as f:
        f.write(f"\n$ {shlex.join(argv)}\n")
        f.flush()
        rc = subprocess.call(argv, cwd=str(cwd), env=clean_env(leg.venv), stdout=f, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
    took = time.monotonic() - start
    if rc != 0:
        with open(log, encoding="utf-8", errors="replace") as f:
            tail = f.readlines()[-LOG_TAIL_LINES:]
        say(f"  {what}: FAILED (exit {rc}, {fmt_seconds(took)}); last lines of {log}:")
        for line in tail:
            say("  | " + line.rstrip("\n"))
        raise StepFailed(what)
    say(f"  {what}: ok ({fmt_seconds(took)})")


def venv_output(leg: Leg, code: str) -> Optional[str]:
    out = subprocess.run([str(leg.python), "-c", code], cwd=str(ROOT), env=clean_env(leg.venv),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if out.returncode != 0:
        say("  | " + out.stderr.strip().replace("\n", "\n  | "))
        return None
    return out.stdout.strip()


def build_requires() -> List[str]:
    """[build-system] requires from pyproject.toml (no tomllib before 3.11),
    plus cmake and ninja, which --no-build-isolation leaves to us."""
    reqs: List[str] = []
    try:
        text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
        m = re.search(r"^\[build-system\]\s*$(.*?)(?=^\[)", text + "\n[", re.S | re.M)
        if m:
            r = re.search(r"^requires\s*=\s*\[(.*?)\]", m.group(1), re.S | re.M)
            if r:
                reqs = re.findall(r"[\"']([^\"']+)[\"']", r.group(1))
    except OSError:
        pass
    if not any(re.match(r"scikit[-_]build[-_]core", r) for r in reqs):
        reqs.append("scikit-build-core")
    return reqs + ["cmake>=3.21", "ninja"]


def first_installs(req_file: Path) -> List[str]:
    """Lines of a requirements file that must be installed on their own
    first: a torch pin, so that no later resolve picks a CUDA build."""
    if not req_file.exists():
        return []
    return [line.split("#")[0].strip() for line in req_file.read_text().splitlines()
            if re.match(r"\s*torch\s*(==|===)", line)]


# ------------------------------------------------------------------ leg steps


def ensure_venv(leg: Leg, fresh: bool, log: Path) -> None:
    interp = leg.interpreter
    assert interp is not None
    if leg.venv.exists() and not fresh:
        current = probe_interpreter(str(leg.python)) if leg.python.exists() else None
        if current is not None and current.version == interp.version \
                and os.path.realpath(current.path) == os.path.realpath(interp.path):
            say(f"  venv: reusing {leg.venv.relative_to(ROOT)}")
            return
        say(f"  venv: {leg.venv.relative_to(ROOT)} is for another interpreter; recreating")
    if leg.venv.exists():
        shutil.rmtree(leg.venv)
    VENVS.mkdir(exist_ok=True)
    run_logged(leg, f"venv: create {leg.venv.relative_to(ROOT)}", [interp.path, "-m", "venv", str(leg.venv)], log)


def install_dependencies(leg: Leg, log: Path) -> None:
    req_files = [TEST_REQS, leg.leg_reqs]
    if leg.ml and not leg.newest:  # the newest legs' own files hold their frameworks
        if ML_REQS.exists():
            req_files.append(ML_REQS)
        else:
            say(f"  note: {ML_REQS.relative_to(ROOT)} does not exist yet; ML frameworks not installed")
    tools = build_requires()
    first = first_installs(ML_REQS) if leg.ml and not leg.newest else []

    digest = hashlib.sha256()
    for part in [INSTALL_SCHEME, leg.interpreter.version, leg.interpreter.path, *tools, *first]:
        digest.update(part.encode() + b"\0")
    for path in req_files:
        digest.update(str(path.relative_to(ROOT)).encode() + b"\0" + path.read_bytes() + b"\0")
    stamp = leg.venv / STAMP_NAME
    if stamp.exists() and stamp.read_text().strip() == digest.hexdigest():
        say("  dependencies: unchanged, not reinstalled")
        return

    pip = [str(leg.python), "-m", "pip", "install", "--progress-bar", "off", "--disable-pip-version-check"]
    if first:
        run_logged(leg, "dependencies: " + " ".join(first), pip + first, log)
    argv = pip + tools
    for path in req_files:
        argv += ["-r", str(path)]
    argv += ["-c", str(leg.leg_reqs)]
    run_logged(leg, "dependencies: build tools, " + ", ".join(str(p.relative_to(ROOT)) for p in req_files),
               argv, log)
    stamp.write_text(digest.hexdigest() + "\n")


def install_package(leg: Leg, log: Path) -> None:
    pip = [str(leg.python), "-m", "pip", "install", "--progress-bar", "off", "--disable-pip-version-check"]
    # The long option: the pip that a 3.9 or 3.10 venv starts with (23.0)
    # does not know -C.
    if os.environ.get("ZELKOR_CI") == "1":
        pip += ["--config-settings=cmake.define.ZELKOR_WERROR=ON"]
    if leg.sanitize:
        pip += ["--config-settings=cmake.define.ZELKOR_SANITIZE=address,undefined",
                "--config-settings=cmake.build-type=RelWithDebInfo",
                f"--config-settings=build-dir={ROOT / 'build' / 'sanitize'}"]
    # A local directory is always rebuilt and reinstalled; the persistent
    # build directory of scikit-build-core keeps the rebuild incremental.
    run_logged(leg, "package: build and install from the checkout",
               pip + ["--no-build-isolation", "-c", str(leg.leg_reqs), str(ROOT)], log)


def check_installed(leg: Leg) -> None:
    where = venv_output(leg, "import zelkor, os; print(os.path.realpath(zelkor.__file__))")
    if where is None:
        say("  import zelkor: FAILED")
        raise StepFailed("import")
    venv_real = os.path.realpath(leg.venv)
    if not where.startswith(venv_real + os.sep):
        say(f"  import zelkor: FAILED, it comes from {where}, not from the leg's venv")
        raise StepFailed("import")
    version = venv_output(leg, "import pydantic; print(pydantic.VERSION)")
    if version is None:
        raise StepFailed("pydantic")
    leg.pydantic = version
    wanted = "1" if leg.pydantic1 else "2"
    if version.split(".")[0] != wanted:
        say(f"  pydantic {version} installed, pydantic {wanted} wanted")
        raise StepFailed("pydantic")


def has_path_argument(args: List[str]) -> bool:
    return any(not a.startswith("-") and (ROOT / a.split("::")[0]).exists() for a in args)


def run_pytest(leg: Leg, pytest_args: List[str]) -> None:
    junit = leg.venv / "junit.xml"
    if junit.exists():
        junit.unlink()
    servers_report = leg.venv / "servers.txt"
    deselected_report = leg.venv / "deselected.json"
    for report in (servers_report, deselected_report):
        if report.exists():
            report.unlink()
    argv = [str(leg.python), "-m", "pytest"]
    if not has_path_argument(pytest_args):
        argv.append("tests/")
    expression = leg.marker_expression()
    if expression:
        # After it, a -m of the caller's wins.
        argv += ["-m", expression]
    # A module that fails to import still fails the leg, but does not hide
    # the results of every other module.
    argv += ["--continue-on-collection-errors", f"--junitxml={junit}", *pytest_args]
    say(f"  pytest: {shlex.join(argv[1:])}")
    env = clean_env(leg.venv)
    env[SERVERS_REPORT_ENV] = str(servers_report)
    env[DESELECTED_REPORT_ENV] = str(deselected_report)
    if leg.sanitize:
        env.update(sanitizer_env(leg))
    # The repository root as cwd is safe: with the src layout, nothing of
    # the source tree is importable from there; check_installed proved it.
    rc = subprocess.call(argv, cwd=str(ROOT), env=env, stdin=subprocess.DEVNULL)
    if leg.sanitize:
        reports = sorted(leg.sanitizer_logs.glob("*"))
        say(f"  sanitizers: {len(reports)} report(s)" + "".join(f"\n  | {p}" for p in reports))
        for path in reports[:3]:
            for line in path.read_text(errors="replace").splitlines()[:40]:
                say("  | " + line)
        if reports:
            leg.failures.append("sanitizer reports")
    leg.counts = read_junit(junit)
    try:
        leg.servers = servers_report.read_text(encoding="utf-8").strip()
    except (OSError, UnicodeDecodeError):
        leg.servers = ""
    leg.deselected = read_deselected(deselected_report, leg.deselect_reasons())
    if rc < 0:
        # A native module that crashes takes pytest with it: say so plainly.
        say(f"  pytest: killed by signal {-rc} ({signal.Signals(-rc).name})")
        leg.failures.append("pytest crashed")
    elif rc == 5:
        say("  pytest: no tests ran")
        leg.failures.append("no tests")
    elif rc != 0:
        leg.failures.append("pytest")


def sanitizer_env(leg: Leg) -> dict:
    """Preloads the compiler's sanitizer runtimes into the test interpreter
    (which is not built with them) and sends every report to a file."""
    if leg.sanitizer_logs.exists():
        shutil.rmtree(leg.sanitizer_logs)
    leg.sanitizer_logs.mkdir(parents=True)
    compiler = os.environ.get("CXX", "g++")
    libs = [subprocess.run([compiler, f"-print-file-name={name}"], stdout=subprocess.PIPE, text=True).stdout.strip()
            for name in ("libasan.so", "libubsan.so")]
    return {
        "LD_PRELOAD": " ".join(libs),
        # The interpreter's own allocator hides heap errors from ASan.
        "PYTHONMALLOC": "malloc",
        "ASAN_OPTIONS": f"detect_leaks=0:log_path={leg.sanitizer_logs / 'asan'}",
        "UBSAN_OPTIONS": f"print_stacktrace=1:halt_on_error=1:log_path={leg.sanitizer_logs / 'ubsan'}",
    }


def read_junit(path: Path) -> Optional[dict]:
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return None
    suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
    total = {"tests": 0, "failures": 0, "errors": 0, "skipped": 0}
    for suite in suites:
        for key in total:
            total[key] += int(suite.get(key, 0))
    failed = total["failures"] + total["errors"]
    return {"passed": total["tests"] - failed - total["skipped"], "failed": failed, "skipped": total["skipped"]}


def read_deselected(path: Path, reasons: dict) -> dict:
    """{why: count} from the conftest's {"marks of a test": count}: under the
    first mark this script deselected by; tests with none of them were left
    out by the caller's -m or -k."""
    try:
        counts = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}
    out: dict = {}
    for marks, count in counts.items():
        marker = next((m for m in reasons if m in marks.split()), None)
        why = f"{marker}: {reasons[marker]}" if marker else "by the -m or -k given"
        out[why] = out.get(why, 0) + count
    return out


_FIND_BUILT = """
import importlib, importlib.machinery, importlib.util, json, os, sys
spec = importlib.util.find_spec("zelkor")
base = list(spec.submodule_search_locations)[0]
found = {}
for name in json.loads(sys.argv[1]):
    stem = os.path.join(base, *name.split(".")[1:])
    if not any(os.path.exists(stem + s) for s in importlib.machinery.EXTENSION_SUFFIXES):
        continue
    # The third-party package a built module cannot import without, if any.
    try:
        importlib.import_module(name)
        found[name] = None
    except ModuleNotFoundError as exc:
        top = (exc.name or "").split(".")[0]
        found[name] = top if top and top != "zelkor" else None
    except Exception:
        found[name] = None  # a real fault: stubtest will show it
print(json.dumps(found))
"""


def run_stubtest(leg: Leg) -> None:
    out = subprocess.run([str(leg.python), "-c", _FIND_BUILT, json.dumps(NATIVE_MODULES)],
                         cwd=str(leg.venv), env=clean_env(leg.venv), stdout=subprocess.PIPE, text=True)
    if out.returncode != 0:
        leg.failures.append("stubtest")
        return
    found = json.loads(out.stdout)
    not_built = [m for m in NATIVE_MODULES if m not in found]
    # Only the ML leg installs the ML frameworks; elsewhere a module that
    # needs one cannot even be imported, so there is nothing to check.
    lacking = {} if leg.ml else {m: dep for m, dep in found.items() if dep}
    built = [m for m in found if m not in lacking]
    leg.stubtest_checked = built
    if not_built:
        say(f"  stubtest: not built yet, not checked: {', '.join(not_built)}")
    for name, dep in lacking.items():
        say(f"  stubtest: not checked on this leg: {name} (needs {dep}, installed on the ML leg only)")
    if not built:
        say("  stubtest: no native module to check")
        return
    say(f"  stubtest: checking {', '.join(built)}")
    argv = [str(leg.python), "-m", "mypy.stubtest", *built]
    allowlists = [STUBTEST_ALLOWLIST, STUBTEST_ALLOWLIST.with_name(f"stubtest-allowlist-{leg.name}.txt")]
    for path in allowlists:
        if path.exists():
            argv += ["--allowlist", str(path)]
    if "--allowlist" in argv:
        # The shared list holds entries that only some stubtest versions need.
        argv.append("--ignore-unused-allowlist")
    # Run outside the checkout so that mypy finds the installed stubs only.
    rc = subprocess.call(argv, cwd=str(leg.venv), env=clean_env(leg.venv), stdin=subprocess.DEVNULL)
    if rc != 0:
        leg.failures.append("stubtest")
    else:
        say("  stubtest: ok")


def run_leg(leg: Leg, fresh: bool, pytest_args: List[str]) -> None:
    assert leg.interpreter is not None
    banner(f"leg {leg.name}: CPython {leg.interpreter.version} ({leg.interpreter.path}); {leg.describe()}")
    start = time.monotonic()
    VENVS.mkdir(exist_ok=True)
    log = VENVS / f"leg-{leg.name}.install.log"
    log.write_text("")
    try:
        try:
            ensure_venv(leg, fresh, log)
            install_dependencies(leg, log)
            install_package(leg, log)
            check_installed(leg)
        except StepFailed as exc:
            leg.failures.append(str(exc).split(":")[0])
            return
        run_pytest(leg, pytest_args)
        if not leg.sanitize:  # the same stubs as the default leg's
            run_stubtest(leg)
    except BaseException:
        leg.failures.append("interrupted")  # never a PASS for a leg cut short
        raise
    finally:
        leg.seconds = time.monotonic() - start
        leg.result = "PASS" if not leg.failures else "FAIL (" + ", ".join(leg.failures) + ")"
        say(f"  leg {leg.name}: {leg.result} in {fmt_seconds(leg.seconds)}")


# The fields of a leg that a run inside the root hands back to the run outside.
_RESULT_FIELDS = ("result", "failures", "pydantic", "counts", "seconds", "stubtest_checked", "servers", "deselected")


def write_results(legs: List[Leg], path: Path) -> None:
    data = {}
    for leg in legs:
        data[leg.name] = {k: getattr(leg, k) for k in _RESULT_FIELDS}
        if leg.interpreter is not None:
            data[leg.name]["interpreter"] = [leg.interpreter.path, leg.interpreter.version]
        data[leg.name]["missing_reason"] = leg.missing_reason
    path.write_text(json.dumps(data, indent=1) + "\n", encoding="utf-8")


def run_in_root(leg: Leg, fresh: bool, pytest_args: List[str]) -> None:
    """The leg run by this script inside the root (made or reused first),
    with this checkout bound at its own path."""
    banner(f"leg {leg.name}: in the root of {os.path.relpath(NEWEST_ROOT, ROOT)}; {leg.describe()}")
    VENVS.mkdir(exist_ok=True)
    results = VENVS / f"leg-{leg.name}.results.json"
    if results.exists():
        results.unlink()
    argv = [str(NEWEST_ROOT), "run", str(ROOT), f"python{leg.name}", str(ROOT / "tools" / "run_tests.py"),
            "--inside-root", f"--results={results}", f"--legs={leg.name}"]
    if fresh:
        argv.append("--fresh")
    if pytest_args:
        argv += ["--", *pytest_args]
    start = time.monotonic()
    cannot = ""
    proc = subprocess.Popen(argv, cwd=str(ROOT), env=clean_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    try:
        assert proc.stdout is not None
        for line in proc.stdout:
            print(line, end="", flush=True)
            if line.startswith("newest_root: cannot"):
                cannot = line.split(":", 1)[1].strip()
        rc = proc.wait()
    except BaseException:
        proc.kill()
        proc.wait()
        leg.result = "FAIL (interrupted)"
        raise
    leg.seconds = time.monotonic() - start
    if rc == ROOT_UNAVAILABLE and cannot:
        leg.missing_reason = cannot
        if os.environ.get("ZELKOR_CI") == "1":
            say(f"  leg {leg.name}: FAILED: {cannot} (ZELKOR_CI=1: a missing root is a failure)")
            leg.failures.append("no root")
            leg.result = "FAIL (no root)"
        else:
            leg.result = "NOT RUN"
        return
    try:
        data = json.loads(results.read_text(encoding="utf-8"))[leg.name]
    except (OSError, ValueError, KeyError):
        leg.failures.append(f"the run in the root gave no results (exit {rc})")
        leg.result = "FAIL (" + ", ".join(leg.failures) + ")"
        return
    for key in _RESULT_FIELDS:
        setattr(leg, key, data[key])
    leg.seconds = time.monotonic() - start  # with making the root
    if "interpreter" in data:
        leg.interpreter = Interpreter(*data["interpreter"])
    else:
        leg.missing_reason = data["missing_reason"]


# -------------------------------------------------------------------- summary


def print_summary(legs: List[Leg], seconds: float) -> None:
    rows = [("leg", "interpreter", "pydantic", "result", "passed", "failed", "skipped", "time")]
    for leg in legs:
        interp = f"CPython {leg.interpreter.version}" if leg.interpreter else "-"
        c = leg.counts
        rows.append((
            leg.name, interp, leg.pydantic, leg.result or "NOT RUN",
            str(c["passed"]) if c else "-", str(c["failed"]) if c else "-", str(c["skipped"]) if c else "-",
            fmt_seconds(leg.seconds) if leg.ran else "-",
        ))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    banner("zelkor test summary")
    for r in rows:
        say("  ".join(cell.ljust(w) for cell, w in zip(r, widths)).rstrip())
    for leg in legs:
        if leg.ran:
            say(f"servers on leg {leg.name}: {leg.servers or 'no report (the test session did not finish)'}")
    for leg in legs:
        if leg.ran and not leg.sanitize:
            checked = ", ".join(m.rsplit(".", 1)[-1] for m in leg.stubtest_checked) or "none built"
            say(f"stubtest on leg {leg.name}: {checked}")
    for leg in legs:
        if leg.ran and leg.deselected:
            whys = "; ".join(f"{n} {why}" for why, n in leg.deselected.items())
            say(f"deselected on leg {leg.name}: {sum(leg.deselected.values())} ({whys})")
    not_run = [leg for leg in legs if not leg.ran]
    for leg in not_run:
        say(f"!!! NOT RUN: leg {leg.name}: {leg.missing_reason or 'interrupted'}. "
            f"Its tests did NOT run; this is not a pass for {leg.name}.")
    totals = {"passed": 0, "failed": 0, "skipped": 0}
    for leg in legs:
        for key in totals:
            totals[key] += (leg.counts or {}).get(key, 0)
        if leg.ran and leg.counts is None and leg.failures:
            # No per-test results (a crash, a failed install): one failure, not zero.
            say(f"leg {leg.name} gave no per-test results; counted as 1 failed")
            totals["failed"] += 1
    say(f"wall time: {fmt_seconds(seconds)}")
    failed_legs = [leg.name for leg in legs if leg.ran and leg.failures]
    if failed_legs:
        say(f"FAILED legs: {', '.join(failed_legs)}")
    say(f"Total: {totals['passed']} passed, {totals['failed']} failed, {totals['skipped']} skipped")


# ----------------------------------------------------------------------- main


def parse_args(argv: List[str]):
    if "--" in argv:
        i = argv.index("--")
        argv, pytest_args = argv[:i], argv[i + 1:]
    else:
        pytest_args = []
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                epilog="Arguments after -- go to pytest unchanged.")
    p.add_argument("--legs", help="comma-separated interpreter versions, e.g. 3.11,3.9 "
                                  "(default: the default python3 and 3.9)")
    p.add_argument("--all-interpreters", action="store_true",
                   help="also every pyenv CPython from 3.9 on (pydantic 2, no ML tests)")
    p.add_argument("--sanitize", action="store_true",
                   help="also a leg with ASan+UBSan builds of the native modules (default python3, no ML tests)")
    p.add_argument("--fresh", action="store_true", help="recreate the legs' venvs from scratch")
    # Set by this script when it runs itself inside the root.
    p.add_argument("--inside-root", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--results", type=Path, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    return args, pytest_args


def main(argv: List[str]) -> int:
    args, pytest_args = parse_args(argv)
    # The root has no python3 of its own: the interpreter of its leg runs us.
    default = probe_interpreter(sys.executable if args.inside_root else shutil.which("python3") or sys.executable)
    if default is None:
        say("error: the default python3 does not run")
        return 2

    if args.legs:
        requested = [v.strip() for v in args.legs.split(",") if v.strip()]
        bad = [v for v in requested
               if v != SANITIZER_LEG and (not re.fullmatch(r"3\.\d+", v) or version_key(v) < MIN_VERSION)]
        if bad:
            say(f"error: not a supported leg: {', '.join(bad)} (CPython 3.9 or newer, as X.Y)")
            return 2
    else:
        requested = [default.minor, PYDANTIC1_LEG]
    if args.all_interpreters:
        extra = set(ALL_LEGS) | {v for v in pyenv_cpythons() if version_key(v) >= MIN_VERSION}
        requested += sorted(extra, key=version_key)
    if args.sanitize:
        requested.append(SANITIZER_LEG)
    requested = list(dict.fromkeys(requested))  # keep order, drop repeats

    legs = plan_legs(requested, default, args.inside_root)
    say(f"zelkor tests: legs {', '.join(requested)}; default python3 is CPython {default.version}")
    if os.environ.get("ZELKOR_CI") == "1":
        say("ZELKOR_CI=1: a missing real component fails its tests instead of skipping them")

    start = time.monotonic()
    try:
        for leg in legs:
            if leg.in_root:
                run_in_root(leg, args.fresh, pytest_args)
            elif leg.interpreter is not None:
                run_leg(leg, args.fresh, pytest_args)
            else:
                leg.result = "NOT RUN"
                banner(f"leg {leg.name}: NOT RUN ({leg.missing_reason})")
    except KeyboardInterrupt:
        print_summary(legs, time.monotonic() - start)
        say("interrupted")
        return 130

    if args.results:
        write_results(legs, args.results)
    print_summary(legs, time.monotonic() - start)
    if not any(leg.ran for leg in legs):
        say("error: no leg ran")
        return 2
    return 1 if any(leg.ran and leg.failures for leg in legs) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
