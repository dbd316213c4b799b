"""Hostile builders, records and arguments for zelkor.inference_services.dialectory."""

import os
import types

import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

from tests.support.components import import_native
from tests.support.builder_model import (
    D, DIALECTS, MATCH, NATIVE_BODIES, OPERATORS, ORDER, ref_get_builder, ref_operator, ref_quote, ref_select,
    ref_validate, same_builder, same_query, same_select,
)
from tests.support.hostile import (
    agree, anything, big_ints, boom, Boom, callables, examples, hashable_hostiles, hostile, identifiers, int_like,
    is_a, member_texts, MISSING, module_names, mostly, names, outcome, Raised, Record, ref_str, Returns, show,
    StrSub, churn, plant, strike, STRIKES, striking_key, texts, tricky_names, unchanged,
)
from tests.support.interpreter import run_python

schemas = import_native("zelkor.inference_services.schemas")
values = import_native("zelkor.common.values")

# --- records read by the builders: plain stand-ins and real records built
# without validation, so that every field can be hostile.


def _construct(cls, **fields):
    build = getattr(cls, "model_construct", None) or cls.construct
    return build(**fields)


passed_values = big_ints | texts | st.booleans() | st.builds(object)
match_types = st.sampled_from(list(MATCH)) | st.sampled_from(list(OPERATORS)) | anything
order_values = st.sampled_from(["ASC", "DESC", "asc", "Desc", "DESC ", "ASC; DROP", "as\u017fc", "", "\u0131"]) | anything
order_types = st.sampled_from(list(ORDER)) | st.builds(Record, value=order_values) | st.builds(Record) | anything
columns = mostly(names, texts | anything)

# Well-formed records (plain stand-ins and real records) most of the time,
# so that a list of them gets through; otherwise any field may be hostile
# or missing.
filter_records = mostly(
    st.builds(Record, column_name=names, match_type=st.sampled_from(list(MATCH)), match_value=passed_values)
    | st.builds(lambda c, m, v: schemas.InferenceDatabaseRecordsFilter(column_name=c, match_type=m, match_value=v),
                identifiers, st.sampled_from(list(MATCH)), big_ints | texts),
    st.builds(Record, column_name=columns, match_type=match_types, match_value=mostly(passed_values, anything))
    | st.builds(lambda fields: Record(**fields),
                st.fixed_dictionaries({}, optional={"column_name": columns, "match_type": match_types,
                                                    "match_value": anything}))
    | st.builds(lambda c, m, v: _construct(schemas.InferenceDatabaseRecordsFilter, column_name=c, match_type=m,
                                           match_value=v), columns, match_types, anything),
)
sort_records = mostly(
    st.builds(Record, column_name=names, order_type=st.sampled_from(list(ORDER)))
    | st.builds(lambda c, o: schemas.InferenceDatabaseRecordsSorting(column_name=c, order_type=o),
                identifiers, st.sampled_from(list(ORDER))),
    st.builds(Record, column_name=columns, order_type=order_types)
    | st.builds(lambda fields: Record(**fields),
                st.fixed_dictionaries({}, optional={"column_name": columns, "order_type": order_types}))
    | st.builds(lambda c, o: _construct(schemas.InferenceDatabaseRecordsSorting, column_name=c, order_type=o),
                columns, order_types),
)


class Once:
    """A one-shot iterable of sort keys, made afresh for every call."""

    def __init__(self, items):
        self.items = items

    def _repr_pretty_(self, p, cycle):
        p.text(f"Once({show(self.items)})")


def realize(x):
    return iter(x.items) if is_a(x, Once) else x


sortings = mostly(st.one_of(
    st.none(),
    sort_records,
    st.lists(sort_records, max_size=3),
    st.tuples(sort_records, sort_records),
    st.lists(sort_records, max_size=3).map(Once),
), anything)
filter_lists = mostly(st.lists(mostly(filter_records, anything, 6), min_size=1, max_size=3),
                      st.none() | st.just([]) | anything, 4)


