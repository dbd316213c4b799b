// zelkor.modelbridge: one call surface over pydantic 1.x and 2.x.
#include <zelkor.hpp>

using namespace zk;

namespace {



// Each shim below takes its pydantic attribute name from this table: v2() picks one of a pair,
// such as model_dump or dict, and the shim uses it on the object or class the caller passed. A new
// shim needs both names here, since nothing translates one into the other.
Name n_pydantic_v2{"PYDANTIC_V2"};
Name n_model_dump{"model_dump"};
Name n_dict{"dict"};
Name n_model_dump_json{"model_dump_json"};
Name n_json{"json"};
Name n_model_validate{"model_validate"};
Name n_parse_obj{"parse_obj"};
Name n_model_validate_json{"model_validate_json"};
Name n_parse_raw{"parse_raw"};
Name n_parse_file{"parse_file"};
Name n_load{"load"};
Name n_model_fields{"model_fields"};
Name n_fields{"__fields__"};
Name n_utf8{"utf-8"};

// Taken once at exec; never released, so nothing runs at process exit.
PyObject* builtin_open = nullptr;
// Names the trailing value in call_kw: model_validate_file passes the path by position and n_utf8
// as encoding.
PyObject* open_kwnames = nullptr;  // ("encoding",)

// Which generation to speak: the module's PYDANTIC_V2 as it is bound now.
bool v2(Args& a) { return truth(a.global(n_pydantic_v2).get()); }

// body() needs only the type of the function object made from this, not its result.
Ref noop(Args&) { return none(); }

const FunctionDef noop_def{.name = "_noop", .returns = "None", .entry = entry<noop>};

// Shims ------------------------------------------------------------------------

const Param instance_param[] = {{"instance", "Any"}};

// Keywords go on as they came, with no translation between generations: mode="json" suits
// model_dump() of 2.x, while dict() of 1.x has no such parameter.
Ref model_dump(Args& a) { return call_method_dict(a[0], v2(a) ? n_model_dump : n_dict, a.kwargs); }

const FunctionDef model_dump_def{
    .name = "model_dump",
    .params = instance_param,
    .varkw = "kwargs",
    .varkw_annotation = "Any",
    .returns = "Dict[str, Any]",
    .result = Kind::Dict,
    .doc = "v1: .dict() / v2: .model_dump()",
    .entry = entry<model_dump>,
};

Ref model_dump_json(Args& a) { return call_method_dict(a[0], v2(a) ? n_model_dump_json : n_json, a.kwargs); }

const FunctionDef model_dump_json_def{
    .name = "model_dump_json",
    .params = instance_param,
    .varkw = "kwargs",
    .varkw_annotation = "Any",
    .returns = "str",
    .result = Kind::Str,
    .doc = "v1: .json() / v2: .model_dump_json()",
    .entry = entry<model_dump_json>,
};

// The method is looked up on the class given, so a subclass's own override is the one called. The
// data is the sole argument; options such as strict or context can't be given through here.
Ref model_validate(Args& a) { return call_method(a[0], v2(a) ? n_model_validate : n_parse_obj, a[1]); }

const Param validate_params[] = {{"cls", "Type[Any]"}, {"data", "Any"}};
const FunctionDef model_validate_def{
    .name = "model_validate",
    .params = validate_params,
    .returns = "Any",
    .doc = "v1: .parse_obj() / v2: .model_validate()",
    .entry = entry<model_validate>,
};

// raw_data is passed on unparsed, str or bytes alike, so pydantic does both the JSON parsing and
// the validation.
Ref model_validate_json(Args& a) { return call_method(a[0], v2(a) ? n_model_validate_json : n_parse_raw, a[1]); }

const Param validate_json_params[] = {{"cls", "Type[Any]"}, {"raw_data", "Union[str, bytes]"}};
const FunctionDef model_validate_json_def{
    .name = "model_validate_json",
    .params = validate_json_params,
    .returns = "Any",
    .doc = "v1: .parse_raw() / v2: .model_validate_json()",
    .entry = entry<model_validate_json>,
};

// Under 2.x the file is read here. JSON is UTF-8 whatever the locale (the
// interpreter's default would be the legacy code page on Windows), which is
// also how 1.x's parse_file reads it.
Ref model_validate_file(Args& a) {
  // 1.x opens and parses the file itself, so the import and the open below happen only under 2.x.
  if (!v2(a)) return call_method(a[0], n_parse_file, a[1]);
  // Level 0 makes this an absolute import. It comes before the open, so a failed import leaves no
  // file to close.
  Ref json = own(PyImport_ImportModuleLevelObject(n_json, a.fn->globals, nullptr, nullptr, 0));
  Ref file = call_kw(builtin_open, open_kwnames, a[1], n_utf8.get());
  PyObject* cls = a[0];
  // Reading and validating both run inside the file's context, so the file stays open until the
  // model is built or an error leaves the block.
  return with_context(
      file.get(),
      [&](PyObject* f) {
        // cls.model_validate(json.load(f)): the callee is looked up first.
        Ref validate = getattr(cls, n_model_validate);
        // A class without model_validate has already failed by now, before any of the file is
        // read. Malformed JSON raises here, and the class is then not called.
        Ref parsed = call_method(json.get(), n_load, f);
        return call(validate, parsed);
      },
      none);
}

const Param validate_file_params[] = {{"cls", "Type[Any]"}, {"file_path", "Union[str, Path]"}};
const FunctionDef model_validate_file_def{
    .name = "model_validate_file",
    .params = validate_file_params,
    .returns = "Any",
    .doc = "v1: .parse_file() / v2: json.load + model_validate",
    .entry = entry<model_validate_file>,
};

// A plain attribute read, not a call. The values differ by generation: ModelField objects under
// 1.x, FieldInfo under 2.x.
Ref get_model_fields(Args& a) { return getattr(a[0], v2(a) ? n_model_fields : n_fields); }

const Param model_cls_param[] = {{"model_cls", "Any"}};
const FunctionDef get_model_fields_def{
    .name = "get_model_fields",
    .params = model_cls_param,
    .returns = "Dict[str, Any]",
    .result = Kind::Dict,
    .doc = "v1: __fields__ / v2: model_fields",
    .entry = entry<get_model_fields>,
};

// Module body ----------------------------------------------------------------

void body(Module& m) {
  // release() hands the reference to the global. Later rebinding of builtins.open does not reach
  // model_validate_file.
  builtin_open = builtin("open").release();
  open_kwnames = names_tuple({"encoding"}).release();

  Ref types = m.import("types");
  m.from("pathlib", {"Path"});
  m.from("typing", {"Any", "Dict", "Tuple", "Type", "Union"});

  Ref pydantic = m.import("pydantic");
  m.from("packaging.version", {"Version"});

  static Name n_version{"__version__"};
  Ref version = m.get("Version");
  Ref installed = call(version, getattr(pydantic, n_version));
  Ref first_v2 = call(version, str("2.0.0"));
  // Compared as versions, not as text: 1.10.13 gives False and 10.0.0 gives True, though as a
  // string "10.0.0" sorts below "2.0.0". A pre-release such as 2.0.0b1 sorts before 2.0.0 and so
  // counts as 1.x.
  m.set("PYDANTIC_V2", own(PyObject_RichCompare(installed.get(), first_v2.get(), Py_GE)));

  Ref noop_fn = m.def(noop_def);
  // Names this module's own function type when it is not the interpreter's,
  // so other code can recognise such functions.
  static Name n_function_type{"FunctionType"};
  Ref function_type = getattr(types, n_function_type);
  // Either way the value is a tuple that isinstance() accepts as its second argument. The empty
  // one matches nothing, so callers need no special case when functions here are ordinary ones.
  if (isinstance(noop_fn.get(), function_type.get()))
    m.set("COMPILED_FUNCTION_TYPES", tuple());
  else
    m.set("COMPILED_FUNCTION_TYPES", tuple(reinterpret_cast<PyObject*>(Py_TYPE(noop_fn.get()))));

  m.def(model_dump_def);
  m.def(model_dump_json_def);
  m.def(model_validate_def);
  m.def(model_validate_json_def);
  m.def(model_validate_file_def);
  m.def(get_model_fields_def);
}

}  // namespace

ZK_MODULE(modelbridge, body)
