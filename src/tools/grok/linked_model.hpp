#pragma once
// The model entry a Grok Build `config.toml` carried by a link names: the entry chosen by
// `[models] default` (or the only `[model.*]` table), refused when it would make Grok Build run
// a credential program or read credentials from this computer, with a cleaned copy of its model
// settings and the name, endpoint and key the deep-link import fills into the provider.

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

}  // namespace tallowby::tools::grok
