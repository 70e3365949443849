/*
 * Checks, builds and merges the providers.json document, and turns a card made of environment
 * variables into one with a provider and its models. A save runs through merge_copilot_provider:
 * the card is checked alone by validate_copilot_byom, its entries are built and put into a copy of
 * the document, and the whole copy is validated. The validators take a focus, the provider being
 * edited, whose fields are checked strictly, while the others get a looser check. Beyond constants
 * there is no shared state, and the first failure found is the one returned.
 */
#include "tools/copilot/providers_document.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <span>
#include <utility>

#include "core/unicode.hpp"
#include "tools/copilot/providers_file.hpp"

namespace tallowby::tools::copilot {

namespace {

constexpr std::string_view kInvalidKey = "copilot.providers.invalid";
constexpr std::string_view kAString = "a string";
constexpr std::string_view kAnObject = "an object";

AppError localized(std::string_view key, std::string zh, std::string en) {
  return AppError::localized(std::string(key), std::move(zh), std::move(en));
}

AppError invalid(std::string zh, std::string en) {
  return localized(kInvalidKey, std::move(zh), std::move(en));
}

const json::Value* member(const json::Value& object, std::string_view key) {
  return json::find_member(object, key);
}

std::string join(std::span<const std::string_view> values, std::string_view separator) {
  return fmt::format("{}", fmt::join(values, separator));
}

// Codes 0 to 31 and 127 to 159; tab and line breaks are among them.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Works on decoded characters, not bytes: the byte 0x85 is harmless as the second half of "Å" (C3
// 85), while C2 85 decodes to the control character 133.
bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const core::Utf8Char c = core::decode_utf8(text, i);
    if (is_control(c.code_point)) {
      return true;
    }
    i += c.len;
  }
  return false;
}

AppError provider_not_object() {
  return localized("copilot.validation.provider_not_object", "自带模型的 provider 必须是对象",
                   "The bring-your-own-model provider must be an object");
}

bool is_blank(std::string_view text) { return core::trim_white_space(text).empty(); }

// ---- field checks ---------------------------------------------------------------------------

Status check_choice_field(const json::Value& object, std::string_view label, std::string_view key,
                          std::span<const std::string_view> allowed) {
  // A missing member passes, as the field is optional. Null fails, and so does a text in another
  // letter case, since the match is exact.
  const json::Value* value = member(object, key);
  if (value == nullptr) {
    return {};
  }
  if (value->is_string()) {
    for (std::string_view choice : allowed) {
      if (value->get_ref<const std::string&>() == choice) {
        return {};
      }
    }
  }
  const std::string values = join(allowed, " / ");
  return fail(invalid(fmt::format("{} 的 {} 只能是 {}", label, key, values),
                      fmt::format("{} of {} must be one of {}", key, label, values)));
}

AppError wrong_kind(std::string_view label, std::string_view key, std::string_view phrase) {
  return invalid(fmt::format("{} 的 {} 必须是{}", label, key, phrase),
                 fmt::format("{} of {} must be {}", key, label, phrase));
}

// Absence passes but null does not; check_optional_string is the one that takes null.
Status check_string_field(const json::Value& object, std::string_view label, std::string_view key) {
  const json::Value* value = member(object, key);
  if (value != nullptr && !value->is_string()) {
    return fail(wrong_kind(label, key, kAString));
  }
  return {};
}

// Like check_string_field, but a null value counts as absent.
Status check_optional_string(const json::Value& object, std::string_view label,
                             std::string_view key) {
  const json::Value* value = member(object, key);
  if (value != nullptr && !value->is_null() && !value->is_string()) {
    return fail(wrong_kind(label, key, kAString));
  }
  return {};
}

Status check_object_field(const json::Value& object, std::string_view label, std::string_view key) {
  const json::Value* value = member(object, key);
  if (value != nullptr && !value->is_object()) {
    return fail(wrong_kind(label, key, kAnObject));
  }
  return {};
}

// Stops at the first unknown name. The callers for providers and models hold only the focused
// provider to a list, so an unknown field elsewhere in the file does not block a save.
Status check_allowed_keys(const json::Value& object, std::string_view label,
                          std::span<const std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view name : allowed) {
      known = known || key == name;
    }
    if (!known) {
      return fail(invalid(
          fmt::format("{} 有 Copilot 不认的字段「{}」（会导致 Copilot 无法启动）", label, key),
          fmt::format(
              "{} has a field Copilot does not accept: \"{}\" (Copilot would fail to start)", label,
              key)));
    }
  }
  return {};
}

// Takes a whole number from 0 to 4294967295 however the JSON stored it: 4096 and 4096.0 pass,
// while -1, 4096.5, 4294967296 and "4096" fail. Each stored kind is read as itself, so a large
// unsigned number is not squeezed into a signed one before the comparison.
bool is_token_count(const json::Value& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= 4294967295ULL;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    return number >= 0 && number <= 4294967295LL;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    return std::isfinite(number) && std::floor(number) == number && number >= 0 &&
           number <= 4294967295.0;
  }
  return false;
}

