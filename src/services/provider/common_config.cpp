#include "services/provider/common_config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "core/log.hpp"
#include "core/toml_doc.hpp"
#include "core/unicode.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/settings_keys.hpp"
#include "models/provider.hpp"
#include "services/app_context.hpp"
#include "services/provider/endpoints.hpp"
#include "services/provider/import.hpp"
#include "services/provider/service.hpp"
#include "tools/claude_code/provider_settings.hpp"
#include "tools/gemini/gemini_config.hpp"
#include "tools/settings_keys.hpp"

namespace tallowby::services::provider {

namespace {

using models::AppType;

// The start-up task's lines belong to the start-up sequence.
constexpr std::string_view kStartupTarget = "tallowby_lib";

bool blank(std::string_view text) { return core::trim_white_space(text).empty(); }

// Removes one member; the object's last member takes its place.
void remove_member(json::Value& object, const std::string& key) {
  json::remove_json_path(object, {key});
}

std::string pretty_or_empty_object(const json::Value& value) {
  if (value.is_null() || (value.is_object() && value.empty())) {
    return "{}";
  }
  return json::dump_pretty(value);
}

std::string claude_snippet(const json::Value& settings) {
  if (!settings.is_object()) {
    return "{}";
  }
  json::Value out = json::Value::object();
  for (const auto& [key, value] : settings.items()) {
    if (key != "env" && !tools::claude_code::is_shareable_claude_setting_key(key)) {
      continue;
    }
    if (key == "env" && value.is_object()) {
      json::Value env = json::Value::object();
      for (const auto& [name, item] : value.items()) {
        if (tools::claude_code::is_shareable_claude_env_key(name)) {
          env[name] = item;
        }
      }
      out[key] = std::move(env);
    } else {
      out[key] = value;
    }
  }
  return out.empty() ? "{}" : json::dump_pretty(out);
}

void remove_keys_and_drop_if_empty(toml::Table& root, const char* table,
                                   std::initializer_list<const char*> keys) {
  toml::Item* item = root.get(table);
  toml::Table* t = item != nullptr ? item->as_table_like() : nullptr;
  if (t == nullptr) {
    return;
  }
  for (const char* key : keys) {
    t->remove(key);
  }
  if (t->empty()) {
    root.remove(table);
  }
}

// Non-blank lines kept as they are, a run of blank lines down to one, the whole trimmed.
std::string squeeze_blank_lines(std::string_view text) {
  std::string out;
  bool previous_blank = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!blank(line)) {
      out.append(line).push_back('\n');
      previous_blank = false;
    } else if (!previous_blank) {
      out.push_back('\n');
      previous_blank = true;
    }
    start = end + 1;
  }
  return std::string(core::trim_white_space(out));
}

Result<std::string> codex_snippet(const json::Value& settings) {
  const std::string* config = json::find_string(settings, "config");
  if (config == nullptr || config->empty()) {
    return std::string();
  }
  auto doc = toml::parse(*config);
  if (!doc) {
    return fail(AppError::message("TOML parse error: " + doc.error().display()));
  }
  toml::Table& root = doc->root();
  for (const char* key :
       {"model_provider", "openai_base_url", "model", "review_model", "model_reasoning_effort",
        "plan_mode_reasoning_effort", "disable_response_storage", "model_catalog_json",
        "experimental_bearer_token", "base_url", "wire_api"}) {
    root.remove(key);
  }
  remove_keys_and_drop_if_empty(
      root, "agents", {"default_subagent_model", "default_subagent_reasoning_effort", "max_threads"});
  remove_keys_and_drop_if_empty(root, "memories", {"extract_model", "consolidation_model"});
  root.remove("model_providers");
  root.remove("mcp_servers");
  remove_keys_and_drop_if_empty(root, "mcp", {"servers"});
  if (const toml::Item* web = root.get("web_search");
      web != nullptr && web->as_value() != nullptr) {
    const std::string* text = web->as_value()->as_string();
    if (text != nullptr && *text == "disabled") {
      root.remove("web_search");
    }
  }
  return squeeze_blank_lines(doc->to_string());
}