# --- builders: each dialect as it comes, with reassigned attributes, with
# Python overrides of the methods the shared algorithm calls, or as a
# stand-in of another class altogether.

OVERRIDABLE = ["quote_identifier", "get_operator", "add_pagination"]


def _override(behaviour):
    result, raises = behaviour
    if raises:
        return lambda self, *args: boom()
    return lambda self, *args: result


overrides = st.tuples(anything, st.booleans())


def make_builder(dialect, attrs, methods, instance_methods, getattr_hook):
    namespace = {name: _override(b) for name, b in methods.items()}
    if getattr_hook:
        namespace["__getattr__"] = boom
    cls = type(f"User{dialect.__name__}", (dialect,), namespace) if namespace else dialect
    builder = cls()
    for name, value in attrs.items():
        setattr(builder, name, value)
    for name, b in instance_methods.items():
        setattr(builder, name, Returns(*b))
    return builder


class ForeignSelf:
    """Not a builder: the shared methods borrowed onto an unrelated class."""

    quote_identifier = D.DBQueryBuilder.quote_identifier
    get_operator = D.DBQueryBuilder.get_operator
    add_pagination = D.MSSQLQueryBuilder.add_pagination

    def __init__(self, attrs, bare):
        if not bare:
            self.identifier_quote, self.supports_limit_offset, self.use_ilike = '"', True, False
        self.__dict__.update(attrs)

    def _repr_pretty_(self, p, cycle):
        p.text(f"ForeignSelf({show(self.__dict__)})")


builder_attrs = mostly(st.just({}), st.fixed_dictionaries(
    {},
    optional={
        "identifier_quote": st.sampled_from(['"', "`", "[", "", "ab", "]"]) | texts | anything,
        "supports_limit_offset": st.booleans() | anything,
        "use_ilike": st.booleans() | anything,
    },
), 2)
no_overrides = st.just({})
plain_builders = st.builds(lambda dialect: dialect(), st.sampled_from(DIALECTS))
builders = mostly(plain_builders, st.builds(
    make_builder,
    st.sampled_from(DIALECTS),
    builder_attrs,
    mostly(no_overrides, st.dictionaries(st.sampled_from(OVERRIDABLE), overrides, max_size=2), 2),
    mostly(no_overrides, st.dictionaries(st.sampled_from(OVERRIDABLE), overrides, max_size=1), 2),
    mostly(st.just(False), st.just(True)),
) | st.builds(ForeignSelf, builder_attrs, st.booleans()), 2)


def run_select(builder, table, sorting, filters, limit, offset, call_style):
    if call_style == "keywords":
        return outcome(builder.build_select_query, table=table, sorting=realize(sorting), filters=filters,
                       limit=limit, offset=offset)
    if call_style == "unbound":
        return outcome(D.DBQueryBuilder.build_select_query, builder, table, realize(sorting), filters, limit, offset)
    return outcome(builder.build_select_query, table, realize(sorting), filters, limit, offset)


