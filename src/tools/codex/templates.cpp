/*
 * Builds the JSON model objects a Codex catalogue is made from, and finds and adapts one for a
 * given model name. Models read from the installed CLI pass through normalize_template_models,
 * which fills gaps from the classic template, and OfficialTemplates keeps the first list that
 * passes. Names are matched to templates by slug prefix, and derive_model_from_template copies the
 * chosen one and rewrites what must not carry over. The built-in builders return new values, so
 * callers may change what they get. The one lasting mutable state is the process-wide slot,
 * guarded by its own mutex.
 */
#include "tools/codex/templates.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "tools/codex/json_fields.hpp"
#include "tools/codex/template_texts.hpp"

namespace tallowby::tools::codex {

namespace {

using J = json::Value;

// A name missing from this table makes canonical_effort_levels abort, so a new level must be added
// here before a template lists it through that function.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kEfforts = {{
    {"none", "Disable Thinking"},
    {"minimal", "Minimal reasoning"},
    {"low", "Fast responses with lighter reasoning"},
    {"medium", "Balances speed and reasoning depth for everyday tasks"},
    {"high", "Greater reasoning depth for complex problems"},
    {"xhigh", "Extra high reasoning depth for complex problems"},
    {"max", "Maximum reasoning depth for the hardest problems"},
    {"ultra", "Ultra reasoning depth"},
}};

// Takes the descriptions as given instead of looking them up in kEfforts, so a template can word a
// level its own way: "high" reads "Enabled Thinking" in the native template.
J levels(std::initializer_list<std::pair<const char*, const char*>> list) {
  J out = J::array();
  for (const auto& [effort, description] : list) {
    out.push_back(J{{"effort", effort}, {"description", description}});
  }
  return out;
}

// The prompt goes in with its placeholder, next to the personality texts. With with_approvals the
// "approvals" key exists and is null; without it the key is absent, which a reader testing for
// presence can tell apart.
J messages(const char* friendly, const char* pragmatic, bool with_approvals) {
  J m = J::object();
  m["instructions_template"] = texts::agent_prompt_template();
  m["instructions_variables"] = J{{"personality_default", ""},
                                  {"personality_friendly", friendly},
                                  {"personality_pragmatic", pragmatic}};
  if (with_approvals) {
    m["approvals"] = nullptr;
  }
  return m;
}

// `images` drives two fields that have to agree, the input modalities and the original-detail
// flag.
J deepseek_model(const char* slug, const char* display, const char* description, int priority,
                 bool images) {
  J m = J::object();
  m["slug"] = slug;
  m["prefer_websockets"] = false;
  m["support_verbosity"] = true;
  m["default_verbosity"] = "low";
  m["apply_patch_tool_type"] = "freeform";
  m["web_search_tool_type"] = "text";
  m["input_modalities"] = images ? J::array({"text", "image"}) : J::array({"text"});
  m["supports_image_detail_original"] = images;
  m["truncation_policy"] = J{{"mode", "tokens"}, {"limit", 10000}};
  m["supports_parallel_tool_calls"] = true;
  m["tool_mode"] = nullptr;
  m["multi_agent_version"] = "v2";
  m["use_responses_lite"] = false;
  m["include_skills_usage_instructions"] = false;
  m["auto_review_model_override"] = nullptr;
  m["context_window"] = 1048576;
  m["max_context_window"] = 1048576;
  m["effective_context_window_percent"] = 95;
  m["auto_compact_token_limit"] = nullptr;
  m["comp_hash"] = "3000";
  m["reasoning_summary_format"] = "experimental";
  m["default_reasoning_summary"] = "none";
  m["display_name"] = display;
  m["description"] = description;
  m["default_reasoning_level"] = "high";
  m["supported_reasoning_levels"] =
      levels({{"low", "Fast responses with lighter reasoning"},
              {"high", "Extra high reasoning depth for complex problems"},
              {"max", "Maximum reasoning depth for the hardest problems"}});
  m["shell_type"] = "shell_command";
  m["visibility"] = "list";
  m["minimal_client_version"] = "0.144.0";
  m["supported_in_api"] = true;
  m["availability_nux"] = nullptr;
  m["upgrade"] = nullptr;
  m["priority"] = priority;
  m["model_messages"] = messages("", "", true);
  m["experimental_supported_tools"] = J::array();
  m["supports_search_tool"] = false;
  m["default_service_tier"] = nullptr;
  m["supports_reasoning_summaries"] = true;
  m["base_instructions"] = texts::agent_prompt();
  return m;
}