std::string gemini_snippet(const json::Value& settings) {
  json::Value out = json::Value::object();
  const json::Value* env = json::find_member(settings, "env");
  if (env != nullptr && env->is_object()) {
    for (const auto& [name, value] : env->items()) {
      if (tools::gemini::is_gemini_provider_env_key(name) || tools::is_sensitive_key(name) ||
          !value.is_string()) {
        continue;
      }
      std::string_view text = core::trim_white_space(value.get_ref<const std::string&>());
      if (!text.empty()) {
        out[name] = std::string(text);
      }
    }
  }
  return out.empty() ? "{}" : json::dump_pretty(out);
}

std::string opencode_snippet(json::Value settings) {
  if (settings.is_object()) {
    for (const char* member : {"options", "settings"}) {
      auto it = settings.find(member);
      if (it != settings.end() && it->is_object()) {
        remove_member(*it, "apiKey");
        remove_member(*it, "baseURL");
      }
    }
  }
  return pretty_or_empty_object(settings);
}

std::string openclaw_snippet(json::Value settings) {
  if (settings.is_object()) {
    remove_member(settings, "apiKey");
    remove_member(settings, "baseUrl");
  }
  return pretty_or_empty_object(settings);
}

// ---- TOML date-times -------------------------------------------------------------------------

struct DatetimeParts {
  struct Time {
    int hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
    bool operator==(const Time&) const = default;
  };
  struct Offset {
    bool utc = false;  // "Z": kept apart from a written "+00:00"
    int minutes = 0;
    bool operator==(const Offset&) const = default;
  };
  std::optional<std::array<int, 3>> date;
  std::optional<Time> time;
  std::optional<Offset> offset;
  bool operator==(const DatetimeParts&) const = default;
};

bool read_int(std::string_view text, std::size_t at, std::size_t len, int& out) {
  if (at + len > text.size()) {
    return false;
  }
  auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + at + len, out);
  return ec == std::errc() && ptr == text.data() + at + len;
}

// The parts of a TOML date, time or date-time text; none for text of another shape.
std::optional<DatetimeParts> datetime_parts(std::string_view s) {
  DatetimeParts parts;
  std::size_t at = 0;
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    std::array<int, 3> date{};
    if (!read_int(s, 0, 4, date[0]) || !read_int(s, 5, 2, date[1]) || !read_int(s, 8, 2, date[2])) {
      return std::nullopt;
    }
    parts.date = date;
    at = 10;
    if (at == s.size()) {
      return parts;
    }
    if (s[at] != 'T' && s[at] != 't' && s[at] != ' ') {
      return std::nullopt;
    }
    ++at;
  }
  DatetimeParts::Time time;
  if (!read_int(s, at, 2, time.hour) || at + 2 >= s.size() || s[at + 2] != ':' ||
      !read_int(s, at + 3, 2, time.minute)) {
    return std::nullopt;
  }
  at += 5;
  if (at < s.size() && s[at] == ':') {
    if (!read_int(s, at + 1, 2, time.second)) {
      return std::nullopt;
    }
    at += 3;
  }
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::uint32_t scale = 100000000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      time.nanos += static_cast<std::uint32_t>(s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
  }
  parts.time = time;
  if (at == s.size()) {
    return parts;
  }
  if (s[at] == 'Z' || s[at] == 'z') {
    parts.offset = DatetimeParts::Offset{.utc = true};
    return at + 1 == s.size() ? std::optional(parts) : std::nullopt;
  }
  int hours = 0;
  int minutes = 0;
  if ((s[at] != '+' && s[at] != '-') || !read_int(s, at + 1, 2, hours) || at + 3 >= s.size() ||
      s[at + 3] != ':' || !read_int(s, at + 4, 2, minutes) || at + 6 != s.size()) {
    return std::nullopt;
  }
  const int total = hours * 60 + minutes;
  parts.offset = DatetimeParts::Offset{.minutes = s[at] == '-' ? -total : total};
  return parts;
}