class TestQueryBuilders:
    @examples(2)
    @given(builder=builders, table=mostly(names, texts | anything, 5), sorting=sortings, filters=filter_lists,
           limit=mostly(st.none() | st.integers(0, 10**6), int_like, 2),
           offset=mostly(st.none() | st.integers(0, 10**6), int_like, 2), call_style=st.sampled_from(["positional", "keywords", "unbound"]))
    def test_build_select_query(self, builder, table, sorting, filters, limit, offset, call_style):
        if is_a(builder, ForeignSelf) and call_style != "unbound":
            call_style = "unbound"
        with unchanged(builder, table, sorting, filters, limit, offset):
            native = run_select(builder, table, sorting, filters, limit, offset, call_style)
            model = outcome(ref_select, builder, table, realize(sorting), filters, limit, offset)
        agree(native, model, same_select)

    @examples()
    @given(builder=builders, identifier=mostly(names, texts | anything))
    def test_quote_identifier(self, builder, identifier):
        with unchanged(builder, identifier):
            native = outcome(D.DBQueryBuilder.quote_identifier, builder, identifier)
            model = outcome(ref_quote, builder, identifier)
        agree(native, model, same_query)

    @examples()
    @given(builder=builders, match_type=match_types)
    def test_get_operator(self, builder, match_type):
        with unchanged(builder, match_type):
            native = outcome(D.DBQueryBuilder.get_operator, builder, match_type)
            model = outcome(ref_operator, builder, match_type)
        agree(native, model, same_query)

    @examples()
    @given(builder=builders, query=mostly(tricky_names | texts | st.sampled_from(['SELECT "a" FROM [t] ORDER BY x', "x`y`"]),
                                          anything),
           limit=int_like, offset=int_like, dialect=st.sampled_from(DIALECTS + [D.DBQueryBuilder]))
    def test_add_pagination(self, builder, query, limit, offset, dialect):
        method = getattr(dialect, "add_pagination")
        with unchanged(builder, query, limit, offset):
            native = outcome(method, builder, query, limit, offset)
            model = outcome(NATIVE_BODIES[id(method)], builder, query, limit, offset)
        agree(native, model, same_query)

    @examples()
    @given(builder=builders, query=mostly(tricky_names, texts | st.sampled_from(['a"b', 'COPY t FROM "f"']) | anything, 2),
           dialect=st.sampled_from(DIALECTS + [D.DBQueryBuilder]))
    def test_validate_custom_query(self, builder, query, dialect):
        method = getattr(dialect, "validate_custom_query")
        # The dialects' own checks start with super(), which needs a builder of
        # their class; the base check takes any object with identifier_quote.
        subject = builder if dialect is D.DBQueryBuilder or is_a(builder, dialect) else dialect()
        with unchanged(subject, query):
            native = outcome(method, subject, query)
            base = dialect if dialect is not D.TiberoQueryBuilder else D.OracleQueryBuilder
            model = outcome(ref_validate, base, subject, query)
        agree(native, model, same_query)

    @examples()
    @given(table_name=mostly(names, texts | anything), dialect=st.sampled_from(DIALECTS + [D.DBQueryBuilder]))
    def test_build_schema_query(self, table_name, dialect):
        sentinel = "\x00zz\x00"

        def model():
            ref_str("table_name", table_name)
            if dialect is D.DBQueryBuilder:
                raise NotImplementedError("Subclass must implement build_schema_query")
            escaped = dialect in (D.MySQLQueryBuilder, D.PostgreSQLQueryBuilder) and "\\" in table_name
            content = (table_name.replace("\\", "\\\\") if escaped else table_name).replace("'", "''")
            # PostgreSQL writes an escape literal where a backslash needs one.
            prefix = "E" if escaped and dialect is D.PostgreSQLQueryBuilder else ""
            return dialect().build_schema_query(sentinel).replace("'" + sentinel, prefix + "'" + content)

        subject = dialect() if dialect is not D.DBQueryBuilder else D.PostgreSQLQueryBuilder()
        with unchanged(subject, table_name):
            native = outcome(dialect.build_schema_query, subject, table_name)
        agree(native, outcome(model), same_query)

    @examples(0.5)
    @given(dialect=st.sampled_from(DIALECTS), args=st.lists(anything, max_size=2),
           kwargs=st.dictionaries(st.sampled_from(["self", "x", "identifier_quote"]), anything, max_size=1))
    def test_constructors(self, dialect, args, kwargs):
        # The constructors take no arguments; with none they set the dialect's attributes.
        with unchanged(args, kwargs):
            built = outcome(dialect, *args, **kwargs)
        if args or kwargs:
            assert is_a(built, Raised) and type(built.exc) is TypeError, show(built)
            return
        assert type(built.identifier_quote) is str and type(built.use_ilike) is bool
        init = dialect.__init__
        with unchanged(args):
            again = outcome(init, built, *args)
        assert (again is None) if not args else (is_a(again, Raised) and type(again.exc) is TypeError)

    @pytest.mark.parametrize("dialect", DIALECTS, ids=lambda c: c.__name__)
    @pytest.mark.parametrize("method", OVERRIDABLE)
    @pytest.mark.parametrize(
        "behaviour",
        [(5, False), (None, False), (b"x", False), (StrSub("s"), False), (hostile("format_raises"), False),
         (hostile("format_int"), False), (hostile("format_strsub"), False), (None, True)],
        ids=["int", "None", "bytes", "str-subclass", "format-raises", "format-int", "format-str-subclass", "raises"],
    )
    def test_python_overrides_of_the_shared_steps(self, dialect, method, behaviour):
        # A user subclass replaces one step of the shared algorithm; whatever it
        # returns is used by the algorithm's rules, and a failure propagates.
        builder = make_builder(dialect, {}, {method: behaviour}, {}, False)
        filters = [schemas.InferenceDatabaseRecordsFilter(column_name="c", match_type="eq", match_value=1),
                   schemas.InferenceDatabaseRecordsFilter(column_name="d", match_type="like", match_value="v")]
        sorting = schemas.InferenceDatabaseRecordsSorting(column_name="s", order_type="DESC")
        with unchanged(builder, filters, sorting):
            native = outcome(builder.build_select_query, "t", sorting, filters, 10, 5)
        agree(native, outcome(ref_select, builder, "t", sorting, filters, 10, 5), same_select)
        if behaviour[1]:
            assert is_a(native, Raised) and type(native.exc) is Boom

    @examples()
    @given(module_global=st.sampled_from(["InferenceDatabaseRecordsMatchType", "InferenceDatabaseRecordsSorting"]),
           value=st.just(MISSING) | st.none() | st.builds(Record, like=anything, eq=anything) | anything,
           dialect=st.sampled_from(DIALECTS))
    def test_collaborators_rebound_in_the_module(self, module_global, value, dialect):
        # The builders read the match-type enumeration and the sort record from
        # their module at each call; a hostile rebinding must fail cleanly.
        builder = dialect()
        filters = [Record(column_name="c", match_type=MATCH.eq, match_value=1),
                   Record(column_name="d", match_type=MATCH.like, match_value="v")]
        sorting = [Record(column_name="s", order_type=ORDER.asc)]
        with module_names(D, **{module_global: value}), unchanged(builder, filters, sorting, value):
            native = outcome(builder.build_select_query, "t", sorting, filters)
            operator = outcome(builder.get_operator, MATCH.gt)
            model = outcome(ref_select, builder, "t", sorting, filters)
            model_operator = outcome(ref_operator, builder, MATCH.gt)
        agree(native, model, same_select)
        agree(operator, model_operator, same_query)


