/*
 * Recognises two things in the text of a config.toml: a `custom` provider that merely repeats
 * OpenAI's own service, and a vendor from two fixed lists. Stripping edits the parsed document
 * only after every condition of the match holds, and otherwise hands the input back byte for byte.
 * The vendor check tries the active provider's host first and then the model name. No state is
 * kept between calls.
 */
#include "tools/codex/model_providers.hpp"

#include <algorithm>
#include <array>

#include "core/toml_doc.hpp"
#include "core/unicode.hpp"
#include "mode/codex_readers.hpp"
#include "tools/codex/files.hpp"

namespace tallowby::tools::codex {

namespace {

constexpr std::array<std::string_view, 11> kListedDomains = {
    "xiaomimimo.com", "longcat.chat", "minimax.io", "minimax.cn",
    "minimaxi.com",   "stepfun.com",  "stepfun.ai", "qianfan.baidubce.com",
    "xf-yun.com",     "bigmodel.cn",  "z.ai"};
// Compared as prefixes with an already lower-cased name, so an entry with a capital letter would
// not match.
constexpr std::array<std::string_view, 6> kListedFamilies = {"mimo",        "longcat", "minimax",
                                                             "qwen3-coder", "glm",     "gemini"};

std::optional<bool> bool_at(const toml::Table& t, std::string_view key) {
  const toml::Item* item = t.get(key);
  return item != nullptr && item->as_value() != nullptr ? item->as_value()->as_bool()
                                                        : std::nullopt;
}
const std::string* string_at(const toml::Table& t, std::string_view key) {
  const toml::Item* item = t.get(key);
  return item != nullptr && item->as_value() != nullptr ? item->as_value()->as_string() : nullptr;
}

// The table must hold exactly four entries, the ones tested below. A fifth, such as a `base_url`,
// means the user pointed the provider somewhere else, so it does not count as a mere repeat.
bool is_redeclared_openai(const toml::Document& doc) {
  const std::string* selected = string_at(doc.root(), "model_provider");
  if (selected == nullptr || *selected != "custom") {
    return false;
  }
  const toml::Table* providers = doc.root().get("model_providers") != nullptr
                                     ? doc.root().get("model_providers")->as_table()
                                     : nullptr;
  const toml::Table* custom = providers != nullptr && providers->get("custom") != nullptr
                                  ? providers->get("custom")->as_table()
                                  : nullptr;
  if (custom == nullptr || custom->size() != 4) {
    return false;
  }
  const std::string* name = string_at(*custom, "name");
  const std::string* wire = string_at(*custom, "wire_api");
  return name != nullptr && *name == "OpenAI" && wire != nullptr && *wire == "responses" &&
         bool_at(*custom, "requires_openai_auth") == true &&
         bool_at(*custom, "supports_websockets") == true;
}

}  // namespace

Result<std::string> strip_legacy_openai_custom_provider(std::string_view text) {
  // A text without this substring has neither key, so it skips the parser and comes back even if
  // it is not valid TOML.
  if (text.find("model_provider") == std::string_view::npos) {
    return std::string(text);
  }
  auto doc = toml::parse(text);
  if (!doc) {
    return fail(AppError::message("Invalid Codex config.toml: " + doc.error().display()));
  }
  if (!is_redeclared_openai(*doc)) {
    return std::string(text);
  }
  toml::Table& root = doc->root();
  root.remove("model_provider");
  // Needs no null check: is_redeclared_openai has already found `custom` through this same path.
  toml::Table* providers = root.get("model_providers")->as_table();
  providers->remove("custom");
  if (providers->empty()) {
    root.remove("model_providers");
  }
  return doc->to_string();
}

// For " Org/GLM-x " the lower-cased, trimmed text is "org/glm-x", the last segment is "glm-x", and
// the prefix "glm" matches.
bool is_listed_model_family(std::string_view model) {
  std::string lower = core::ascii_lower(core::trim_white_space(model));
  std::string_view last = lower;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) {
    last = last.substr(slash + 1);
  }
  return std::ranges::any_of(kListedFamilies,
                             [&](std::string_view f) { return last.starts_with(f); });
}

bool codex_provider_is_listed_vendor(std::string_view text) {
  auto doc = toml::parse(text);
  if (doc) {
    auto base_url = mode::codex_active_provider_value(doc->root(), "base_url");
    if (base_url && mode::host_in_domains(*base_url, kListedDomains)) {
      return true;
    }
  }
  // Reached also when the text does not parse or the host is not listed, so the model alone can
  // still decide.
  auto model = read_codex_config_model(text);
  return model.has_value() && is_listed_model_family(*model);
}

}  // namespace tallowby::tools::codex
