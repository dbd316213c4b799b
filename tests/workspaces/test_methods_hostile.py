"""Hostile listings, roles and ids for zelkor.workspaces.methods."""

import decimal
import fractions

from hypothesis import given
from hypothesis import strategies as st

from tests.support.components import import_native
from tests.support.hostile import (
    agree, anything, big_ints, examples, floats, int_like, is_a, is_number, module_names, mostly, outcome, ref_int,
    ref_result, Returns, same_arg, Settings, show, StrSub, texts, tp_name, unchanged,
)
from tests.support.mappings import Mapping

workspaces = import_native("zelkor.workspaces.methods")


def build_entry(recipe):
    kind, content = recipe
    if kind == "dict":
        return dict(content)
    if kind == "dict_sub":
        return type("EntryDict", (dict,), {})(content)
    if kind == "mapping":
        return Mapping(content)
    return content  # None or a hostile object, as it is


workspace_ids = mostly(st.integers(-5, 10**20), st.none() | st.booleans() | floats | texts | int_like, 2)
entry_recipes = st.tuples(
    st.sampled_from(["dict", "dict_sub", "mapping"]),
    mostly(st.fixed_dictionaries({"name": texts, "id": workspace_ids}),
           st.fixed_dictionaries({"name": texts}, optional={"id": workspace_ids, "x": anything})),
)
entry_recipes = mostly(entry_recipes, st.tuples(st.just("as-is"), st.none() | anything), 5)
listings = st.tuples(mostly(st.just("list"), st.sampled_from(["none", "other"]), 4),
                     st.lists(entry_recipes, max_size=3), anything)
role_replies = mostly(
    st.fixed_dictionaries({"workspace_role": mostly(
        # Roles that are no exact str: str() of them, not repr(), is what is stored.
        st.sampled_from(["admin", "member", None, decimal.Decimal("1.5"), fractions.Fraction(1, 3)])
        | big_ints | texts.map(StrSub), anything)}),
    st.none() | st.just({}) | anything,
)


def materialize(listing):
    kind, recipes, other = listing
    if kind == "none":
        return None
    if kind == "other":
        return other
    return [build_entry(r) for r in recipes]


class Info:
    """WorkspaceInfo stand-in: keeps its keyword arguments."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs


def ref_get_joined(settings_obj, fetch, fetch_role, info):
    if not settings_obj.ZELKOR_SDK_TOKEN:
        raise ValueError("ZELKOR_SDK_TOKEN is not set. Please login first.")
    listing = ref_result(list, fetch())
    if listing is None:
        raise TypeError("'NoneType' object is not iterable")
    i = 0
    while i < list.__len__(listing):
        entry = list.__getitem__(listing, i)
        workspace_id = entry["id"]
        if workspace_id is not None and type(workspace_id) is not int:
            if not is_number(workspace_id):
                raise TypeError(f"Expected int, got {tp_name(type(workspace_id))}")
            workspace_id = int(workspace_id)
        role = ref_result(dict, fetch_role(workspace_id=workspace_id))["workspace_role"]
        entry["workspace_role"] = role if type(role) is str else str(role)
        i += 1
    records = []
    i = 0
    while i < list.__len__(listing):
        entry = list.__getitem__(listing, i)
        if entry is None:
            raise TypeError("argument after ** must be a mapping, not NoneType")
        kwargs = dict.copy(entry) if type(entry) is dict else dict(entry)
        records.append(info(**kwargs))
        i += 1
    return records


def same_records(native, model):
    if type(native) is not list or len(native) != len(model):
        return False
    for a, b in zip(native, model):
        if type(a) is not Info or list(a.kwargs) != list(b.kwargs):
            return False
        if any(not same_arg(a.kwargs[k], b.kwargs[k]) for k in b.kwargs):
            return False
    return True


def entry_items(entry):
    if is_a(entry, dict):
        return list(dict.items(entry))
    if is_a(entry, Mapping):
        return list(entry.content.items())
    return None


class TestWorkspaces:
    @examples()
    @given(token=mostly(st.just("tok"), st.sampled_from(["", None]) | anything), listing=listings,
           roles=role_replies, roles_raise=mostly(st.just(False), st.just(True)), info_is_real=st.booleans())
    def test_get_joined_workspaces(self, token, listing, roles, roles_raise, info_is_real):
        info = workspaces.WorkspaceInfo if info_is_real else Info

        def run(fn):
            # Each run gets its own copy of the fetched entries: the listing
            # writes the role into them.
            fetched = materialize(listing)
            fetch_role = Returns(roles, roles_raise)
            names = dict(settings=Settings(ZELKOR_SDK_TOKEN=token), fetch_joined_workspaces=Returns(fetched),
                         fetch_user_role_in_workspace=fetch_role, WorkspaceInfo=info)
            with module_names(workspaces, **names):
                result = outcome(fn, names)
            return result, fetched, fetch_role.calls

        native, fetched_n, calls_n = run(lambda n: workspaces.get_joined_workspaces())
        model, fetched_m, calls_m = run(
            lambda n: ref_get_joined(n["settings"], n["fetch_joined_workspaces"], n["fetch_user_role_in_workspace"],
                                     n["WorkspaceInfo"])
        )

        def same_real_records(a, b):
            return type(a) is list and [type(x) for x in a] == [type(y) for y in b]

        agree(native, model, same_real_records if info_is_real else same_records)
        # One role request per workspace, in order, with the id by keyword.
        assert [(args, list(kw)) for args, kw in calls_n] == [(args, list(kw)) for args, kw in calls_m]
        for (_, got), (_, want) in zip(calls_n, calls_m):
            x, y = got["workspace_id"], want["workspace_id"]
            assert x is y or (type(x) is int and type(y) is int and x == y), (show(x), show(y))
        # The fetched entries gain their role and nothing else.
        if type(fetched_n) is list:
            for a, b in zip(fetched_n, fetched_m):
                items_a, items_b = entry_items(a), entry_items(b)
                if items_b is None:
                    continue
                assert [k for k, _ in items_a] == [k for k, _ in items_b]
                for (k, x), (_, y) in zip(items_a, items_b):
                    assert same_arg(x, y) if k == "workspace_role" else x is y

    @examples()
    @given(token=mostly(st.just("tok"), st.sampled_from(["", None]) | anything), workspace_id=workspace_ids,
           save_raises=mostly(st.just(False), st.just(True)), by_keyword=st.booleans())
    def test_set_joined_workspace(self, token, workspace_id, save_raises, by_keyword):
        def run(fn):
            settings_obj, save = Settings(ZELKOR_SDK_TOKEN=token), Returns(raises=save_raises)
            with module_names(workspaces, settings=settings_obj, save_settings_to_dotenv=save):
                with unchanged(workspace_id):
                    result = outcome(fn, settings_obj, save)
            return result, settings_obj.assigned, save.calls

        def model(settings_obj, save):
            converted = ref_int("workspace_id", workspace_id)
            if not settings_obj.ZELKOR_SDK_TOKEN:
                raise ValueError("ZELKOR_SDK_TOKEN is not set. Please login first.")
            settings_obj.ZELKOR_WORKSPACE_ID = str(converted)
            save()

        call = (lambda s, save: workspaces.set_joined_workspace(workspace_id=workspace_id)) if by_keyword else (
            lambda s, save: workspaces.set_joined_workspace(workspace_id))
        native, assigned_n, saves_n = run(call)
        expected, assigned_m, saves_m = run(model)
        agree(native, expected)
        assert assigned_n == assigned_m and all(type(v) is str for _, v in assigned_n)
        assert saves_n == saves_m == ([((), {})] if assigned_n else [])