# --- state that changes while a build runs: the builders look their
# collaborators up afresh at every step, so a change made by a record's own
# code (here, on reading one of its fields) applies to every later step.

SWAPPED_MATCH = types.SimpleNamespace(**{name: MATCH[name] for name in OPERATORS})
SWAPPED_MATCH.like, SWAPPED_MATCH.eq = MATCH.eq, MATCH.like

CHANGES = {
    "quote": lambda b: setattr(b, "identifier_quote", "`"),
    "quote not a str": lambda b: setattr(b, "identifier_quote", 7),
    "quote dropped": lambda b: vars(b).pop("identifier_quote", None),
    "ilike": lambda b: setattr(b, "use_ilike", not b.use_ilike),
    "paging off": lambda b: setattr(b, "supports_limit_offset", False),
    "own quote_identifier": lambda b: setattr(b, "quote_identifier", lambda ident: "<" + ident + ">"),
    "own get_operator": lambda b: setattr(b, "get_operator", lambda match_type: "~~"),
    "own add_pagination": lambda b: setattr(b, "add_pagination", lambda q, limit, offset: q + " -- paged"),
    "class quote_identifier": lambda b: setattr(type(b), "quote_identifier", lambda self, ident: "{" + ident + "}"),
    "class get_operator": lambda b: setattr(type(b), "get_operator", lambda self, match_type: "=="),
    "new __dict__": lambda b: setattr(b, "__dict__", dict(vars(b), identifier_quote="'")),
    "match types swapped": lambda b: D.__dict__.__setitem__("InferenceDatabaseRecordsMatchType", SWAPPED_MATCH),
    "sort record rebound": lambda b: D.__dict__.__setitem__("InferenceDatabaseRecordsSorting", Record),
}


