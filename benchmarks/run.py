#!/usr/bin/env python3
"""Cost of building the PostgreSQL SELECT: the native builder and its peers, side by side in one run.

    python benchmarks/run.py [--quick] [--rounds N] [--loop-seconds S] [--output-dir DIR] [--no-plot]
    python benchmarks/run.py --profile [workload|empty|factory]
    python benchmarks/run.py --compare-floors DIR    (our floors against the reference floors in DIR)

Peers, all fed the same records of ``zelkor.inference_services.schemas``:
  native      zelkor.inference_services.dialectory.PostgreSQLQueryBuilder
  python      the same behaviour in plain Python (benchmarks/peers/pure_builder.py)
  cython      that file compiled by Cython 3 here and now, in a temporary folder
  sqlalchemy  SQLAlchemy Core: build the equivalent select, compile it with named parameters
  pypika      PyPika: build the equivalent query with named placeholders and render it
  floor       benchmarks/peers/floor.c, compiled here: the least work, only the reads the result needs
  exact floor benchmarks/peers/exact_floor.c: every read and check an exact fast path needs, public dict API
  unchecked   benchmarks/peers/unchecked.c: C with no checks that materialises each __dict__

Every case times each of its peers as a timeit loop of about the same length;
every round runs every case, a case's peers back to back in a rotating order,
and a peer's time is its best round. Ratios are peer time / native time. Before any timing the run
checks, once, that native, python, cython and the C peers build exactly the
same text and parameters for every case.

Writes results-<X.Y>.json and scaling-<X.Y>.png (time per filter and per sort
key against their number) into the output folder, and prints the goals.
Beside the times: instructions a build (callgrind, when valgrind is there),
and, in a fresh process, 100 and 1000 filters and sort keys timed with plain
timeit (minimum of 25 rounds) and the minor page faults a build.
--profile runs a loop of builds under callgrind and prints the top of its
report instead.
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import gc
import importlib.util
import itertools
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import timeit
import tracemalloc
from pathlib import Path

HERE = Path(__file__).resolve().parent
PEERS_DIR = HERE / "peers"
VERSION = "%d.%d" % sys.version_info[:2]
BUILD_PEERS = ["native", "python", "cython", "sqlalchemy", "pypika", "floor", "exact floor", "unchecked"]
# The peers that must build byte for byte what native builds (the exact floor: the workload and empty).
SAME_OUTPUT = ["native", "python", "cython", "floor", "unchecked"]
FACTORY_PEERS = ["native", "python", "cython"]
SCALING_PEERS = ["native", "python", "floor"]
# Instructions a build, counted by callgrind: the peers and the cases.
COUNTED_PEERS = ["native", "python", "floor", "exact floor"]
COUNTED_CASES = ["workload", "empty", "filters/100", "filters/1000"]
PROFILE_BUILDS = 20_000
COUNT_BUILDS = 2_000
SIZES = [1, 10, 100, 1000]
TABLE = "logs"


# --- the queries ------------------------------------------------------------


def records():
    """The workload's filters and sort keys, and lists of n of each for the scaling cases."""
    from zelkor.inference_services import schemas

    Filter = schemas.InferenceDatabaseRecordsFilter
    Sorting = schemas.InferenceDatabaseRecordsSorting
    filters = [
        Filter(column_name="status", match_type="eq", match_value=200),
        Filter(column_name="path", match_type="like", match_value="predict"),
        Filter(column_name="latency_ms", match_type="gte", match_value=100),
    ]
    sorting = [
        Sorting(column_name="created_at", order_type="desc"),
        Sorting(column_name="id", order_type="asc"),
    ]
    return {
        "filters": filters,
        "sorting": sorting,
        "many_filters": {n: [filters[i % 3] for i in range(n)] for n in SIZES},
        "many_sorting": {n: [sorting[i % 2] for i in range(n)] for n in SIZES},
    }


# --- peers ------------------------------------------------------------------


def import_from(path: Path, name: str):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def build_extension(workdir: Path, name: str, source: Path, cython: bool):
    """Compile one extension module with this interpreter's headers into `workdir`; import it."""
    from setuptools import Distribution, Extension

    modules = [Extension(name, [str(source)])]
    if cython:
        from Cython.Build import cythonize

        modules = cythonize(modules, compiler_directives={"language_level": 3}, quiet=True,
                            build_dir=str(workdir / "c"))
    dist = Distribution({"ext_modules": modules, "script_args": ["-q", "build_ext", "--inplace"]})
    cwd = os.getcwd()
    os.chdir(workdir)
    try:
        # The compiler's command lines are not part of the report.
        with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet):
            dist.parse_command_line()
            dist.run_commands()
    finally:
        os.chdir(cwd)
    built = next(p for p in workdir.glob(name + ".*") if p.suffix in (".so", ".pyd"))
    return import_from(built, name)