// Expects an object, which validate_model_entry has checked. The mode is settled first, because it
// decides which keys are allowed and whether content is required.
Status validate_system_message(const json::Value& message, const std::string& label) {
  static constexpr std::array<std::string_view, 2> kPlainKeys = {"mode", "content"};
  static constexpr std::array<std::string_view, 3> kCustomizeKeys = {"mode", "content", "sections"};
  static constexpr std::array<std::string_view, 2> kSectionKeys = {"action", "content"};
  static constexpr std::array<std::string_view, 4> kActions = {"append", "prepend", "replace",
                                                               "remove"};
  // A missing or null mode counts as append, so a message with sections must name customize
  // itself.
  std::string mode = "append";
  if (const json::Value* value = member(message, "mode"); value != nullptr && !value->is_null()) {
    const bool known =
        value->is_string() && (*value == "append" || *value == "replace" || *value == "customize");
    if (!known) {
      return fail(invalid(fmt::format("{}.mode 必须是 append、replace 或 customize", label),
                          fmt::format("{}.mode must be append, replace, or customize", label)));
    }
    mode = value->get<std::string>();
  }
  // Only customize may carry sections: {"mode": "replace", "content": "x", "sections": {}} fails
  // here on the key, before its value is looked at.
  if (mode == "customize") {
    TRY_VOID(check_allowed_keys(message, label, kCustomizeKeys));
  } else {
    TRY_VOID(check_allowed_keys(message, label, kPlainKeys));
  }
  if (mode == "replace") {
    const json::Value* content = member(message, "content");
    if (content == nullptr || !content->is_string()) {
      return fail(invalid(fmt::format("{}.content 在 replace 模式下必须是字符串", label),
                          fmt::format("{}.content must be a string in replace mode", label)));
    }
  }
  // For replace this is already settled; in the other two modes content may be missing, null or a
  // string.
  TRY_VOID(check_optional_string(message, label, "content"));
  const json::Value* sections = member(message, "sections");
  if (sections == nullptr || sections->is_null()) {
    return {};
  }
  if (!sections->is_object()) {
    return fail(invalid(fmt::format("{}.sections 必须是对象", label),
                        fmt::format("{}.sections must be an object", label)));
  }
  for (const auto& [key, section] : sections->items()) {
    const std::string path = fmt::format("{}.sections.{}", label, key);
    if (!section.is_object()) {
      return fail(
          invalid(fmt::format("{} 必须是对象", path), fmt::format("{} must be an object", path)));
    }
    TRY_VOID(check_allowed_keys(section, path, kSectionKeys));
    // check_choice_field lets a missing member pass, so the required action needs a test of its
    // own. A null action gets past this one and fails in the next.
    if (member(section, "action") == nullptr) {
      return fail(
          invalid(fmt::format("{} 缺少 action", path), fmt::format("{} is missing action", path)));
    }
    TRY_VOID(check_choice_field(section, path, "action", kActions));
    TRY_VOID(check_optional_string(section, path, "content"));
  }
  return {};
}