class Meddler:
    """A record whose field `trigger` changes the builder when it is read."""

    def __init__(self, fields, trigger, change, builder):
        self._fields, self._trigger, self._change, self._builder = fields, trigger, change, builder
        self._done = False

    def _read(name):
        def read(self):
            if name == self._trigger and not self._done:
                self._done = True
                CHANGES[self._change](self._builder)
            return self._fields[name]

        return property(read)

    column_name = _read("column_name")
    match_type = _read("match_type")
    match_value = _read("match_value")
    order_type = _read("order_type")


class TestChangesDuringABuild:
    @examples()
    @given(dialect=st.sampled_from(DIALECTS),
           filters=st.lists(st.tuples(identifiers, st.sampled_from(list(MATCH)), big_ints | texts), max_size=3),
           sorts=st.lists(st.tuples(identifiers, st.sampled_from(list(ORDER))), max_size=2),
           change=st.sampled_from(sorted(CHANGES)), where=st.integers(0, 8),
           trigger=st.sampled_from(["column_name", "match_type", "match_value", "order_type"]),
           limit=st.none() | st.integers(0, 99), offset=st.none() | st.integers(0, 99))
    def test_change_applies_to_the_steps_after_it(self, dialect, filters, sorts, change, where, trigger, limit,
                                                   offset):
        def run(build):
            # Each run gets its own builder (of a class of its own) and records.
            builder = type(f"Own{dialect.__name__}", (dialect,), {})()
            records = [Meddler(dict(column_name=c, match_type=m, match_value=v), trigger if i == where else None,
                               change, builder) for i, (c, m, v) in enumerate(filters)]
            keys = [Meddler(dict(column_name=c, order_type=o), trigger if len(filters) + i == where else None,
                            change, builder) for i, (c, o) in enumerate(sorts)]
            with module_names(D, InferenceDatabaseRecordsMatchType=MATCH, InferenceDatabaseRecordsSorting=
                              schemas.InferenceDatabaseRecordsSorting):
                return outcome(build, builder, records, keys)

        native = run(lambda b, f, k: b.build_select_query("t", k, f, limit, offset))
        expected = run(lambda b, f, k: ref_select(b, "t", k, f, limit, offset))
        agree(native, expected, same_select)


# --- hooks that take away what a call holds: a hostile __index__, __eq__,
# __hash__, __str__ or __format__ reassigns the function's defaults, the
# builder's attributes or its class's methods, then churns the allocator, so
# that whatever the call still used without owning it is freed and reused
# (the sanitizer leg reports such a use; elsewhere the text comes out wrong).

SELECT_FUNCTION = D.DBQueryBuilder.__dict__["build_select_query"]

MUTATIONS = {
    "defaults dropped": lambda b: setattr(SELECT_FUNCTION, "__defaults__", None),
    "defaults replaced": lambda b: setattr(SELECT_FUNCTION, "__defaults__", (None, None, None, 3 ** 50)),
    "kwdefaults set": lambda b: setattr(SELECT_FUNCTION, "__kwdefaults__", {"offset": 3 ** 50}),
    "quote reassigned": lambda b: setattr(b, "identifier_quote", "".join(["<", "q", ">"])),
    "quote dropped": lambda b: vars(b).pop("identifier_quote", None),
    "ilike flipped": lambda b: setattr(b, "use_ilike", not b.use_ilike),
    "paging off": lambda b: setattr(b, "supports_limit_offset", False),
    "instance dict replaced": lambda b: setattr(b, "__dict__", dict(vars(b), identifier_quote="".join(["|", "|"]))),
    "class replaced": lambda b: setattr(b, "__class__", type("Moved", (D.MySQLQueryBuilder,), {})),
    "class quote_identifier": lambda b: setattr(type(b), "quote_identifier", lambda self, ident: "{" + ident + "}"),
    "class get_operator": lambda b: setattr(type(b), "get_operator", lambda self, match_type: "=="),
    "class add_pagination": lambda b: setattr(type(b), "add_pagination", lambda self, q, limit, offset: q + " --"),
    "class quote attribute": lambda b: setattr(type(b), "identifier_quote", "".join(["'", "'"])),
}
HOOKED = ["__index__", "__eq__", "__hash__", "__str__", "__format__"]


