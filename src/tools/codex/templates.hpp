#pragma once
// The model templates a Codex catalogue is made from: three built into the program (the classic
// tool template, the native responses template and the DeepSeek catalogue) and the official
// ones the installed Codex CLI ships; finding a template for a model name and deriving a
// catalogue model from it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "mode/codex_readers.hpp"
#include "tools/codex/catalog.hpp"
#include "tools/codex/cli.hpp"

namespace tallowby::tools::codex {

inline constexpr std::string_view kDeepSeekApiDomain = "api.deepseek.com";
inline constexpr std::string_view kCopilotAutoModel = "copilot-fusion-auto";

// Fresh copies of the built-in documents.
json::Value classic_tool_template();
json::Value native_responses_template();
json::Value deepseek_official_catalog_document();

// The description of a canonical reasoning effort ("none" ... "ultra").
std::optional<std::string_view> effort_description(std::string_view effort);
// [{"effort": e, "description": ...}, ...] in the given order; every name must be canonical.
json::Value canonical_effort_levels(const std::vector<std::string_view>& efforts);

// The models made ready as templates (capability flags filled from the classic template,
// instructions promoted); none when the list is empty or one model is incomplete.
std::optional<std::vector<json::Value>> normalize_template_models(std::vector<json::Value> models);
// The template whose slug is the longest prefix of `name` (also after one "vendor/" prefix).
const json::Value* find_template_model(std::string_view name,
                                       const std::vector<json::Value>& templates);
json::Value derive_model_from_template(const json::Value& templ, std::string_view name,
                                       std::int64_t priority_offset, mode::CodexRouteKind kind,
                                       std::optional<std::uint64_t> context_window,
                                       std::optional<std::string> display_name);
// The DeepSeek catalogue's models, for a Responses route whose active base URL is DeepSeek's.
std::optional<json::Value> deepseek_official_catalog(std::string_view config_text,
                                                     mode::CodexRouteKind kind);

bool is_copilot_auto_model(std::string_view name);
ModelCatalogEntry copilot_auto_catalog_entry();

// The official templates behind one cached slot: the CLI runs (under the slot's lock) until it
// yields a usable list once; until then every call answers the classic tool template alone.
class OfficialTemplates {
 public:
  using Source = std::function<std::expected<json::Value, CliModelsFailure>()>;
  explicit OfficialTemplates(Source source) : source_(std::move(source)) {}
  std::vector<json::Value> load();

 private:
  Source source_;
  std::mutex mutex_;
  std::optional<std::vector<json::Value>> cached_;
};
// The process's slot, asking the CLI copies of this machine.
OfficialTemplates& process_official_templates();

}  // namespace tallowby::tools::codex
