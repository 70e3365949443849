#include "tools/hermes/writers.hpp"

#include <yaml-cpp/yaml.h>

#include <system_error>

#include "core/yaml_text.hpp"
#include "tools/hermes/hermes_config.hpp"
#include "tools/hermes/hermes_providers.hpp"

namespace tallowby::tools::hermes {

Result<json::Value> read_live_config() {
  const std::filesystem::path path = get_hermes_config_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) {
    return fail(AppError::localized("hermes.config.missing", "Hermes 配置文件不存在",
                                    "Hermes configuration file not found"));
  }
  return yaml_text::yaml_to_json_value(TRY(read_hermes_config_yaml()));
}

ToolWriters make_writers(const WriterDeps& /*deps*/) {
  ToolWriters w;
  w.write_entry = [](const std::string& id, const json::Value& settings) -> Status {
    return write_hermes_custom_provider(id, settings);
  };
  w.remove_entry = [](const std::string& id) -> Status {
    TRY(remove_hermes_provider(id));
    return {};
  };
  w.read_live = [] { return read_live_config(); };
  w.read_live_providers = [] { return read_hermes_providers(); };
  w.has_live_provider = [](const std::string& id) -> Result<bool> {
    return TRY(get_hermes_provider(id)).has_value();
  };
  return w;
}

}  // namespace tallowby::tools::hermes