bool datetimes_equal(const std::string& a, const std::string& b) {
  auto pa = datetime_parts(a);
  auto pb = datetime_parts(b);
  if (!pa || !pb) {
    return a == b;
  }
  return *pa == *pb;
}

// Marks, for each needle element in order, the first haystack element not marked yet that
// covers it; false as soon as one finds none (when `all` is asked for). The search starts past
// the marked elements at the front, so that two arrays holding the same elements in the same
// order (a snippet taken from the file itself) cost one pass rather than a pass per element.
template <class T, class Covers>
bool mark_covering(const std::vector<T>& haystack, const std::vector<T>& needle, Covers covers,
                   std::vector<bool>& taken, bool all) {
  taken.assign(haystack.size(), false);
  std::size_t first_free = 0;
  for (const T& wanted : needle) {
    while (first_free < haystack.size() && taken[first_free]) {
      ++first_free;
    }
    bool found = false;
    for (std::size_t i = first_free; i < haystack.size(); ++i) {
      if (!taken[i] && covers(haystack[i], wanted)) {
        taken[i] = true;
        found = true;
        break;
      }
    }
    if (!found && all) {
      return false;
    }
  }
  return true;
}

// Every needle element matched by a different haystack element that covers it.
template <class T, class Covers>
bool multiset_covers(const std::vector<T>& haystack, const std::vector<T>& needle, Covers covers) {
  std::vector<bool> taken;
  return mark_covering(haystack, needle, covers, taken, true);
}

// Removes, for each snippet element, the first target element left that covers it. The
// elements go in one sweep at the end, not one erase (and move of the rest) each.
template <class T, class Covers>
void multiset_subtract(std::vector<T>& target, const std::vector<T>& snippet, Covers covers) {
  std::vector<bool> taken;
  mark_covering(target, snippet, covers, taken, false);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (!taken[i]) {
      if (kept != i) {
        target[kept] = std::move(target[i]);
      }
      ++kept;
    }
  }
  target.erase(target.begin() + static_cast<std::ptrdiff_t>(kept), target.end());
}

// Removes, for each snippet element, the first covering element. The element that moves to the
// front takes over the removed first element's leading layout.
void subtract_toml_array(toml::Array& target, const toml::Array& snippet) {
  std::vector<toml::Value>& values = target.values();
  std::optional<std::optional<std::string>> first_prefix;
  for (const toml::Value& wanted : snippet.values()) {
    auto it = std::find_if(values.begin(), values.end(), [&](const toml::Value& have) {
      return toml_value_covers(have, wanted);
    });
    if (it == values.end()) {
      continue;
    }
    if (it == values.begin() && !first_prefix) {
      first_prefix = it->decor().prefix;
    }
    values.erase(it);
  }
  if (first_prefix && !values.empty()) {
    values.front().decor().prefix = *first_prefix;
  }
}

bool toml_tables_cover(const toml::Table& haystack, const toml::Table& needle) {
  for (const toml::TableEntry& entry : needle.entries()) {
    const toml::Item* have = haystack.get(entry.key.get());
    if (have == nullptr || !toml_table_covers(*have, entry.item)) {
      return false;
    }
  }
  return true;
}

bool is_empty_item(const toml::Item& item) {
  if (item.is_none()) {
    return true;
  }
  const toml::Table* table = item.as_table_like();
  return table != nullptr && table->empty();
}

Result<toml::Document> parse_toml_or(std::string_view text, std::string_view what) {
  auto doc = toml::parse(text);
  if (!doc) {
    return fail(AppError::message(std::string(what) + doc.error().display()));
  }
  return std::move(*doc);
}

}  // namespace

// ---- snippets ---------------------------------------------------------------------------------

Result<std::string> extract_common_config_snippet(AppType app, const json::Value& settings) {
  switch (app) {
    case AppType::Claude:
      return claude_snippet(settings);
    case AppType::Codex:
      return codex_snippet(settings);
    case AppType::Gemini:
      return gemini_snippet(settings);
    case AppType::OpenCode:
      return opencode_snippet(settings);
    case AppType::OpenClaw:
      return openclaw_snippet(settings);
    default:
      return std::string();
  }
}

