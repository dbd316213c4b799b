#!/usr/bin/env python3
"""Memory and reference-count check of the native modules' hot entry points.

Each entry point is called CALLS times (a million by default) in this one
process; the growth of the resident set over those calls must stay under
1 MB. For the error paths, the reference counts of the arguments must be the
same before and after the calls that raise.

Run in an environment where zelkor is installed (normal build, not a
sanitizer build):  python tools/leakcheck.py [--calls N]
"""

import argparse
import gc
import os
import sys
import tempfile
import time

LIMIT_BYTES = 1 << 20


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def entry_points():
    """(name, callable, raises, arguments to watch) for every hot path."""
    import pydantic

    from zelkor import modelbridge
    from zelkor.common.values import DatabaseType
    from zelkor.inference_services.dialectory import DBQueryBuilderFactory
    from zelkor.inference_services.schemas import (
        InferenceDatabaseRecordsFilter as Filter,
        InferenceDatabaseRecordsMatchType as Match,
        InferenceDatabaseRecordsSortOrderType as Order,
        InferenceDatabaseRecordsSorting as Sorting,
    )
    from zelkor.model_registry.methods.frameworks import mlflow as verification
    from zelkor.model_registry.values import ModelFramework

    filters = [
        Filter(column_name="status", match_type=Match.eq, match_value=200),
        Filter(column_name="path", match_type=Match.like, match_value="api"),
        Filter(column_name="latency", match_type=Match.gte, match_value=5),
    ]
    sorting = [Sorting(column_name="created_at", order_type=Order.desc), Sorting(column_name="id", order_type=Order.asc)]
    points = []
    for db in DatabaseType:
        builder = DBQueryBuilderFactory.get_builder(db)
        points.append((f"build_select_query[{db}]", lambda b=builder: b.build_select_query("logs", sorting, filters, 10, 20), False, ()))
        bad_limit = "ten"
        points.append((f"build_select_query[{db}] bad limit", lambda b=builder, x=bad_limit: b.build_select_query("logs", sorting, filters, x), True, (bad_limit, filters)))
    pg = DBQueryBuilderFactory.get_builder(DatabaseType.postgresql)
    name = 'we"ird'
    points.append(("quote_identifier", lambda: pg.quote_identifier(name), False, ()))
    not_text = b"logs"
    points.append(("quote_identifier refused", lambda: pg.quote_identifier(not_text), True, (not_text,)))
    points.append(("get_builder", lambda: DBQueryBuilderFactory.get_builder(DatabaseType.mysql), False, ()))
    unknown = "sqlite"
    points.append(("get_builder refused", lambda: DBQueryBuilderFactory.get_builder(unknown), True, (unknown,)))
    has = DatabaseType.has_value
    points.append(("has_value", lambda: has("mysql"), False, ()))
    member = DatabaseType.mysql
    points.append(("has_value refused", lambda: has(member), True, (member,)))

    class Record(pydantic.BaseModel):
        id: int
        name: str

    record = Record(id=1, name="ada")
    raw = '{"id": 2, "name": "grace"}'
    data = {"id": 3, "name": "edsger"}
    path = os.path.join(tempfile.mkdtemp(prefix="zelkor-leakcheck-"), "record.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(raw)
    points += [
        ("model_dump", lambda: modelbridge.model_dump(record, exclude={"id"}), False, ()),
        ("model_dump_json", lambda: modelbridge.model_dump_json(record), False, ()),
        ("model_validate", lambda: modelbridge.model_validate(Record, data), False, ()),
        ("model_validate_json", lambda: modelbridge.model_validate_json(Record, raw), False, ()),
        ("model_validate_file", lambda: modelbridge.model_validate_file(Record, path), False, ()),
        ("get_model_fields", lambda: modelbridge.get_model_fields(Record), False, ()),
        ("model_dump refused", lambda: modelbridge.model_dump(record, record), True, (record,)),
        ("model_validate_file missing", lambda: modelbridge.model_validate_file(Record, path + ".gone"), True, (Record,)),
    ]

    class Info:
        flavors = {"python_function": {}}
        model_uri = "models:/trivial/1"

    loaded = object()
    table = dict(verification.EVALUATION_FUNC_MAP)
    table[ModelFramework.pyfunc] = (True, lambda model, method, sample: "ok", lambda uri: loaded)
    verification.EVALUATION_FUNC_MAP = table
    info, samples, not_a_dict = Info(), {"predict": ["a", "b"]}, [("predict", ["a"])]
    points.append(("evaluate_model", lambda: verification.evaluate_model(info, samples), False, ()))
    points.append(("evaluate_model refused", lambda: verification.evaluate_model(info, not_a_dict), True, (info, not_a_dict)))
    return points


def measure(fn, raises, calls):
    def run(n):
        if raises:
            for _ in range(n):
                try:
                    fn()
                except Exception:
                    pass
                else:
                    raise AssertionError("expected the call to raise")
        else:
            for _ in range(n):
                fn()

    run(min(calls, 20_000))
    gc.collect()
    before = rss_bytes()
    run(calls)
    gc.collect()
    return rss_bytes() - before


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    args = parser.parse_args(argv)
    failed = []
    print(f"{'entry point':44} {'calls':>9} {'RSS growth':>12} {'refcounts':>10} {'seconds':>8}")
    for name, fn, raises, watched in entry_points():
        counts = [sys.getrefcount(o) for o in watched]
        started = time.perf_counter()
        grown = measure(fn, raises, args.calls)
        took = time.perf_counter() - started
        refs_ok = [sys.getrefcount(o) for o in watched] == counts
        ok = grown < LIMIT_BYTES and refs_ok
        if not ok:
            failed.append(name)
        refs = ("same" if refs_ok else "CHANGED") if watched else "-"
        print(f"{name:44} {args.calls:>9} {grown / 1024:>9.0f} KB {refs:>10} {took:>8.1f}{'' if ok else '  FAIL'}")
    print(f"\n{'all entry points within 1 MB, reference counts unchanged' if not failed else 'FAILED: ' + ', '.join(failed)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
