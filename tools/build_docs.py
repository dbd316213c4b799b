#!/usr/bin/env python3
"""Build the HTML API reference of every public zelkor module into docs/.

Run with an interpreter that has zelkor (with its mlflow extra) and pdoc
installed: `make docs` sets one up in .venv/docs. The native modules are
read like any other: pdoc takes their docstrings from the built modules and
their signatures from the stubs shipped beside them.

The build fails (exit 1) when a module cannot be imported, a name a module
exports does not resolve, a docstring's cross-reference points nowhere, or a
public module ends up without its page: a reference that is quietly missing
a module is worse than none.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.machinery
import pkgutil
import re
import shutil
import sys
import warnings
from pathlib import Path

import pdoc
import pdoc.render

ROOT = Path(__file__).resolve().parent.parent


def public_modules(package_name: str) -> list[str]:
    """The package and every submodule below it whose dotted name has no
    part starting with an underscore."""
    package = importlib.import_module(package_name)
    names = [package_name]
    for info in pkgutil.walk_packages(package.__path__, prefix=package_name + "."):
        if not any(part.startswith("_") for part in info.name.split(".")):
            names.append(info.name)
    return sorted(names)


def specs(modules: list[str]) -> list[str]:
    """What to hand pdoc: a package brings its submodules along, except the
    top-level one, whose ``__all__`` names only its lazy functions."""
    top = modules[0].partition(".")[0]
    return [m for m in modules if m == top or m.count(".") == 1]


def native(module_name: str) -> bool:
    path = getattr(sys.modules.get(module_name), "__file__", None) or ""
    return path.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def is_problem(message: str) -> bool:
    """Whether one of pdoc's warnings is a fault of the reference. A native
    class has no source for pdoc to find where a member is declared: it
    says so, and documents the member in the class, which is where it is."""
    taken = re.match(r"Cannot determine where (\S+)\.[^.\s]+\.[^.\s]+ is taken from", message)
    return not (taken and native(taken.group(1)))


def resolve_lazy_names(package_name: str) -> None:
    """Bind the names the package loads on first use (PEP 562), so that the
    reference documents them as members instead of failing to find them."""
    package = importlib.import_module(package_name)
    for name in getattr(package, "__all__", ()):
        if name not in vars(package):
            setattr(package, name, getattr(package, name))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path, default=ROOT / "docs", help="where the HTML goes (replaced)")
    args = parser.parse_args(argv)

    modules = public_modules("zelkor")
    resolve_lazy_names("zelkor")
    pdoc.render.configure(docformat="numpy", footer_text="zelkor API reference", search=True)
    if args.output.exists():
        shutil.rmtree(args.output)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            pdoc.pdoc(*specs(modules), output_directory=args.output)
        except RuntimeError as err:  # a module that cannot be imported
            cause = f": {err.__cause__!r}" if err.__cause__ else ""
            print(f"docs: FAILED, {err}{cause}", file=sys.stderr)
            return 1
    pdoc_dir = Path(pdoc.__file__).resolve().parent
    problems = [str(w.message) for w in caught
                if pdoc_dir in Path(w.filename).resolve().parents and is_problem(str(w.message))]
    pages = {m: args.output.joinpath(*m.split(".")).with_suffix(".html") for m in modules}
    problems += [f"no page for {m} ({p})" for m, p in pages.items() if not p.is_file()]
    for problem in problems:
        print(f"docs: {problem}", file=sys.stderr)
    if problems:
        print(f"docs: FAILED, {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"docs: {len(modules)} modules documented in {args.output}/ (open {args.output / 'index.html'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