Result<std::string> extract_current_common_config_snippet(AppContext& context, AppType app) {
  const std::string id = TRY(current_provider(context, app));
  if (id.empty()) {
    return fail(AppError::message("No current provider"));
  }
  auto providers = TRY(database::dao::list_providers(context.db, app));
  auto it = providers.find(id);
  if (it == providers.end()) {
    return fail(AppError::message("Provider " + id + " not found"));
  }
  return extract_common_config_snippet(app, it->second.settings_config);
}

bool provider_uses_common_config(AppType app, const models::Provider& provider,
                                 std::optional<std::string_view> snippet) {
  const bool has_snippet = snippet && !blank(*snippet);
  if (provider.meta && provider.meta->common_config_enabled) {
    return *provider.meta->common_config_enabled && has_snippet;
  }
  if (!has_snippet) {
    return false;
  }
  const json::Value& settings = provider.settings_config;
  switch (app) {
    case AppType::Claude: {
      auto parsed = json::parse(*snippet);
      return parsed && parsed->is_object() && json_value_covers(settings, *parsed);
    }
    case AppType::Codex: {
      const std::string* config = json::find_string(settings, "config");
      if (config == nullptr || blank(*config)) {
        return false;
      }
      auto have = toml::parse(*config);
      auto wanted = toml::parse(*snippet);
      return have && wanted && toml_tables_cover(have->root(), wanted->root());
    }
    case AppType::Gemini: {
      auto parsed = json::parse(*snippet);
      const json::Value* env = json::find_member(settings, "env");
      if (!parsed || !parsed->is_object() || env == nullptr || !env->is_object()) {
        return false;
      }
      for (const auto& [name, value] : parsed->items()) {
        const json::Value* have = json::find_member(*env, name);
        if (have == nullptr || !json_value_covers(*have, value)) {
          return false;
        }
      }
      return true;
    }
    default:
      return false;
  }
}

Status subtract_common_config(AppType app, json::Value& settings, std::string_view snippet) {
  if (blank(snippet)) {
    return {};
  }
  switch (app) {
    case AppType::Claude: {
      auto parsed = json::parse(snippet);
      if (!parsed) {
        return fail(AppError::message("Invalid Claude common config: " + parsed.error().display()));
      }
      json_subtract(settings, *parsed);
      return {};
    }
    case AppType::Codex: {
      const std::string* config = json::find_string(settings, "config");
      toml::Document doc;
      if (config != nullptr && !blank(*config)) {
        doc =
            TRY(parse_toml_or(*config, "Invalid Codex config.toml while removing common config: "));
      }
      const toml::Document wanted =
          TRY(parse_toml_or(snippet, "Invalid Codex common config snippet: "));
      toml_subtract(doc.root(), wanted.root());
      if (settings.is_object()) {
        settings["config"] = doc.to_string();
      }
      return {};
    }
    case AppType::Gemini: {
      auto parsed = json::parse(snippet);
      if (!parsed) {
        return fail(AppError::message("Invalid Gemini common config: " + parsed.error().display()));
      }
      if (settings.is_object()) {
        if (auto env = settings.find("env"); env != settings.end()) {
          json_subtract(*env, *parsed);
        }
      }
      return {};
    }
    default:
      return {};
  }
}

Result<json::Value> remove_common_config(AppType app, const json::Value& settings,
                                         std::string_view snippet) {
  json::Value out = settings;
  TRY_VOID(subtract_common_config(app, out, snippet));
  return out;
}

Status normalize_legacy_common_config(const database::Database& db, AppType app) {
  if (models::app_type_info(app).additive_mode) {
    return {};
  }
  const auto snippet = TRY(database::dao::get_common_config(db, app));
  if (!snippet || blank(*snippet)) {
    return {};
  }
  return mark_common_config_providers(db, app, *snippet);
}