// Adds the entry's name to names, against which validate_model_entry later looks up each model's
// provider. The name is read first, since the focus test and the later messages depend on it;
// until then the entry is called by its index, as in providers[2].
Status validate_provider_entry(const json::Value& entry, std::size_t index,
                               const std::optional<std::string>& focus,
                               std::set<std::string>& names) {
  static constexpr std::array<std::string_view, 11> kProviderKeys = {"name",
                                                                     "type",
                                                                     "wireApi",
                                                                     "transport",
                                                                     "baseUrl",
                                                                     "apiKey",
                                                                     "bearerToken",
                                                                     "azure",
                                                                     "headers",
                                                                     "modelProvider",
                                                                     "hasBearerTokenProvider"};
  static constexpr std::array<std::string_view, 3> kTypes = {"openai", "azure", "anthropic"};
  static constexpr std::array<std::string_view, 2> kWireApis = {"completions", "responses"};
  static constexpr std::array<std::string_view, 2> kTransports = {"http", "websockets"};
  const std::string path = fmt::format("providers[{}]", index);
  if (!entry.is_object()) {
    return fail(
        invalid(fmt::format("{} 必须是对象", path), fmt::format("{} must be an object", path)));
  }
  const std::string* name = json::find_string(entry, "name");
  if (name == nullptr || name->empty()) {
    return fail(
        invalid(fmt::format("{} 缺少 name", path), fmt::format("{} is missing name", path)));
  }
  const std::string zh = fmt::format("供应商「{}」", *name);
  const std::string en = fmt::format("provider \"{}\"", *name);
  if (focus && *focus == *name) {
    TRY_VOID(check_allowed_keys(entry, zh, kProviderKeys));
  }
  // Labels join provider and model id with a slash: provider "a/b" with model "c" would read the
  // same as provider "a" with model "b/c".
  if (name->find('/') != std::string::npos) {
    return fail(invalid(fmt::format("{} 的名字不能含 /", zh),
                        fmt::format("The name of {} must not contain /", en)));
  }
  // insert answers false for a name already taken, so the later entry is the one refused. The
  // comparison is exact: "A" and "a" are two providers.
  if (!names.insert(*name).second) {
    return fail(invalid(fmt::format("{} 重名", zh), fmt::format("Duplicate {}", en)));
  }
  TRY_VOID(check_choice_field(entry, en, "type", kTypes));
  TRY_VOID(check_choice_field(entry, en, "wireApi", kWireApis));
  TRY_VOID(check_choice_field(entry, en, "transport", kTransports));
  const json::Value* transport = member(entry, "transport");
  const json::Value* wire_api = member(entry, "wireApi");
  // A missing wireApi does not count as responses, so websockets needs it written out.
  if (transport != nullptr && *transport == "websockets" &&
      !(wire_api != nullptr && *wire_api == "responses")) {
    return fail(invalid(fmt::format("{} 用 websockets 时 wireApi 必须是 responses", zh),
                        fmt::format("{} uses websockets, which needs wireApi \"responses\"", en)));
  }
  const std::string* base_url = json::find_string(entry, "baseUrl");
  // Only a blank address is refused here. The http(s) form is checked in validate_copilot_byom, so
  // it is asked of the saved card and not of the other entries in the file.
  if (base_url == nullptr || is_blank(*base_url)) {
    return fail(
        invalid(fmt::format("{} 缺少 baseUrl", zh), fmt::format("{} is missing baseUrl", en)));
  }
  for (std::string_view key : {"apiKey", "bearerToken", "modelProvider"}) {
    TRY_VOID(check_string_field(entry, en, key));
  }
  if (const json::Value* flag = member(entry, "hasBearerTokenProvider");
      flag != nullptr && !flag->is_boolean()) {
    return fail(wrong_kind(en, "hasBearerTokenProvider", "a boolean"));
  }
  TRY_VOID(check_object_field(entry, en, "azure"));
  if (const json::Value* headers = member(entry, "headers"); headers != nullptr) {
    // An empty object passes; null, a list or a single non-text value fails.
    bool strings = headers->is_object();
    if (strings) {
      for (const auto& [key, value] : headers->items()) {
        strings = strings && value.is_string();
      }
    }
    if (!strings) {
      return fail(wrong_kind(en, "headers", "an object of strings"));
    }
  }
  return {};
}

// Needs names to be complete, so it runs after the providers. seen holds pairs of provider and id:
// the same id may stand under two providers, but not twice under one.
Status validate_model_entry(const json::Value& model, std::size_t index,
                            const std::optional<std::string>& focus,
                            const std::set<std::string>& names,
                            std::set<std::pair<std::string, std::string>>& seen) {
  static constexpr std::array<std::string_view, 11> kModelKeys = {"id",
                                                                  "provider",
                                                                  "wireModel",
                                                                  "modelId",
                                                                  "name",
                                                                  "maxPromptTokens",
                                                                  "maxContextWindowTokens",
                                                                  "maxOutputTokens",
                                                                  "capabilities",
                                                                  "systemMessage",
                                                                  "metadata"};
  const std::string path = fmt::format("models[{}]", index);
  if (!model.is_object()) {
    return fail(
        invalid(fmt::format("{} 必须是对象", path), fmt::format("{} must be an object", path)));
  }
  const std::string* id = json::find_string(model, "id");
  if (id == nullptr || is_blank(*id)) {
    return fail(invalid(fmt::format("{} 缺少 id", path), fmt::format("{} is missing id", path)));
  }
  const std::string* provider = json::find_string(model, "provider");
  if (provider == nullptr) {
    return fail(invalid(fmt::format("模型「{}」缺少 provider", *id),
                        fmt::format("Model \"{}\" is missing provider", *id)));
  }
  if (names.count(*provider) == 0) {
    return fail(invalid(fmt::format("模型「{}」引用了不存在的供应商「{}」", *id, *provider),
                        fmt::format("Model \"{}\" refers to a provider that does not exist: \"{}\"",
                                    *id, *provider)));
  }
  if (!seen.emplace(*provider, *id).second) {
    return fail(
        invalid(fmt::format("供应商「{}」下的模型「{}」重复", *provider, *id),
                fmt::format("Duplicate model \"{}\" under provider \"{}\"", *id, *provider)));
  }
  const bool focused = focus && *focus == *provider;
  const std::string label = fmt::format("model \"{}/{}\"", *provider, *id);
  if (focused) {
    TRY_VOID(check_allowed_keys(model, path, kModelKeys));
  }
  for (std::string_view key : {"wireModel", "modelId", "name"}) {
    TRY_VOID(check_string_field(model, label, key));
  }
  // A limit may be left out, but a null one fails.
  for (std::string_view key : {"maxPromptTokens", "maxContextWindowTokens", "maxOutputTokens"}) {
    const json::Value* value = member(model, key);
    if (value != nullptr && !is_token_count(*value)) {
      return fail(wrong_kind(label, key, "a whole number from 0 to 4294967295"));
    }
  }
  // Has to come before validate_system_message, which reads the message as an object.
  for (std::string_view key : {"capabilities", "systemMessage", "metadata"}) {
    TRY_VOID(check_object_field(model, label, key));
  }
  // Models of other providers stop here: the relation between their limits and the inside of their
  // system messages stay unchecked, so they cannot block an edit of the focused one.
  if (!focused) {
    return {};
  }
  const json::Value* window = member(model, "maxContextWindowTokens");
  const json::Value* output = member(model, "maxOutputTokens");
  // Equal limits fail too: a window of 8192 with an output of 8192 leaves no input, while 8192
  // with 4096 passes. Both are at most 4294967295 by now, which a double holds exactly, so the
  // comparison loses nothing.
  if (window != nullptr && output != nullptr && window->is_number() && output->is_number() &&
      window->get<double>() <= output->get<double>()) {
    return fail(invalid(
        fmt::format("{} 的最大输出必须小于上下文窗口，才能为输入留出空间", label),
        fmt::format(
            "maxOutputTokens of {} must be smaller than maxContextWindowTokens to leave room "
            "for input",
            label)));
  }
  if (const json::Value* message = member(model, "systemMessage")) {
    TRY_VOID(validate_system_message(*message, label + ".systemMessage"));
  }
  return {};
}

