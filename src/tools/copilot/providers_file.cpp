#include "tools/copilot/providers_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/fs.hpp"
#include "core/jsonc.hpp"
#include "core/unicode.hpp"

namespace tallowby::tools::copilot {

namespace {

constexpr std::string_view kInvalidJsonKey = "copilot.providers.invalid_json";

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<std::string> trimmed_text(const json::Value* value) {
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  const std::string_view text = core::trim_white_space(value->get_ref<const std::string&>());
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

const json::Value* providers_file_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json::Value* array_member(const json::Value& object, std::string_view key) {
  const json::Value* value = providers_file_member(object, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

}  // namespace

std::optional<double> derived_max_prompt_tokens(const json::Value& model) {
  const json::Value* window = providers_file_member(model, "maxContextWindowTokens");
  const json::Value* output = providers_file_member(model, "maxOutputTokens");
  if (window == nullptr || output == nullptr || !window->is_number() || !output->is_number()) {
    return std::nullopt;
  }
  const double window_tokens = window->get<double>();
  const double output_tokens = output->get<double>();
  if (!std::isfinite(window_tokens) || !std::isfinite(output_tokens) || output_tokens < 0) {
    return std::nullopt;
  }
  const double difference = window_tokens - output_tokens;
  if (difference < 1 || difference > 4294967295.0 || std::floor(difference) != difference) {
    return std::nullopt;
  }
  return difference;
}

Path copilot_home(const Path& home, const std::optional<std::string>& override_dir) {
  if (override_dir && !override_dir->empty()) {
    return core::fs::expand_tilde_path(*override_dir);
  }
  if (auto value = env_value("COPILOT_HOME")) {
    return Path(*value);
  }
  return home / ".copilot";
}

Path copilot_providers_path(const Path& copilot_home) {
  if (auto value = env_value("COPILOT_PROVIDERS_CONFIG")) {
    return Path(*value);
  }
  return copilot_home / "providers.json";
}

Path copilot_settings_path(const Path& copilot_home) { return copilot_home / "settings.json"; }

Result<std::optional<json::Value>> read_copilot_json_object(const Path& path) {
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
    return fail(AppError::io(path.string(), bytes.error()));
  }
  if (!core::is_valid_utf8(*bytes)) {
    return fail(
        AppError::io(path.string(), std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  if (core::trim_white_space(*bytes).empty()) {
    return json::Value::object();
  }
  json::Value value;
  if (auto strict = json::parse(*bytes)) {
    value = std::move(*strict);
  } else {
    auto relaxed = jsonc::read(*bytes);
    if (!relaxed) {
      return fail(AppError::config(
          fmt::format("Invalid Copilot CLI JSON {}: {}", path.string(), relaxed.error().message)));
    }
    value = jsonc::to_value(relaxed->root);
  }
  if (!value.is_object()) {
    return fail(
        AppError::config(fmt::format("Copilot CLI {} must be a JSON object", path.string())));
  }
  return value;
}

Result<std::optional<std::string>> read_copilot_default_model(const Path& settings_path) {
  const auto settings = TRY(read_copilot_json_object(settings_path));
  if (!settings) {
    return std::nullopt;
  }
  return trimmed_text(providers_file_member(*settings, "model"));
}

Result<json::Value> read_copilot_live_settings(const Path& settings_path,
                                               const Path& providers_path) {
  const auto settings = TRY(read_copilot_json_object(settings_path));
  if (!settings) {
    return fail(AppError::localized("copilot.config.missing", "GitHub Copilot CLI 配置文件不存在",
                                    "GitHub Copilot CLI configuration file is missing"));
  }
  std::vector<std::string> names;
  if (auto document = parse_copilot_providers_file(providers_path)) {
    names = copilot_provider_names(*document);
  }
  json::Value env = json::Value::object();
  const json::Value* model = providers_file_member(*settings, "model");
  if (trimmed_text(model)) {
    const std::string& text = model->get_ref<const std::string&>();
    const auto slash = text.find('/');
    const bool owned = slash != std::string::npos && slash != 0 &&
                       std::find(names.begin(), names.end(), text.substr(0, slash)) != names.end();
    if (!owned) {
      env["COPILOT_MODEL"] = text;
    }
  }
  return json::Value{{"env", std::move(env)}};
}

Result<json::Value> parse_copilot_providers_text(std::string_view bytes, const Path& path) {
  const std::string shown = path.string();
  if (const auto bad = core::first_invalid_utf8(bytes); bad != std::string_view::npos) {
    const std::string reason = fmt::format("invalid utf-8 sequence from index {}", bad);
    return fail(AppError::localized(std::string(kInvalidJsonKey),
                                    fmt::format("{} 不是有效的 UTF-8：{}", shown, reason),
                                    fmt::format("{} is not valid UTF-8: {}", shown, reason)));
  }
  if (core::trim_white_space(bytes).empty()) {
    return json::Value::object();
  }
  auto document = json::parse(bytes);
  if (!document) {
    const std::string reason = document.error().display();
    return fail(AppError::localized(std::string(kInvalidJsonKey),
                                    fmt::format("{} 不是有效的 JSON：{}", shown, reason),
                                    fmt::format("{} is not valid JSON: {}", shown, reason)));
  }
  const auto array_or_absent = [&](std::string_view key) {
    const json::Value* value = providers_file_member(*document, key);
    return value == nullptr || value->is_array();
  };
  if (!document->is_object() || !array_or_absent("providers") || !array_or_absent("models")) {
    return fail(AppError::localized(
        "copilot.providers.invalid_shape",
        fmt::format("{} 必须是对象，providers 和 models 必须是数组", shown),
        fmt::format("{} must be an object whose providers and models are arrays", shown)));
  }
  return std::move(*document);
}

Result<json::Value> parse_copilot_providers_file(const Path& path) {
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return json::Value::object();
    }
    return fail(AppError::io(path.string(), bytes.error()));
  }
  return parse_copilot_providers_text(*bytes, path);
}

std::vector<std::string> copilot_provider_names(const json::Value& document) {
  std::vector<std::string> names;
  if (const json::Value* providers = array_member(document, "providers")) {
    for (const json::Value& entry : *providers) {
      const json::Value* name = providers_file_member(entry, "name");
      if (name != nullptr && name->is_string()) {
        names.push_back(name->get<std::string>());
      }
    }
  }
  return names;
}

bool copilot_has_provider(const json::Value& document, std::string_view name) {
  for (const std::string& listed : copilot_provider_names(document)) {
    if (listed == name) {
      return true;
    }
  }
  return false;
}

json::Value copilot_live_provider_configs(const json::Value& document) {
  json::Value result = json::Value::object();
  const json::Value* providers = array_member(document, "providers");
  if (providers == nullptr) {
    return result;
  }
  const json::Value* models = array_member(document, "models");
  for (const json::Value& entry : *providers) {
    const json::Value* name_value = providers_file_member(entry, "name");
    if (name_value == nullptr || !name_value->is_string()) {
      continue;
    }
    const std::string name = name_value->get<std::string>();
    json::Value provider = entry;
    provider.erase("name");
    json::Value owned = json::Value::array();
    if (models != nullptr) {
      for (const json::Value& model : *models) {
        const json::Value* owner = providers_file_member(model, "provider");
        if (owner == nullptr || !owner->is_string() ||
            owner->get_ref<const std::string&>() != name) {
          continue;
        }
        json::Value copy = model;
        copy.erase("provider");
        const json::Value* prompt = providers_file_member(copy, "maxPromptTokens");
        const auto implied = derived_max_prompt_tokens(copy);
        if (prompt != nullptr && prompt->is_number() && implied &&
            prompt->get<double>() == *implied) {
          copy.erase("maxPromptTokens");
        }
        owned.push_back(std::move(copy));
      }
    }
    result[name] = json::Value{{"provider", std::move(provider)}, {"models", std::move(owned)}};
  }
  return result;
}

std::optional<std::string> copilot_default_model_owner(
    const std::optional<std::string>& default_model, const json::Value& document) {
  if (!default_model) {
    return std::nullopt;
  }
  const auto slash = default_model->find('/');
  if (slash == std::string::npos || slash == 0) {
    return std::nullopt;
  }
  std::string key = default_model->substr(0, slash);
  if (!copilot_has_provider(document, key)) {
    return std::nullopt;
  }
  return key;
}

Status ensure_copilot_default_model_kept(const std::optional<std::string>& default_model,
                                         const json::Value& document, std::string_view key,
                                         const json::Value* new_settings) {
  const auto owner = copilot_default_model_owner(default_model, document);
  if (!owner || *owner != key) {
    return {};
  }
  if (new_settings == nullptr) {
    return fail(AppError::localized(
        "copilot.provider.default_cannot_remove",
        fmt::format(
            "「{}」是 GitHub Copilot CLI 当前的默认模型，先在 Copilot 里用 /model 换一个再移除",
            key),
        fmt::format("\"{}\" is GitHub Copilot CLI's current default model. Select another model "
                    "with /model in Copilot before removing it",
                    key)));
  }
  const std::string model_id = default_model->substr(default_model->find('/') + 1);
  if (const json::Value* models = array_member(*new_settings, "models")) {
    for (const json::Value& model : *models) {
      const json::Value* id = providers_file_member(model, "id");
      if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == model_id) {
        return {};
      }
    }
  }
  return fail(AppError::localized(
      "copilot.provider.default_model_cannot_drop",
      fmt::format(
          "「{}/{}」是 GitHub Copilot CLI 当前的默认模型，不能从这张卡里去掉；先在 Copilot 里用 "
          "/model 换一个再改",
          key, model_id),
      fmt::format("\"{}/{}\" is GitHub Copilot CLI's current default model and cannot be dropped "
                  "from this card. Select another model with /model in Copilot first",
                  key, model_id)));
}

CopilotModelSelection copilot_model_selection(const json::Value& settings) {
  const json::Value* env = providers_file_member(settings, "env");
  return {
      .model = env != nullptr ? trimmed_text(providers_file_member(*env, "COPILOT_MODEL")) : std::nullopt,
      .reasoning_effort = trimmed_text(providers_file_member(settings, "reasoningEffort")),
  };
}

bool copilot_settings_name_model(const json::Value& settings) {
  return copilot_model_selection(settings).model.has_value();
}

std::optional<std::string> copilot_reasoning_effort(const json::Value& settings) {
  return copilot_model_selection(settings).reasoning_effort;
}

}  // namespace tallowby::tools::copilot
