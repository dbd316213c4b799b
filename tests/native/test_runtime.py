"""How a native function and a native module look and behave from Python."""
import gc
import os
import inspect
import pickle
import sys
import types

import pytest

from tests.support.interpreter import python_output, run_python
from zelkor.common import enum_
from zelkor.common.enum_ import StrEnum, auto


class E(StrEnum):
    A = auto()


FUNCTION_TYPE = type(StrEnum.__str__)


def test_one_function_type_for_every_native_function():
    assert FUNCTION_TYPE not in (types.FunctionType, types.BuiltinFunctionType)
    assert type(vars(StrEnum)["has_value"].__func__) is FUNCTION_TYPE
    assert type(vars(StrEnum)["_generate_next_value_"].__func__) is FUNCTION_TYPE
    from zelkor.common import values  # noqa: F401  (a second module loads against the same type)

    assert sys.modules["_zelkor_native_abi2"].function is FUNCTION_TYPE


def test_function_attributes():
    f = vars(StrEnum)["has_value"].__func__
    assert (f.__name__, f.__qualname__, f.__module__) == ("has_value", "StrEnum.has_value", "zelkor.common.enum_")
    assert f.__annotations__ == {"value": "str", "return": "bool"}
    assert f.__defaults__ is None and f.__kwdefaults__ is None
    assert f.__globals__ is vars(enum_)
    assert f.__doc__.startswith("Check if the value is in the enum\n\n        Parameters\n        ----------\n")
    assert StrEnum.__repr__.__annotations__ == {"return": "str"}
    assert StrEnum.__repr__.__doc__ is None


def test_function_attributes_are_writable_like_a_python_function():
    f = StrEnum.__str__
    saved = f.__name__, f.__qualname__, f.__doc__, dict(f.__annotations__)
    try:
        f.__name__ = "renamed"
        f.__qualname__ = "Somewhere.renamed"
        f.__doc__ = "documented"
        f.__annotations__ = {"return": "Text"}
        f.custom = 42
        assert (f.__name__, f.__qualname__, f.__doc__, f.custom) == ("renamed", "Somewhere.renamed", "documented", 42)
        assert f.__dict__ == {"custom": 42}
        assert "Somewhere.renamed" in repr(f)
        with pytest.raises(TypeError):
            f.__name__ = 3
    finally:
        f.__name__, f.__qualname__, f.__doc__, f.__annotations__ = saved
        del f.custom


def test_signature_and_help_show_the_real_parameters():
    gen = StrEnum._generate_next_value_
    assert str(inspect.signature(gen)) == (
        "(name: 'str', start: 'int', count: 'int', last_values: 'List[Any]') -> 'str'"
    )
    # Bound through the classmethod, the class parameter is gone, as for a Python classmethod.
    assert str(inspect.signature(E.has_value)) == "(value: 'str') -> 'bool'"
    assert str(inspect.signature(E.A.__str__)) == "() -> 'str'"
    # pydoc quotes string annotations before 3.14 and shows them bare from
    # 3.14 on, for a Python function as for this one.
    shown = "has_value(value: str) -> bool" if sys.version_info >= (3, 14) else "has_value(value: 'str') -> 'bool'"
    assert shown in pydoc_text(E.has_value)


def pydoc_text(obj):
    import pydoc

    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


