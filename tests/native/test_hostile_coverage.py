"""Every native function has its hostile-input test, in the mirror beside the
tests of its module (tests/a/test_b_hostile.py for zelkor.a.b)."""

import importlib
from pathlib import Path

from tests.support.components import import_native
from tests.support.hostile import NATIVE_FUNCTION, is_a

enum_ = import_native("zelkor.common.enum_")
values = import_native("zelkor.common.values")
schemas = import_native("zelkor.inference_services.schemas")
dialectory = import_native("zelkor.inference_services.dialectory")
modelbridge = import_native("zelkor.modelbridge")
users = import_native("zelkor.users.callgate")
workspaces = import_native("zelkor.workspaces.methods")

TESTS = Path(__file__).resolve().parent.parent
# The enumerations of zelkor.common.values are StrEnum's, attacked with it.
HOSTILE_FILE = {"zelkor.common.values": "common/test_enum__hostile.py"}


def hostile_file(module_name):
    """Where the hostile tests of a module live: beside its other tests."""
    if module_name in HOSTILE_FILE:
        return TESTS / HOSTILE_FILE[module_name]
    *package, leaf = module_name.split(".")[1:]
    return TESTS.joinpath(*package, f"test_{leaf}_hostile.py")


# Each native function, by qualified name; a new one without a hostile test
# in its module's hostile file fails test_every_native_function_has_a_hostile_test.
COVERED = {
    "zelkor.common.enum_": {"StrEnum.__repr__", "StrEnum.__str__", "StrEnum._generate_next_value_", "StrEnum.has_value"},
    "zelkor.common.values": {"StrEnum._generate_next_value_"},
    "zelkor.inference_services.schemas": set(),
    "zelkor.inference_services.dialectory": {
        f"{cls}.{m}"
        for cls, ms in {
            "DBQueryBuilder": ["__init__", "add_pagination", "build_schema_query", "build_select_query",
                               "get_operator", "quote_identifier", "validate_custom_query"],
            "PostgreSQLQueryBuilder": ["__init__", "build_schema_query", "validate_custom_query"],
            "MySQLQueryBuilder": ["__init__", "add_pagination", "build_schema_query", "validate_custom_query"],
            "MSSQLQueryBuilder": ["__init__", "add_pagination", "build_schema_query", "validate_custom_query"],
            "OracleQueryBuilder": ["__init__", "add_pagination", "build_schema_query", "validate_custom_query"],
        }.items()
        for m in ms
    }
    | {"DBQueryBuilderFactory.get_builder"},
    "zelkor.modelbridge": {"_noop", "get_model_fields", "model_dump", "model_dump_json", "model_validate",
                           "model_validate_file", "model_validate_json"},
    "zelkor.users.callgate": {"fetch_user_profile", "login_and_get_token", "logout_and_delete_token"},
    "zelkor.workspaces.methods": {"get_joined_workspaces", "set_joined_workspace"},
    "zelkor.model_registry.methods.frameworks.mlflow": {
        "_evaluate_basis_model", "_evaluate_onnx_model", "_evaluate_pyfunc_model", "_evaluate_pytorch_model",
        "_evaluate_tensorflow_model", "evaluate_model", "extract_framework_type_from", "get_artifact_size_bytes",
        "_local_artifact_size_bytes", "_load_tensorflow_model",
    },
}


def native_functions(module):
    """Qualified names of the module's native functions: module level, in its
    classes, and in its constants (the evaluation table's loaders)."""
    found = set()

    def visit(v, depth=0):
        v = getattr(v, "__func__", v) if is_a(v, (staticmethod, classmethod)) else v
        if NATIVE_FUNCTION is not None and type(v) is NATIVE_FUNCTION and v.__module__ == module.__name__:
            found.add(v.__qualname__)
        elif is_a(v, type) and v.__module__ == module.__name__ and depth == 0:
            for item in vars(v).values():
                visit(item, 1)
        elif is_a(v, (dict, tuple)) and depth < 2:
            for item in v.values() if is_a(v, dict) else v:
                visit(item, depth + 1)

    for v in vars(module).values():
        visit(v)
    return found


def test_every_native_function_has_a_hostile_test(session_env):
    modules = [enum_, values, schemas, dialectory, modelbridge, users, workspaces]
    try:
        modules.append(importlib.import_module("zelkor.model_registry.methods.frameworks.mlflow"))
    except ImportError:
        pass  # without MLflow the module cannot load; its tests are marked ml
    assert NATIVE_FUNCTION is not None, "modelbridge reports the interpreter's own function type"
    for module in modules:
        untested = native_functions(module) - COVERED[module.__name__]
        assert not untested, f"{module.__name__}: no hostile test for {sorted(untested)}"
    # Each module's hostile tests sit at its place in the mirror, and every
    # hostile file of the mirror belongs to a native module.
    for name, functions in COVERED.items():
        if functions:
            path = hostile_file(name)
            assert path.is_file(), f"{name}: its hostile tests belong in {path.relative_to(TESTS.parent)}"
    expected = {hostile_file(name) for name, functions in COVERED.items() if functions}
    strays = sorted(str(p.relative_to(TESTS.parent)) for p in TESTS.rglob("test_*_hostile.py") if p not in expected)
    assert not strays, f"hostile tests of no native module: {strays}"