def hooked(dunder, value, fire):
    """An object that stands for `value` and runs `fire` from its `dunder`."""
    if dunder == "__index__":
        namespace = {"__index__": lambda self: (fire(), value)[1]}
    elif dunder == "__eq__":
        namespace = {"__eq__": lambda self, other: (fire(), value == other)[1], "__hash__": lambda self: hash(value)}
    elif dunder == "__hash__":
        namespace = {"__hash__": lambda self: (fire(), hash(value))[1], "__eq__": lambda self, other: value == other}
    elif dunder == "__str__":
        namespace = {"__str__": lambda self: (fire(), str(value))[1]}
    else:
        namespace = {"__format__": lambda self, spec: (fire(), format(value, spec))[1]}
    return type("Hooked" + dunder.strip("_").title(), (), namespace)()


class TestHooksThatTakeWhatACallHolds:
    @examples()
    @given(dialect=st.sampled_from(DIALECTS), dunder=st.sampled_from(HOOKED), change=st.sampled_from(sorted(MUTATIONS)),
           like=st.booleans(), warm=st.booleans(), omit_offset=st.booleans(),
           limit=st.integers(0, 99), offset=st.none() | st.integers(0, 99))
    def test_a_change_from_a_hook_never_corrupts_the_build(self, dialect, dunder, change, like, warm, omit_offset,
                                                            limit, offset):
        def run(build):
            builder = type(f"Own{dialect.__name__}", (dialect,), {})()
            fired = []

            def fire():
                if not fired:
                    fired.append(True)
                    MUTATIONS[change](builder)
                    churn()

            match = MATCH.like if like else MATCH.eq
            match_type, value, direction, paging = match, "v", "ASC", limit
            if dunder == "__index__":
                paging = hooked(dunder, limit, fire)
            elif dunder in ("__eq__", "__hash__"):
                match_type = hooked(dunder, match, fire)
            elif like:
                value = hooked(dunder, "v", fire)
            else:
                direction = hooked(dunder, "ASC", fire)
            filters = [Record(column_name="c", match_type=match_type, match_value=value)]
            keys = [Record(column_name="k", order_type=Record(value=direction))]
            saved = SELECT_FUNCTION.__defaults__, SELECT_FUNCTION.__kwdefaults__
            try:
                with module_names(D, InferenceDatabaseRecordsMatchType=MATCH,
                                  InferenceDatabaseRecordsSorting=schemas.InferenceDatabaseRecordsSorting):
                    if warm:
                        # A build of the unchanged builder first: what it found
                        # may be remembered for the next.
                        build(builder, "t", [], [], None)
                    return outcome(build, builder, "t", keys, filters, paging)
            finally:
                SELECT_FUNCTION.__defaults__, SELECT_FUNCTION.__kwdefaults__ = saved

        if omit_offset:
            native = run(lambda b, t, k, f, lim: b.build_select_query(t, k, f, lim))
            expected = run(lambda b, t, k, f, lim: ref_select(b, t, k, f, lim))
        else:
            native = run(lambda b, t, k, f, lim: b.build_select_query(t, k, f, lim, offset))
            expected = run(lambda b, t, k, f, lim: ref_select(b, t, k, f, lim, offset))
        agree(native, expected, same_select)


# --- keys that strike mid-lookup: a key planted in the builder's or a
# record's __dict__, or in its class's namespace, hashes like a name the build
# reads, and its first comparison replaces or clears that dict, changes the
# object's class or sets a class attribute. The build must come out as Python
# makes it (the model, run on a twin of the same scene), and read nothing
# freed (tests/native/test_valgrind.py runs such scenes under valgrind).