def sqlalchemy_peer(schemas):
    """Builds the equivalent select with SQLAlchemy Core and compiles it with named parameters."""
    import sqlalchemy as sa
    from sqlalchemy.dialects import postgresql

    # The table is described once, as an application would; each call builds
    # the statement from the records and compiles it.
    logs = sa.Table(
        TABLE, sa.MetaData(),
        sa.Column("id", sa.Integer), sa.Column("status", sa.Integer), sa.Column("path", sa.String),
        sa.Column("latency_ms", sa.Integer), sa.Column("created_at", sa.DateTime),
    )
    tables = {TABLE: logs}
    dialect = postgresql.dialect(paramstyle="named")
    like = schemas.InferenceDatabaseRecordsMatchType.like
    ops = {
        "eq": lambda c, v: c == v, "ne": lambda c, v: c != v,
        "gt": lambda c, v: c > v, "lt": lambda c, v: c < v,
        "gte": lambda c, v: c >= v, "lte": lambda c, v: c <= v,
    }
    star = sa.literal_column("*")

    def build(table, sorting=None, filters=None, limit=None, offset=None):
        t = tables[table]
        stmt = sa.select(star).select_from(t)
        for f in filters or ():
            column = t.c[f.column_name]
            if f.match_type == like:
                stmt = stmt.where(column.ilike(f"%{f.match_value}%"))
            else:
                stmt = stmt.where(ops[f.match_type.value](column, f.match_value))
        for s in sorting or ():
            column = t.c[s.column_name]
            stmt = stmt.order_by(column.desc() if s.order_type.value == "DESC" else column.asc())
        if limit is not None:
            stmt = stmt.limit(limit)
        if offset is not None:
            stmt = stmt.offset(offset)
        compiled = stmt.compile(dialect=dialect)
        return str(compiled), compiled.params

    return build


def pypika_peer(schemas):
    """Builds the equivalent query with PyPika, with named placeholders, and renders it."""
    from pypika import Order, PostgreSQLQuery, Table
    from pypika.terms import Parameter

    like = schemas.InferenceDatabaseRecordsMatchType.like
    ops = {
        "eq": lambda c, v: c == v, "ne": lambda c, v: c != v,
        "gt": lambda c, v: c > v, "lt": lambda c, v: c < v,
        "gte": lambda c, v: c >= v, "lte": lambda c, v: c <= v,
    }

    def build(table, sorting=None, filters=None, limit=None, offset=None):
        t = Table(table)
        q = PostgreSQLQuery.from_(t).select("*")
        params = {}
        for f in filters or ():
            name = f"filter_value_{len(params)}"
            placeholder = Parameter(f":{name}")
            field = t.field(f.column_name)
            if f.match_type == like:
                params[name] = f"%{f.match_value}%"
                q = q.where(field.ilike(placeholder))
            else:
                params[name] = f.match_value
                q = q.where(ops[f.match_type.value](field, placeholder))
        for s in sorting or ():
            q = q.orderby(t.field(s.column_name), order=Order.desc if s.order_type.value == "DESC" else Order.asc)
        if limit is not None:
            q = q.limit(limit)
        if offset is not None:
            q = q.offset(offset)
        return q.get_sql(), params

    return build


def load_peers(workdir: Path):
    """{"native": module-like, ...}: what each peer builds with, and the factories."""
    from zelkor.inference_services import dialectory, schemas

    python = import_from(PEERS_DIR / "pure_builder.py", "pure_builder")
    shutil.copyfile(PEERS_DIR / "pure_builder.py", workdir / "cython_builder.py")
    cython = build_extension(workdir, "cython_builder", workdir / "cython_builder.py", cython=True)
    native_builder = dialectory.PostgreSQLQueryBuilder()
    builds = {
        "native": native_builder.build_select_query,
        "python": python.PostgreSQLQueryBuilder().build_select_query,
        "cython": cython.PostgreSQLQueryBuilder().build_select_query,
        "sqlalchemy": sqlalchemy_peer(schemas),
        "pypika": pypika_peer(schemas),
    }
    paths, leading, missing = {}, {}, {}
    for peer in C_PEERS:
        try:
            (fn, leading[peer]), paths[peer] = c_peer(workdir, peer)
        except RuntimeError as exc:  # configure() found what the peer cannot stand for here
            missing[peer] = str(exc)
            continue
        builds[peer] = functools.partial(fn, *leading[peer])
        # Timed and counted without the partial: the exact floor is called with the builder first.
        leading[peer] = (fn, leading[peer])
    return {"modules": {"native": dialectory, "python": python, "cython": cython}, "builds": builds,
            "paths": paths, "direct": leading, "missing": missing}


C_PEERS = {"floor": "floor.c", "exact floor": "exact_floor.c", "unchecked": "unchecked.c"}


def configured(peer: str, module):
    """(build function, the arguments it takes before the builder's): a compiled C peer configured
    for the native PostgreSQL builder's records (the exact floor takes the builder first)."""
    from zelkor.inference_services import dialectory, schemas

    match = schemas.InferenceDatabaseRecordsMatchType
    operators = dialectory.PostgreSQLQueryBuilder().get_operator
    if peer == "floor":
        members = tuple(match[n] for n in ("eq", "ne", "gt", "lt", "gte", "lte", "like"))
        module.configure(members, tuple(operators(m) for m in members), match.like)
        return module.build, ()
    if peer == "unchecked":
        module.configure(match.like, {m: operators(m) for m in match})
        return module.build, ()
    builder = dialectory.PostgreSQLQueryBuilder()
    builder.build_select_query(TABLE)
    module.configure(dialectory.PostgreSQLQueryBuilder, vars(dialectory), schemas.InferenceDatabaseRecordsFilter,
                     schemas.InferenceDatabaseRecordsSorting, schemas.InferenceDatabaseRecordsSortOrderType)
    return module.build, (builder,)


