#include "tools/mcode/writers.hpp"

#include <yaml-cpp/yaml.h>

#include "core/yaml_text.hpp"
#include "models/list_filters.hpp"
#include "tools/mcode/mcode_config.hpp"

namespace tallowby::tools::mcode {

namespace {

// `custom_provider` as JSON, key -> entry in file order; entries without a JSON form are left
// out, and so are the providers MCode's own sign-ins keep there (a "kind" other than "custom").
Result<json::Value> read_custom_providers() {
  YAML::Node root = TRY(read_mcode_config(mcode_config_yaml_path()));
  std::vector<std::pair<std::string, json::Value>> entries;
  for (const auto& kv : root) {
    if (!kv.first.IsScalar() || kv.first.Scalar() != "custom_provider" || kv.second.IsNull()) {
      continue;
    }
    if (!kv.second.IsMap()) {
      return fail(AppError::config("Invalid MCode custom_provider configuration"));
    }
    for (const auto& entry : kv.second) {
      if (!entry.first.IsScalar()) {
        continue;
      }
      if (auto value = yaml_text::yaml_to_json_value(entry.second)) {
        entries.emplace_back(entry.first.Scalar(), std::move(*value));
      }
    }
  }
  models::retain_custom_kind(entries);
  json::Value out = json::Value::object();
  for (auto& [key, value] : entries) {
    out[key] = std::move(value);
  }
  return out;
}

// The database step, or a step that does nothing.
std::function<Status()> run_step(const DatabaseStep& step) {
  return [step]() -> Status { return step ? step() : Status{}; };
}

}  // namespace

ToolWriters make_writers(const WriterDeps& /*deps*/) {
  ToolWriters w;
  // The row is saved inside the guarded write, under MCode's lock folder: a failed save puts
  // config.yaml back unless MCode changed it after our write.
  w.keyed_upsert = [](const std::string& key, const json::Value& settings, bool strict,
                      const DatabaseStep& step) -> Status {
    return edit_mcode_config(mcode_config_yaml_path(), key, settings, strict, run_step(step));
  };
  w.keyed_remove = [](const std::string& key, const DatabaseStep& step) -> Status {
    auto path = mcode_config_yaml_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      return step ? step() : Status{};
    }
    return edit_mcode_config(path, key, std::nullopt, false, run_step(step));
  };
  w.read_live_providers = [] { return read_custom_providers(); };
  w.has_live_provider = [](const std::string& id) -> Result<bool> {
    return TRY(read_custom_providers()).contains(id);
  };
  return w;
}

}  // namespace tallowby::tools::mcode
