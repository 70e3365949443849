/*
 * Turns a card's settings into the JSON that Antigravity reads. agy_gateway_target builds the
 * gateway, the model list with names such as "m-low", and a second list with names such as
 * "m@effort-low" that is kept aside for the proxy. agy_config_patch turns such a target into key
 * edits, while agy_proxy_gateway derives from it the gateway that points at the proxy.
 * agy_gateway_models builds the same "@effort-" list from the settings and answers it as Gemini
 * records, using agy_model_effort to get back from a variant name to its model. Builders drop or
 * default values of the wrong shape, whereas validate_agy_gateway_settings reports them as errors.
 */
#include "tools/antigravity/gateway.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "live/predicates.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/json_members.hpp"

namespace tallowby::tools::antigravity {

namespace {

using core::trim_white_space;

// The levels agy_model_effort accepts after the "@"; any other ending leaves the model id unsplit.
constexpr std::string_view kEffortLevels[] = {"low", "medium", "high", "xhigh", "max"};

// A gateway that is not an object counts as missing, so callers need only one null test.
const json::Value* gateway_of(const json::Value& settings) {
  const json::Value* g = json_member(&settings, "gateway");
  return g != nullptr && g->is_object() ? g : nullptr;
}

// Copies the model's entry, so limits and switches carry over to each variant, and changes only
// the id and the display name.
json::Value variant_entry(const json::Value& entry, std::string_view id, std::string_view sep,
                          std::string_view level) {
  json::Value out = entry;
  out["modelId"] = std::string(id).append(sep).append(level);
  std::optional<std::string> base;
  if (entry.contains("displayName") && entry["displayName"].is_string()) {
    base = entry["displayName"].get<std::string>();
  } else if (sep == "@effort-") {
    // Without a display name, only the "@effort-" form gets one made from the id, as in "m (Low)"
    // for "m@effort-low". The "-" form stays unnamed.
    base = std::string(id);
  }
  if (base) {
    // The old suffix is stripped first so that levels do not pile up: "Foo (Low)" at level high
    // becomes "Foo (High)", not "Foo (Low) (High)".
    out["displayName"] = strip_effort_display_suffix(*base) + " (" +
                         std::string(agy_effort_display_name(level)) + ")";
  }
  return out;
}

}  // namespace

// Reduces the URL to its part before the API version: "host/v1beta/" and "host/v1" both give
// "host".
std::string normalize_gateway_base_url(std::string_view url) {
  std::string_view t = trim_white_space(url);
  auto drop_slashes = [&] {
    while (t.ends_with('/')) {
      t.remove_suffix(1);
    }
  };
  // Slashes must go before the suffix test, since "host/v1/" does not end with "/v1". They go
  // again after the cut for input such as "host//v1".
  drop_slashes();
  for (std::string_view suffix : {"/v1beta", "/v1"}) {
    if (t.ends_with(suffix)) {
      t.remove_suffix(suffix.size());
      drop_slashes();
      // At most one version suffix is removed, so "host/v1/v1beta" gives "host/v1".
      break;
    }
  }
  return std::string(t);
}

// Any value other than "openai" after trimming, a missing one included, means "genai". The
// comparison is case-sensitive, so "OpenAI" also gives "genai".
std::string agy_wire_protocol(const json::Value* gateway) {
  auto wire = trimmed_text(json_member(gateway, "wireProtocol"));
  return wire && *wire == "openai" ? "openai" : "genai";
}

std::vector<std::pair<std::string, std::string>> gateway_custom_headers(
    const json::Value& settings) {
  std::vector<std::pair<std::string, std::string>> out;
  const json::Value* custom = json_member(gateway_of(settings), "customHeaders");
  if (custom == nullptr || !custom->is_object()) {
    return out;
  }
  for (const auto& [name, value] : custom->items()) {
    // agy_gateway_target filters with the same gateway_header_entry, so this list and the written
    // `customHeaders` agree on which members count.
    if (auto entry = live::gateway_header_entry(name, value)) {
      out.push_back(std::move(*entry));
    }
  }
  return out;
}

std::string agy_settings_wire_protocol(const json::Value& settings) {
  return agy_wire_protocol(json_member(&settings, "gateway"));
}

// The levels that may become "<id>-<level>" variants. An empty result means the model gets no such
// variants, whatever its options ask for. The views point at literals, so they outlive the call.
std::vector<std::string_view> agy_model_effort_levels(std::string_view model_id, bool openai) {
  const bool big = model_id == "gemini-4-hydrogen" || model_id == "gemini-4-neon";
  const bool small = model_id == "gemini-4-argon" || model_id == "gemini-4-carbon";
  // "xhigh" is offered for these two models under "genai" only; under "openai" they fall through
  // to the three common levels.
  if (big && !openai) {
    return {"low", "medium", "high", "xhigh"};
  }
  if (big || small) {
    return {"low", "medium", "high"};
  }
  return {};
}

// Preset options in the shape that `modelOptions` holds for one model. Both presets meet the rule
// of check_model_options that the context window is at least twice the output limit: 2 * 65536 =
// 131072, below 1048576.
std::optional<json::Value> agy_known_model_options(std::string_view model_id) {
  auto make = [](std::uint64_t out_tokens, std::vector<std::string> levels) {
    json::Value v = json::Value::object();
    v["maxTokens"] = 1048576;
    v["maxOutputTokens"] = out_tokens;
    v["effortVariants"] = levels;
    v["supportsImages"] = true;
    return v;
  };
  if (model_id == "gemini-4-argon" || model_id == "gemini-4-carbon") {
    return make(32768, {"low", "medium", "high"});
  }
  if (model_id == "gemini-4-hydrogen" || model_id == "gemini-4-neon") {
    return make(65536, {"low", "medium", "high", "xhigh"});
  }
  return std::nullopt;
}

std::string_view agy_effort_display_name(std::string_view level) {
  if (level == "low") {
    return "Low";
  }
  if (level == "medium") {
    return "Medium";
  }
  if (level == "high") {
    return "High";
  }
  // Whatever is not one of the four other levels comes out as "Max", so callers must pass a known
  // level.
  return level == "xhigh" ? "XHigh" : "Max";
}

std::string strip_effort_display_suffix(std::string_view text) {
  if (!text.ends_with(')')) {
    return std::string(text);
  }
  auto open = text.rfind(" (");
  // A text that is nothing but the suffix, such as " (Low)", is kept whole, because stripping it
  // would leave an empty name.
  if (open == std::string_view::npos || open == 0) {
    return std::string(text);
  }
  // Takes the text between the parentheses. In "Foo (Low)" `open` is 3 and the size is 9, so three
  // characters from index 5 are read, which gives "Low".
  std::string inner = core::ascii_lower(text.substr(open + 2, text.size() - open - 3));
  for (std::string_view name : {"low", "medium", "high", "xhigh", "max"}) {
    if (inner == name) {
      return std::string(text.substr(0, open));
    }
  }
  return std::string(text);
}

// Gives nothing when no usable model id is listed, so the caller writes no `models` key. Otherwise
// each id yields either one plain entry or one entry per effort level, in the order of the card's
// list.
std::optional<json::Value> agy_model_options(const json::Value* gateway, bool effort_form) {
  const json::Value* models = json_member(gateway, "models");
  if (models == nullptr || !models->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> ids;
  for (const auto& m : *models) {
    // Ids are trimmed before the duplicate test, so "m" and " m " count once, at the place of the
    // first.
    if (auto id = trimmed_text(&m); id && std::find(ids.begin(), ids.end(), *id) == ids.end()) {
      ids.push_back(*id);
    }
  }
  if (ids.empty()) {
    return std::nullopt;
  }
  std::string default_id = ids.front();
  // A `defaultModel` that is not in the list is ignored and the first id stays the default, so the
  // default refers to a model of the card.
  if (auto d = trimmed_text(json_member(gateway, "defaultModel"));
      d && std::find(ids.begin(), ids.end(), *d) != ids.end()) {
    default_id = *d;
  }
  const std::string_view sep = effort_form ? "@effort-" : "-";
  const bool openai = agy_wire_protocol(gateway) == "openai";
  const json::Value* all_options = json_member(gateway, "modelOptions");
  json::Value list = json::Value::array();
  std::string result_default = default_id;
  for (const std::string& id : ids) {
    const json::Value* options = json_member(all_options, id);
    // Options that are not an object are dropped, and the model is then listed with its id alone.
    if (options != nullptr && !options->is_object()) {
      options = nullptr;
    }
    json::Value entry = json::Value::object();
    entry["modelId"] = id;
    if (auto name = trimmed_text(json_member(options, "displayName"))) {
      entry["displayName"] = *name;
    }
    if (positive_integer(json_member(options, "maxTokens"))) {
      entry["maxTokens"] = *json_member(options, "maxTokens");
      // The output limit is nested under the context window because Antigravity fails with an
      // output limit alone; check_model_options refuses that pair with the same reason.
      if (positive_integer(json_member(options, "maxOutputTokens"))) {
        entry["maxOutputTokens"] = *json_member(options, "maxOutputTokens");
      }
    }
    if (is_true(json_member(options, "supportsThinking"))) {
      entry["supportsThinking"] = true;
    }
    if (!openai && is_true(json_member(options, "supportsImages"))) {
      entry["supportsImages"] = true;
    }
    std::vector<std::string_view> candidates;
    if (effort_form) {
      // The "@effort-" form offers levels to every model, known or not, and adds "max" for
      // "openai" only. The "-" form depends on the model id.
      candidates = {"low", "medium", "high", "xhigh"};
      if (openai) {
        candidates.push_back("max");
      }
    } else {
      candidates = agy_model_effort_levels(id, openai);
    }
    std::vector<std::string_view> levels;
    const json::Value* variants = json_member(options, "effortVariants");
    if (variants != nullptr && variants->is_array()) {
      // Walking the candidates rather than the card's array fixes the order from low to high,
      // drops unsupported levels and collapses repeats: ["high", "low", "high"] gives low, high.
      for (std::string_view c : candidates) {
        if (std::any_of(variants->begin(), variants->end(), [&](const json::Value& v) {
              return v.is_string() && v.get_ref<const std::string&>() == c;
            })) {
          levels.push_back(c);
        }
      }
    }
    // A model without usable levels is listed under its own id. With levels, the plain id gets no
    // entry and only the variants are listed.
    if (levels.empty()) {
      list.push_back(std::move(entry));
      continue;
    }
    // The plain id of a model with variants is not in the list, so the default has to name one of
    // the variants.
    if (id == default_id) {
      std::optional<std::string_view> effort;
      const json::Value* wanted = json_member(options, "defaultEffort");
      // The first of `defaultEffort`, "medium" and "high" that the model offers wins, else its
      // lowest level. With levels low and xhigh and no `defaultEffort`, the default is the low
      // variant.
      for (std::string_view w : {wanted != nullptr && wanted->is_string()
                                     ? std::string_view(wanted->get_ref<const std::string&>())
                                     : std::string_view(),
                                 std::string_view("medium"), std::string_view("high")}) {
        if (!effort && std::find(levels.begin(), levels.end(), w) != levels.end()) {
          effort = w;
        }
      }
      result_default = id + std::string(sep) + std::string(effort.value_or(levels.front()));
    }
    for (std::string_view level : levels) {
      const std::string variant_id = id + std::string(sep) + std::string(level);
      // A variant whose name the card already lists as a model is skipped, so that name is not
      // added twice. With "m" and "m@effort-low" both listed, the second keeps its own entry and
      // options.
      if (std::find(ids.begin(), ids.end(), variant_id) == ids.end()) {
        list.push_back(variant_entry(entry, id, sep, level));
      }
    }
  }
  json::Value out = json::Value::object();
  out["defaultModelId"] = result_default;
  out["list"] = std::move(list);
  return out;
}

// Builds the gateway from the card's `env` and `gateway` members. An official card or one without
// a key returns an empty target, which agy_config_patch turns into pure removal of the provider
// keys.
AgyGatewayTarget agy_gateway_target(const json::Value& settings, bool official) {
  AgyGatewayTarget target;
  const json::Value* env = json_member(&settings, "env");
  auto key = trimmed_text(json_member(env, "GEMINI_API_KEY"));
  if (official || !key) {
    return target;
  }
  const json::Value* gateway = gateway_of(settings);
  const std::string wire = agy_wire_protocol(gateway);
  auto base = trimmed_text(json_member(env, "GOOGLE_GEMINI_BASE_URL"));
  json::Value g = json::Value::object();
  g["enabled"] = true;
  g["url"] = normalize_gateway_base_url(base ? *base : kDefaultUpstream);
  g["apiKey"] = *key;
  g["wireProtocol"] = wire;
  json::Value headers = json::Value::object();
  if (const json::Value* custom = json_member(gateway, "customHeaders");
      custom != nullptr && custom->is_object()) {
    for (const auto& [name, value] : custom->items()) {
      if (auto entry = live::gateway_header_entry(name, value)) {
        // Names are trimmed by now, so two that differ only in outer blanks share one member and
        // the later value stays.
        headers[entry->first] = std::move(entry->second);
      }
    }
  }
  // Header names are compared without regard to case, so a custom "X-Goog-Api-Key" counts. This
  // must run after the custom headers are copied, or the card's own header would not be seen.
  const bool has_key_header = std::any_of(
      headers.items().begin(), headers.items().end(),
      [](const auto& item) { return core::ascii_lower(item.key()) == "x-goog-api-key"; });
  if (wire == "genai" && !has_key_header) {
    headers["x-goog-api-key"] = *key;
  }
  if (!headers.empty()) {
    g["customHeaders"] = std::move(headers);
  }
  target.config["gateway"] = std::move(g);
  // The file gets the "-" names. The "@effort-" list goes into `effort_models`, outside `config`,
  // so the direct write does not contain it.
  if (auto options = agy_model_options(gateway, false)) {
    target.config["models"] = std::move(*options);
  }
  if (auto ca = trimmed_text(json_member(gateway, "caCertPath"))) {
    target.root_extras["caCertPath"] = *ca;
  }
  target.effort_models = agy_model_options(gateway, true);
  return target;
}

// Sets the target's keys, clears the other provider keys and lists what only the previous card put
// at the root. An empty target gives no sets, so each key that is_agy_provider_config_key accepts
// is up for clearing.
live::JsonPatchSet agy_config_patch(const AgyGatewayTarget* previous,
                                    const AgyGatewayTarget& target) {
  live::JsonPatchSet set;
  std::vector<std::string> written;
  for (const json::Value* part : {&target.config, &target.root_extras}) {
    if (!part->is_object()) {
      continue;
    }
    for (const auto& [key, value] : part->items()) {
      set.sets.push_back({{key}, value});
      written.push_back(key);
    }
  }
  // `written` is captured by copy because the returned patch set carries this predicate out of the
  // function, where a reference would dangle.
  set.clears.push_back(live::JsonClear{{}, [written](std::string_view key) {
                                         return is_agy_provider_config_key(key) &&
                                                std::find(written.begin(), written.end(), key) ==
                                                    written.end();
                                       }});
  if (previous != nullptr && previous->root_extras.is_object()) {
    for (const auto& [key, value] : previous->root_extras.items()) {
      if (std::find(written.begin(), written.end(), key) == written.end()) {
        // The old value goes along so that the removal is tied to what the previous card wrote,
        // and a path changed since then is not taken for it. Keys the new card sets are left out,
        // as they are already overwritten.
        set.remove_if_equal.push_back({{key}, {value}});
      }
    }
  }
  return set;
}

// Builds a fresh target that keeps only the wire protocol and, for "openai", the models. The
// card's custom headers, its real key and its `caCertPath` are not carried over.
AgyGatewayTarget agy_proxy_gateway(const AgyGatewayTarget& target, std::string_view proxy_base,
                                   std::string_view key) {
  std::string_view base = proxy_base;
  // Trailing slashes go first, so a base with or without one gives a single slash before "agy".
  while (base.ends_with('/')) {
    base.remove_suffix(1);
  }
  std::string wire = "genai";
  if (const json::Value* w = json_member(json_member(&target.config, "gateway"), "wireProtocol");
      w != nullptr && w->is_string()) {
    wire = w->get<std::string>();
  }
  AgyGatewayTarget out;
  json::Value g = json::Value::object();
  g["enabled"] = true;
  g["url"] = std::string(base) + "/agy";
  g["apiKey"] = key;
  g["wireProtocol"] = wire;
  out.config["gateway"] = std::move(g);
  // These are the "@effort-" names, which agy_model_effort can split into model and level again;
  // the "-" names of the direct write cannot be split that way.
  if (wire == "openai" && target.effort_models) {
    out.config["models"] = *target.effort_models;
  }
  return out;
}

// Adds entries at the end of an existing list, in place. The config stays untouched unless its
// gateway speaks "openai" and it has a `models` object with a `list` array. Repeats are not
// filtered and the default model does not change.
void append_agy_openai_models(json::Value& config, const std::vector<json::Value>& entries) {
  if (entries.empty() || !config.is_object()) {
    return;
  }
  const json::Value* w = json_member(json_member(&config, "gateway"), "wireProtocol");
  if (w == nullptr || !w->is_string() || w->get_ref<const std::string&>() != "openai") {
    return;
  }
  auto models = config.find("models");
  if (models == config.end() || !models->is_object()) {
    return;
  }
  auto list = models->find("list");
  if (list == models->end() || !list->is_array()) {
    return;
  }
  for (const auto& e : entries) {
    list->push_back(e);
  }
}

std::optional<json::Value> agy_gemini_model_object(const json::Value& e) {
  if (!e.is_object() || !e.contains("modelId") || !e["modelId"].is_string()) {
    return std::nullopt;
  }
  json::Value r = json::Value::object();
  r["name"] = "models/" + e["modelId"].get<std::string>();
  r["supportedGenerationMethods"] =
      json::Value::array({"generateContent", "streamGenerateContent", "countTokens"});
  // Pairs of our member name and the Gemini one. Only members the entry has are copied, so an
  // unset limit stays absent instead of becoming null.
  for (auto [from, to] :
       {std::pair{"displayName", "displayName"}, std::pair{"maxTokens", "inputTokenLimit"},
        std::pair{"maxOutputTokens", "outputTokenLimit"},
        std::pair{"supportsThinking", "thinking"}}) {
    if (e.contains(from)) {
      r[to] = e[from];
    }
  }
  return r;
}

bool default_model_sort_key(const json::Value& entry,
                            const std::optional<std::string>& default_id) {
  const json::Value* id = json_member(&entry, "modelId");
  std::optional<std::string> base;
  if (id != nullptr && id->is_string()) {
    auto split = agy_model_effort(id->get_ref<const std::string&>());
    base = split ? split->first : id->get<std::string>();
  }
  // False sorts before true, so a match comes first. With default "m", the entry "m@effort-low"
  // gives false and "n" gives true.
  return base != default_id;
}

// Needs the "@effort-" form, because sorting by base id relies on names that agy_model_effort can
// split.
std::optional<json::Value> agy_gateway_models(const json::Value& settings) {
  auto options = agy_model_options(gateway_of(settings), true);
  if (!options) {
    return std::nullopt;
  }
  const json::Value& list = (*options)["list"];
  if (!list.is_array()) {
    return std::nullopt;
  }
  const json::Value* default_model = json_member(&*options, "defaultModelId");
  std::optional<std::string> default_base;
  if (default_model != nullptr && default_model->is_string()) {
    const std::string& id = default_model->get_ref<const std::string&>();
    auto split = agy_model_effort(id);
    // The default may name one variant, such as "m@effort-medium". Its base "m" is kept so that
    // all variants of that model move to the front, not just that one.
    default_base = split ? split->first : id;
  }
  std::vector<json::Value> entries(list.begin(), list.end());
  // The sort must be stable: the key only tells default from other, so the card's order and the
  // order of levels survive inside both groups.
  std::stable_sort(entries.begin(), entries.end(), [&](const json::Value& a, const json::Value& b) {
    return default_model_sort_key(a, default_base) < default_model_sort_key(b, default_base);
  });
  json::Value records = json::Value::array();
  for (const auto& e : entries) {
    if (auto r = agy_gemini_model_object(e)) {
      records.push_back(std::move(*r));
    }
  }
  return json::Value{{"models", std::move(records)}};
}

std::optional<std::pair<std::string, std::string>> agy_model_effort(std::string_view model) {
  std::string_view base;
  std::string_view level;
  // The longer separator has to be tried first, since a split of "m@effort-low" at the plain "@"
  // would give the level "effort-low", which is unknown. Searching from the end lets the id itself
  // contain "@": "a@b@low" gives "a@b" and "low".
  if (auto at = model.rfind("@effort-"); at != std::string_view::npos) {
    base = model.substr(0, at);
    level = model.substr(at + 8);
  } else if (auto last = model.rfind('@'); last != std::string_view::npos) {
    base = model.substr(0, last);
    level = model.substr(last + 1);
  } else {
    return std::nullopt;
  }
  // An id such as "@low" or "m@beta" is not a variant and gives nothing, so callers go on with the
  // full name.
  if (base.empty() || std::find(std::begin(kEffortLevels), std::end(kEffortLevels), level) ==
                          std::end(kEffortLevels)) {
    return std::nullopt;
  }
  return std::pair{std::string(base), std::string(level)};
}

namespace {

// Tests decoded characters rather than bytes, because the bytes 0x80 to 0x9f also occur inside
// ordinary UTF-8 letters: "À" is C3 80 and must pass.
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const core::Utf8Char c = core::decode_utf8(s, i);
    if (c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point <= 0x9f)) {
      return true;
    }
    i += c.len;
  }
  return false;
}