def test_method_binding():
    f = StrEnum.__str__
    assert StrEnum.__dict__["__str__"] is f  # a plain method: the function itself
    bound = f.__get__(E.A, E)
    assert isinstance(bound, types.MethodType) and bound.__self__ is E.A and bound.__func__ is f
    assert bound() == "A" and E.A.__str__() == "A"
    assert f.__get__(None, E) is f
    # classmethod binds the class it is read through; staticmethod binds nothing.
    assert E.has_value.__self__ is E and E.has_value("A") is True
    assert StrEnum._generate_next_value_ is vars(StrEnum)["_generate_next_value_"].__func__


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: E.has_value(), "has_value() takes exactly 2 positional arguments (1 given)"),
        (lambda: E.has_value("A", "B"), "has_value() takes exactly 2 positional arguments (3 given)"),
        (lambda: StrEnum.__str__(), "__str__() takes exactly 1 positional argument (0 given)"),
        (lambda: E.has_value(value="A", other=1), "has_value() got an unexpected keyword argument 'other'"),
        (lambda: E.has_value("A", value="A"), "has_value() got multiple values for keyword argument 'value'"),
        (lambda: StrEnum._generate_next_value_("n", 1, last_values=[]),
         "_generate_next_value_() takes exactly 4 positional arguments (2 given)"),
        (lambda: StrEnum._generate_next_value_("n", 1, 0, [], extra=1),
         "_generate_next_value_() got an unexpected keyword argument 'extra'"),
        (lambda: StrEnum._generate_next_value_("n", 1, 0, [], name="n"),
         "_generate_next_value_() got multiple values for keyword argument 'name'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_keyword_arguments_bind_by_name_in_any_order():
    gen = StrEnum._generate_next_value_
    assert gen(last_values=[], count=0, start=1, name="x") == "x"
    assert gen("x", 1, **{"count": 0, "last_values": []}) == "x"


@pytest.mark.parametrize("keywords", [False, True], ids=["positional", "keywords"])
def test_defaults_set_longer_than_the_parameters_fill_the_last_ones(keywords):
    from zelkor.inference_services.dialectory import PostgreSQLQueryBuilder

    def like_python(self, table, sorting=None, filters=None, limit=None, offset=None):
        return sorting, filters, limit, offset

    native = PostgreSQLQueryBuilder.build_select_query
    saved = native.__defaults__
    longer = (0, 1, "t", None, None, 10, 20)
    like_python.__defaults__ = longer
    try:
        native.__defaults__ = longer
        builder = PostgreSQLQueryBuilder()
        call = (lambda f: f(builder, table="logs")) if keywords else (lambda f: f(builder, "logs"))
        assert call(like_python) == (None, None, 10, 20)
        assert call(native) == ('SELECT * FROM "logs" LIMIT 10 OFFSET 20', {})
    finally:
        native.__defaults__ = saved


class Index:
    """A number that is no int: it binds to an int parameter through int()."""

    def __init__(self, value, seen):
        self.value, self.seen = value, seen

    def __index__(self):
        self.seen.append(self.value)
        return self.value


# A call by position whose arguments and defaults are all of their exact types
# runs on the caller's array; anything else (a default or an argument to
# convert or refuse, too few or too many) must come out as the general binding.
@pytest.mark.parametrize("defaults, args, expected, converted", [
    ((None, None, 2.5, None), ("t",), 'SELECT * FROM "t" LIMIT 2', []),
    ((None, None, None, "x"), ("t", None, None, 3),
     "Argument 'offset' has incorrect type (expected int, got str)", []),
    ((None, None, None, None), ("t", None, None, "index", "x"),
     "Argument 'offset' has incorrect type (expected int, got str)", [4]),
    ((None, None, None, None), ("t", None, None, 4, "index"), 'SELECT * FROM "t" LIMIT 4 OFFSET 4', [4]),
    (None, ("t",), "build_select_query() takes exactly 6 positional arguments (2 given)", []),
    ((None, None), ("t",), "build_select_query() takes at least 4 positional arguments (2 given)", []),
    ((None, None), ("t", [], None), 'SELECT * FROM "t"', []),
    ((), ("t", None, None, None, None), 'SELECT * FROM "t"', []),
], ids=["default converted", "default refused", "refused after a conversion", "argument converted",
        "defaults dropped", "defaults shortened", "defaults shortened, enough given", "empty defaults, all given"])
def test_a_call_by_position_binds_as_the_general_binder_does(defaults, args, expected, converted):
    from zelkor.inference_services.dialectory import PostgreSQLQueryBuilder

    native = PostgreSQLQueryBuilder.build_select_query
    saved = native.__defaults__
    seen = []
    args = tuple(Index(4, seen) if a == "index" else a for a in args)
    try:
        native.__defaults__ = defaults
        try:
            outcome = native(PostgreSQLQueryBuilder(), *args)[0]
        except TypeError as err:
            outcome = str(err)
    finally:
        native.__defaults__ = saved
    assert (outcome, seen) == (expected, converted)


def test_defaults_dropped_by_the_body_of_a_call_by_position():
    # Every argument binds as it is, so the call runs on slots borrowed from
    # __defaults__; the body drops them and reuses the memory before it reads
    # the offset.
    result = run_python(
        """
        from zelkor.inference_services.dialectory import PostgreSQLQueryBuilder

        f = PostgreSQLQueryBuilder.build_select_query
        f.__defaults__ = (None, None, None, int("7" * 30))

        class B(PostgreSQLQueryBuilder):
            def quote_identifier(self, identifier):
                f.__defaults__ = None
                [bytearray(64) for _ in range(10000)]
                return super().quote_identifier(identifier)

        print(B().build_select_query("t", None, None, 5))
        """,
        env=dict(os.environ, PYTHONMALLOC="debug"),
    )
    assert result.returncode == 0, f"interpreter died ({result.returncode}): {result.stderr[-800:]}"
    assert result.stdout.strip() == "('SELECT * FROM \"t\" LIMIT 5 OFFSET " + "7" * 30 + "', {})"


def test_a_refused_call_leaves_the_reference_counts_as_they_were():
    values = ("n", 1.5, 0, ())
    before = [sys.getrefcount(v) for v in values]
    for _ in range(100):
        with pytest.raises(TypeError):
            StrEnum._generate_next_value_(*values)
        with pytest.raises(TypeError):
            StrEnum._generate_next_value_(*values, extra=values)
    assert [sys.getrefcount(v) for v in values] == before


def test_functions_pickle_by_qualified_name():
    for f in (StrEnum.__str__, StrEnum.__repr__):
        assert pickle.loads(pickle.dumps(f)) is f


def test_functions_take_part_in_garbage_collection():
    f = StrEnum.__str__
    assert gc.is_tracked(f)
    assert vars(enum_) in gc.get_referents(f)


def test_reloading_the_same_module_object_is_a_no_op():
    import importlib

    before = enum_.StrEnum
    assert importlib.reload(enum_) is enum_ and enum_.StrEnum is before


@pytest.mark.parametrize("module", [
    "zelkor.common.enum_", "zelkor.common.values", "zelkor.inference_services.schemas",
    "zelkor.inference_services.dialectory", "zelkor.modelbridge", "zelkor.model_registry.methods.frameworks.mlflow",
    "zelkor.users.callgate", "zelkor.workspaces.methods",
])
def test_second_initialisation_is_refused(module):
    out = python_output(
        f"""
        import sys
        import {module}
        del sys.modules["{module}"]
        try:
            import {module}
        except RuntimeError as err:
            print(err)
        """
    )
    short = module.rpartition(".")[2]
    assert out == f"Module '{short}' has already been imported. Re-initialisation is not supported.\n"


def test_a_failed_import_can_be_retried_once_its_dependency_is_back():
    out = python_output(
        """
        import sys
        sys.modules["zelkor.common.enum_"] = None
        try:
            import zelkor.common.values
        except ImportError as err:
            print("refused:", isinstance(err, ImportError))
        del sys.modules["zelkor.common.enum_"]
        from zelkor.common.values import DatabaseType
        print(repr(DatabaseType.mysql), DatabaseType.has_value("mysql"))
        """
    )
    assert out == "refused: True\nmysql True\n"


def test_a_missing_imported_name_fails_the_import():
    out = python_output(
        """
        import enum, sys, types
        fake = types.ModuleType("zelkor.common.enum_")
        fake.Enum, fake.auto = enum.Enum, enum.auto
        sys.modules["zelkor.common.enum_"] = fake
        try:
            import zelkor.common.values
        except ImportError as err:
            print(err)
        print("zelkor.common.values" in sys.modules)
        """
    )
    assert out == "cannot import name 'StrEnum' from 'zelkor.common.enum_'\nFalse\n"


def test_loading_into_a_second_interpreter_is_refused():
    out = python_output(
        """
        import sys
        import zelkor.common.enum_
        code = "import zelkor.common.enum_"
        try:
            import _interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
            # From 3.12 an isolated interpreter refuses every single-phase-unaware
            # module with its own message; the legacy configuration lets ours speak.
            kw = {"isolated": False} if sys.version_info >= (3, 12) else {}
            sub = interpreters.create(**kw)
            try:
                interpreters.run_string(sub, code)
            except Exception as err:
                print(err)
        else:
            sub = _interpreters.create("legacy")
            print(_interpreters.run_string(sub, code).formatted)
        """
    )
    assert out.strip().endswith(
        "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process."
    ) or out.strip().endswith(
        "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into one interpreter per process."
    )