// Searches depth-first and records the path of the first control character in hit; once hit is
// set, the loops and calls on every level end. top marks the root, whose members are named without
// a leading dot.
void find_control(const json::Value& value, const std::string& path, bool top,
                  std::optional<std::string>& hit) {
  if (hit) {
    return;
  }
  if (value.is_string()) {
    if (has_control_char(value.get_ref<const std::string&>())) {
      hit = path;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size() && !hit; ++i) {
      find_control(value[i], fmt::format("{}[{}]", path, i), false, hit);
    }
  } else if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      // A bad value in the first provider's headers is reported as "providers[0].headers.X-A": the
      // bare name at the top, then the index, then a dot before each further member.
      const std::string child_path = top ? key : fmt::format("{}.{}", path, key);
      // Member names can carry control characters too, and are tested before the value they lead
      // to.
      if (has_control_char(key)) {
        hit = child_path;
        return;
      }
      find_control(child, child_path, false, hit);
      if (hit) {
        return;
      }
    }
  }
}

}  // namespace

// None means no control character was found. When the whole value is one bad string its path is
// empty, so callers must test the optional and not the text.
std::optional<std::string> find_control_char_path(const json::Value& value) {
  std::optional<std::string> hit;
  find_control(value, "", true, hit);
  return hit;
}

// Providers go before models, because a model may only name a provider already collected in names.
// Either list may be missing, but a non-empty models list cannot pass without providers. With no
// focus, provider and model entries are not held to the lists of known fields.
Status validate_copilot_providers(const json::Value& document,
                                  const std::optional<std::string>& focus) {
  if (!document.is_object()) {
    return fail(invalid("providers.json 必须是 JSON 对象", "providers.json must be a JSON object"));
  }
  const json::Value* providers = member(document, "providers");
  if (providers != nullptr && !providers->is_array()) {
    return fail(invalid("providers.json 的 providers 必须是数组",
                        "providers in providers.json must be an array"));
  }
  const json::Value* models = member(document, "models");
  if (models != nullptr && !models->is_array()) {
    return fail(invalid("providers.json 的 models 必须是数组",
                        "models in providers.json must be an array"));
  }
  std::set<std::string> names;
  if (providers != nullptr) {
    for (std::size_t i = 0; i < providers->size(); ++i) {
      TRY_VOID(validate_provider_entry((*providers)[i], i, focus, names));
    }
  }
  std::set<std::pair<std::string, std::string>> seen;
  if (models != nullptr) {
    for (std::size_t i = 0; i < models->size(); ++i) {
      TRY_VOID(validate_model_entry((*models)[i], i, focus, names, seen));
    }
  }
  return {};
}

// ---- card settings --------------------------------------------------------------------------