def c_peer(workdir: Path, peer: str):
    """((build function, leading arguments), path of the compiled module) of a C peer."""
    name = "bench_" + C_PEERS[peer][:-2]
    module = build_extension(workdir, name, PEERS_DIR / C_PEERS[peer], cython=False)
    return configured(peer, module), module.__file__


def load_c_peer(peer: str, path: str):
    """A compiled C peer configured; "reference:PATH" is a reference floor, named by its file."""
    if path.startswith("reference:"):
        path = path[len("reference:"):]
        return configured(peer, import_from(Path(path), Path(path).name.split(".")[0]))
    return configured(peer, import_from(Path(path), "bench_" + C_PEERS[peer][:-2]))


# --- cases ------------------------------------------------------------------


class Timing:
    """One peer's statement of a case, timed as a timeit loop of a fixed number of runs."""

    def __init__(self, stmt: str, env: dict, builds_per_stmt: int = 1):
        self.timer = timeit.Timer(stmt, globals=env)
        self.per = builds_per_stmt
        self.number = 1
        self.best = float("inf")

    def calibrate(self, seconds: float) -> None:
        n = 1
        while (took := self.timer.timeit(n)) < seconds / 5:
            n *= 2
        self.number = max(1, round(n * seconds / took))

    def run(self) -> None:
        self.best = min(self.best, self.timer.timeit(self.number) / self.number / self.per)


def build_env(fn, sorting=None, filters=None, limit=None, offset=None):
    return {"f": fn, "t": TABLE, "s": sorting, "fl": filters, "l": limit, "o": offset}


FULL = "f(t, s, fl, l, o)"


def make_cases(peers, recs):
    """{case: {peer: Timing}}, in the order they are reported."""
    from zelkor.common.schemas import DatabaseType

    builds, modules = peers["builds"], peers["modules"]
    work = dict(sorting=recs["sorting"], filters=recs["filters"], limit=10, offset=20)

    def reused(peer, stmt, **args):
        fn, leading = peers["direct"].get(peer, (builds[peer], ()))
        env = build_env(fn, **args)
        env["b"] = leading[0] if leading else None
        return Timing(stmt.replace("f(", "f(b, ") if leading else stmt, env)

    cases = {
        "reused/workload": {p: reused(p, FULL, **work) for p in BUILD_PEERS if p in builds},
        "reused/empty": {p: reused(p, "f(t)") for p in BUILD_PEERS if p in builds},
    }
    for name, stmt in [("factory/workload", "F.get_builder(pg).build_select_query(t, s, fl, l, o)"),
                       ("factory/empty", "F.get_builder(pg).build_select_query(t)")]:
        cases[name] = {}
        for p in FACTORY_PEERS:
            env = build_env(None, **(work if name.endswith("workload") else {}))
            env.update(F=modules[p].DBQueryBuilderFactory, pg=DatabaseType.postgresql)
            cases[name][p] = Timing(stmt, env)
    # Two builders in turn against one builder twice: the same loop, so only
    # the switching differs.
    cases["two in turn/empty"] = {}
    for p in FACTORY_PEERS:
        cls = modules[p].PostgreSQLQueryBuilder
        one, two = cls().build_select_query, cls().build_select_query
        cases["two in turn/empty"][p] = Timing("f(t); g(t)", {"f": one, "g": two, "t": TABLE}, 2)
        cases["two in turn/empty"][p + " one builder"] = Timing("f(t); g(t)", {"f": one, "g": one, "t": TABLE}, 2)
    for n in SIZES:
        cases[f"filters/{n}"] = {
            p: Timing("f(t, None, fl)", build_env(builds[p], filters=recs["many_filters"][n])) for p in SCALING_PEERS}
    for n in SIZES:
        cases[f"sort keys/{n}"] = {
            p: Timing("f(t, s)", build_env(builds[p], sorting=recs["many_sorting"][n])) for p in SCALING_PEERS}
    native, python = modules["native"], modules["python"]
    cases["construct"] = {
        "native get_builder": Timing("F.get_builder(pg)", {"F": native.DBQueryBuilderFactory,
                                                            "pg": DatabaseType.postgresql}),
        "native class": Timing("C()", {"C": native.PostgreSQLQueryBuilder}),
        "python get_builder": Timing("F.get_builder(pg)", {"F": python.DBQueryBuilderFactory,
                                                            "pg": DatabaseType.postgresql}),
        "python class": Timing("C()", {"C": python.PostgreSQLQueryBuilder}),
    }
    has = DatabaseType.has_value
    cases["calls"] = {
        "len": Timing("f(x)", {"f": len, "x": [1, 2, 3]}),
        "has_value": Timing("f('mysql')", {"f": has}),
        "has_value keyword": Timing("f(value='mysql')", {"f": has}),
    }
    return cases