AppError agy_gateway_invalid(std::string_view reason) {
  return AppError::localized("agy.gateway.invalid",
                             fmt::format("Antigravity 网关设置无效：{}", reason),
                             fmt::format("Invalid Antigravity gateway settings: {}", reason));
}

AppError agy_model_option_error(std::string_view id, std::string_view zh, std::string_view en) {
  return AppError::localized("agy.gateway.model_options",
                             fmt::format("Antigravity 模型 {}：{}", id, zh),
                             fmt::format("Antigravity model {}: {}", id, en));
}

// A missing or null value passes, so optional fields can be left unset; the error carries the
// field's name as its reason.
Status agy_gateway_text_check(const json::Value* value, std::string_view name) {
  if (value == nullptr || value->is_null()) {
    return {};
  }
  if (!value->is_string() || has_control_character(value->get_ref<const std::string&>())) {
    return fail(agy_gateway_invalid(name));
  }
  return {};
}

// JSON null counts as unset, so the checks below skip it instead of reporting a wrong type.
bool present(const json::Value* v) { return v != nullptr && !v->is_null(); }

std::optional<std::uint64_t> positive_integer(const json::Value& v) {
  // Unsigned values are read first at full width, so numbers above the int64 range keep their
  // value. The signed branch then turns away negative ones, and fractions such as 1.5 match
  // neither branch.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n >= 1 ? std::optional(n) : std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= 1 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  return std::nullopt;
}