// Accepts null so that a json_member result can be passed straight in. A string of white space
// alone counts as blank.
bool is_nonblank_string(const J* v) {
  return v != nullptr && v->is_string() &&
         !core::trim_white_space(v->get_ref<const std::string&>()).empty();
}

// Checks the type, not the content: an empty template string still counts. A model_messages that
// is not an object is treated as having no template.
bool has_instructions_template(const J& model) {
  const J* m = json_member(model, "model_messages");
  const J* t = m != nullptr && m->is_object() ? json_member(*m, "instructions_template") : nullptr;
  return t != nullptr && t->is_string();
}

// Picks the longest slug that `name` starts with, case-sensitively. For "gpt-5.5-mini" and the
// slugs "gpt-5" (5 characters) and "gpt-5.5" (7), the second wins. The result points into
// `templates`, so it lasts only while that vector is alive and unchanged.
const J* match_slug(std::string_view name, const std::vector<J>& templates) {
  const J* best = nullptr;
  std::size_t best_len = 0;
  for (const J& t : templates) {
    const J* slug = json_member(t, "slug");
    // An empty slug is a prefix of every name and would match anything, so blank slugs are
    // skipped.
    if (!is_nonblank_string(slug)) {
      continue;
    }
    const std::string& s = slug->get_ref<const std::string&>();
    // Two prefixes of one name with equal length are the same text, so >= matters for duplicate
    // slugs: the later template wins.
    if (name.starts_with(s) && (best == nullptr || s.size() >= best_len)) {
      best = &t;
      best_len = s.size();
    }
  }
  return best;
}

}  // namespace

// Also supplies the default capability flags in normalize_template_models and the fallback of
// load(), so it must itself hold both flags, a slug and base instructions.
json::Value classic_tool_template() {
  J t = J::object();
  t["slug"] = "gpt-5.5";
  t["display_name"] = "GPT-5.5";
  t["description"] = "Frontier model for complex coding, research, and real-world work.";
  t["default_reasoning_level"] = "medium";
  t["supported_reasoning_levels"] = canonical_effort_levels({"low", "medium", "high", "xhigh"});
  t["shell_type"] = "unified_exec";
  t["visibility"] = "list";
  t["supported_in_api"] = true;
  t["priority"] = 0;
  t["additional_speed_tiers"] = J::array({"fast"});
  t["service_tiers"] = J::array(
      {J{{"id", "priority"}, {"name", "Fast"}, {"description", "1.5x speed, increased usage"}}});
  t["availability_nux"] = J{{"message", texts::availability_message()}};
  t["upgrade"] = nullptr;
  t["base_instructions"] = texts::agent_prompt();
  t["model_messages"] =
      messages(texts::friendly_personality(), texts::pragmatic_personality(), false);
  t["supports_reasoning_summaries"] = true;
  t["default_reasoning_summary"] = "none";
  t["support_verbosity"] = true;
  t["default_verbosity"] = "low";
  t["apply_patch_tool_type"] = "freeform";
  t["web_search_tool_type"] = "text_and_image";
  t["truncation_policy"] = J{{"mode", "tokens"}, {"limit", 10000}};
  t["supports_parallel_tool_calls"] = true;
  t["supports_image_detail_original"] = true;
  t["context_window"] = 272000;
  t["max_context_window"] = 272000;
  t["effective_context_window_percent"] = 95;
  t["experimental_supported_tools"] = J::array();
  t["input_modalities"] = J::array({"text", "image"});
  t["supports_search_tool"] = true;
  t["include_skills_usage_instructions"] = true;
  t["include_plugin_usage_instructions"] = true;
  return t;
}

// Has no model_messages, so base_instructions is its sole instruction text. The truncation limit
// of 10000 counts bytes here, where the other built-in models count tokens.
json::Value native_responses_template() {
  J t = J::object();
  t["slug"] = "native-responses-template";
  t["display_name"] = "native-responses-template";
  t["description"] = "native-responses-template";
  t["base_instructions"] =
      "You are Codex, a coding agent. You and the user share the same workspace and collaborate "
      "to achieve the user's goals.";
  t["default_reasoning_level"] = "high";
  t["supported_reasoning_levels"] =
      levels({{"none", "Disable Thinking"}, {"high", "Enabled Thinking"}});
  t["shell_type"] = "shell_command";
  t["visibility"] = "list";
  t["supported_in_api"] = true;
  t["priority"] = 0;
  t["supports_reasoning_summaries"] = true;
  t["default_reasoning_summary"] = "none";
  t["support_verbosity"] = false;
  t["truncation_policy"] = J{{"mode", "bytes"}, {"limit", 10000}};
  t["supports_parallel_tool_calls"] = false;
  t["supports_image_detail_original"] = false;
  t["context_window"] = 262144;
  t["max_context_window"] = 262144;
  t["effective_context_window_percent"] = 95;
  t["experimental_supported_tools"] = J::array();
  t["input_modalities"] = J::array({"text", "image"});
  t["supports_search_tool"] = false;
  return t;
}