def check_outputs(peers, recs):
    """Before any timing: the peers that must agree build what native builds,
    through the factory as well, and SQLAlchemy and PyPika bind the same values."""
    from zelkor.common.schemas import DatabaseType

    builds = peers["builds"]
    calls = [((TABLE, recs["sorting"], recs["filters"], 10, 20), "workload"), ((TABLE,), "empty")]
    calls += [((TABLE, None, recs["many_filters"][n]), f"{n} filters") for n in SIZES]
    calls += [((TABLE, recs["many_sorting"][n]), f"{n} sort keys") for n in SIZES]
    for args, what in calls:
        reference = builds["native"](*args)
        exact = ["exact floor"] if what in ("workload", "empty") and "exact floor" in builds else []
        for peer in SAME_OUTPUT + exact:
            out = builds[peer](*args)
            if out != reference:
                raise SystemExit(f"{peer} builds {out!r} for the {what} query; native builds {reference!r}")
        for peer in FACTORY_PEERS:
            out = peers["modules"][peer].DBQueryBuilderFactory.get_builder(DatabaseType.postgresql) \
                .build_select_query(*args)
            if out != reference:
                raise SystemExit(f"{peer}'s factory builder builds {out!r} for the {what} query")
    for args, what in calls[:2]:
        values = sorted(map(repr, builds["native"](*args)[1].values()))
        for peer in ("sqlalchemy", "pypika"):
            text, params = builds[peer](*args)
            bound = [repr(v) for v in params.values()]
            if not text.startswith("SELECT") or any(bound.count(v) < values.count(v) for v in values):
                raise SystemExit(f"{peer} builds {text!r} with {params!r} for the {what} query")


def measure(cases, rounds: int, seconds: float, progress) -> dict:
    """{case: {peer: best seconds per build}}. Every round runs every case, so
    that a slow patch of a shared machine spoils one round, not one case;
    within a round a case's peers run back to back, their order rotating."""
    for timings in cases.values():
        for t in timings.values():
            t.timer.timeit(100)  # first calls fill caches
            t.calibrate(seconds)
    for r in range(rounds):
        progress(f"round {r + 1} of {rounds}")
        for timings in cases.values():
            order = list(timings.values())
            k = r % len(order)
            for t in order[k:] + order[:k]:
                t.run()
    return {name: {p: t.best for p, t in timings.items()} for name, timings in cases.items()}


# --- memory -----------------------------------------------------------------


def rss_bytes():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None


def leftover_memory(fn, args, calls):
    """Bytes still allocated (tracemalloc) after `calls` builds whose results are dropped."""
    for _ in range(1000):  # warm caches, interned names, free lists
        fn(*args)
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    # repeat(None): a range would leave its last int alive in the loop variable.
    for _ in itertools.repeat(None, calls):
        fn(*args)
    gc.collect()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    return after - before


def leftover_rss(fn, args, calls):
    """Growth of the resident set over `calls` builds: sees C++ heap leaks too."""
    for _ in range(10_000):
        fn(*args)
    gc.collect()
    before = rss_bytes()
    if before is None:
        return None
    for _ in itertools.repeat(None, calls):
        fn(*args)
    gc.collect()
    return rss_bytes() - before


# --- goals ------------------------------------------------------------------


def ratio(times, case, peer, base="native"):
    return times[case][peer] / times[case][base]


def goals(times, counts, fresh):
    """The goals: (what, figure, goal text, met). `counts`: instructions a build (or None without
    valgrind); `fresh`: the fresh-process 100/1000-item timings and page faults."""
    v = sys.version_info[:2]
    later = v >= (3, 13)  # 3.13 and later have goals of their own
    at_least = lambda g: (f"≥{g:g}×", lambda x: x >= g)  # noqa: E731
    at_most = lambda g: (f"≤{g:g}×", lambda x: x <= g)  # noqa: E731
    workload_goal = 7.5 if not later else 5.5 if v == (3, 13) else 4.5
    rows = []
    if counts and "exact floor" in counts["workload"]:
        rows.append(("instructions a build, workload: native ÷ exact floor",
                     counts["workload"]["native"] / counts["workload"]["exact floor"], at_most(1.2)))
    rows += [
        ("one builder reused, workload (3 filters, 2 sort keys, limit, offset): python ÷ native",
         ratio(times, "reused/workload", "python"), at_least(workload_goal)),
        ("one builder reused, empty query (table only): python ÷ native",
         ratio(times, "reused/empty", "python"), at_least(3 if later else 4)),
        ("the plain-Python file compiled with Cython 3, workload: cython ÷ native",
         ratio(times, "reused/workload", "cython"), at_least(5)),
        ("factory per call, workload: python ÷ native", ratio(times, "factory/workload", "python"),
         at_least(4 if later else 5)),
        ("factory per call, empty: python ÷ native", ratio(times, "factory/empty", "python"),
         at_least(2.5 if later else 3)),
    ]
    for what in ("filters", "sort keys"):
        big, small = fresh[f"{what}/1000"], fresh[f"{what}/100"]
        rows.append((f"1000 {what}, fresh process: python ÷ native",
                     big["python"]["seconds"] / big["native"]["seconds"], at_least(5)))
        rows.append((f"native cost(1000 {what}) ÷ cost(100 {what}), time in a fresh process",
                     big["native"]["seconds"] / small["native"]["seconds"], at_most(11)))
        if counts:
            rows.append((f"native cost(1000 {what}) ÷ cost(100 {what}), instructions",
                         counts[f"{what}/1000"]["native"] / counts[f"{what}/100"]["native"], at_most(11)))
    faults = fresh["filters/1000"]["native"]["minor_faults"] - fresh["filters/100"]["native"]["minor_faults"]
    rows += [
        ("minor page faults a build, 1000 filters less 100 filters (growth with the filters)", faults,
         ("≤0.5", lambda x: x <= 0.5)),
        ("two builders used in turn, empty: native in turn ÷ native one builder",
         ratio(times, "two in turn/empty", "native", "native one builder"), at_most(1.1)),
        ("bound has_value(\"mysql\") ÷ len(x)", ratio(times, "calls", "has_value", "len"), at_most(2)),
    ]
    return [{"what": what, "figure": round(value, 2), "goal": text, "met": test(value)}
            for what, value, (text, test) in rows]