Status mark_common_config_providers(const database::Database& db, AppType app,
                                    std::string_view snippet) {
  if (models::app_type_info(app).additive_mode || blank(snippet)) {
    return {};
  }
  for (auto& [id, card] : TRY(database::dao::list_providers(db, app))) {
    if ((card.meta && card.meta->common_config_enabled) ||
        !provider_uses_common_config(app, card, snippet)) {
      continue;
    }
    // The listing's card is not needed again: it is changed in place, not copied (a card can be
    // as large as the tool's file it was imported from).
    models::Provider& updated = card;
    ensure_provider_meta(updated).common_config_enabled = true;
    if (auto removed = subtract_common_config(app, updated.settings_config, snippet); !removed) {
      TLOG_WARN(kLogTarget, "Failed to normalize legacy common config for {} provider '{}': {}",
                models::app_type_id(app), updated.id, removed.error().display());
    }
    TRY_VOID(database::dao::save_provider(db, app, updated));
  }
  return {};
}

// ---- covers and subtract ----------------------------------------------------------------------

bool json_value_covers(const json::Value& haystack, const json::Value& needle) {
  if (needle.is_array()) {
    return haystack.is_array() &&
           multiset_covers(haystack.get_ref<const json::Value::array_t&>(),
                           needle.get_ref<const json::Value::array_t&>(), json_value_covers);
  }
  if (needle.is_object()) {
    if (!haystack.is_object()) {
      return false;
    }
    for (const auto& [key, value] : needle.items()) {
      const json::Value* have = json::find_member(haystack, key);
      if (have == nullptr || !json_value_covers(*have, value)) {
        return false;
      }
    }
    return true;
  }
  // Scalars: same kind (unsigned, negative, floating point numbers apart) and equal.
  return !haystack.is_array() && !haystack.is_object() && json::equal(haystack, needle);
}

void json_subtract(json::Value& target, const json::Value& snippet) {
  if (!target.is_object() || !snippet.is_object()) {
    return;
  }
  for (const auto& [key, wanted] : snippet.items()) {
    auto it = target.find(key);
    if (it == target.end()) {
      continue;
    }
    json::Value& have = *it;
    bool drop = false;
    if (wanted.is_array() && have.is_array()) {
      multiset_subtract(*have.get_ptr<json::Value::array_t*>(),
                        wanted.get_ref<const json::Value::array_t&>(), json_value_covers);
      drop = have.empty();
    } else if (wanted.is_object() && have.is_object()) {
      json_subtract(have, wanted);
      drop = have.empty();
    } else {
      drop = json_value_covers(have, wanted);
    }
    if (drop) {
      remove_member(target, key);
    }
  }
}

bool toml_value_covers(const toml::Value& haystack, const toml::Value& needle) {
  if (haystack.kind() != needle.kind()) {
    return false;
  }
  switch (needle.kind()) {
    case toml::ValueKind::String:
      return *haystack.as_string() == *needle.as_string();
    case toml::ValueKind::Integer:
      return haystack.as_integer() == needle.as_integer();
    case toml::ValueKind::Float:
      return *haystack.as_float() == *needle.as_float();
    case toml::ValueKind::Boolean:
      return haystack.as_bool() == needle.as_bool();
    case toml::ValueKind::Datetime:
      return datetimes_equal(*haystack.as_datetime(), *needle.as_datetime());
    case toml::ValueKind::Array:
      return multiset_covers(haystack.as_array()->values(), needle.as_array()->values(),
                             toml_value_covers);
    case toml::ValueKind::InlineTable:
      return toml_tables_cover(*haystack.as_inline_table(), *needle.as_inline_table());
  }
  return false;
}

bool toml_table_covers(const toml::Item& haystack, const toml::Item& needle) {
  if (const toml::Table* wanted = needle.as_table_like()) {
    const toml::Table* have = haystack.as_table_like();
    return have != nullptr && toml_tables_cover(*have, *wanted);
  }
  const toml::Value* have = haystack.as_value();
  const toml::Value* wanted = needle.as_value();
  return have != nullptr && wanted != nullptr && toml_value_covers(*have, *wanted);
}

