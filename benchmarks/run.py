#!/usr/bin/env python3
"""Build-cost of the PostgreSQL SELECT builder against its peers, in one run.

    python benchmarks/run.py [--quick] [--no-plot]

Peers, all fed the same records of ``zelkor.inference_services.schemas``:
  native      zelkor.inference_services.dialectory.PostgreSQLQueryBuilder
  python      the same algorithm in plain Python (benchmarks/peers/pure_builder.py)
  cython      that file compiled by Cython here and now, in a temporary folder
  sqlalchemy  SQLAlchemy Core: build the equivalent select, compile it for PostgreSQL
  pypika      PyPika: build the equivalent query and render it for PostgreSQL

Each timing is the best of several repetitions of a timeit loop; only ratios
(peer time / native time) are reported. Also measured: the memory that
100,000 native builds leave behind (tracemalloc; resident size too on Linux).

Writes benchmarks/results.json and benchmarks/sql_ratios.png, and prints a table.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import importlib
import importlib.util
import itertools
import json
import os
import platform
import shutil
import sys
import tempfile
import timeit
import tracemalloc
from pathlib import Path

HERE = Path(__file__).resolve().parent
PEER_SOURCE = HERE / "peers" / "pure_builder.py"
RESULTS = HERE / "results.json"
PLOT = HERE / "sql_ratios.png"

# (workload, peer) -> the least factor by which native must be faster.
GOALS = {
    ("workload", "python"): 5.0,
    ("workload", "cython"): 4.0,
    ("workload", "sqlalchemy"): 100.0,
    ("empty", "python"): 5.0,
}
PEERS = ["python", "cython", "sqlalchemy", "pypika"]
LEAK_CALLS = 100_000


def load_records():
    from zelkor.inference_services import schemas

    return schemas


def workloads(schemas):
    """The two queries: 3 filters, 2 sort keys and a page; and the table alone."""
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
        "workload": ("logs", sorting, filters, 10, 20),
        "empty": ("logs", None, None, None, None),
    }


# --- peers ------------------------------------------------------------------


def compile_cython_peer(workdir: Path):
    """Compile the plain-Python peer with Cython; return the imported module."""
    from Cython.Build import cythonize
    from setuptools import Distribution, Extension

    source = workdir / "cython_builder.py"
    shutil.copyfile(PEER_SOURCE, source)
    extension = Extension("cython_builder", [str(source)])
    modules = cythonize([extension], compiler_directives={"language_level": 3}, quiet=True,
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
    built = next(workdir.glob("cython_builder*.so"), None) or next(workdir.glob("cython_builder*.pyd"))
    spec = importlib.util.spec_from_file_location("cython_builder", built)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.__file__.endswith((".so", ".pyd")), "the Cython peer must be the compiled module"
    return module


def load_python_peer():
    spec = importlib.util.spec_from_file_location("pure_builder", PEER_SOURCE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def sqlalchemy_peer(schemas):
    """A function that builds and compiles the equivalent select with SQLAlchemy Core."""
    import sqlalchemy as sa
    from sqlalchemy.dialects import postgresql

    # The table is described once, as an application would; each call builds
    # the statement from the records and compiles it with bound parameters.
    metadata = sa.MetaData()
    tables = {
        "logs": sa.Table(
            "logs", metadata,
            sa.Column("id", sa.Integer), sa.Column("status", sa.Integer),
            sa.Column("path", sa.String), sa.Column("latency_ms", sa.Integer),
            sa.Column("created_at", sa.DateTime),
        )
    }
    dialect = postgresql.psycopg2.dialect()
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
    """A function that builds the equivalent query with PyPika, with named placeholders."""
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


# --- measuring --------------------------------------------------------------


def best_per_call(fn, args, repeat, min_time):
    """Best time of one call over `repeat` timeit loops of at least `min_time` s each."""
    timer = timeit.Timer("fn(a, b, c, d, e)", globals={"fn": fn, "a": args[0], "b": args[1],
                                                         "c": args[2], "d": args[3], "e": args[4]})
    number = 1
    while timer.timeit(number) < min_time:
        number *= 2
    return min(timer.repeat(repeat=repeat, number=number)) / number


def call_overhead(repeat, min_time):
    """What every native function pays to be called: a prebound class method
    against the builtin len on a short list, and a keyword against a
    positional argument (lower is better)."""
    from zelkor.common.values import DatabaseType

    def best(stmt, env):
        timer = timeit.Timer(stmt, globals=env)
        number = 1
        while timer.timeit(number) < min_time:
            number *= 2
        return min(timer.repeat(repeat=repeat, number=number)) / number

    has, short = DatabaseType.has_value, [1, 2, 3]
    times = {"len": float("inf"), "positional": float("inf"), "keyword": float("inf")}
    for _ in range(3):  # interleaved, as for the SQL peers
        times["len"] = min(times["len"], best("f(x)", {"f": len, "x": short}))
        times["positional"] = min(times["positional"], best("f('mysql')", {"f": has}))
        times["keyword"] = min(times["keyword"], best("f(value='mysql')", {"f": has}))
    return {
        "has_value / len": times["positional"] / times["len"],
        "keyword / positional": times["keyword"] / times["positional"],
    }


CALL_GOALS = {"has_value / len": 2.5, "keyword / positional": 1.5}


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


def check_same_output(builders, queries):
    """Native, plain Python and Cython must build the same text and parameters."""
    for name, args in queries.items():
        outputs = {peer: builders[peer](*args) for peer in ("native", "python", "cython")}
        reference = outputs["native"]
        for peer, out in outputs.items():
            if out != reference:
                raise SystemExit(f"{peer} builds {out!r} for the {name} query, native builds {reference!r}")


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(results["ratios"])
    fig, axes = plt.subplots(1, len(names), figsize=(5 * len(names), 4), sharey=True)
    for ax, name in zip(axes, names):
        ratios = results["ratios"][name]
        peers = list(ratios)
        bars = ax.bar(peers, [ratios[p] for p in peers], color="#4c72b0")
        for bar, peer in zip(bars, peers):
            goal = GOALS.get((name, peer))
            top = max(bar.get_height(), goal or 0) * 1.05
            ax.annotate(f"{ratios[peer]:.1f}x", (bar.get_x() + bar.get_width() / 2, top),
                        ha="center", va="bottom", fontsize=9)
            if goal:
                x0, w = bar.get_x(), bar.get_width()
                ax.hlines(goal, x0 - 0.1 * w, x0 + 1.1 * w, colors="#c44e52", linestyles="--")
        ax.axhline(1.0, color="grey", linewidth=0.8)
        ax.set_yscale("log")
        ax.set_ylim(top=max(max(ratios.values()), *GOALS.values()) * 2)
        ax.set_title(f"{name} query")
        ax.set_ylabel("peer time / native time (higher: native faster)")
    fig.suptitle("PostgreSQL SELECT build cost against the native builder (dashed: goal)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions (a smoke run, not for reporting)")
    parser.add_argument("--no-plot", action="store_true")
    parser.add_argument("--output", type=Path, default=RESULTS)
    args = parser.parse_args(argv)
    repeat, min_time = (3, 0.02) if args.quick else (15, 0.2)

    schemas = load_records()
    from zelkor.inference_services import dialectory

    queries = workloads(schemas)
    workdir = Path(tempfile.mkdtemp(prefix="zelkor-bench-"))
    try:
        python_peer = load_python_peer().PostgreSQLQueryBuilder()
        cython_module = compile_cython_peer(workdir)
        builders = {
            "native": dialectory.PostgreSQLQueryBuilder().build_select_query,
            "python": python_peer.build_select_query,
            "cython": cython_module.PostgreSQLQueryBuilder().build_select_query,
            "sqlalchemy": sqlalchemy_peer(schemas),
            "pypika": pypika_peer(schemas),
        }
        check_same_output(builders, queries)

        for fn in builders.values():  # first calls fill caches; keep them out of the timings
            for qargs in queries.values():
                for _ in itertools.repeat(None, 5000):
                    fn(*qargs)

        ratios = {}
        for name, qargs in queries.items():
            # Interleave the peers over several rounds so that a slow patch of
            # the machine does not fall on one of them alone.
            best = {peer: float("inf") for peer in builders}
            rounds = 3
            for _ in range(rounds):
                for peer, fn in builders.items():
                    best[peer] = min(best[peer], best_per_call(fn, qargs, max(1, repeat // rounds), min_time))
            ratios[name] = {peer: best[peer] / best["native"] for peer in PEERS}

        calls = call_overhead(repeat, min_time)

        memory = {}
        for name, qargs in queries.items():
            memory[name] = {
                "tracemalloc_net_bytes": leftover_memory(builders["native"], qargs, LEAK_CALLS),
                "tracemalloc_net_bytes_python_peer": leftover_memory(builders["python"], qargs, LEAK_CALLS),
                "rss_growth_bytes_over_1M_calls": leftover_rss(builders["native"], qargs, 1_000_000),
            }
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    import Cython
    import pypika
    import sqlalchemy

    goals = [
        {"query": q, "peer": p, "goal": g, "ratio": round(ratios[q][p], 2), "met": ratios[q][p] >= g}
        for (q, p), g in GOALS.items()
    ]
    results = {
        "what": "peer time / native time for one build_select_query-equivalent call (higher: native faster)",
        "ratios": {q: {p: round(r, 2) for p, r in rs.items()} for q, rs in ratios.items()},
        "goals": goals,
        "call_overhead": {
            "what": "time ratios of one call (lower: cheaper), goal: at most the given factor",
            **{k: {"ratio": round(v, 2), "goal_at_most": CALL_GOALS[k], "met": v <= CALL_GOALS[k]}
               for k, v in calls.items()},
        },
        "memory_after_builds": {"calls": LEAK_CALLS, **memory},
        "environment": {
            "python": platform.python_version(),
            "implementation": platform.python_implementation(),
            "machine": platform.machine(),
            "system": platform.system(),
            "cpus": os.cpu_count(),
            "cython": Cython.__version__,
            "sqlalchemy": sqlalchemy.__version__,
            "pypika": getattr(pypika, "__version__", "unknown"),
            "repeat": repeat,
            "min_loop_seconds": min_time,
            "quick": args.quick,
        },
    }
    args.output.write_text(json.dumps(results, indent=2) + "\n")
    if not args.no_plot:
        plot(results, PLOT)

    width = max(len(p) for p in PEERS)
    print(f"{'native is N times faster than':<{width + 2}}" + "".join(f"{q:>12}" for q in ratios))
    for peer in PEERS:
        print(f"  {peer:<{width}}" + "".join(f"{ratios[q][peer]:>11.1f}x" for q in ratios))
    print()
    for g in goals:
        print(f"  goal {g['query']:<8} vs {g['peer']:<10} >= {g['goal']:>5.0f}x: "
              f"{g['ratio']:>7.1f}x  {'met' if g['met'] else 'NOT MET'}")
    for name, c in results["call_overhead"].items():
        if name != "what":
            print(f"  call cost {name:<22} <= {c['goal_at_most']:>4}x: {c['ratio']:>6.2f}x  "
                  f"{'met' if c['met'] else 'NOT MET'}")
    for name, m in memory.items():
        rss = m["rss_growth_bytes_over_1M_calls"]
        print(f"  memory left after {LEAK_CALLS:,} {name} builds: {m['tracemalloc_net_bytes']} bytes (tracemalloc)"
              + ("" if rss is None else f"; resident set grew {rss} bytes over 1,000,000"))
    print(f"\nwrote {args.output.relative_to(Path.cwd()) if args.output.is_relative_to(Path.cwd()) else args.output}"
          + ("" if args.no_plot else f" and {PLOT.name}"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