def figures(times):
    """Ratios beside the goals (peer time / native time unless said)."""
    out = {case: {p: round(ratio(times, case, p), 2) for p in peers if p != "native"}
           for case, peers in times.items() if "native" in peers}
    turn = "two in turn/empty"
    out[turn] = {p: round(ratio(times, turn, p), 2) for p in FACTORY_PEERS if p != "native"}
    out[turn].update({f"{p} in turn / {p} one builder": round(ratio(times, turn, p, p + " one builder"), 3)
                      for p in FACTORY_PEERS})
    out["construct"] = {
        "native get_builder / native class": round(ratio(times, "construct", "native get_builder", "native class"), 2),
        "python get_builder / python class": round(ratio(times, "construct", "python get_builder", "python class"), 2),
        "native class / python class": round(ratio(times, "construct", "native class", "python class"), 2),
    }
    out["floors"] = {
        "native / floor, workload": round(ratio(times, "reused/workload", "native", "floor"), 2),
        **({"native / exact floor, workload": round(ratio(times, "reused/workload", "native", "exact floor"), 2)}
           if "exact floor" in times["reused/workload"] else {}),
        "native / unchecked, workload": round(ratio(times, "reused/workload", "native", "unchecked"), 2),
    }
    out["calls"] = {
        "has_value / len": round(ratio(times, "calls", "has_value", "len"), 2),
        "keyword / positional": round(ratio(times, "calls", "has_value keyword", "has_value"), 2),
    }
    return out


# --- plot -------------------------------------------------------------------


def plot(times, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    styles = {"native": ("#4c72b0", "-"), "python": ("#dd8452", "-"), "floor": ("#55a868", "--")}
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), sharey=True)
    for ax, what in zip(axes, ["filters", "sort keys"]):
        for peer, (color, line) in styles.items():
            per_item = [times[f"{what}/{n}"][peer] / n * 1e9 for n in SIZES]
            ax.plot(SIZES, per_item, line, marker="o", color=color, label=peer)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel(f"number of {what}")
        ax.set_title(f"build_select_query with n {what}")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("ns per item (whole call ÷ n); flat = linear")
    axes[0].legend()
    fig.suptitle(f"Cost per item, CPython {platform.python_version()} (floor: the least work, no checks)")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


# --- instructions and fresh-process scaling ----------------------------------


def case_args(case: str, recs):
    """The arguments of build_select_query for a case of the counted or fresh-process runs."""
    if case == "empty" or case == "factory/empty":
        return (TABLE,)
    if case.startswith("filters/"):
        return (TABLE, None, recs["many_filters"][int(case.split("/")[1])])
    if case.startswith("sort keys/"):
        return (TABLE, recs["many_sorting"][int(case.split("/")[1])])
    return (TABLE, recs["sorting"], recs["filters"], 10, 20)


def peer_function(peer: str, path: str):
    """(function, leading arguments) that builds for `peer` in a child process."""
    from zelkor.inference_services import dialectory

    if peer == "native":
        return dialectory.PostgreSQLQueryBuilder().build_select_query, ()
    if peer == "python":
        python = import_from(PEERS_DIR / "pure_builder.py", "pure_builder")
        return python.PostgreSQLQueryBuilder().build_select_query, ()
    return load_c_peer(peer, path)


def callgrind_child(case: str, n: int, peer: str, path: str, loop: str) -> None:
    """The profiled loop: `n` builds, each called from the counting loop's
    zelkor_counted_call, so that callgrind can collect inside it alone (the
    builds and the calls into them, not the imports)."""
    from zelkor.common.schemas import DatabaseType
    from zelkor.inference_services import dialectory

    fn, leading = peer_function(peer, path)
    args = leading + case_args(case, records())
    if case == "factory":
        get = dialectory.DBQueryBuilderFactory.get_builder

        def fn(*a):  # a Python frame of its own, counted in the profile
            return get(DatabaseType.postgresql).build_select_query(*a)

    # Callgrind counts calls outside the collected part too: a short warm-up
    # keeps the calls a build shows exact to a tenth of a percent.
    for _ in range(10):
        fn(*args)
    import_from(Path(loop), COUNTING_LOOP).run(fn, args, n)


