// zelkor.model_registry.methods.frameworks.mlflow: verification of a model
// registered with MLflow (its framework, its stored size, one run on the
// sample inputs supplied with it).
#include <zelkor.hpp>

#include <vector>

using namespace zk;

namespace {

// Whether the exception being raised is the ImportError of a missing
// module called `root` (or one of its submodules).
inline bool missing_module(const char* root) {
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Owned here, and handed back to the interpreter as they came.
  Ref held_type = Ref::steal(type), held_value = Ref::steal(value), held_tb = Ref::steal(tb);
  bool missing = false;
  if (value) {
    Ref name = Ref::steal(PyObject_GetAttrString(value, "name"));
    Ref submodule = Ref::steal(PyUnicode_FromFormat("%s.", root));
    if (name && submodule && PyUnicode_Check(name.get()))
      missing = PyUnicode_CompareWithASCIIString(name.get(), root) == 0 ||
                PyUnicode_Tailmatch(name.get(), submodule.get(), 0, PY_SSIZE_T_MAX, -1) == 1;
    PyErr_Clear();
  }
  PyErr_Restore(held_type.release(), held_value.release(), held_tb.release());
  return missing;
}



// Module globals that the functions read at each call.
Name g_settings{"settings"};
Name g_boto3{"boto3"};
Name g_urlparse{"urlparse"};
Name g_url2pathname{"url2pathname"};
Name g_Path{"Path"};
Name g_MLFlowModelRegistryData{"MLFlowModelRegistryData"};
Name g_ModelFramework{"ModelFramework"};
Name g_EVALUATION_FUNC_MAP{"EVALUATION_FUNC_MAP"};
Name g_extract_framework_type_from{"extract_framework_type_from"};
Name g_has_method_names{"has_method_names"};
Name g_is_supported_primitive_class{"is_supported_primitive_class"};
Name g_np{"np"};
Name g_pd{"pd"};
Name g_mlflow{"mlflow"};

// Attribute names.
Name n_flavors{"flavors"};
Name n_pyfunc{"pyfunc"};
Name n_info{"info"};
Name n_artifact_uri{"artifact_uri"};
Name n_artifact_path{"artifact_path"};
Name n_model_registry{"model_registry"};
Name n_data{"data"};
Name n_scheme{"scheme"};
Name n_netloc{"netloc"};
Name n_path{"path"};
Name n_storage_url{"storage_url"};
Name n_access_key_id{"access_key_id"};
Name n_secret_access_key{"secret_access_key"};
Name n_client{"client"};
Name n_list_objects_v2{"list_objects_v2"};
Name n_get{"get"};
Name n_is_dir{"is_dir"};
Name n_iterdir{"iterdir"};
Name n_lstat{"lstat"};
Name n_st_mode{"st_mode"};
Name n_st_size{"st_size"};
Name n_is_absolute{"is_absolute"};
Name n_resolve{"resolve"};
Name n_is_relative_to{"is_relative_to"};
Name n_parent{"parent"};
Name n_name{"name"};
Name n_max_list_pages{"ZELKOR_MLFLOW_MAX_LIST_PAGES"};
Name n_unwrap_python_model{"unwrap_python_model"};
Name n_DataFrame{"DataFrame"};
Name n_copy{"copy"};
Name n_prepare{"prepare"};
Name n_from_numpy{"from_numpy"};
Name n_detach{"detach"};
Name n_numpy{"numpy"};
Name n_array{"array"};
Name n_keys{"keys"};
Name n_items{"items"};
Name n_model_uri{"model_uri"};
Name n_tensorflow{"tensorflow"};
Name n_load_model{"load_model"};

// Texts and keys.
Name s_slash{"/"};
Name s_s3{"s3"};
Name s_file{"file"};
Name s_localhost{"localhost"};
#ifdef _WIN32
Name s_two_slashes{"//"};  // the start of a UNC path
#endif
Name s_forward{"forward"};
Name s_onnxruntime{"onnxruntime"};
Name s_backend{"backend"};
Name s_get_device{"get_device"};
Name s_torch{"torch"};
Name k_Contents{"Contents"};
Name k_Size{"Size"};
Name k_IsTruncated{"IsTruncated"};
Name k_NextContinuationToken{"NextContinuationToken"};

constexpr const char* kSampleAnnotation = "Union[pd.DataFrame, np.ndarray, pd.Series, str, bytes]";
constexpr const char* kOutputsAnnotation = "ModelOutputsSample";

// A data-frame sample is handed on as a copy, so the model cannot change the
// caller's frame; anything else is handed on as it is.
Ref frame_copy(Args& a, PyObject* sample) {
  Ref data_frame = getattr(a.global(g_pd), n_DataFrame);
  if (isinstance(sample, data_frame.get())) return call_method(sample, n_copy);
  return ref(sample);
}

// Evaluators --------------------------------------------------------------

Ref evaluate_pyfunc_model(Args& a) {
  Ref unwrapped_model = call_method(a[0], n_unwrap_python_model);
  Ref check_names = a.global(g_has_method_names);
  call(check_names, unwrapped_model, list_of(a[1]));
  Ref method = getattr(unwrapped_model, a[1]);
  Ref sample = frame_copy(a, a[2]);
  return call(method, Py_None, sample);
}

Ref evaluate_basis_model(Args& a) {
  Ref method = getattr(a[0], a[1]);
  Ref sample = frame_copy(a, a[2]);
  return call(method, sample);
}

Ref evaluate_onnx_model(Args& a) {
  PyObject* globals = a.fn->globals;
  Ref backend = import_from(s_onnxruntime, s_backend, globals);
  Ref get_device = import_from(s_onnxruntime, s_get_device, globals);
  Ref prepare = getattr(backend, n_prepare);
  Ref device = call(get_device);
  Ref rep = call(prepare, a[0], device);
  Ref check_names = a.global(g_has_method_names);
  call(check_names, rep, list_of(a[1]));
  return call(getattr(rep, a[1]), a[2]);
}

Ref evaluate_pytorch_model(Args& a) {
  Ref torch = import_module(s_torch, a.fn->globals, nullptr);
  if (equal(a[1], s_forward)) {
    Ref method = getattr(a[0], a[1]);
    Ref tensor = call_method(torch.get(), n_from_numpy, a[2]);
    Ref output = call(method, tensor);
    return call_method(call_method(output.get(), n_detach).get(), n_numpy);
  }
  return call(getattr(a[0], a[1]), a[2]);
}

Ref evaluate_tensorflow_model(Args& a) {
  Ref result = call(getattr(a[0], a[1]), a[2]);
  return getitem(result.get(), Ref(integer(0)).get());
}

const Param pyfunc_params[] = {
    {"model", "PyFuncModel"}, {"method_name", "str", Kind::Str}, {"sample", kSampleAnnotation}};
const Param evaluator_params[] = {{"model", "Any"}, {"method_name", "str", Kind::Str}, {"sample", kSampleAnnotation}};

const FunctionDef evaluate_pyfunc_model_def{.name = "_evaluate_pyfunc_model",
                                            .params = pyfunc_params,
                                            .returns = kOutputsAnnotation,
                                            .entry = entry<evaluate_pyfunc_model>};
const FunctionDef evaluate_basis_model_def{.name = "_evaluate_basis_model",
                                           .params = evaluator_params,
                                           .returns = kOutputsAnnotation,
                                           .entry = entry<evaluate_basis_model>};
const FunctionDef evaluate_onnx_model_def{.name = "_evaluate_onnx_model",
                                          .params = evaluator_params,
                                          .returns = kOutputsAnnotation,
                                          .entry = entry<evaluate_onnx_model>};
const FunctionDef evaluate_pytorch_model_def{.name = "_evaluate_pytorch_model",
                                             .params = evaluator_params,
                                             .returns = kOutputsAnnotation,
                                             .entry = entry<evaluate_pytorch_model>};
const FunctionDef evaluate_tensorflow_model_def{.name = "_evaluate_tensorflow_model",
                                                .params = evaluator_params,
                                                .returns = kOutputsAnnotation,
                                                .entry = entry<evaluate_tensorflow_model>};

// Framework detection -------------------------------------------------------

Ref extract_framework_type_from(Args& a) {
  PyObject* model_info = a[0];
  if (length(getattr(model_info, n_flavors).get()) == 1)
    return class_getattr(a.global(g_ModelFramework).get(), n_pyfunc);
  Ref frameworks = iter(a.global(g_EVALUATION_FUNC_MAP).get());
  while (Ref framework = next(frameworks.get()))
    if (contains(getattr(model_info, n_flavors).get(), framework.get())) return framework;
  Ref flavors = getattr(model_info, n_flavors);
  raise(PyExc_RuntimeError, "not found framework evaluation class: model_info.flavors=%R", flavors.get());
}

const Param extract_params[] = {{"model_info", "ModelInfo"}};
const FunctionDef extract_framework_type_from_def{
    .name = "extract_framework_type_from",
    .params = extract_params,
    .returns = "ModelFramework",
    .doc = "extract the framework type of a model from its MLflow flavors.",
    .entry = entry<extract_framework_type_from>,
};

// Artifact size -------------------------------------------------------------

// The listing prefix of an S3 key path: MLflow writes its keys without a
// leading "/", and the trailing "/" keeps a sibling folder ("model2/") out of
// the count of "model/".
Ref listing_prefix(PyObject* path) {
  if (!PyUnicode_Check(path)) raise(PyExc_TypeError, msg::kExpected, "str", Py_TYPE(path)->tp_name);
  Py_ssize_t n = PyUnicode_GET_LENGTH(path);
  Py_ssize_t start = n > 0 && PyUnicode_READ_CHAR(path, 0) == '/' ? 1 : 0;
  Ref key = own(PyUnicode_Substring(path, start, n));
  Py_ssize_t len = n - start;
  if (len == 0 || PyUnicode_READ_CHAR(key.get(), len - 1) == '/') return key;
  return own(PyUnicode_Concat(key.get(), s_slash));
}

// Every object under the prefix, page by page: one listing returns at most
// 1,000 objects, and a prefix with nothing under it has no "Contents". A
// store that keeps handing out new tokens stops at the settings' page limit.
Ref s3_size_bytes(Args& a, PyObject* url, PyObject* data) {
  // Made once, kept for the life of the process.
  static PyObject* client_kw = names_tuple({"endpoint_url", "aws_access_key_id", "aws_secret_access_key"}).release();
  static PyObject* first_page_kw = names_tuple({"Bucket", "Prefix"}).release();
  static PyObject* next_page_kw = names_tuple({"Bucket", "Prefix", "ContinuationToken"}).release();
  Ref total_size = integer(0);
  Ref client = getattr(a.global(g_boto3), n_client);
  Ref endpoint_url = getattr(data, n_storage_url);
  Ref access_key_id = getattr(data, n_access_key_id);
  Ref secret_access_key = getattr(data, n_secret_access_key);
  Ref s3 = call_kw(client.get(), client_kw, s_s3.get(), endpoint_url, access_key_id, secret_access_key);
  Ref bucket = getattr(url, n_netloc);
  Ref prefix = listing_prefix(getattr(url, n_path).get());
  Py_ssize_t max_pages = PyNumber_AsSsize_t(getattr(a.global(g_settings), n_max_list_pages).get(), PyExc_OverflowError);
  if (max_pages == -1 && PyErr_Occurred()) fail();
  Ref token;
  Ref tokens_seen = own(PySet_New(nullptr));
  for (Py_ssize_t pages = 1;; ++pages) {
    Ref list_objects = getattr(s3, n_list_objects_v2);
    Ref page = token ? call_kw(list_objects.get(), next_page_kw, bucket, prefix, token)
                     : call_kw(list_objects.get(), first_page_kw, bucket, prefix);
    Ref contents = call_method(page.get(), n_get, k_Contents.get());
    if (contents.get() != Py_None) {
      Ref objects = iter(contents.get());
      while (Ref obj = next(objects.get()))
        total_size = own(PyNumber_InPlaceAdd(total_size.get(), getitem(obj.get(), k_Size).get()));
    }
    if (!truth(call_method(page.get(), n_get, k_IsTruncated.get()).get())) return total_size;
    if (pages >= max_pages)
      raise(PyExc_RuntimeError, "S3 listing of bucket %R, prefix %R did not end within %zd pages "
            "(ZELKOR_MLFLOW_MAX_LIST_PAGES)", bucket.get(), prefix.get(), max_pages);
    token = getitem(page.get(), k_NextContinuationToken);
    // A store that hands out a token it gave before would be listed until the limit.
    if (contains(tokens_seen.get(), token.get()))
      raise(PyExc_RuntimeError, "S3 listing of bucket %R, prefix %R repeated its continuation token %R", bucket.get(),
            prefix.get(), token.get());
    check(PySet_Add(tokens_seen.get(), token.get()));
  }
}

// The file-type bits of st_mode, as Python's stat module has them on every platform.
constexpr long kFileTypeBits = 0170000;
constexpr long kDirectory = 0040000;
constexpr long kRegularFile = 0100000;

long file_type(PyObject* status) {
  long mode = PyLong_AsLong(getattr(status, n_st_mode).get());
  if (mode == -1 && PyErr_Occurred()) fail();
  return mode & kFileTypeBits;
}

// A directory junction (Windows) reads as a directory to lstat; like a
// symlink, it stands for another place.
bool is_junction(PyObject* status) {
#ifdef _WIN32
  static Name n_st_reparse_tag{"st_reparse_tag"};
  constexpr unsigned long kNameSurrogate = 0x20000000;  // what IsReparseTagNameSurrogate tests
  unsigned long tag = PyLong_AsUnsignedLongMask(getattr(status, n_st_reparse_tag).get());
  if (tag == static_cast<unsigned long>(-1) && PyErr_Occurred()) fail();
  return (tag & kNameSurrogate) != 0;
#else
  (void)status;
  return false;
#endif
}

// The bytes of the regular files below `root`, each entry judged by lstat: a
// symlink is neither counted nor followed, so the count stays inside the
// model's folder. No folder there (or a file) holds nothing.
Ref tree_size(PyObject* root) {
  Ref total_size = integer(0);
  if (!truth(call_method(root, n_is_dir).get())) return total_size;
  // Folders still to list; a stack of our own, so depth costs no C stack.
  std::vector<Ref> folders;
  folders.push_back(ref(root));
  while (!folders.empty()) {
    Ref folder = std::move(folders.back());
    folders.pop_back();
    Ref entries = iter(call_method(folder.get(), n_iterdir).get());
    while (Ref entry = next(entries.get())) {
      Ref status = call_method(entry.get(), n_lstat);
      long type = file_type(status.get());
      if (type == kDirectory && !is_junction(status.get()))
        folders.push_back(std::move(entry));
      else if (type == kRegularFile)
        total_size = own(PyNumber_InPlaceAdd(total_size.get(), getattr(status, n_st_size).get()));
    }
  }
  return total_size;
}

// Where a model's files are, and what the errors name: its path inside the
// run's artifact root (MLflow 2) or its own location (MLflow 3).
struct Location {
  Ref url;             // `text` parsed
  Ref text;            // the location as text
  Ref named;           // what an unsupported location's error names; its own form tells a plain path
  const char* label;   // how that error names it
  Ref artifact_path;   // the model's artifact path, which a folder-outside error names
  Ref run_root;        // MLflow 2: the run's artifact URI, which the model must stay in; empty for its own location
};

// A file URI's path is URL text: percent-encoded, and on Windows "/C:/...".
// Its host must be this machine, except on Windows, where another host's
// share is a UNC path.
Ref file_uri_path(Args& a, PyObject* url, const char* label, PyObject* named) {
  Ref host = getattr(url, n_netloc);
  Ref path = getattr(url, n_path);
  if (truth(host.get()) && !equal(host.get(), s_localhost)) {
#ifdef _WIN32
    Ref unc_start = own(PyNumber_Add(s_two_slashes, host.get()));
    path = own(PyNumber_Add(unc_start.get(), path.get()));
#else
    raise(PyExc_ValueError, "not a local file URI: %s=%R", label, named);
#endif
  }
  return call(a.global(g_url2pathname), path);
}

// A plain absolute path (what a database-backed tracking store gives for its
// default artifact root), or a Windows drive path, which urlparse reads as a
// one-letter scheme.
bool is_plain_path(Args& a, PyObject* scheme, PyObject* text) {
  if (!PyUnicode_Check(scheme) || PyUnicode_GET_LENGTH(scheme) > 1) return false;
  Ref path = call(a.global(g_Path), text);
  return truth(call_method(path.get(), n_is_absolute).get());
}

// The local path of a file URI or a plain path, or an empty Ref for a kind
// of location that is not on this machine.
Ref local_path(Args& a, PyObject* url, PyObject* text, PyObject* named, const char* label) {
  Ref scheme = getattr(url, n_scheme);
  if (equal(scheme.get(), s_file)) return file_uri_path(a, url, label, named);
  if (is_plain_path(a, scheme.get(), named)) return call(a.global(g_url2pathname), text);  // as MLflow reads one
  return {};
}

// The model's folder with every link on the way resolved, refused when that
// real path lies outside the place the folder belongs to: the run's artifact
// root (MLflow 2), or the model's own location in its parent folder (MLflow 3,
// where only the folder itself could be a link elsewhere).
Ref real_model_folder(Args& a, const Location& at, PyObject* local) {
  Ref folder = call(a.global(g_Path), local);
  Ref real = call_method(folder.get(), n_resolve);
  Ref home;
  const char* what;
  if (at.run_root) {
    Ref run_url = call(a.global(g_urlparse), at.run_root);
    Ref root = local_path(a, run_url.get(), at.run_root.get(), at.run_root.get(), at.label);
    if (!root) raise(PyExc_ValueError, "unsupported url schema: run.info.artifact_uri=%R", at.run_root.get());
    home = call_method(Ref(call(a.global(g_Path), root)).get(), n_resolve);
    what = "the run's artifact root";
  } else {
    Ref parent = call_method(getattr(folder, n_parent).get(), n_resolve);
    home = own(PyNumber_TrueDivide(parent.get(), getattr(folder, n_name).get()));
    what = "the model's own location";
  }
  if (!truth(call_method(real.get(), n_is_relative_to, home.get()).get())) {
    Ref real_text = text_of(real.get());
    Ref home_text = text_of(home.get());
    raise(PyExc_ValueError, "the model's folder lies outside %s: model_info.artifact_path=%R is %R, not in %R", what,
          at.artifact_path.get(), real_text.get(), home_text.get());
  }
  return real;
}
// The size of a local location's files, or an empty Ref for a location that
// is not on this machine.
Ref local_size(Args& a, const Location& at) {
  Ref local = local_path(a, at.url.get(), at.text.get(), at.named.get(), at.label);
  if (!local) return {};
  return tree_size(real_model_folder(a, at, local.get()).get());
}

// MLflow 3 keeps a logged model outside its run, and its artifact_path is the
// model's own location: a URI with a scheme ("file:///...", "s3://...") or an
// absolute path. That location parsed, or an empty Ref for MLflow 2's path
// inside the run.
Ref model_location(Args& a, PyObject* artifact_path) {
  if (!PyUnicode_Check(artifact_path)) return {};
  Ref url = call(a.global(g_urlparse), artifact_path);
  Ref scheme = getattr(url, n_scheme);
  Py_ssize_t n = PyUnicode_Check(scheme.get()) ? PyUnicode_GET_LENGTH(scheme.get()) : 0;
  if (n > 0 && PyUnicode_GET_LENGTH(artifact_path) > n + 1 && PyUnicode_READ_CHAR(artifact_path, n) == ':' &&
      PyUnicode_READ_CHAR(artifact_path, n + 1) == '/')
    return url;
  Ref path = call(a.global(g_Path), artifact_path);
  if (truth(call_method(path.get(), n_is_absolute).get())) return url;
  return {};
}

// Where the model's files are. `run` may be null for a model that has a
// location of its own; MLflow 2's path inside a run needs the run.
Location locate(Args& a, PyObject* run, PyObject* model_info) {
  Ref run_uri, joined;
  if (run) {
    run_uri = getattr(getattr(run, n_info), n_artifact_uri);
    joined = own(PyNumber_Add(run_uri.get(), s_slash));
  }
  Ref artifact_path = getattr(model_info, n_artifact_path);
  if (Ref url = model_location(a, artifact_path.get()))
    return {std::move(url), ref(artifact_path.get()), ref(artifact_path.get()), "model_info.artifact_path",
            std::move(artifact_path), {}};
  if (!run) raise_text(PyExc_ValueError, "not found active run");
  joined = own(PyNumber_Add(joined.get(), artifact_path.get()));
  Ref url = call(a.global(g_urlparse), joined);
  return {std::move(url), std::move(joined), ref(run_uri.get()), "run.info.artifact_uri", std::move(artifact_path),
          std::move(run_uri)};
}

[[noreturn]] void unsupported(const Location& at, PyObject* run) {
  if (at.run_root) {
    Ref uri = getattr(getattr(run, n_info), n_artifact_uri);
    raise(PyExc_ValueError, "unsupported url schema: run.info.artifact_uri=%R", uri.get());
  }
  raise(PyExc_ValueError, "unsupported url schema: model_info.artifact_path=%R", at.named.get());
}

Ref get_artifact_size_bytes(Args& a) {
  PyObject* run = a[0];
  PyObject* model_info = a[1];
  if (run == Py_None) raise_text(PyExc_ValueError, "not found active run");
  if (getattr(a.global(g_settings), n_model_registry).get() == Py_None ||
      getattr(getattr(a.global(g_settings), n_model_registry), n_data).get() == Py_None)
    raise_text(PyExc_ValueError, "There are no model registry");
  Ref data = getattr(getattr(a.global(g_settings), n_model_registry), n_data);

  Location at = locate(a, run, model_info);
  Ref scheme = getattr(at.url, n_scheme);
  if (equal(scheme.get(), s_s3) && isinstance(data.get(), a.global(g_MLFlowModelRegistryData).get()))
    return s3_size_bytes(a, at.url.get(), data.get());
  if (Ref size = local_size(a, at)) return size;
  unsupported(at, run);
}

// The local part alone, which needs no registry: a model on this machine's
// disk is measured as get_artifact_size_bytes measures it; one stored
// elsewhere gives None.
Ref local_artifact_size_bytes(Args& a) {
  PyObject* run = a[0] == Py_None ? nullptr : a[0];
  Location at = locate(a, run, a[1]);
  if (Ref size = local_size(a, at)) return size;
  return none();
}

const Param size_params[] = {{"run", "Optional[mlflow.ActiveRun]"}, {"model_info", "ModelInfo"}};
const FunctionDef get_artifact_size_bytes_def{
    .name = "get_artifact_size_bytes",
    .params = size_params,
    .returns = "int",
    .result = Kind::Int,
    .doc = "calculate artifact byte size.",
    .entry = entry<get_artifact_size_bytes>,
};
const FunctionDef local_artifact_size_bytes_def{
    .name = "_local_artifact_size_bytes",
    .params = size_params,
    .returns = "Optional[int]",
    .doc = "calculate the byte size of a model stored on this machine; None for one stored elsewhere.",
    .entry = entry<local_artifact_size_bytes>,
};

// Sample-input evaluation ---------------------------------------------------

Ref evaluate_model(Args& a) {
  PyObject* model_info = a[0];
  PyObject* inputs_sample = a[1];
  Ref framework = call(a.global(g_extract_framework_type_from), model_info);
  if (!contains(a.global(g_EVALUATION_FUNC_MAP).get(), framework.get())) {
    Ref keys = call_method(a.global(g_EVALUATION_FUNC_MAP).get(), n_keys);
    raise(PyExc_ValueError, "not supported framework(%U)", text_of(keys.get()).get());
  }
  if (!isinstance(inputs_sample, reinterpret_cast<PyObject*>(&PyDict_Type)))
    raise_text(PyExc_ValueError, "inputs_sample should be a dictionary");

  Ref entry_parts[3];
  unpack(getitem(a.global(g_EVALUATION_FUNC_MAP).get(), framework.get()).get(), entry_parts);
  auto& [lazy_verifying_method_names, evaluate_fn, load_fn] = entry_parts;

  Ref model = call(load_fn, getattr(model_info, n_model_uri));
  if (!truth(lazy_verifying_method_names.get())) {
    Ref check_names = a.global(g_has_method_names);
    Ref names = own(PySequence_List(call_method(inputs_sample, n_keys).get()));
    call(check_names, model, names);
  }

  Ref outputs_sample = own(PyDict_New());
  Ref items = iter(call_method(inputs_sample, n_items).get());
  while (Ref item = next(items.get())) {
    Ref pair[2];
    unpack(item.get(), pair);
    auto& [method_name, input_sample] = pair;
    Ref method_sample = own(PyList_New(0));
    Ref samples = iter(input_sample.get());
    while (Ref sample = next(samples.get())) {
      Ref output_sample = call(evaluate_fn, model, method_name, sample);
      if (isinstance(output_sample.get(), reinterpret_cast<PyObject*>(&PyList_Type)))
        output_sample = call(getattr(a.global(g_np), n_array), output_sample);
      if (!truth(call(a.global(g_is_supported_primitive_class), output_sample).get())) {
        Ref type_text = text_of(reinterpret_cast<PyObject*>(Py_TYPE(output_sample.get())));
        raise(PyExc_ValueError,
              "unsupported outputs_sample: %Usupported type must be in pd.DataFrame, np.ndarray, pd.Series, str, "
              "bytes",
              type_text.get());
      }
      check(PyList_Append(method_sample.get(), output_sample.get()));
    }
    setitem(outputs_sample.get(), method_name.get(), method_sample.get());
  }
  return outputs_sample;
}

const Param evaluate_params[] = {{"model_info", "ModelInfo"}, {"inputs_sample", "ModelInputsSample"}};
const FunctionDef evaluate_model_def{
    .name = "evaluate_model",
    .params = evaluate_params,
    .returns = "ModelOutputsSample",
    .doc = "perform evaluate (inference) on the input samples as the runtime model verification task.",
    .entry = entry<evaluate_model>,
};

// Evaluation table ----------------------------------------------------------

// mlflow.tensorflow imports TensorFlow itself. Without TensorFlow installed,
// the table's loader reads mlflow.tensorflow.load_model when a model is
// loaded, so that only a TensorFlow model's verification needs TensorFlow.
Ref load_tensorflow_model(Args& a) {
  Ref load_model = getattr(getattr(a.global(g_mlflow), n_tensorflow), n_load_model);
  return call(load_model, a[0]);
}
const Param load_params[] = {{"model_uri", "str"}};
const FunctionDef load_tensorflow_model_def{
    .name = "_load_tensorflow_model",
    .params = load_params,
    .returns = "Any",
    .doc = "mlflow.tensorflow.load_model, looked up when a TensorFlow model is loaded.",
    .entry = entry<load_tensorflow_model>,
};

Ref flavour_loader(Module& m, const char* flavour) {
  Ref module = getattr(m.get("mlflow"), Ref(str(flavour)).get());
  return getattr(module, n_load_model);
}

Ref tensorflow_loader(Module& m) {
  Ref module = getattr(m.get("mlflow"), n_tensorflow);
  if (PyObject* v = PyObject_GetAttr(module.get(), n_load_model)) return Ref::steal(v);
  if (!missing_module("tensorflow")) fail();
  PyErr_Clear();
  return m.function(load_tensorflow_model_def);
}

Ref table_entry(bool lazy, Module& m, const char* evaluator, Ref load_fn) {
  return tuple(boolean(lazy), m.get(evaluator), load_fn);
}

// Module body ---------------------------------------------------------------

void body(Module& m) {
  m.from("pathlib", {"Path"});
  m.from("typing", {"Any", "Callable", "Dict", "Final", "Optional", "Tuple", "Union"});
  m.from("urllib.parse", {"urlparse"});
  m.from("urllib.request", {"url2pathname"});
  m.import("boto3");
  m.import("mlflow");
  m.from("mlflow.pyfunc", {"PyFuncModel"});
  m.import("numpy", "np");
  m.import("pandas", "pd");
  m.from("mlflow.models.model", {"ModelInfo"});
  m.from("zelkor.model_registry.methods.common",
         {"ModelInputsSample", "ModelOutputsSample", "is_supported_primitive_class"});
  m.from("zelkor.model_registry.values", {"ModelFramework"});
  m.from("zelkor.settings", {"MLFlowModelRegistryData", "settings"});
  m.from("frameworks.common", {"has_method_names"}, 2);

  m.def(evaluate_pyfunc_model_def);
  m.def(evaluate_basis_model_def);
  m.def(evaluate_onnx_model_def);
  m.def(evaluate_pytorch_model_def);
  m.def(evaluate_tensorflow_model_def);
  m.def(extract_framework_type_from_def);
  m.def(get_artifact_size_bytes_def);
  m.def(local_artifact_size_bytes_def);
  m.def(evaluate_model_def);

  Ref framework = m.get("ModelFramework");
  Ref table = own(PyDict_New());
  auto add = [&](const char* member, Ref value) {
    check(PyDict_SetItem(table.get(), class_getattr(framework.get(), Ref(str(member)).get()).get(), value.get()));
  };
  add("onnx", table_entry(true, m, "_evaluate_onnx_model", flavour_loader(m, "onnx")));
  add("pytorch", table_entry(false, m, "_evaluate_pytorch_model", flavour_loader(m, "pytorch")));
  add("pyfunc", table_entry(true, m, "_evaluate_pyfunc_model", flavour_loader(m, "pyfunc")));
  add("sklearn", table_entry(false, m, "_evaluate_basis_model", flavour_loader(m, "sklearn")));
  add("tensorflow", table_entry(false, m, "_evaluate_tensorflow_model", tensorflow_loader(m)));
  add("xgboost", table_entry(false, m, "_evaluate_basis_model", flavour_loader(m, "xgboost")));
  m.set("EVALUATION_FUNC_MAP", table);
}

}  // namespace

ZK_MODULE(mlflow, body)
