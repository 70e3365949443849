#pragma once
// The model entry a Grok Build `config.toml` carried by a link names: the entry chosen by
// `[models] default` (or the only `[model.*]` table), refused when it would make Grok Build run
// a credential program or read credentials from this computer, with a cleaned copy of its model
// settings and the name, endpoint and key the deep-link import fills into the provider.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/toml_doc.hpp"

namespace tallowby::tools::grok {

struct GrokLinkedModel {
  std::string name;      // the key of the chosen table inside `model`
  toml::Table settings;  // the entry's keys of the copy list, formatting cleared
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  bool has_env_key = false;
};

// Failures are InvalidInput errors; nothing is written.
Result<GrokLinkedModel> grok_model_from_config_text(std::string_view text);

inline constexpr std::string_view kGrokDefaultApiBackend = "responses";
inline constexpr std::int64_t kGrokDefaultContextWindow = 500000;

// The provider's config.toml from the picked entry `name` = `entry`: model, base_url, name (the
// entry's own when not blank, else `provider_name`), api_key, api_backend ("responses"),
// context_window (500000), then the entry's other keys; `[models] default` names the entry.
std::string build_grok_model_config(std::string_view name, const toml::Table& entry,
                                    std::string_view provider_name, std::string_view model,
                                    std::string_view base_url, std::string_view api_key);

}  // namespace tallowby::tools::grok