def callgrind_rows(report: str):
    """(instructions, function, object file name) per line of callgrind_annotate's table."""
    rows = []
    for line in report.splitlines():
        m = re.match(r"\s*([\d,]+) \([\d.\s]+%\)\s+(.*?)(?: \[(.*)\])?\s*$", line)
        if m:
            where = m.group(2)
            # "file:function": paths hold no colon, C++ names may.
            fn = where.split(":", 1)[1] if ":" in where and not where.startswith("PROGRAM") else where
            rows.append((int(m.group(1).replace(",", "")), fn, Path(m.group(3) or "?").name))
    return rows


def have_callgrind() -> bool:
    return bool(shutil.which("valgrind") and shutil.which("callgrind_annotate"))


COUNTING_LOOP = "bench_counted_calls"


def counting_loop(tmp: Path) -> str:
    """Path of peers/counted_calls.c compiled into `tmp` (once a folder): the loop callgrind
    collects in, a function of its own with its symbols, whether or not the interpreter has its."""
    built = [p for p in tmp.glob(COUNTING_LOOP + ".*") if p.suffix in (".so", ".pyd")]
    if built:
        return str(built[0])
    return build_extension(tmp, COUNTING_LOOP, PEERS_DIR / "counted_calls.c", cython=False).__file__


def callgrind(case: str, tmp: Path, peer: str = "native", path: str = "", n: int = PROFILE_BUILDS,
              reports=("yes", "no", "callers")):
    """({"yes": inclusive report, "no": self report, "callers": caller tree} of the loop, as asked),
    and its instructions."""
    valgrind, annotate = shutil.which("valgrind"), shutil.which("callgrind_annotate")
    data = tmp / f"callgrind-{peer.replace(' ', '_')}-{case.replace('/', '_').replace(' ', '_')}.out"
    cmd = [valgrind, "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=zelkor_counted_call",
           f"--callgrind-out-file={data}", sys.executable, __file__, "--callgrind-child", case, str(n), peer, path,
           counting_loop(tmp)]
    # A fixed hash seed: where dict probes fall moves the count by about 1%
    # from run to run, which would hide a change of that size.
    env = dict(os.environ, PYTHONHASHSEED="0")
    subprocess.run(cmd, check=True, stderr=subprocess.DEVNULL, env=env)
    options = {"yes": ["--inclusive=yes", "--threshold=99"], "no": ["--inclusive=no", "--threshold=99"],
               "callers": ["--tree=caller", "--inclusive=yes"]}
    # No source annotation: the counting loop's source is at hand, and its annotated lines would
    # read as rows of the table.
    out = {r: subprocess.run([annotate, "--auto=no", *options[r], str(data)], check=True, stdout=subprocess.PIPE,
                             text=True).stdout for r in set(reports) | {"yes"}}
    # The total from the data file itself: callgrind_annotate's layout differs between versions.
    with open(data, encoding="utf-8", errors="replace") as f:
        total = next(int(line.split()[1]) for line in f if line.startswith(("summary:", "totals:")))
    return out, total


def items_in(case: str) -> int:
    return int(case.split("/")[1]) if "/" in case else 1