Status validate_copilot_settings(std::string_view id, const json::Value& settings) {
  static constexpr std::array<std::string_view, 7> kEfforts = {"none", "minimal", "low", "medium",
                                                               "high", "xhigh",   "max"};
  // A card has one of two forms: with a provider member it is checked as a provider with its
  // models, otherwise as a set of environment variables. reasoningEffort is checked first for
  // both.
  if (!settings.is_object()) {
    return fail(localized("copilot.validation.not_object",
                          "GitHub Copilot CLI 配置必须是 JSON 对象",
                          "GitHub Copilot CLI configuration must be a JSON object"));
  }
  if (const json::Value* effort = member(settings, "reasoningEffort");
      effort != nullptr && !effort->is_null()) {
    bool known = false;
    if (effort->is_string()) {
      // Trimmed before the comparison, and blank counts as unset: " high " and "" pass, "High"
      // does not.
      const std::string_view text = core::trim_white_space(effort->get_ref<const std::string&>());
      known = text.empty();
      for (std::string_view choice : kEfforts) {
        known = known || text == choice;
      }
    }
    if (!known) {
      const std::string values = join(kEfforts, " / ");
      return fail(localized("copilot.validation.invalid_reasoning_effort",
                            fmt::format("推理强度只能是 {}", values),
                            fmt::format("Reasoning effort must be one of {}", values)));
    }
  }
  // The member's presence decides, not its kind: a null provider goes to validate_copilot_byom and
  // is refused there, and env is not looked at.
  if (settings.contains("provider")) {
    return validate_copilot_byom(id, settings);
  }
  const json::Value* env = member(settings, "env");
  if (env == nullptr) {
    return {};
  }
  if (!env->is_object()) {
    return fail(localized("copilot.validation.env_not_object",
                          "GitHub Copilot CLI 的 env 必须是对象",
                          "GitHub Copilot CLI env must be an object"));
  }
  for (const auto& [name, value] : env->items()) {
    // A null variable is let through like one that is not there.
    if (value.is_null()) {
      continue;
    }
    if (!value.is_string()) {
      return fail(localized(
          "copilot.validation.env_not_string",
          fmt::format("GitHub Copilot CLI 环境变量 {} 必须是字符串", name),
          fmt::format("GitHub Copilot CLI environment variable {} must be a string", name)));
    }
    std::string text = value.get<std::string>();
    // This variable may hold one header per line, as parse_header_lines reads it, so its line
    // breaks are taken out of the local copy before the test. A tab in it still fails, and in
    // other variables a line break does too.
    if (name == "COPILOT_PROVIDER_HEADERS") {
      std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    }
    if (has_control_char(text)) {
      return fail(localized(
          "copilot.validation.env_multiline",
          fmt::format("GitHub Copilot CLI 环境变量 {} 不能包含控制字符", name),
          fmt::format("GitHub Copilot CLI environment variable {} must not contain control "
                      "characters",
                      name)));
    }
  }
  return {};
}

// Goes from the card's own fields to a trial document with this one provider, which then passes
// the same validation as the real file. The card is thus judged on the entries that would be
// written, derived limits included.
Status validate_copilot_byom(std::string_view id, const json::Value& settings) {
  // The length is counted in code points, not bytes, so "é" counts once although it takes two
  // bytes in UTF-8.
  bool id_ok = !id.empty() && core::code_point_count(id) <= kMaxProviderIdChars &&
               id.find('/') == std::string_view::npos;
  for (std::size_t i = 0; id_ok && i < id.size();) {
    // Invalid UTF-8 is refused along with whitespace and control characters, and the first bad
    // character ends the loop.
    const core::Utf8Char c = core::decode_utf8(id, i);
    id_ok = c.valid && !is_control(c.code_point) && !core::is_white_space(c.code_point);
    i += c.len;
  }
  if (!id_ok) {
    return fail(localized(
        "copilot.validation.invalid_provider_id",
        fmt::format("供应商 ID「{}」不可用：不能为空，不能含 / 、空白或控制字符，最多 {} 个字符",
                    id, kMaxProviderIdChars),
        fmt::format("Provider ID \"{}\" is invalid: it must be non-empty, without /, whitespace "
                    "or control characters, and at most {} characters",
                    id, kMaxProviderIdChars)));
  }
  const json::Value* provider = member(settings, "provider");
  if (provider == nullptr || !provider->is_object()) {
    return fail(provider_not_object());
  }
  const std::string* base_url = json::find_string(*provider, "baseUrl");
  // A missing baseUrl becomes an empty text, which split_http_url refuses, so it gets the same
  // message as a malformed address.
  const std::string url = base_url != nullptr ? *base_url : std::string();
  if (!split_http_url(url)) {
    return fail(localized("copilot.validation.invalid_base_url",
                          fmt::format("接口地址不是有效的 http(s) 地址: {}", url),
                          fmt::format("The endpoint is not a valid http(s) URL: {}", url)));
  }
  const json::Value* models = member(settings, "models");
  // Stricter than build_copilot_model_entries, which answers an empty list when models is missing.
  if (models == nullptr || !models->is_array() || models->empty()) {
    return fail(localized("copilot.validation.missing_model", "自带模型至少要有一个模型",
                          "Bring-your-own-model providers need at least one model"));
  }
  json::Value candidate = json::Value::object();
  candidate["providers"] = json::Value::array({TRY(build_copilot_provider_entry(id, settings))});
  candidate["models"] = TRY(build_copilot_model_entries(id, settings));
  // Run on the trial document, so the path names the place the value would take in the file, such
  // as models[0].name.
  if (auto path = find_control_char_path(candidate)) {
    return fail(localized(
        "copilot.validation.control_chars", fmt::format("{} 不能包含换行等控制字符", *path),
        fmt::format("{} must not contain control characters such as line breaks", *path)));
  }
  // With the id as focus, the card's unknown fields are refused and its limits and system messages
  // are checked in full.
  return validate_copilot_providers(candidate, std::string(id));
}

