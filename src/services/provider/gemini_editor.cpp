#include "services/provider/gemini_editor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "live/engine.hpp"
#include "live/env_edit.hpp"
#include "live/json_edit.hpp"
#include "mode/endpoints.hpp"
#include "services/provider/editor_json.hpp"
#include "tools/gemini/gemini_config.hpp"

namespace tallowby::services::provider {
namespace {

using editor_json::copy_of;
using editor_json::differ;
using editor_json::json_object_edits;
using editor_json::member;
using editor_json::union_keys;

namespace gm = tools::gemini;

const std::array<live::KeyPath, 2> kOwnedPaths = {
    live::KeyPath{"security", "auth", "selectedType"},
    live::KeyPath{"model", "name"},
};

std::optional<std::string> text_member(const json::Value& object, const std::string& key) {
  const json::Value* v = member(object, key);
  return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

}  // namespace

std::optional<json::Value> gemini_strip_owned(const live::KeyPath& key_path,
                                              const json::Value& value) {
  json::Value copy = value;
  for (const live::KeyPath& owned : kOwnedPaths) {
    if (owned.size() < key_path.size() ||
        !std::equal(key_path.begin(), key_path.end(), owned.begin())) {
      continue;
    }
    if (owned.size() == key_path.size()) {
      return std::nullopt;
    }
    const std::vector<std::string> rest(
        owned.begin() + static_cast<std::ptrdiff_t>(key_path.size()), owned.end());
    if (json::remove_json_path(copy, rest)) {
      return std::nullopt;
    }
  }
  return copy;
}

json::Value gemini_shared_settings(const json::Value& document) {
  auto stripped = gemini_strip_owned({}, document);
  return stripped && stripped->is_object() ? std::move(*stripped) : json::Value::object();
}

json::Value gemini_env_object(const json::Value& settings_config) {
  const json::Value* env = member(settings_config, "env");
  return env && env->is_object() ? *env : json::Value::object();
}

json::Value gemini_config_object(const json::Value& settings_config) {
  const json::Value* config = member(settings_config, "config");
  return config && config->is_object() ? *config : json::Value::object();
}

std::optional<live::EnvEditChange> gemini_env_change(const json::Value& base,
                                                     const json::Value& edited,
                                                     const std::string& name) {
  if (gm::is_gemini_provider_env_key(name)) {
    return std::nullopt;
  }
  std::optional<std::string> b = text_member(base, name);
  std::optional<std::string> e = text_member(edited, name);
  if (b == e) {
    return std::nullopt;
  }
  return live::EnvEditChange{name, std::move(b), std::move(e)};
}

Result<std::pair<EditorDifferences, json::Value>> gemini_editor_view(
    const std::filesystem::path& home, const json::Value& settings_config,
    std::string_view category) {
  const gm::GeminiAuthSelection selection =
      gm::gemini_auth_mode(settings_config, category == "official");
  auto converted = [](live::LiveError e) {
    return fail(live::live_error_to_app_error(std::move(e)));
  };

  const std::filesystem::path env_path = gm::gemini_env_path(home);
  auto env_bytes = live::read_live_text(env_path);
  if (!env_bytes) {
    return converted(std::move(env_bytes.error()));
  }
  auto env_text = live::patch_env_text(
      gm::gemini_env_plan(selection), env_path.string(),
      *env_bytes ? std::optional<std::string_view>(**env_bytes) : std::nullopt);
  if (!env_text) {
    return converted(std::move(env_text.error()));
  }
  json::Value live_env = gm::gemini_env_to_json(gm::parse_gemini_env(*env_text))["env"];

  const std::filesystem::path settings_path = gm::gemini_settings_path(home);
  auto settings_bytes = live::read_live_text(settings_path);
  if (!settings_bytes) {
    return converted(std::move(settings_bytes.error()));
  }
  auto doc = live::parse_json_document(
      settings_path.string(),
      *settings_bytes ? std::optional<std::string_view>(**settings_bytes) : std::nullopt);
  if (!doc) {
    return converted(std::move(doc.error()));
  }
  if (auto applied = live::apply_json_patches(gm::gemini_settings_plan(selection),
                                              settings_path.string(), doc->root);
      !applied) {
    return converted(std::move(applied.error()));
  }

  json::Value view = settings_config.is_object() ? settings_config : json::Value::object();
  view["env"] = live_env;
  view["config"] = doc->root;

  EditorDifferences differences;
  const json::Value provider_env = gemini_env_object(settings_config);
  for (auto it = provider_env.begin(); it != provider_env.end(); ++it) {
    if (it->is_string() && !gm::is_gemini_provider_env_key(it.key()) &&
        differ(&it.value(), member(live_env, it.key()))) {
      differences.push_back({{"env", it.key()}, it.value()});
    }
  }
  const auto provider_shared = gemini_strip_owned({}, gemini_config_object(settings_config));
  const json::Value live_shared = gemini_shared_settings(doc->root);
  if (provider_shared && provider_shared->is_object()) {
    for (auto it = provider_shared->begin(); it != provider_shared->end(); ++it) {
      if (differ(&it.value(), member(live_shared, it.key()))) {
        differences.push_back({{"config", it.key()}, it.value()});
      }
    }
  }
  return std::make_pair(std::move(differences), std::move(view));
}

Result<GeminiEditorMerge> merge_gemini_editor_settings(const json::Value* stored,
                                                       const json::Value& edited,
                                                       const json::Value& base,
                                                       live::ConflictPolicy on_conflict) {
  for (const auto& [which, settings] :
       {std::pair<const char*, const json::Value*>{"edited", &edited}, {"base", &base}}) {
    if (Status shape = mode::validate_gemini_env_config(*settings); !shape) {
      const std::string detail = shape.error().display();
      return fail(
          AppError::localized("provider.gemini.editor.invalid_shape",
                              fmt::format("Gemini 配置格式错误（{}）：{}", which, detail),
                              fmt::format("Invalid Gemini configuration ({}): {}", which, detail)));
    }
  }
  GeminiEditorMerge out;
  out.changes.on_conflict = on_conflict;
  out.merged = stored && stored->is_object() ? *stored : json::Value::object();

  json::Value env = gemini_env_object(out.merged);
  for (auto it = env.begin(); it != env.end();) {
    it = gm::is_gemini_provider_env_key(it.key()) ? env.erase(it) : std::next(it);
  }
  const json::Value edited_env = gemini_env_object(edited);
  for (auto it = edited_env.begin(); it != edited_env.end(); ++it) {
    if (gm::is_gemini_provider_env_key(it.key()) && it->is_string()) {
      env[it.key()] = it.value();
    }
  }
  out.merged["env"] = std::move(env);

  const json::Value* edited_config = member(edited, "config");
  const json::Value* edited_model = edited_config ? member(*edited_config, "model") : nullptr;
  const json::Value* model_name = edited_model ? member(*edited_model, "name") : nullptr;
  json::Value* stored_config = out.merged.contains("config") && out.merged["config"].is_object()
                                   ? &out.merged["config"]
                                   : nullptr;
  if (model_name == nullptr || model_name->is_null()) {
    if (stored_config != nullptr) {
      (void)json::remove_json_path(*stored_config, {"model", "name"});
    }
  } else {
    json::Value config = stored_config ? *stored_config : json::Value::object();
    if (!config.contains("model") || !config["model"].is_object()) {
      config["model"] = json::Value::object();
    }
    config["model"]["name"] = *model_name;
    out.merged["config"] = std::move(config);
  }

  const json::Value base_env = gemini_env_object(base);
  for (const std::string& name : union_keys(&base_env, &edited_env)) {
    if (auto change = gemini_env_change(base_env, edited_env, name)) {
      out.changes.env_changes.push_back(std::move(*change));
    }
  }
  json_object_edits({}, gemini_shared_settings(gemini_config_object(base)),
                    gemini_shared_settings(gemini_config_object(edited)),
                    out.changes.settings_changes);
  return out;
}

}  // namespace tallowby::services::provider
