#pragma once
// A Codex provider from a link. The link's config.toml is never kept: only its active model
// provider's connection settings (minus what would run a command or read local credentials)
// and a fixed set of model settings are carried into a new file whose provider is always
// "custom", pointing at the link's endpoint with the link's key.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/toml_doc.hpp"
#include "models/deeplink_request.hpp"

namespace tallowby::services::deeplink {

struct CodexLinkConfig {
  std::optional<toml::Table> provider_table;
  bool uses_env_key = false;
  std::vector<std::pair<std::string, toml::Item>> root_settings;
  std::vector<std::pair<std::vector<std::string>, toml::Item>> nested_settings;
};

Result<CodexLinkConfig> parse_codex_link_config(std::string_view text);
Result<std::string> render_codex_link_config(const CodexLinkConfig& config, std::string_view name,
                                             std::string_view endpoint, std::string_view model,
                                             std::string_view api_key);
std::optional<std::string> codex_link_model(const CodexLinkConfig& config);
std::optional<std::string> codex_link_base_url(const CodexLinkConfig& config);

// {"auth": {"OPENAI_API_KEY": key or null}, "config": config.toml text}.
Result<json::Value> build_codex_settings(const models::DeepLinkImportRequest& request);

}  // namespace tallowby::services::deeplink