// The card's id becomes the name in the file. A name inside the card's provider is skipped, or it
// would overwrite the id and cut the link to the models.
Result<json::Value> build_copilot_provider_entry(std::string_view id, const json::Value& settings) {
  const json::Value* provider = member(settings, "provider");
  if (provider == nullptr || !provider->is_object()) {
    return fail(provider_not_object());
  }
  json::Value entry = json::Value::object();
  entry["name"] = std::string(id);
  for (const auto& [key, value] : provider->items()) {
    if (key != "name") {
      entry[key] = value;
    }
  }
  return entry;
}

// Makes one entry per model, each tied to its provider through id. Missing models give an empty
// list, while models of the wrong kind are an error.
Result<json::Value> build_copilot_model_entries(std::string_view id, const json::Value& settings) {
  json::Value entries = json::Value::array();
  const json::Value* models = member(settings, "models");
  if (models == nullptr) {
    return entries;
  }
  if (!models->is_array()) {
    return fail(localized("copilot.validation.models_not_array", "自带模型的 models 必须是数组",
                          "The bring-your-own-model models must be an array"));
  }
  for (const json::Value& model : *models) {
    if (!model.is_object()) {
      return fail(localized("copilot.validation.model_not_object", "每个模型都必须是对象",
                            "Each model must be an object"));
    }
    json::Value entry = json::Value::object();
    // Left out when missing and not made up, so that validate_model_entry reports it.
    if (const json::Value* model_id = member(model, "id")) {
      entry["id"] = *model_id;
    }
    entry["provider"] = std::string(id);
    // A provider member inside the model is dropped, since another name there would detach the
    // model from its card.
    for (const auto& [key, value] : model.items()) {
      if (key != "id" && key != "provider") {
        entry[key] = value;
      }
    }
    // A value the card gives is kept as it is, even a null, which validation then refuses. Only a
    // missing one is derived, and it stays missing when nothing can be derived.
    if (!model.contains("maxPromptTokens")) {
      if (auto derived = derived_max_prompt_tokens(model)) {
        entry["maxPromptTokens"] = static_cast<std::uint64_t>(*derived);
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// ---- merge ----------------------------------------------------------------------------------

Result<json::Value> merge_copilot_provider(const json::Value& document, std::string_view id,
                                           const json::Value* settings, bool refuse_existing) {
  // Answers a changed copy and leaves document alone; writing the file is up to the caller. Null
  // settings ask for the removal of id, otherwise the card is added or takes the place of the one
  // with that name.
  if (!document.is_object()) {
    return fail(invalid("providers.json 必须是 JSON 对象", "providers.json must be a JSON object"));
  }
  json::Value next = document;
  // An element that is no object, or whose key holds no text, belongs to no provider. It is
  // carried over, and the validation of the result judges it.
  const auto owned_by = [&](const json::Value& element, std::string_view key) {
    const std::string* text = element.is_object() ? json::find_string(element, key) : nullptr;
    return text != nullptr && *text == id;
  };
  std::optional<std::size_t> found;
  if (const json::Value* providers = member(next, "providers");
      providers != nullptr && providers->is_array()) {
    for (std::size_t i = 0; i < providers->size() && !found; ++i) {
      if (owned_by((*providers)[i], "name")) {
        found = i;
      }
    }
  }
  if (settings == nullptr) {
    // With nothing to remove the copy goes back without validation, so this path also succeeds
    // when other entries would fail it.
    if (!found) {
      return next;
    }
    json::Value& providers = next["providers"];
    providers.erase(*found);
    // The provider's models have to go with it: one left behind would name a provider that no
    // longer exists and fail the validation below.
    if (json::Value* models = next.contains("models") ? &next["models"] : nullptr;
        models != nullptr && models->is_array()) {
      json::Value kept = json::Value::array();
      for (json::Value& model : *models) {
        if (!owned_by(model, "provider")) {
          kept.push_back(std::move(model));
        }
      }
      *models = std::move(kept);
    }
    TRY_VOID(validate_copilot_providers(next, std::nullopt));
    return next;
  }
  // Comes before the test for an existing provider, so a faulty card is reported as faulty even
  // when its id is taken.
  TRY_VOID(validate_copilot_byom(id, *settings));
  if (found && refuse_existing) {
    return fail(localized("copilot.provider.exists",
                          fmt::format("GitHub Copilot CLI 的 providers.json 里已经有「{}」", id),
                          fmt::format("GitHub Copilot CLI providers.json already has \"{}\"", id)));
  }
  json::Value entry = TRY(build_copilot_provider_entry(id, *settings));
  json::Value new_models = TRY(build_copilot_model_entries(id, *settings));
  // A missing list is created, while one of another kind, null included, is refused and not
  // replaced.
  if (!next.contains("providers")) {
    next["providers"] = json::Value::array();
  }
  json::Value& providers = next["providers"];
  if (!providers.is_array()) {
    return fail(invalid("providers.json 的 providers 必须是数组",
                        "providers in providers.json must be an array"));
  }
  // Replacing in place keeps the order of the providers; a new one goes last.
  if (found) {
    providers[*found] = std::move(entry);
  } else {
    providers.push_back(std::move(entry));
  }
  if (!next.contains("models")) {
    next["models"] = json::Value::array();
  }
  json::Value& models = next["models"];
  if (!models.is_array()) {
    return fail(invalid("providers.json 的 models 必须是数组",
                        "models in providers.json must be an array"));
  }
  // Takes the provider's old models out and notes where the first one stood, counted among the
  // models that stay. For id "a" and the models x1, a1, x2, a2 the kept list is x1, x2 and place
  // is 1, so the new models n1, n2 give x1, n1, n2, x2.
  json::Value kept = json::Value::array();
  std::optional<std::size_t> place;
  for (json::Value& model : models) {
    if (owned_by(model, "provider")) {
      place = place.value_or(kept.size());
    } else {
      kept.push_back(std::move(model));
    }
  }
  // A provider that had no models has no place, and its new ones go to the end.
  const std::size_t at = place.value_or(kept.size());
  json::Value merged = json::Value::array();
  // Runs one step past the last kept model; without it an insertion at the end, or into an empty
  // list, would not happen.
  for (std::size_t i = 0; i <= kept.size(); ++i) {
    if (i == at) {
      for (json::Value& model : new_models) {
        merged.push_back(std::move(model));
      }
    }
    if (i < kept.size()) {
      merged.push_back(std::move(kept[i]));
    }
  }
  models = std::move(merged);
  // The card has passed alone, but only the whole document shows a second provider of the same
  // name or a fault in another entry.
  TRY_VOID(validate_copilot_providers(next, std::string(id)));
  return next;
}

std::optional<HttpUrl> split_http_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string scheme = core::ascii_lower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") {
    return std::nullopt;
  }
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t path_start = std::min(url.find_first_of("/?#\\", authority_start), url.size());
  std::string_view host = url.substr(authority_start, path_start - authority_start);
  // From here on host only serves the checks. What stands before the last @ is user information,
  // which is cut off here but stays in origin.
  if (const auto at = host.rfind('@'); at != std::string_view::npos) {
    host = host.substr(at + 1);
  }
  // A bracketed host holds an IPv6 address, whose colons must not be taken for the start of a
  // port. A closing bracket at index 1 means "[]", which is empty.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close < 2) {
      return std::nullopt;
    }
  } else {
    // Drops the port, so a host of ":8080" ends up empty and is refused.
    host = host.substr(0, host.find(':'));
    if (host.empty()) {
      return std::nullopt;
    }
    for (char c : host) {
      if (c == ' ' || static_cast<unsigned char>(c) < 32) {
        return std::nullopt;
      }
    }
  }
  const std::size_t rest_start = std::min(url.find_first_of("?#", path_start), url.size());
  return HttpUrl{.origin = std::string(url.substr(0, path_start)),
                 .path = std::string(url.substr(path_start, rest_start - path_start)),
                 .rest = std::string(url.substr(rest_start))};
}