def instruction_counts(paths) -> dict:
    """{case: {peer: instructions a build}}: the goals' cases under callgrind, each peer in a
    process of its own; long builds are counted over fewer of them."""
    peers = [p for p in COUNTED_PEERS if p in paths or p in ("native", "python")]
    counted = {"workload": peers, "empty": peers}
    counted.update({f"{what}/{n}": ["native"] for what in ("filters", "sort keys") for n in (100, 1000)})
    out = {}
    with tempfile.TemporaryDirectory(prefix="zelkor-count-") as tmp:
        for case, peers in counted.items():
            n = max(20, COUNT_BUILDS // items_in(case))
            out[case] = {}
            for peer in peers:
                print(f"  callgrind: {case}, {peer}", flush=True)
                out[case][peer] = round(callgrind(case, Path(tmp), peer, paths.get(peer, ""), n, ())[1] / n)
                if not out[case][peer]:
                    raise SystemExit("callgrind collected nothing inside zelkor_counted_call: "
                                     "the counting loop was built without its symbols?")
    return out


SCALING_ROUNDS = 25


def scaling_child() -> None:
    """Printed as JSON: for 100 and 1000 filters and sort keys, native's and python's seconds a
    build (plain timeit in this fresh process, minimum of 25 rounds, the default glibc settings)
    and the minor page faults a build over one round's loop."""
    import resource

    recs = records()
    out = {}
    for peer in ("native", "python"):
        fn, _ = peer_function(peer, "")
        for case in ("filters/100", "filters/1000", "sort keys/100", "sort keys/1000"):
            args = case_args(case, recs)
            timer = timeit.Timer(lambda: fn(*args))
            number = timer.autorange()[0]
            best = min(timer.repeat(SCALING_ROUNDS, number)) / number
            before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            timer.timeit(number)
            faults = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / number
            out.setdefault(case, {})[peer] = {"seconds": best, "minor_faults": round(faults, 2)}
    print(json.dumps(out))


def fresh_scaling() -> dict:
    done = subprocess.run([sys.executable, __file__, "--scaling-child"], check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(done.stdout.splitlines()[-1])


def type_lookup_callers(tree: str):
    """(calls, caller) of the interpreter's _PyType_Lookup, from a --tree=caller report:
    each function's block lists its callers ("< caller (Nx)") before the function ("*")."""
    callers = []
    for line in tree.splitlines():
        m = re.match(r"\s*[\d,]+ \([\d.\s]+%\)\s+<\s+(.*?) \(([\d,]+)x\)", line)
        if m:
            callers.append((int(m.group(2).replace(",", "")), m.group(1).split(":", 1)[-1]))
        elif re.match(r"\s*[\d,]+ \([\d.\s]+%\)\s+\*\s+\S*typeobject\.c:_PyType_Lookup \[", line):
            return sorted(callers, reverse=True)
        elif not line.strip():
            callers = []
    return []


def profile(case: str, out_dir: Path) -> int:
    if not have_callgrind():
        print("--profile needs valgrind and callgrind_annotate (apt-get install valgrind)", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="zelkor-callgrind-") as tmp:
        reports, total = callgrind(case, Path(tmp))
        floors = {}
        if case != "factory":
            for peer in ("floor", "exact floor"):
                _, path = c_peer(Path(tmp), peer)
                floors[peer] = callgrind(case, Path(tmp), peer, path, reports=())[1]
    lines = [f"callgrind, CPython {platform.python_version()}: {PROFILE_BUILDS:,} {case} builds, "
             f"{total / PROFILE_BUILDS:,.0f} instructions a build"]
    for peer, count in floors.items():
        lines.append(f"the {peer}: {count / PROFILE_BUILDS:,.0f} instructions a build "
                     f"(native ÷ {peer}: {total / count:.2f}×)")
    callers = type_lookup_callers(reports["callers"])
    if callers:
        lines += ["", f"_PyType_Lookup: {sum(n for n, _ in callers) / PROFILE_BUILDS:.1f} calls a build, from"]
        lines += [f"{n / PROFILE_BUILDS:>9.1f}  {fn[:110]}" for n, fn in callers[:12]]
    for inclusive, title, count in (("yes", "inclusive", 30), ("no", "self", 20)):
        # What runs around the loop (main, the loop's own frames) has all of it: left out.
        rows = [r for r in callgrind_rows(reports[inclusive]) if r[0] < total]
        lines += ["", f"top {title}: instructions a build, share, function [object]"]
        lines += [f"{n / PROFILE_BUILDS:>9,.0f} {100 * n / total:>5.1f}%  {fn[:110]}  [{obj}]"
                  for n, fn, obj in rows[:count]]
    text = "\n".join(lines) + "\n"
    print(text)
    target = out_dir / f"callgrind-{case}-{VERSION}.txt"
    target.write_text(text)
    print(f"wrote {target}")
    return 0


REFERENCE_FLOORS = {"floor": ("floor.c", "floor"), "exact floor": ("exact_floor.c", "exact_floor")}


def compare_floors(reference_dir: Path) -> int:
    """Instructions a workload build of our floors and of the reference floors in
    `reference_dir` (C files of the same definitions), and whether ours count within 5%."""
    if not have_callgrind():
        print("--compare-floors needs valgrind and callgrind_annotate", file=sys.stderr)
        return 2
    failed = False
    with tempfile.TemporaryDirectory(prefix="zelkor-floors-") as tmp:
        for peer, (source, module) in REFERENCE_FLOORS.items():
            # Both compiled alike, with the interpreter's own flags.
            _, ours = c_peer(Path(tmp), peer)
            try:
                ref = build_extension(Path(tmp), module, reference_dir / source, cython=False).__file__
            except Exception as exc:  # the compiler's error, of whichever class this setuptools raises
                print(f"CPython {platform.python_version()} {peer}: the reference does not build here ({exc})")
                continue
            counts = [callgrind("workload", Path(tmp), peer, p, COUNT_BUILDS, ())[1] / COUNT_BUILDS
                      for p in (ours, f"reference:{ref}")]
            within = abs(counts[0] / counts[1] - 1) <= 0.05
            failed |= not within
            print(f"CPython {platform.python_version()} {peer}: ours {counts[0]:,.0f}, reference {counts[1]:,.0f} "
                  f"instructions a build ({counts[0] / counts[1]:.3f}×, {'within' if within else 'NOT within'} 5%)")
    return 1 if failed else 0


# --- main -------------------------------------------------------------------


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="a smoke run: short loops, few rounds; writes to the temp folder unless --output-dir")
    parser.add_argument("--rounds", type=int, help="interleaved rounds per case (default 21, quick 2)")
    parser.add_argument("--loop-seconds", type=float, help="length of one timed loop (default 0.02, quick 0.004)")
    parser.add_argument("--output-dir", type=Path)
    parser.add_argument("--no-plot", action="store_true")
    parser.add_argument("--profile", nargs="?", const="workload", choices=["workload", "empty", "factory"],
                        help="run a loop of builds under callgrind and print the top of its report")
    parser.add_argument("--compare-floors", type=Path, metavar="DIR",
                        help="count our floors against the reference floors' C files in DIR")
    parser.add_argument("--no-count", action="store_true", help="leave out the callgrind instruction counts")
    parser.add_argument("--callgrind-child", nargs=5, metavar=("CASE", "N", "PEER", "PATH", "LOOP"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--scaling-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.callgrind_child:
        case, n, peer, path, loop = args.callgrind_child
        callgrind_child(case, int(n), peer, path, loop)
        return 0
    if args.scaling_child:
        scaling_child()
        return 0
    if args.compare_floors:
        return compare_floors(args.compare_floors.resolve())
    out_dir = args.output_dir or (Path(tempfile.gettempdir()) / "zelkor-bench-quick" if args.quick else HERE)
    out_dir.mkdir(parents=True, exist_ok=True)
    if args.profile:
        return profile(args.profile, out_dir)
    rounds = args.rounds or (2 if args.quick else 21)
    seconds = args.loop_seconds or (0.004 if args.quick else 0.02)
    leak_calls, rss_calls = (10_000, 100_000) if args.quick else (100_000, 1_000_000)

    recs = records()
    with tempfile.TemporaryDirectory(prefix="zelkor-bench-") as workdir:
        peers = load_peers(Path(workdir))
        check_outputs(peers, recs)
        cases = make_cases(peers, recs)
        times = measure(cases, rounds, seconds, lambda what: print(f"  {what}", flush=True))
        print("  100 and 1000 filters and sort keys in a fresh process", flush=True)
        fresh = fresh_scaling()
        counts = None if args.no_count or not have_callgrind() else instruction_counts(peers["paths"])
    native = peers["builds"]["native"]
    workload_args = (TABLE, recs["sorting"], recs["filters"], 10, 20)
    memory = {
        name: {"tracemalloc_net_bytes": leftover_memory(native, a, leak_calls),
               "rss_growth_bytes": leftover_rss(native, a, rss_calls)}
        for name, a in (("workload", workload_args), ("empty", (TABLE,)))
    }

    import Cython
    import pypika
    import sqlalchemy

    results = {
        "what": "seconds per build (best interleaved round) and peer time / native time",
        "environment": {
            "python": platform.python_version(),
            "machine": platform.machine(),
            "system": platform.system(),
            "cpus": os.cpu_count(),
            "cython": Cython.__version__,
            "sqlalchemy": sqlalchemy.__version__,
            "pypika": getattr(pypika, "__version__", "unknown"),
            "rounds": rounds,
            "loop_seconds": seconds,
            "quick": args.quick,
        },
        "goals": goals(times, counts, fresh),
        "instructions_per_build": counts,
        "peers_not_written_here": peers["missing"],
        "fresh_process": fresh,
        "ratios": figures(times),
        "seconds_per_build": {c: {p: float(f"{t:.4g}") for p, t in ts.items()} for c, ts in times.items()},
        "memory": {"tracemalloc_calls": leak_calls, "rss_calls": rss_calls, **memory},
    }
    target = out_dir / f"results-{VERSION}.json"
    target.write_text(json.dumps(results, indent=2, ensure_ascii=False) + "\n")
    if not args.no_plot:
        plot(times, out_dir / f"scaling-{VERSION}.png")

    print(f"\nCPython {platform.python_version()}" + (" (quick: not for reporting)" if args.quick else ""))
    print(f"{'ns per build':<22}" + "".join(f"{p:>12}" for p in BUILD_PEERS))
    for case, ts in times.items():
        if "native" in ts:
            print(f"{case:<22}" + "".join(f"{ts[p] * 1e9:>12.0f}" if p in ts else f"{'':>12}" for p in BUILD_PEERS))
    for peer, why in peers["missing"].items():
        print(f"{peer}: not written for this interpreter ({why})")
    print()
    if counts:
        print("instructions a build: " + "; ".join(
            f"{case} " + ", ".join(f"{p} {n:,}" for p, n in peers.items()) for case, peers in counts.items()))
    print("fresh process, ns a build / minor faults a build: " + "; ".join(
        f"{case} " + ", ".join(f"{p} {m['seconds'] * 1e9:,.0f} / {m['minor_faults']}" for p, m in peers.items())
        for case, peers in fresh.items()))
    print()
    for g in results["goals"]:
        print(f"  {g['figure']:>9.2f}  {g['goal']:<6} {'met' if g['met'] else 'NOT MET':<8} {g['what']}")
    for name, m in memory.items():
        rss = m["rss_growth_bytes"]
        print(f"  memory after {leak_calls:,} {name} builds: {m['tracemalloc_net_bytes']} bytes (tracemalloc)"
              + ("" if rss is None else f"; resident set grew {rss} bytes over {rss_calls:,}"))
    print(f"\nwrote {target}" + ("" if args.no_plot else f" and scaling-{VERSION}.png"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