BUILDER_NAMES = ["quote_identifier", "get_operator", "add_pagination", "identifier_quote", "use_ilike",
                 "supports_limit_offset"]
RECORD_NAMES = ["column_name", "match_type", "match_value"]
ASSIGNED_BY_INIT = ["identifier_quote", "use_ilike", "supports_limit_offset"]
CLASS_VALUES = {
    "quote_identifier": lambda self, ident: "{" + ident + "}",
    "get_operator": lambda self, match_type: "==",
    "add_pagination": lambda self, q, limit, offset: q + " --",
    "identifier_quote": property(lambda self: "`"),
    "use_ilike": property(lambda self: True),
    "supports_limit_offset": property(lambda self: False),
    "column_name": property(lambda self: "struck"),
    "match_type": property(lambda self: MATCH.like),
    "match_value": property(lambda self: "struck"),
}


class TestKeysThatStrikeMidLookup:
    @examples(2)
    @given(dialect=st.sampled_from(DIALECTS), name=st.sampled_from(BUILDER_NAMES + RECORD_NAMES),
           in_class=st.booleans(), kind=st.sampled_from(STRIKES), like=st.booleans(), warm=st.booleans(),
           limit=st.none() | st.integers(0, 99), offset=st.none() | st.integers(0, 99))
    def test_a_strike_mid_lookup_builds_what_python_builds(self, dialect, name, in_class, kind, like, warm, limit,
                                                           offset):
        # A key in a class namespace is met only by the class's first lookup
        # of that name: the interpreter's type cache answers the later ones
        # without comparing. The builder's __init__ assigns its attributes,
        # which looks them up in the class, before the key is armed.
        assume(not (in_class and name in ASSIGNED_BY_INIT))
        on_builder = name in BUILDER_NAMES
        sibling_dialect = D.MySQLQueryBuilder if dialect is not D.MySQLQueryBuilder else D.MSSQLQueryBuilder

        def run(build):
            # Each run gets its own classes, builder and records.
            target = {}
            key = striking_key(name, lambda: strike(kind, target["obj"], name, target["sibling"], CLASS_VALUES[name]))
            planted = {key: None} if in_class else {}
            builder_cls = type(f"Own{dialect.__name__}", (dialect,), planted if on_builder else {})
            record_cls = type("OwnRecord", (Record,), {} if on_builder else planted)
            builder = builder_cls()
            match = MATCH.like if like else MATCH.eq
            records = [record_cls(column_name="c", match_type=match, match_value="v"),
                       record_cls(column_name="d", match_type=MATCH.gt, match_value="w")]
            obj = builder if on_builder else records[0]
            target["obj"] = obj
            target["sibling"] = (type("Sibling", (sibling_dialect,), {}) if on_builder
                                 else type("SiblingRecord", (Record,), {"column_name": CLASS_VALUES["column_name"]}))
            if not in_class:
                plant(vars(obj), key)
            with module_names(D, InferenceDatabaseRecordsMatchType=MATCH,
                              InferenceDatabaseRecordsSorting=schemas.InferenceDatabaseRecordsSorting):
                if warm and not in_class:
                    build(builder, [])
                key.arm()
                return outcome(build, builder, records)

        native = run(lambda b, f: b.build_select_query("t", None, f, limit, offset))
        expected = run(lambda b, f: ref_select(b, "t", None, f, limit, offset))
        agree(native, expected, same_select)


# --- the factory


class _FakeFactory:
    def __init__(self, registry):
        self._builders = registry

    def _repr_pretty_(self, p, cycle):
        p.text(f"_FakeFactory({show(self._builders)})")


def _factory_subclass(registry):
    return type("UserFactory", (D.DBQueryBuilderFactory,), {"_builders": registry})


