"""The names a module binds, in the order its body binds them."""

import subprocess
import sys


def names_bound_by(module_name):
    """The module's public names in binding order, read in a fresh interpreter:
    tests that replace a collaborator and restore it move that name to the end
    of this process's module dict."""
    code = f"import {module_name} as m; print(*(n for n in vars(m) if not n.startswith('__')))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()
