#include "tools/hermes/writers.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <system_error>

#include "core/log.hpp"
#include "core/yaml_text.hpp"
#include "models/provider.hpp"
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
  w.write_entry = [](const std::string& id, const json::Value& settings, auto) -> Status {
    return write_hermes_custom_provider(id, settings);
  };
  w.remove_entry = [](const std::string& id) -> Status {
    TRY(remove_hermes_provider(id));
    return {};
  };
  w.config_dir = [] { return get_hermes_home(); };
  // After the entry is written: `model` points at the card and its first model, and the title
  // model follows the card unless the user set title generation up by hand. A failure leaves the
  // switch standing and comes back as a warning.
  w.after_switch = [](const models::Provider& provider) -> std::vector<std::string> {
    auto applied = apply_hermes_switch_model(provider.id, provider.settings_config);
    if (applied) {
      return {};
    }
    const std::string text = applied.error().display();
    TLOG_WARN("tallowby_lib::services::provider",
              "Failed to update Hermes model defaults after switching to '{}': {}", provider.id,
              text);
    return {fmt::format("hermes_model_defaults_failed:{}", text)};
  };
  w.read_live = [] { return read_live_config(); };
  w.read_live_providers = [] { return read_hermes_providers(); };
  w.has_live_provider = [](const std::string& id) -> Result<bool> {
    return TRY(get_hermes_provider(id)).has_value();
  };
  return w;
}

}  // namespace tallowby::tools::hermes
