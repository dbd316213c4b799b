"""Eight threads sharing the native modules' objects give a serial run's results.

The builders keep no state between calls and the module functions read only
their module's names, so one builder of each dialect can serve every thread.
Each thread makes the same calls as a serial run, in its own order and many
times over, while the interpreter switches threads as often as it can; every
result (or exception) must be exactly the serial one. Some of the calls go
through Python code that yields the interpreter in the middle of a native
call, so the threads really do interleave inside the modules.
"""

import random
import sys
import threading
import time

import pytest

from tests.support.builder_model import D, DIALECTS, MATCH, ORDER
from tests.support.components import import_native
from tests.support.hostile import Record

THREADS = 8
ROUNDS = 25


values = import_native("zelkor.common.values")
schemas = import_native("zelkor.inference_services.schemas")
modelbridge = import_native("zelkor.modelbridge")


def _yielding(dialect):
    """The dialect with a Python quote_identifier that lets other threads run
    before handing back to the native one."""

    def quote_identifier(self, identifier):
        time.sleep(0)
        return super(cls, self).quote_identifier(identifier)

    cls = type(f"Yielding{dialect.__name__}", (dialect,), {"quote_identifier": quote_identifier})
    return cls


def _filters(i):
    match_types = list(MATCH)
    out = []
    for k in range(i % 4):
        match_type = match_types[(i + k) % len(match_types)]
        value = [i * 7 + k, f"v{i}-{k}", bool(k % 2), 2**70 + i][(i + k) % 4]
        if (i + k) % 3:
            out.append(schemas.InferenceDatabaseRecordsFilter(column_name=f"col_{k}", match_type=match_type,
                                                              match_value=value))
        else:
            out.append(Record(column_name=f"c'{k}\"`]", match_type=match_type, match_value=value))
    return out


def _sorting(i):
    kind = i % 5
    if kind == 0:
        return None
    if kind == 1:
        return schemas.InferenceDatabaseRecordsSorting(column_name=f"s{i}", order_type=ORDER.desc)
    keys = [schemas.InferenceDatabaseRecordsSorting(column_name=f"s{i}_{k}", order_type=list(ORDER)[k % 2])
            for k in range(kind - 1)]
    return tuple(keys) if kind == 4 else keys


def _cases(builders):
    """(description, callable, args, kwargs): the same calls for every run."""
    cases = []
    for i in range(60):
        builder = builders[i % len(builders)]
        limit = [None, 0, 10, 2.9, True][i % 5]
        offset = [None, 5, 0, 10**20][i % 4]
        table = ["logs", "inference.logs", 'we"ird`[name]', "t" * (i % 7 + 1), ""][i % 5]
        cases.append((f"select {i}", builder.build_select_query, (table,),
                      {"sorting": _sorting(i), "filters": _filters(i), "limit": limit, "offset": offset}))
        cases.append((f"quote {i}", builder.quote_identifier, (table,), {}))
        cases.append((f"paging {i}", builder.add_pagination, (f"SELECT * FROM t{i}",), {"limit": limit,
                                                                                        "offset": offset}))
    # Errors are results too: the same exception every time.
    cases.append(("select bad table", builders[0].build_select_query, (None,), {}))
    cases.append(("select bad filters", builders[1].build_select_query, ("t",), {"filters": ()}))
    cases.append(("select bad operator", builders[2].build_select_query, ("t",),
                  {"filters": [Record(column_name="c", match_type="~", match_value=1)]}))
    cases.append(("select bad direction", builders[3].build_select_query, ("t",),
                  {"sorting": [Record(column_name="c", order_type=Record(value="sideways"))]}))
    for db_type in list(values.DatabaseType) + ["mssql", "MySQL", None, 5]:
        cases.append((f"factory {db_type!r}", D.DBQueryBuilderFactory.get_builder, (db_type,), {}))
    for enum_cls in (values.DatabaseType, values.StorageType):
        for text in ["postgresql", "aws", "Oracle", "", values.DatabaseType.mysql, None]:
            cases.append((f"has_value {enum_cls.__name__} {text!r}", enum_cls.has_value, (text,), {}))
    record = schemas.InferenceDatabaseRecordsQuery(
        sorting=[schemas.InferenceDatabaseRecordsSorting(column_name="a", order_type="ASC")], limit=3)
    cases += [
        ("model_dump", modelbridge.model_dump, (record,), {}),
        ("model_dump exclude", modelbridge.model_dump, (record,), {"exclude": {"limit"}}),
        ("model_dump_json", modelbridge.model_dump_json, (record,), {}),
        ("model_validate", modelbridge.model_validate, (schemas.InferenceDatabaseRecordsQuery,),
         {"data": {"sorting": [], "offset": 4}}),
        ("model_validate_json", modelbridge.model_validate_json, (schemas.InferenceDatabaseRecordsQuery, '{"sorting": []}'),
         {}),
        ("get_model_fields", modelbridge.get_model_fields, (schemas.InferenceDatabaseRecordsQuery,), {}),
        ("model_dump wrong", modelbridge.model_dump, (object(),), {}),
    ]
    return cases


def _builders():
    return [dialect() for dialect in DIALECTS] + [_yielding(dialect)() for dialect in DIALECTS]


def _run(fn, args, kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - the exception is the result being compared
        return ("raised", type(exc), exc.args)


def _same(a, b):
    """Exactly the same result: equal values of the same types, all the way down
    (builders by their class and attributes, records by their fields)."""
    if type(a) is not type(b):
        return False
    if type(a) in (tuple, list):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if type(a) is dict:
        return list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    if type(a) in DIALECTS:
        return vars(a) == vars(b)
    if isinstance(a, schemas.InferenceDatabaseRecordsQuery):
        return _same(modelbridge.model_dump(a), modelbridge.model_dump(b))
    return a == b


@pytest.fixture
def busy_switching():
    # Switch threads as often as the interpreter allows while the test runs.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def test_eight_threads_match_a_serial_run(busy_switching):
    builders = _builders()
    cases = _cases(builders)
    serial = [_run(fn, args, kwargs) for _, fn, args, kwargs in cases]
    assert any(r[0] == "raised" for r in serial) and any(r[0] == "ok" for r in serial)

    start = threading.Barrier(THREADS)
    mismatches, crashed, calls = [], [], [0] * THREADS
    lock = threading.Lock()

    def worker(seed):
        try:
            order = list(range(len(cases)))
            rng = random.Random(seed)
            start.wait()
            for _ in range(ROUNDS):
                rng.shuffle(order)
                for index in order:
                    name, fn, args, kwargs = cases[index]
                    got = _run(fn, args, kwargs)
                    calls[seed] += 1
                    if not _same(got, serial[index]):
                        with lock:
                            mismatches.append((name, got, serial[index]))
        except BaseException as exc:  # noqa: BLE001 - reported below, not lost in the thread
            crashed.append((seed, exc))

    threads = [threading.Thread(target=worker, args=(seed,), name=f"shared-{seed}") for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert not crashed, crashed
    assert calls == [ROUNDS * len(cases)] * THREADS
    assert not mismatches, f"{len(mismatches)} results differ from the serial run, first: {mismatches[:3]}"
    # Nothing the threads did changed the shared builders.
    assert [vars(b) for b in builders] == [vars(b) for b in _builders()]