json::Value deepseek_official_catalog_document() {
  return J{{"models",
            J::array({deepseek_model("deepseek-flash", "DeepSeek-Flash",
                                     "Latest frontier agentic coding model with "
                                     "image input.",
                                     1, true),
                      deepseek_model("deepseek-v4-pro", "DeepSeek-V4-Pro",
                                     "Most capable frontier agentic coding model.", 2, false)})}};
}

// The match is exact, so "High" gives nullopt. The view refers to a string literal and stays valid
// after the call.
std::optional<std::string_view> effort_description(std::string_view effort) {
  auto it =
      std::ranges::find(kEfforts, effort, &std::pair<std::string_view, std::string_view>::first);
  return it == kEfforts.end() ? std::nullopt : std::optional(it->second);
}

json::Value canonical_effort_levels(const std::vector<std::string_view>& efforts) {
  J out = J::array();
  for (std::string_view e : efforts) {
    auto description = effort_description(e);
    if (!description) {
      std::abort();  // only canonical names are passed: a broken invariant of this program
    }
    out.push_back(J{{"effort", std::string(e)}, {"description", std::string(*description)}});
  }
  return out;
}

// Works on its own copy of the list and is all or nothing: one incomplete model rejects the whole
// list.
std::optional<std::vector<json::Value>> normalize_template_models(std::vector<json::Value> models) {
  if (models.empty()) {
    return std::nullopt;
  }
  // Being const, classic[key] below is a plain read that needs the key to exist;
  // classic_tool_template sets both keys the loop names.
  const J classic = classic_tool_template();
  for (J& m : models) {
    if (m.is_object()) {
      for (const char* key : {"supports_reasoning_summaries", "supports_parallel_tool_calls"}) {
        // Fills absent keys only. A flag that is present keeps its value, even when that is false
        // or null.
        if (!m.contains(key)) {
          m[key] = classic[key];
        }
      }
      const J* base = json_member(m, "base_instructions");
      // Promotes the template text when base_instructions is missing or not a string; an existing
      // string, even an empty one, is left alone.
      if ((base == nullptr || !base->is_string()) && has_instructions_template(m)) {
        m["base_instructions"] = m["model_messages"]["instructions_template"];
      }
    }
    // Looked up again because the assignment above may have inserted the member, which leaves the
    // earlier pointer null or stale.
    const J* base = json_member(m, "base_instructions");
    // Entries that are not objects skip the filling above and are rejected here.
    const bool complete = m.is_object() && is_nonblank_string(json_member(m, "slug")) &&
                          m.contains("supports_reasoning_summaries") &&
                          m.contains("supports_parallel_tool_calls") &&
                          ((base != nullptr && base->is_string()) || has_instructions_template(m));
    if (!complete) {
      return std::nullopt;
    }
  }
  return models;
}

// Tries the whole name first, so a slug that contains a slash itself can still match. With the
// single slug "gpt-5.5", "acme/gpt-5.5-mini" misses at first and then matches on "gpt-5.5-mini".
const json::Value* find_template_model(std::string_view name,
                                       const std::vector<json::Value>& templates) {
  if (const J* hit = match_slug(name, templates)) {
    return hit;
  }
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) {
    return nullptr;
  }
  std::string_view vendor = name.substr(0, slash);
  std::string_view rest = name.substr(slash + 1);
  // The cast is needed because std::isalnum is undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  const bool vendor_ok = !vendor.empty() && std::ranges::all_of(vendor, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
  // Just one vendor part is dropped: "a/b/gpt-5.5" leaves "b/gpt-5.5", which still has a slash and
  // gets no template.
  if (!vendor_ok || rest.find('/') != std::string_view::npos) {
    return nullptr;
  }
  return match_slug(rest, templates);
}