void toml_subtract(toml::Table& target, const toml::Table& snippet) {
  for (const toml::TableEntry& entry : snippet.entries()) {
    const std::string& key = entry.key.get();
    toml::Item* have = target.get(key);
    if (have == nullptr) {
      continue;
    }
    const toml::Item& wanted = entry.item;
    toml::Value* have_value = have->as_value();
    const toml::Value* wanted_value = wanted.as_value();
    if (const toml::Table* wanted_table = wanted.as_table_like()) {
      if (toml::Table* have_table = have->as_table_like()) {
        toml_subtract(*have_table, *wanted_table);
      }
    } else if (have_value != nullptr && wanted_value != nullptr && have_value->is_array() &&
               wanted_value->is_array()) {
      subtract_toml_array(*have_value->as_array(), *wanted_value->as_array());
      if (have_value->as_array()->empty()) {
        target.remove(key);
        continue;
      }
    } else if (have_value != nullptr && wanted_value != nullptr &&
               toml_value_covers(*have_value, *wanted_value)) {
      target.remove(key);
      continue;
    }
    if (is_empty_item(*have)) {
      target.remove(key);
    }
  }
}

// ---- the Gemini credential scrub's audit ------------------------------------------------------

void gemini_scrub_audit_entries(std::span<const GeminiScrubbedCard> cards,
                                std::vector<json::Value>& out) {
  for (const GeminiScrubbedCard& card : cards) {
    json::Value removed = json::Value::array();
    const json::Value* own = card.provider != nullptr
                                 ? json::find_member(card.provider->settings_config, "env")
                                 : nullptr;
    if (own != nullptr && own->is_object()) {
      const json::Value* kept = json::find_member(card.scrubbed_settings, "env");
      const bool kept_env = kept != nullptr && kept->is_object();
      for (const auto& [name, value] : own->items()) {
        if (!kept_env || !kept->contains(name)) {
          removed.push_back(name);
        }
      }
    }
    out.push_back(json::Value{{"id", card.id}, {"removedKeys", std::move(removed)}});
  }
}

// ---- start-up ---------------------------------------------------------------------------------

void auto_extract_common_config_snippets(const database::Database& db,
                                         const tools::ToolWriterTable& writers) {
  for (AppType app : models::kAllAppTypes) {
    const std::string_view id = models::app_type_id(app);
    auto unset = database::dao::common_config_unset(db, app);
    if (!unset || !*unset || live_config_has_proxy_placeholder(writers, db, app)) {
      continue;
    }
    auto settings = import_live_for_app(writers, app);
    if (!settings) {
      continue;
    }
    auto snippet = extract_common_config_snippet(app, *settings);
    if (!snippet) {
      TLOG_WARN(kStartupTarget, "✗ Failed to extract config snippet for {}: {}", id,
                snippet.error().display());
      continue;
    }
    if (snippet->empty() || *snippet == "{}") {
      TLOG_DEBUG(kStartupTarget, "○ Live config for {} has no extractable common fields", id);
      continue;
    }
    if (auto saved = database::dao::set_common_config(db, app, *snippet); !saved) {
      TLOG_WARN(kStartupTarget, "✗ Failed to save config snippet for {}: {}", id,
                saved.error().display());
      continue;
    }
    (void)database::dao::set_common_config_cleared(db, app, false);
    TLOG_INFO(kStartupTarget, "✓ Auto-extracted common config snippet for {}", id);
  }

  if (auto migrated = database::dao::is_legacy_common_config_migrated(db); migrated && *migrated) {
    return;
  }
  for (AppType app : {AppType::Claude, AppType::Codex, AppType::Gemini}) {
    if (auto normalized = normalize_legacy_common_config(db, app); !normalized) {
      TLOG_WARN(kStartupTarget, "✗ Failed to migrate legacy common-config usage for {}: {}",
                models::app_type_id(app), normalized.error().display());
    }
  }
  if (auto stored = database::dao::set_legacy_common_config_migrated(db, true); !stored) {
    TLOG_WARN(kStartupTarget, "✗ Failed to persist legacy common-config migration flag: {}",
              stored.error().display());
  }
}

}  // namespace tallowby::services::provider
