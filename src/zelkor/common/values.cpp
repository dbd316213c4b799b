// zelkor.common.values: the platform's shared value enumerations.
#include <zelkor.hpp>

using namespace zk;

namespace {

// An enumeration whose members are declared with auto(), in order.
Ref auto_enum(Module& m, const char* name, const char* doc, std::initializer_list<const char*> members) {
  ClassBuilder c(m, name, {m.get("StrEnum").get()}, doc);
  Ref make_auto = m.get("auto");
  // Each member needs an auto() of its own: Enum stores the generated value in that object, so a
  // shared one would make the later members aliases of the first. With StrEnum's generator,
  // "mysql" gets the value "mysql".
  for (const char* member : members) c.set(member, call(make_auto));
  return c.finish();
}

void body(Module& m) {
  // Must run before auto_enum, which takes StrEnum and auto from this module's names.
  m.from("zelkor.common.enum_", {"Enum", "StrEnum", "auto"});

  // Derives from str and Enum directly, so it has no has_value, and str() gives
  // "WorkloadType.pipeline" rather than "pipeline".
  ClassBuilder workload(m, "WorkloadType", {reinterpret_cast<PyObject*>(&PyUnicode_Type), m.get("Enum").get()},
                        "\n"
                        "    links, training_runs are from table name\n"
                        "    - zelkor_core.links.models.Link\n"
                        "    - zelkor_core.training_pipelines.models.TrainingRun\n"
                        "    ");
  workload.set("dev_instance", interned("dev_instance"));
  workload.set("pipeline", interned("pipeline"));
  m.set("WorkloadType", workload.finish());

  m.set("DatabaseType", auto_enum(m, "DatabaseType", "backend supported database types",
                                  {"postgresql", "mysql", "oracle", "mssql", "tibero"}));
  m.set("StorageType", auto_enum(m, "StorageType", "\n    backend supported storage types\n    ",
                                 {"aws", "minio", "nfs", "azure", "gcp"}));
}

}  // namespace

ZK_MODULE(values, body)