// Exact lower-case match, as in agy_model_options; "High" is refused.
bool effort_level(const json::Value& v) {
  if (!v.is_string()) {
    return false;
  }
  const auto& s = v.get_ref<const std::string&>();
  return s == "low" || s == "medium" || s == "high" || s == "xhigh" || s == "max";
}

Status check_model_options(const std::string& id, const json::Value& entry) {
  if (!entry.is_object()) {
    return fail(agy_model_option_error(id, "模型选项格式不对", "options must be an object"));
  }
  auto m = [&entry](const char* key) { return json::find_member(entry, key); };
  if (const json::Value* d = m("displayName");
      present(d) && (!d->is_string() || has_control_character(d->get_ref<const std::string&>()))) {
    return fail(agy_model_option_error(id, "显示名无效", "invalid display name"));
  }
  // Kept beyond its own check because the output limit below is measured against it, which is why
  // the context window comes first.
  std::optional<std::uint64_t> max_tokens;
  if (const json::Value* v = m("maxTokens"); present(v)) {
    max_tokens = positive_integer(*v);
    if (!max_tokens) {
      return fail(agy_model_option_error(id, "上下文窗口要填正整数",
                                         "the context window must be a positive integer"));
    }
  }
  if (const json::Value* v = m("maxOutputTokens"); present(v)) {
    const auto out = positive_integer(*v);
    if (!out) {
      return fail(agy_model_option_error(id, "输出上限要填正整数",
                                         "the output limit must be a positive integer"));
    }
    if (!max_tokens) {
      return fail(agy_model_option_error(
          id, "填了输出上限也要填上下文窗口，agy 只收输出上限会报错",
          "set the context window too; agy fails with an output limit alone"));
    }
    // Doubling is capped, since a value of 2^63 would wrap to 0 and pass any window. In the normal
    // case an output limit of 65536 needs a window of at least 131072.
    const std::uint64_t twice = *out > UINT64_MAX / 2 ? UINT64_MAX : *out * 2;
    if (*max_tokens < twice) {
      return fail(agy_model_option_error(
          id, "上下文窗口至少要是输出上限的 2 倍，否则 agy 每次对话都会报错",
          "the context window must be at least twice the output limit, or every agy turn fails"));
    }
  }
  if (const json::Value* v = m("supportsThinking"); present(v) && !v->is_boolean()) {
    return fail(agy_model_option_error(id, "思考强度开关格式不对",
                                       "supportsThinking must be a boolean"));
  }
  if (const json::Value* v = m("supportsImages"); present(v) && !v->is_boolean()) {
    return fail(
        agy_model_option_error(id, "图片输入开关格式不对", "supportsImages must be a boolean"));
  }
  bool variants_ok = true;
  if (const json::Value* v = m("effortVariants"); present(v)) {
    // An empty array passes, and so does a level that the model or protocol does not offer;
    // agy_model_options leaves such levels out when it builds the list.
    variants_ok = v->is_array() && std::all_of(v->begin(), v->end(), effort_level);
  }
  bool default_ok = true;
  if (const json::Value* v = m("defaultEffort"); present(v)) {
    // It need not be among `effortVariants`, as agy_model_options falls back to another level in
    // that case.
    default_ok = effort_level(*v);
  }
  if (!variants_ok || !default_ok) {
    return fail(agy_model_option_error(id, "推理强度档位只能是 low、medium、high、xhigh、max",
                                       "effort variants must be low, medium, high, xhigh or max"));
  }
  return {};
}

}  // namespace