// Edits a copy, so the shared template stays as it was. A template that is not an object gives an
// empty object, not an error.
json::Value derive_model_from_template(const json::Value& templ, std::string_view name,
                                       std::int64_t priority_offset, mode::CodexRouteKind kind,
                                       std::optional<std::uint64_t> context_window,
                                       std::optional<std::string> display_name) {
  if (!templ.is_object()) {
    return J::object();
  }
  J m = templ;
  // Has to be compared before "slug" is replaced below. Without an explicit display name, the
  // template's own is kept when its slug equals `name`: from slug "gpt-5.5", the name "gpt-5.5"
  // keeps "GPT-5.5", while "gpt-5.5-mini" is shown as "gpt-5.5-mini".
  const J* slug = json_member(m, "slug");
  if (display_name) {
    m["display_name"] = *display_name;
  } else if (slug == nullptr || !slug->is_string() || *slug != name) {
    m["display_name"] = std::string(name);
  }
  m["slug"] = std::string(name);
  // Offset 0 gives 1000 and offset 3 gives 1003, numbers well above the 0, 1 and 2 of the built-in
  // models.
  m["priority"] = 1000 + priority_offset;
  // Both limits change together so that they cannot disagree; without a value the template's pair
  // stays.
  if (context_window) {
    m["context_window"] = *context_window;
    m["max_context_window"] = *context_window;
  }
  m["visibility"] = "list";
  // Offers and notices belong to the template's own model. A copy of the classic template would
  // otherwise bring along its "fast" tier and availability message.
  m["service_tiers"] = J::array();
  m["additional_speed_tiers"] = J::array();
  m["availability_nux"] = nullptr;
  m["upgrade"] = nullptr;
  m["use_responses_lite"] = false;
  if (kind == mode::CodexRouteKind::Chat) {
    m["supports_image_detail_original"] = false;
  }
  return m;
}

std::optional<json::Value> deepseek_official_catalog(std::string_view config_text,
                                                     mode::CodexRouteKind kind) {
  if (kind != mode::CodexRouteKind::Responses) {
    return std::nullopt;
  }
  auto base_url = mode::codex_provider_base_url(config_text);
  // Lowercased first because find is case-sensitive and kDeepSeekApiDomain is in lower case.
  if (!base_url || core::ascii_lower(*base_url).find(kDeepSeekApiDomain) == std::string::npos) {
    return std::nullopt;
  }
  J doc = deepseek_official_catalog_document();
  J& models = doc["models"];
  if (!models.is_array() || models.empty()) {
    return std::nullopt;
  }
  // `models` is a reference into the local document, so without the move the array would be
  // copied.
  return std::move(models);
}

// Accepts the constant, or the constant followed by "[1m]" in either case with spaces or tabs
// around the mark. "copilot-fusion-auto [1M] " passes, but "copilot-fusion-auto " does not: once
// trimmed, its last four characters are "auto".
bool is_copilot_auto_model(std::string_view name) {
  if (name == kCopilotAutoModel) {
    return true;
  }
  std::string_view t = name;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) {
    t.remove_suffix(1);
  }
  // The length test comes first because size() - 4 would wrap around for a shorter text.
  if (t.size() < 4 || core::ascii_lower(t.substr(t.size() - 4)) != "[1m]") {
    return false;
  }
  t.remove_suffix(4);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) {
    t.remove_suffix(1);
  }
  return t == kCopilotAutoModel;
}

ModelCatalogEntry copilot_auto_catalog_entry() {
  ModelCatalogEntry e;
  e.model = std::string(kCopilotAutoModel);
  e.display_name = "GitHub Copilot Auto";
  return e;
}

// The lock is held while the source runs, so concurrent callers wait for one query instead of
// starting their own. Callers get copies and cannot alter the slot.
std::vector<json::Value> OfficialTemplates::load() {
  std::lock_guard lock(mutex_);
  if (cached_) {
    return *cached_;
  }
  if (source_) {
    auto models = source_();
    if (models && models->is_array() && !models->empty()) {
      std::vector<J> list(models->begin(), models->end());
      if (auto normalized = normalize_template_models(std::move(list))) {
        cached_ = *normalized;
        return *normalized;
      }
    }
  }
  // Not stored in cached_, so the next call asks the source again.
  return normalize_template_models({classic_tool_template()}).value_or(std::vector<J>{});
}

// The static is built once, at the first call, even with several threads. The lambda looks up the
// home directory on each run, so a retry works from current values.
OfficialTemplates& process_official_templates() {
  static OfficialTemplates templates(
      [] { return read_codex_cli_models(process_cli_environment(core::fs::get_home_dir())); });
  return templates;
}

}  // namespace tallowby::tools::codex