std::string render_copilot_providers(const json::Value& document) {
  return json::dump_pretty(document) + "\n";
}

// ---- environment form -----------------------------------------------------------------------

namespace {

// Blank counts as unset, so the conversion below treats an empty variable like a missing one.
std::optional<std::string> env_text(const json::Value& env, std::string_view name) {
  const std::string* value = json::find_string(env, name);
  if (value == nullptr) {
    return std::nullopt;
  }
  const std::string_view text = core::trim_white_space(*value);
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Reads decimal digits with an optional plus sign: "+128000" gives 128000, while "-1", "1e5",
// "12k" and a lone "+" give none.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  text = core::trim_white_space(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap around. After 1844674407370955161 the
    // digit 5 still fits, giving 18446744073709551615, and the digit 6 is refused.
    if (number > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    number = number * 10 + digit;
  }
  return number;
}

// Reads one "Name: value" header per line and takes a backslash followed by n as a line break too,
// so a variable written on one line can hold several headers. A later line replaces an earlier one
// with the same name.
json::Value parse_header_lines(std::string text) {
  std::string expanded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      expanded.push_back('\n');
      ++i;
    } else {
      expanded.push_back(text[i]);
    }
  }
  json::Value headers = json::Value::object();
  std::size_t start = 0;
  // start may equal the size, for an empty text or the empty line after a final break; the step to
  // end + 1 then passes the size and ends the loop.
  while (start <= expanded.size()) {
    std::size_t end = expanded.find('\n', start);
    if (end == std::string::npos) {
      end = expanded.size();
    }
    std::string_view line(expanded.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view name = core::trim_white_space(line.substr(0, colon));
      if (!name.empty()) {
        headers[std::string(name)] = std::string(core::trim_white_space(line.substr(colon + 1)));
      }
    }
    start = end + 1;
  }
  return headers;
}

}  // namespace

