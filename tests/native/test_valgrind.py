"""Native lookups that run Python code, under valgrind.

A key whose hash collides with a name the modules look up runs its ``__eq__``
in the middle of the lookup; that code can replace the dict being read, the
instance's class or the class's attributes. AddressSanitizer does not see a
read of what that frees (the read happens inside the interpreter), valgrind
with the interpreter's allocator switched off does. Only invalid reads and
writes count: the interpreter's own reports of uninitialised values are not
ours.
"""
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from tests.support.components import import_native, require
from tests.support.interpreter import child_env

import_native("zelkor.inference_services.dialectory")

# Each scenario arms a key that does its damage on the first comparison, then
# runs a build; the build may raise (the damage can leave nothing to read),
# but it must read and write nothing freed.
SCENARIOS = {
    "instance dict replaced": """
        b = D.PostgreSQLQueryBuilder()
        class K(str):
            armed = True
            def __hash__(self): return hash("quote_identifier")
            def __eq__(self, other):
                if K.armed:
                    K.armed = False
                    fill = [{} for _ in range(200)]; del fill
                    b.__dict__ = {"identifier_quote": '"', "supports_limit_offset": True, "use_ilike": True}
                return False
        state = dict(b.__dict__); b.__dict__.clear(); b.__dict__[K("zz")] = 1; b.__dict__.update(state)
        attempt(b.build_select_query, "t")
    """,
    "record dict replaced": """
        b = D.PostgreSQLQueryBuilder()
        class Record:
            pass
        r = Record()
        class K(str):
            armed = False
            def __hash__(self): return hash("match_value")
            def __eq__(self, other):
                if K.armed:
                    K.armed = False
                    fill = [{} for _ in range(200)]; del fill
                    r.__dict__ = {"column_name": "c", "match_type": MT.eq, "match_value": 1}
                return False
        r.column_name, r.match_type, r.match_value = "c", MT.eq, object()
        state = dict(r.__dict__); r.__dict__.clear(); r.__dict__[K("zz")] = 1; r.__dict__.update(state)
        K.armed = True
        attempt(b.build_select_query, "t", None, [r])
    """,
    "class attributes dropped": """
        # A stand-in for the match-type enumeration whose namespace holds a key
        # that collides with its last member: reading that member deletes the
        # others, which are the last references to them.
        class K(str):
            armed = False
            def __hash__(self): return hash("like")
            def __eq__(self, other):
                if K.armed:
                    K.armed = False
                    for name in ("eq", "ne", "gt", "lt", "gte", "lte"):
                        delattr(Stand, name)
                    fill = [object() for _ in range(200)]; del fill
                return False
        names = {n: type(n, (), {})() for n in ("eq", "ne", "gt", "lt", "gte", "lte")}
        Stand = type("Stand", (), {K("zz"): 1, **names, "like": object()})
        del names
        K.armed = True
        D.InferenceDatabaseRecordsMatchType = Stand
        class Record:
            pass
        r = Record()
        r.column_name, r.match_type, r.match_value = "c", object(), 1
        attempt(D.PostgreSQLQueryBuilder().build_select_query, "t", None, [r])
        attempt(D.PostgreSQLQueryBuilder().get_operator, object())
    """,
}

PRELUDE = """
    from zelkor.inference_services import dialectory as D
    from zelkor.inference_services.schemas import InferenceDatabaseRecordsMatchType as MT
    def attempt(f, *args):
        try:
            f(*args)
        except Exception:
            pass
"""

INVALID = re.compile(r"^==\d+== (Invalid (read|write|free)|Use of freed)", re.M)


@pytest.fixture(scope="module")
def valgrind():
    if "ASAN_OPTIONS" in os.environ:
        # The sanitizer leg: its modules need the AddressSanitizer runtime,
        # which cannot run under valgrind (the other legs run this test).
        pytest.skip("the modules are built with AddressSanitizer, which valgrind cannot run")
    path = shutil.which("valgrind")
    if path is None:
        require("valgrind", "not on PATH")
    return path


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_lookups_read_nothing_freed(valgrind, scenario):
    code = textwrap.dedent(PRELUDE) + textwrap.dedent(SCENARIOS[scenario])
    done = subprocess.run(
        [valgrind, "--error-limit=no", sys.executable, "-c", code],
        capture_output=True, text=True, timeout=600,
        env=child_env(PYTHONMALLOC="malloc"),
    )
    assert done.returncode == 0, done.stderr[-4000:]
    reports = INVALID.findall(done.stderr)
    assert not reports, done.stderr[-8000:]
