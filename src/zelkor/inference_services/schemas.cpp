// zelkor.inference_services.schemas: the validated records of an inference
// service (ownership, tags, loggers, serving) and of a query over the rows it
// logged (filters, sort keys, paging).
//
// Every record is made by the metaclass of BasePydanticInfo from a namespace
// whose annotations are texts; pydantic resolves them against this module's
// globals, so the names they mention are bound before the records.
#include <zelkor.hpp>

using namespace zk;

namespace {

using Fields = std::initializer_list<std::pair<const char*, const char*>>;

// class <name>(<base>): with its docstring, annotated fields and the class
// attributes that hold the defaults.
Ref record(Module& m, const char* name, PyObject* base, const char* doc, Fields fields,
           std::initializer_list<std::pair<const char*, PyObject*>> defaults = {}) {
  ClassBuilder c(m, name, {base}, doc);
  c.annotations(fields);
  for (auto& [field, value] : defaults) c.set(field, ref(value));
  Ref cls = c.finish();
  m.set(name, cls);
  return cls;
}

void body(Module& m) {
  m.from("zelkor.common.schemas", {"BasePydanticInfo"});
  m.from("typing", {"Union"});
  m.from("zelkor.inference_services.values",
         {"InferenceDatabaseRecordsMatchType", "InferenceDatabaseRecordsSortOrderType", "InferenceServiceLoggerType"});
  m.from("typing", {"List", "Optional"});

  Ref base = m.get("BasePydanticInfo");

  // Ownership, tags, loggers and serving.
  record(m, "OwnerData", base.get(), "Owner data",
         {{"id", "int"}, {"first_name", "str"}, {"last_name", "str"}, {"email", "str"}});
  record(m, "TagData", base.get(), "Tag data", {{"id", "int"}, {"name", "str"}});
  // The password stays a plain str that callers read; BasePydanticInfo keeps
  // it out of repr() and str().
  record(m, "LoggerConnectionDatabaseConfig", base.get(), "Database storage configuration",
         {{"type", "str"},
          {"host", "str"},
          {"port", "str"},
          {"user", "str"},
          {"password", "str"},
          {"database", "str"},
          {"table", "str"}});
  record(m, "Logger", base.get(), "Logger configuration",
         {{"id", "int"},
          {"type", "InferenceServiceLoggerType"},
          {"connection_config", "Union[LoggerConnectionDatabaseConfig]"}});
  record(m, "Serving", base.get(), "Serving configuration",
         {{"id", "int"}, {"enable_logger", "bool"}, {"loggers", "List[Logger]"}});

  // Queries over the logged rows.
  Ref sorting_base = record(m, "InferenceRecordsSorting", base.get(), "Inference logging sorting",
                            {{"order_type", "InferenceDatabaseRecordsSortOrderType"}});
  record(m, "InferenceDatabaseRecordsSorting", sorting_base.get(),
         "\n"
         "    DB inference logging sorting\n"
         "\n"
         "    Attributes\n"
         "    ----------\n"
         "    column_name: str\n"
         "        Column name to sort\n"
         "    ",
         {{"column_name", "str"}});
  record(m, "InferenceDatabaseRecordsFilter", base.get(),
         "\n"
         "    DB inference logging filter\n"
         "\n"
         "    Attributes\n"
         "    ----------\n"
         "    column_name: str\n"
         "        Column name to filter\n"
         "    match_type: InferenceDatabaseRecordsMatchType\n"
         "        Match type for filter\n"
         "    match_value: Union[str, int, bool]\n"
         "        Match value to filter\n"
         "    ",
         {{"column_name", "str"},
          {"match_type", "InferenceDatabaseRecordsMatchType"},
          {"match_value", "Union[str, int, bool]"}});
  Ref zero = integer(0), hundred = integer(100);
  record(m, "InferenceDatabaseRecordsQuery", base.get(),
         "\n"
         "    Basic DB query options with sorting, filtering, and pagination\n"
         "\n"
         "    Attributes\n"
         "    ----------\n"
         "    sorting: List[InferenceDatabaseRecordsSorting]\n"
         "        List of InferenceDatabaseRecordsSorting instances to apply for query\n"
         "    filters: Optional[List[InferenceDatabaseRecordsFilter]]\n"
         "        List of InferenceDatabaseRecordsFilter instances to apply for query. Defaults to None\n"
         "    offset: int\n"
         "        Number of rows to skip. Defaults to 0\n"
         "    limit: int\n"
         "        Number of rows to limit. Defaults to 100\n"
         "    ",
         {{"sorting", "List[InferenceDatabaseRecordsSorting]"},
          {"filters", "Optional[List[InferenceDatabaseRecordsFilter]]"},
          {"offset", "int"},
          {"limit", "int"}},
         {{"filters", Py_None}, {"offset", zero.get()}, {"limit", hundred.get()}});
}

}  // namespace

ZK_MODULE(schemas, body)