// Answers none when there is nothing to convert, as for a card that already has a provider object
// or one without a base URL variable. The result is not validated here.
std::optional<json::Value> convert_copilot_env_settings(const json::Value& settings) {
  if (!settings.is_object()) {
    return std::nullopt;
  }
  if (const json::Value* provider = member(settings, "provider");
      provider != nullptr && provider->is_object()) {
    return std::nullopt;
  }
  const json::Value* env = member(settings, "env");
  if (env == nullptr) {
    return std::nullopt;
  }
  const auto base_url = env_text(*env, "COPILOT_PROVIDER_BASE_URL");
  if (!base_url) {
    return std::nullopt;
  }
  json::Value provider = json::Value::object();
  // Sets the member only when the variable has text. An empty type, wireApi or transport would be
  // refused by check_choice_field, while a missing one passes.
  const auto put = [&](std::string_view key, std::string_view variable) {
    if (auto value = env_text(*env, variable)) {
      provider[std::string(key)] = *value;
    }
  };
  put("type", "COPILOT_PROVIDER_TYPE");
  put("wireApi", "COPILOT_PROVIDER_WIRE_API");
  put("transport", "COPILOT_PROVIDER_TRANSPORT");
  provider["baseUrl"] = *base_url;
  put("apiKey", "COPILOT_PROVIDER_API_KEY");
  put("bearerToken", "COPILOT_PROVIDER_BEARER_TOKEN");
  // The provider form wants an object under azure, as check_object_field demands, so the version
  // goes in as its apiVersion.
  if (auto version = env_text(*env, "COPILOT_PROVIDER_AZURE_API_VERSION")) {
    provider["azure"] = json::Value{{"apiVersion", *version}};
  }
  if (auto lines = env_text(*env, "COPILOT_PROVIDER_HEADERS")) {
    json::Value headers = parse_header_lines(*lines);
    // A text without a usable header line leaves headers out.
    if (!headers.empty()) {
      provider["headers"] = std::move(headers);
    }
  }
  json::Value models = json::Value::array();
  const auto model_id = env_text(*env, "COPILOT_PROVIDER_MODEL_ID");
  const auto wire_model = env_text(*env, "COPILOT_PROVIDER_WIRE_MODEL");
  // The id comes from COPILOT_MODEL, else the model id, else the wire model. COPILOT_MODEL "a"
  // with the wire model "b" gives id "a" and wireModel "b"; the wire model "b" alone gives id "b"
  // and no wireModel, which would only repeat it.
  std::optional<std::string> id = env_text(*env, "COPILOT_MODEL");
  if (!id) {
    id = model_id ? model_id : wire_model;
  }
  // Without any of the three names the list built here stays empty, which validate_copilot_byom
  // does not accept.
  if (id) {
    json::Value model = json::Value::object();
    model["id"] = *id;
    if (wire_model && *wire_model != *id) {
      model["wireModel"] = *wire_model;
    }
    if (model_id && *model_id != *id) {
      model["modelId"] = *model_id;
    }
    for (auto [key, variable] :
         {std::pair{"maxPromptTokens", "COPILOT_PROVIDER_MAX_PROMPT_TOKENS"},
          std::pair{"maxOutputTokens", "COPILOT_PROVIDER_MAX_OUTPUT_TOKENS"}}) {
      if (auto text = env_text(*env, variable)) {
        // A limit that is no whole number is dropped and does not stop the conversion. One above
        // 4294967295 gets through and is left for is_token_count to refuse.
        if (auto number = whole_number(*text)) {
          model[key] = *number;
        }
      }
    }
    models.push_back(std::move(model));
  }
  json::Value result = json::Value::object();
  result["provider"] = std::move(provider);
  result["models"] = std::move(models);
  // Carries over the card's other members, such as reasoningEffort. env stays behind, so the
  // result has the provider form alone.
  for (const auto& [key, value] : settings.items()) {
    if (key != "env") {
      result[key] = value;
    }
  }
  return result;
}

}  // namespace tallowby::tools::copilot