// Stops at the first problem and returns its error. No gateway at all is valid, and members this
// function does not know are ignored.
Status validate_agy_gateway_settings(const json::Value* gateway, bool has_endpoint) {
  if (gateway == nullptr || gateway->is_null()) {
    return {};
  }
  if (!gateway->is_object()) {
    return fail(agy_gateway_invalid("gateway must be an object"));
  }
  auto m = [gateway](const char* key) { return json::find_member(*gateway, key); };
  for (const char* key : {"wireProtocol", "defaultModel", "caCertPath"}) {
    TRY_VOID(agy_gateway_text_check(m(key), key));
  }
  if (const json::Value* w = m("wireProtocol"); w != nullptr && w->is_string()) {
    // Trimmed just as agy_wire_protocol does, so " openai " is judged the way it will be written.
    // A blank value is accepted because it is written as "genai".
    const std::string_view p = core::trim_white_space(w->get_ref<const std::string&>());
    if (p == "openai") {
      if (!has_endpoint) {
        return fail(agy_gateway_invalid("the OpenAI protocol needs an endpoint URL"));
      }
    } else if (p != "genai" && !p.empty()) {
      return fail(agy_gateway_invalid("wireProtocol must be genai or openai"));
    }
  }
  if (const json::Value* models = m("models"); present(models)) {
    if (!models->is_array()) {
      return fail(agy_gateway_invalid("models must be a list"));
    }
    for (const auto& e : *models) {
      // This test is needed before the text check, which lets null pass; a null in the list is an
      // error.
      if (!e.is_string()) {
        return fail(agy_gateway_invalid("models must be strings"));
      }
      TRY_VOID(agy_gateway_text_check(&e, "models"));
    }
  }
  if (const json::Value* options = m("modelOptions"); present(options)) {
    if (!options->is_object()) {
      return fail(agy_model_option_error("", "模型选项格式不对", "model options must be an object"));
    }
    // Every member is checked, even options for an id that is not in `models`, so stale options
    // can still fail the card.
    for (const auto& [id, entry] : options->items()) {
      TRY_VOID(check_model_options(id, entry));
    }
  }
  if (const json::Value* headers = m("customHeaders"); present(headers)) {
    if (!headers->is_object()) {
      return fail(agy_gateway_invalid("customHeaders must be an object"));
    }
    for (const auto& [name, value] : headers->items()) {
      // A colon ends the name in an HTTP header line, so a name that contains one would be read as
      // a different header. Control characters include the line breaks that separate headers.
      if (has_control_character(name) || name.find(':') != std::string::npos ||
          !value.is_string() || has_control_character(value.get_ref<const std::string&>())) {
        return fail(agy_gateway_invalid("customHeaders"));
      }
    }
  }
  return {};
}

}  // namespace tallowby::tools::antigravity