registries = st.one_of(
    st.dictionaries(st.sampled_from(["mysql", "x"]) | hashable_hostiles,
                    st.sampled_from(DIALECTS) | callables(), max_size=2),
    anything,
)
factories = mostly(st.just(D.DBQueryBuilderFactory),
                   st.builds(_factory_subclass, registries) | st.builds(_FakeFactory, registries), 2)


class TestFactory:
    @examples()
    @given(cls=factories, db_type=mostly(st.sampled_from(list(values.DatabaseType)) | member_texts, anything, 2))
    def test_get_builder(self, cls, db_type):
        get_builder = D.DBQueryBuilderFactory.__dict__["get_builder"].__func__
        with unchanged(cls, db_type):
            native = outcome(get_builder, cls, db_type)
            model = outcome(ref_get_builder, cls, db_type)
        agree(native, model, same_builder)
        if cls is D.DBQueryBuilderFactory and not is_a(native, Raised):
            assert native is not outcome(get_builder, cls, db_type)


# --- faults once found


def test_builder_outlives_a_method_dropped_during_its_own_lookup():
    result = run_python(
        """
        import zelkor.inference_services.dialectory as d

        class Key:
            # Hashes like the method name, so the builder's look in the
            # instance dict compares with this key and runs __eq__.
            def __hash__(self):
                return hash("quote_identifier")

            def __eq__(self, other):
                if "quote_identifier" in vars(d.DBQueryBuilder):
                    type.__delattr__(d.DBQueryBuilder, "quote_identifier")
                return False

        builder = d.PostgreSQLQueryBuilder()
        builder.__dict__[Key()] = 1
        try:
            print(builder.build_select_query("t"))
        except Exception as exc:
            print("raised", type(exc).__name__)
        """,
        env=dict(os.environ, PYTHONMALLOC="debug"),
    )
    assert result.returncode == 0, f"interpreter died ({result.returncode}): {result.stderr[-800:]}"
    # As attribute lookup does: the method found on the class before the
    # instance dict was read is the one called.
    assert result.stdout.strip() == "('SELECT * FROM \"t\"', {})"


def test_defaults_dropped_while_an_argument_converts():
    result = run_python(
        """
        from zelkor.inference_services.dialectory import PostgreSQLQueryBuilder as B

        f = B.build_select_query

        class O:
            __index__ = lambda self: 7

        f.__defaults__ = (None, None, None, O())

        class E:
            def __index__(self):
                f.__defaults__ = None
                [bytearray(64) for _ in range(10000)]
                return 5

        print(B().build_select_query("t", None, None, E()))
        """,
        env=dict(os.environ, PYTHONMALLOC="debug"),
    )
    assert result.returncode == 0, f"interpreter died ({result.returncode}): {result.stderr[-800:]}"
    # The defaults are those the call was bound with, as for a Python function.
    assert result.stdout.strip() == "('SELECT * FROM \"t\" LIMIT 5 OFFSET 7', {})"


def test_remembered_quote_reassigned_during_the_next_build():
    result = run_python(
        """
        import zelkor.inference_services.dialectory as d
        from zelkor.inference_services.schemas import InferenceDatabaseRecordsMatchType as MT

        b = d.PostgreSQLQueryBuilder()
        b.identifier_quote = "".join(["<", "q", ">"])
        b.build_select_query("t")

        class M:
            def __hash__(self):
                return hash(MT.eq)

            def __eq__(self, other):
                if other is MT.like:
                    b.identifier_quote = '"'
                    [("".join(["x", str(i)])) for i in range(10000)]
                    return False
                return other is MT.eq

        class F:
            column_name = "c"
            match_type = M()
            match_value = 1

        print(b.build_select_query("t", None, [F()]))
        """,
        env=dict(os.environ, PYTHONMALLOC="debug"),
    )
    assert result.returncode == 0, f"interpreter died ({result.returncode}): {result.stderr[-800:]}"
    # The table was quoted with the quote of its moment, the column with the new one.
    assert result.stdout.strip() == "('SELECT * FROM <q>t<q> WHERE \"c\" = :filter_value_0', {'filter_value_0': 1})"
