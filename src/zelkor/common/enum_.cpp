// zelkor.common.enum_: the base of the platform's text enumerations.
#include <zelkor.hpp>

using namespace zk;

namespace {

Name n_name{"name"};
// The dict the enum machinery keeps on each enum class, from member value to member; `has_value`
// tests its keys.
Name n_value2member_map{"_value2member_map_"};

// StrEnum ------------------------------------------------------------------

Ref generate_next_value(Args& a) { return ref(a[0]); }

// The enum machinery passes all four by position, so all are declared although only the first, the
// member's name, is read: `A = auto()` gets the value "A".
const Param generate_next_value_params[] = {
    {"name", "str", Kind::Str},
    {"start", "int", Kind::Int},
    {"count", "int", Kind::Int},
    {"last_values", "List[Any]", Kind::List},
};
const FunctionDef generate_next_value_def{
    .name = "_generate_next_value_",
    .params = generate_next_value_params,
    .returns = "str",
    .result = Kind::Str,
    .doc = "\n"
           "        Ref: https://docs.python.org/3/library/enum.html#supported-sunder-names\n"
           "        Used by auto to get an appropriate value for an enum member\n"
           "        ",
    .entry = entry<generate_next_value>,
};

// Serves both `__repr__` and `__str__`. It gives the name, not the value: for `A = "x"`,
// `str(member)` is "A" while the member still equals "x".
Ref member_name(Args& a) { return getattr(a[0], n_name); }

const Param self_param[] = {{"self"}};
const FunctionDef repr_def{
    .name = "__repr__", .params = self_param, .returns = "str", .result = Kind::Str, .entry = entry<member_name>};
const FunctionDef str_def{
    .name = "__str__", .params = self_param, .returns = "str", .result = Kind::Str, .entry = entry<member_name>};

// The index given to `value2member_map.get` is a position in this array, so 0 means
// `_value2member_map_`.
Name* const has_value_names[] = {&n_value2member_map};
ClassAttrCache<1> value2member_map{has_value_names};

Ref has_value(Args& a) {
  // `members` owns the reference that `m` borrows, so it has to live until the lookup is done.
  Ref members = value2member_map.get(a[0], 0);
  // `in` on an exact dict is the dict's own lookup; the protocol finds
  // nothing else there.
  PyObject* m = members.get();
  // `check` throws on -1 before the comparison; without it a failed lookup would count as true.
  // Values match, not names: with `A = "x"`, "x" is found and "A" is not.
  return boolean(PyDict_CheckExact(m) ? check(PyDict_Contains(m, a[1])) != 0 : contains(m, a[1]));
}

const Param has_value_params[] = {{"cls"}, {"value", "str", Kind::Str}};
const FunctionDef has_value_def{
    .name = "has_value",
    .params = has_value_params,
    .returns = "bool",
    .doc = "Check if the value is in the enum\n"
           "\n"
           "        Parameters\n"
           "        ----------\n"
           "        value : str\n"
           "            The value to check\n"
           "\n"
           "        Returns\n"
           "        -------\n"
           "        bool\n"
           "            True if the value is in the enum, False otherwise\n"
           "\n"
           "        Examples\n"
           "        --------\n"
           "        >>> class MyEnum(StrEnum):\n"
           "        ...     A = auto()\n"
           "        ...     B = auto()\n"
           "        ...     C = auto()\n"
           "        >>> MyEnum.has_value('A')\n"
           "        True\n"
           "        ",
    .entry = entry<has_value>,
};

// Module body --------------------------------------------------------------

void body(Module& m) {
  m.from("enum", {"Enum", "auto"});
  m.from("typing", {"Any", "List"});

  // `str` comes before `Enum` because enum classes need their data type ahead of the enum base.
  // `Enum` is read from the module, so its import must run first.
  ClassBuilder c(m, "StrEnum", {reinterpret_cast<PyObject*>(&PyUnicode_Type), m.get("Enum").get()},
                 "\n    Mixin class for using auto()\n    ");
  // Static because the enum machinery calls it without a class or instance; as a method, `a[0]`
  // would not be the name.
  c.staticmethod(generate_next_value_def);
  c.method(repr_def);
  c.method(str_def);
  c.classmethod(has_value_def);
  m.set("StrEnum", c.finish());
}

}  // namespace

ZK_MODULE(enum_, body)
