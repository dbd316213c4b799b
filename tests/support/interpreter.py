"""Code run in a fresh interpreter: import-time behaviour, a crash that must
not take the test session down, a process with another environment."""

import os
import subprocess
import sys
import textwrap

__all__ = ["run_python", "python_output", "child_env", "names_bound_by"]


def run_python(code, *args, env=None, timeout=120):
    """Run ``code`` (dedented) with this interpreter and ``args`` as its argv;
    return the CompletedProcess. A crash prints its traceback (faulthandler)."""
    return subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code), *args],
        capture_output=True, text=True, timeout=timeout, env=env,
    )


def python_output(code, *args, env=None, timeout=120):
    """What ``code`` prints, failing the test when it exits with an error."""
    done = run_python(code, *args, env=env, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout


def child_env(**extra):
    """This process's environment with ``extra``, and this interpreter's
    sys.path as PYTHONPATH, so that the child imports the same zelkor tree."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.update(extra)
    return env


def names_bound_by(module_name):
    """The module's public names in binding order, read in a fresh interpreter:
    tests that replace a collaborator and restore it move that name to the end
    of this process's module dict."""
    code = f"import {module_name} as m; print(*(n for n in vars(m) if not n.startswith('__')))"
    return python_output(code).split()
