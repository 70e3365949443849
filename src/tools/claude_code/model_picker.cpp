/*
 * Turns the model members of a provider's `env` into the options of a model picker. The build
 * walks the families by index; a family with a model gives an entry, and the entry gives an
 * option. An entry keeps only its family's index and looks up the keys and label again through the
 * table. A "[1m]" ending stays in the entry's model but is taken off for the fallback display name
 * and the description.
 */
#include "tools/claude_code/model_picker.hpp"

#include <fmt/format.h>

#include <array>

#include "core/unicode.hpp"

namespace tallowby::tools::claude_code {
namespace {

// The position is the `family` index kept in entries and also the order of the options, so a
// reordering changes both.
constexpr std::array<ClaudeFamily, kClaudeFamilyCount> kFamilies = {{
    {"opus", "Opus", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
     "ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION"},
    {"fable", "Fable", "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME",
     "ANTHROPIC_DEFAULT_FABLE_MODEL_DESCRIPTION"},
    {"sonnet", "Sonnet", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
     "ANTHROPIC_DEFAULT_SONNET_MODEL_DESCRIPTION"},
    {"haiku", "Haiku", "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
     "ANTHROPIC_DEFAULT_HAIKU_MODEL_DESCRIPTION"},
}};

// A string member whose trimmed text is not empty, trimmed; anything else is absent.
std::optional<std::string> text_field(const json::Value& object, std::string_view key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  std::string_view trimmed = core::trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

constexpr std::string_view k1m = "[1m]";

// The size test keeps the subtraction from wrapping on short names. Case is ignored, so "[1M]"
// counts too.
bool has_1m_suffix(std::string_view model) {
  return model.size() >= k1m.size() &&
         core::ascii_lower(model.substr(model.size() - k1m.size())) == k1m;
}

// Takes off one suffix and then the space before it: "m-1 [1M]" gives "m-1".
std::string without_1m_suffix(std::string_view model) {
  if (has_1m_suffix(model)) {
    model.remove_suffix(k1m.size());
  }
  return std::string(core::trim_white_space(model));
}

}  // namespace

// An index of kClaudeFamilyCount or more makes at() throw std::out_of_range.
const ClaudeFamily& claude_family(std::size_t index) { return kFamilies.at(index); }

ClaudeFamilyModelEntry claude_family_model_entry(const json::Value& env, std::size_t family,
                                                 std::string model) {
  ClaudeFamilyModelEntry entry;
  // The display name must be worked out before `model` is moved into the entry.
  entry.display =
      text_field(env, claude_family(family).name_key).value_or(without_1m_suffix(model));
  entry.model = std::move(model);
  entry.family = family;
  return entry;
}

std::optional<ClaudeFamilyModelEntry> claude_family_env_entry(const json::Value& env,
                                                              std::size_t family) {
  auto model = text_field(env, claude_family(family).model_key);
  if (!model) {
    return std::nullopt;
  }
  return claude_family_model_entry(env, family, std::move(*model));
}

std::string claude_model_option_description(const ClaudeFamilyModelEntry& entry,
                                            const json::Value& env,
                                            std::string_view provider_name) {
  // A description set in `env` is used as it stands, without provider name or "1M" mark.
  if (auto described = text_field(env, claude_family(entry.family).description_key)) {
    return *described;
  }
  const std::string model = without_1m_suffix(entry.model);
  const std::string_view name = core::trim_white_space(provider_name);
  std::string text = name.empty() ? model : fmt::format("{} · {}", name, model);
  // For provider "P" and model "m-1[1m]" the text becomes "P · m-1 · 1M"; with a blank provider
  // name it is "m-1 · 1M".
  if (has_1m_suffix(entry.model)) {
    text = fmt::format("{} · {}", text, "1M");
  }
  return text;
}

json::Value claude_model_picker_option(const ClaudeFamilyModelEntry& entry, const json::Value& env,
                                       std::string_view provider_name) {
  const ClaudeFamily& family = claude_family(entry.family);
  json::Value option = json::Value::object();
  option["model"] = family.word;
  // A model that is nothing but "[1m]" leaves the display empty; the label then shows the raw
  // model.
  option["label"] =
      fmt::format("{} · {}", family.label, entry.display.empty() ? entry.model : entry.display);
  option["description"] = claude_model_option_description(entry, env, provider_name);
  return option;
}

json::Value build_claude_model_picker(const json::Value& env, std::string_view provider_name) {
  json::Value options = json::Value::array();
  for (std::size_t i = 0; i < kClaudeFamilyCount; ++i) {
    if (auto entry = claude_family_env_entry(env, i)) {
      options.push_back(claude_model_picker_option(*entry, env, provider_name));
    }
  }
  json::Value picker = json::Value::object();
  // Has to be read before `options` is moved away on the next line.
  picker["replaceBuiltInOptions"] = !options.empty();
  picker["options"] = std::move(options);
  return picker;
}

}  // namespace tallowby::tools::claude_code
