#!/usr/bin/env python3
"""Run benchmarks/run.py on several interpreters, each in a venv of its own.

    python3 benchmarks/all_interpreters.py [--interpreters "3.9 3.11 3.13"] [-- RUN.PY ARGS]

For each X.Y: pyenv's newest X.Y.Z (or the default python3 when it is X.Y, or
a pythonX.Y on the PATH), a venv at .venv/bench-X.Y holding the package built from this checkout and
benchmarks/requirements.txt, then run.py in it. An interpreter that cannot be
found is reported as NOT RUN and does not fail the run; one whose install or
benchmark fails does. At the end the goals of every interpreter that ran, and
their instructions a build, are printed side by side. CPython 3.14 and 3.15, newer than this machine's own,
run inside the root of Debian's development suite that tools/newest_root.sh
makes, where that script is (it needs root rights; where it cannot make the
root, they are NOT RUN).

Standard library only, so that it runs on any python3 >= 3.9.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
REQUIREMENTS = HERE / "requirements.txt"
NEWEST_ROOT = ROOT / "tools" / "newest_root.sh"
IN_ROOT = ("3.14", "3.15")
ROOT_UNAVAILABLE = 3  # newest_root.sh's exit status when it cannot make the root


def load_test_runner():
    """tools/run_tests.py, for how it finds interpreters and cleans a venv's environment."""
    spec = importlib.util.spec_from_file_location("run_tests", ROOT / "tools" / "run_tests.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up
    spec.loader.exec_module(module)
    return module


def find(rt, minor: str):
    """(base interpreter path, None) or (None, why it is missing)."""
    default = rt.probe_interpreter(sys.executable)
    if default is not None and default.minor == minor:
        return default.path, None
    path = rt.pyenv_cpythons().get(minor) or shutil.which(f"python{minor}")
    if path is None:
        return None, f"pyenv has no CPython {minor}"
    interp = rt.probe_interpreter(str(path))
    return (interp.path, None) if interp else (None, f"{path} does not run")


def run_logged(argv, log: Path, env) -> bool:
    with open(log, "a", encoding="utf-8") as f:
        f.write("$ " + " ".join(argv) + "\n")
        f.flush()
        rc = subprocess.call(argv, cwd=str(ROOT), env=env, stdout=f, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
    if rc != 0:
        print(f"  failed (exit {rc}); last lines of {log}:")
        for line in log.read_text(encoding="utf-8", errors="replace").splitlines()[-30:]:
            print("  | " + line)
    return rc == 0


def bench_one(rt, minor: str, base: str, run_args, out_dir: Path) -> bool:
    venv = ROOT / ".venv" / f"bench-{minor}"
    python = venv / "bin" / "python"
    current = rt.probe_interpreter(str(python)) if python.exists() else None
    if current is None or Path(current.path).resolve() != Path(base).resolve():
        print(f"  creating {venv.relative_to(ROOT)}")
        if subprocess.call([base, "-m", "venv", "--clear", str(venv)]) != 0:
            return False
    log = venv / "bench-install.log"
    log.write_text("")
    env = rt.clean_env(venv)
    print(f"  installing the package from this checkout and {REQUIREMENTS.relative_to(ROOT)} (log: {log})",
          flush=True)
    # pip rebuilds a local project on every install, so the native code is
    # today's; unstripped, so that a profile names its functions.
    if not run_logged([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                       "--config-settings=install.strip=false", ".", "-r", str(REQUIREMENTS)], log, env):
        return False
    argv = [str(python), str(HERE / "run.py"), "--output-dir", str(out_dir.resolve()), *run_args]
    return subprocess.call(argv, cwd=str(ROOT), env=env, stdin=subprocess.DEVNULL) == 0


def bench_in_root(minor: str, run_args, out_dir: Path) -> str:
    """This script run for `minor` inside the newest interpreters' root, with this checkout bound
    at its own path. Only the checkout is bound: results meant for a folder outside it (the temp
    folder of --quick) are written inside it, then moved there."""
    out_dir = out_dir.resolve()
    stage = None if out_dir == ROOT or ROOT in out_dir.parents else ROOT / ".venv" / f"bench-{minor}" / "results"
    if stage is not None:
        stage.mkdir(parents=True, exist_ok=True)
        run_args = [*run_args, "--output-dir", str(stage)]  # the last --output-dir is the one run.py takes
    argv = [str(NEWEST_ROOT), "run", str(ROOT), f"python{minor}", str(HERE / "all_interpreters.py"), "--inside-root",
            "--interpreters", minor, "--", *run_args]
    done = subprocess.run(argv, cwd=str(ROOT), stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode == ROOT_UNAVAILABLE:
        why = done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "the root cannot be made here"
        print(f"  NOT RUN: {why}")
        return f"NOT RUN ({why})"
    sys.stderr.write(done.stderr)
    for made in stage.glob(f"*-{minor}.*") if stage is not None else ():
        shutil.move(str(made), str(out_dir / made.name))
    return "ok" if done.returncode == 0 else "FAILED"


def summary(minors, out_dir: Path) -> None:
    results = {}
    for minor in minors:
        path = out_dir / f"results-{minor}.json"
        if path.exists():
            results[minor] = json.loads(path.read_text(encoding="utf-8"))
    if not results:
        return
    versions = list(results)
    print("\n| goal | " + " | ".join(results[v]["environment"]["python"] for v in versions) + " |")
    print("|---|" + "---|" * len(versions))
    # Rows by what they measure: an interpreter without instruction counts has fewer goals.
    by_what = {v: {g["what"]: g for g in results[v]["goals"]} for v in versions}
    rows = list(dict.fromkeys(what for v in versions for what in by_what[v]))
    for what in rows:
        cells = []
        for v in versions:
            g = by_what[v].get(what)
            unit = "×" if g is not None and "×" in g["goal"] else ""  # page faults are a count, not a ratio
            cells.append("—" if g is None else f"{g['figure']:.2f}{unit} ({g['goal']}{'' if g['met'] else ', missed'})")
        print(f"| {what} | " + " | ".join(cells) + " |")
    counts = {v: results[v].get("instructions_per_build") or {} for v in versions}
    rows = list(dict.fromkeys((case, peer) for v in versions for case in counts[v] for peer in counts[v][case]))
    if rows:
        print("\n| instructions a build | " + " | ".join(results[v]["environment"]["python"] for v in versions) + " |")
        print("|---|" + "---|" * len(versions))
        for case, peer in rows:
            cells = [f"{counts[v][case][peer]:,}" if peer in counts[v].get(case, {}) else "—" for v in versions]
            print(f"| {case}: {peer} | " + " | ".join(cells) + " |")


def main(argv=None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    run_args = argv[argv.index("--") + 1:] if "--" in argv else []
    own = argv[:argv.index("--")] if "--" in argv else argv
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--interpreters", default="3.9 3.11 3.13", help="X.Y versions, space or comma separated")
    parser.add_argument("--inside-root", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(own)
    minors = args.interpreters.replace(",", " ").split()
    if "--output-dir" in run_args:
        out_dir = Path(run_args[run_args.index("--output-dir") + 1])
    else:
        out_dir = Path(tempfile.gettempdir()) / "zelkor-bench-quick" if "--quick" in run_args else HERE
    out_dir.mkdir(parents=True, exist_ok=True)
    rt = load_test_runner()

    outcome = {}
    for minor in minors:
        print(f"\n== CPython {minor}", flush=True)
        base, missing = find(rt, minor)
        if base is None and minor in IN_ROOT and NEWEST_ROOT.exists() and not args.inside_root:
            outcome[minor] = bench_in_root(minor, run_args, out_dir)
            continue
        if base is None:
            print(f"  NOT RUN: {missing}")
            outcome[minor] = "NOT RUN (" + missing + ")"
            continue
        outcome[minor] = "ok" if bench_one(rt, minor, base, run_args, out_dir) else "FAILED"

    if "--profile" not in run_args:
        summary([m for m in minors if outcome[m] == "ok"], out_dir)
    print()
    for minor in minors:
        print(f"  {minor}: {outcome[minor]}")
    return 1 if any(o == "FAILED" for o in outcome.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
