/*
 * Decides which settings and `env` members of Claude Code belong to a provider and builds the
 * edits that exchange one provider's part for another's. The split takes that part out of a whole
 * settings object; the key filter turns it into patches for the live file, and the merge puts it
 * back into a stored document. The same key predicates drive all three, so what is split out is
 * also what gets cleared. The remaining functions find and remove `env` names that a plan leaves
 * behind as empty strings.
 */
#include "tools/claude_code/provider_settings.hpp"

#include <algorithm>
#include <array>

#include "core/unicode.hpp"
#include "tools/settings_keys.hpp"

namespace tallowby::tools::claude_code {
namespace {

// Exact names at the top level of the settings. A name added here is split out with the provider,
// cleared from the live file on a change of provider and no longer shareable, all through
// is_claude_provider_setting_key.
constexpr std::array<std::string_view, 13> kProviderSettingKeys = {
    "apiKeyHelper",   "apiBaseUrl",          "primaryModel",   "smallFastModel", "apiKey",
    "model",          "fallbackModel",       "modelOverrides", "modelPicker",    "advisorModel",
    "awsAuthRefresh", "awsCredentialExport", "gcpAuthRefresh"};

constexpr std::array<std::string_view, 7> kCloudSwitches = {
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_USE_GATEWAY",
    "CLAUDE_CODE_USE_MANTLE",
    "CLAUDE_CODE_USE_ANTHROPIC_AWS",
    "CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD"};

// Names that belong to the provider but have none of the prefixes tested in
// is_claude_provider_env_key, so they must be listed one by one.
constexpr std::array<std::string_view, 7> kSignInNames = {
    "CLAUDE_CODE_SUBAGENT_MODEL",       "CLOUD_ML_REGION",
    "GOOGLE_APPLICATION_CREDENTIALS",   "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_REFRESH_TOKEN",  "CLAUDE_CODE_OAUTH_SCOPES",
    "CLAUDE_CODE_API_KEY_HELPER_TTL_MS"};

// Kept apart from the provider's other `env` names because the live file treats them differently:
// the key filter does not clear them as a group but removes one only when its value matches a
// known one, so a value the user chose can stay.
constexpr std::array<std::string_view, 16> kEnvFlags = {
    "CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS",
    "CLAUDE_CODE_DISABLE_ARTIFACT",
    "ENABLE_TOOL_SEARCH",
    "CLAUDE_CODE_DISABLE_THINKING",
    "DISABLE_INTERLEAVED_THINKING",
    "CLAUDE_CODE_ALWAYS_ENABLE_EFFORT",
    "CLAUDE_CODE_EXTRA_BODY",
    "CLAUDE_CODE_ENABLE_FINE_GRAINED_TOOL_STREAMING",
    "CLAUDE_CODE_SUBAGENT_MODEL_FORCE",
    "CLAUDE_CODE_AUTO_MODE_SERVER",
    "CLAUDE_CODE_MAX_CONTEXT_TOKENS",
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW",
    "CLAUDE_CODE_MAX_OUTPUT_TOKENS",
    "CLAUDE_CODE_DISABLE_1M_CONTEXT",
    "CLAUDE_CODE_DISABLE_UNKNOWN_MODEL_WINDOW_ENFORCEMENT",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY"};

// The flags among the 38 provider-owned names.
constexpr std::array<std::string_view, 12> kBlankedFlags = {
    "CLAUDE_CODE_DISABLE_THINKING",
    "CLAUDE_CODE_EXTRA_BODY",
    "CLAUDE_CODE_MAX_OUTPUT_TOKENS",
    "CLAUDE_CODE_MAX_CONTEXT_TOKENS",
    "CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS",
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW",
    "CLAUDE_CODE_ALWAYS_ENABLE_EFFORT",
    "CLAUDE_CODE_ENABLE_FINE_GRAINED_TOOL_STREAMING",
    "CLAUDE_CODE_DISABLE_ARTIFACT",
    "CLAUDE_CODE_AUTO_MODE_SERVER",
    "CLAUDE_CODE_DISABLE_UNKNOWN_MODEL_WINDOW_ENFORCEMENT",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY"};

constexpr std::array<std::string_view, 4> kProviderSettingsFamilies = {"OPUS", "FABLE", "SONNET", "HAIKU"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Null and whitespace-only strings are blank; false, 0 and empty containers are not.
bool is_blank_value(const json::Value& v) {
  return v.is_null() ||
         (v.is_string() && core::trim_white_space(v.get_ref<const std::string&>()).empty());
}

// The pointer leads into `object` and holds only as long as that member is neither removed nor
// moved. A non-object has no members and gives null.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// The Bedrock provider keeps its key under env as AWS_BEARER_TOKEN_BEDROCK.
constexpr std::string_view kBedrockToken = "AWS_BEARER_TOKEN_BEDROCK";
constexpr std::string_view kUseBedrock = "CLAUDE_CODE_USE_BEDROCK";

bool bedrock_on(const json::Value& env) {
  const json::Value* v = member(env, kUseBedrock);
  return v != nullptr && is_truthy_env_value(*v);
}

}  // namespace

bool is_claude_provider_setting_key(std::string_view key) {
  return listed(kProviderSettingKeys, key);
}

bool is_claude_provider_env_key(std::string_view name) {
  if (name.starts_with("ANTHROPIC_") || name.starts_with("AWS_") ||
      name.starts_with("VERTEX_REGION_")) {
    return true;
  }
  if (listed(kCloudSwitches, name) || listed(kSignInNames, name)) {
    return true;
  }
  // The two ends may share an underscore, so "CLAUDE_CODE_SKIP_AUTH" with its 21 characters passes
  // as well.
  return name.size() >= 17 && name.starts_with("CLAUDE_CODE_SKIP_") && name.ends_with("_AUTH");
}

bool is_claude_env_flag(std::string_view name) { return listed(kEnvFlags, name); }

// Neither a subset nor a superset of is_claude_provider_env_key: "AWS_REGION" is matched there but
// not here, and the blanked flags are matched here but not there. The names add up as 7 plain, 7
// cloud switches, 12 flags and 4 families with 3 endings each, 38 in all.
bool is_provider_owned_claude_env_key(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kPlain = {
      "ANTHROPIC_BASE_URL",        "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY",
      "ANTHROPIC_CUSTOM_HEADERS",  "ANTHROPIC_MODEL",      "ANTHROPIC_SMALL_FAST_MODEL",
      "CLAUDE_CODE_SUBAGENT_MODEL"};
  if (listed(kPlain, name) || listed(kCloudSwitches, name) || listed(kBlankedFlags, name)) {
    return true;
  }
  constexpr std::string_view kPrefix = "ANTHROPIC_DEFAULT_";
  if (!name.starts_with(kPrefix)) {
    return false;
  }
  std::string_view rest = name.substr(kPrefix.size());
  for (std::string_view family : kProviderSettingsFamilies) {
    // For "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME" the rest is "OPUS_MODEL_NAME" and the tail
    // "_MODEL_NAME". No family word begins another, so the first match can decide alone.
    if (rest.starts_with(family)) {
      std::string_view tail = rest.substr(family.size());
      return tail == "_MODEL" || tail == "_MODEL_NAME" || tail == "_MODEL_DESCRIPTION";
    }
  }
  return false;
}

bool is_claude_metadata_key(std::string_view key) {
  return key == "api_format" || key == "apiFormat" || key == "openrouter_compat_mode" ||
         key == "openrouterCompatMode";
}

// The two window sizes are flags and not provider names, so they have to be excluded by name here;
// the other flags are shareable unless is_sensitive_key matches them.
bool is_shareable_claude_env_key(std::string_view name) {
  return !is_claude_provider_env_key(name) && name != "CLAUDE_CODE_MAX_CONTEXT_TOKENS" &&
         name != "CLAUDE_CODE_AUTO_COMPACT_WINDOW" && !is_sensitive_key(name);
}

bool is_shareable_claude_setting_key(std::string_view key) {
  return !is_claude_provider_setting_key(key) && !is_sensitive_key(key);
}

// Fills in the missing default models from the older keys, drops ANTHROPIC_SMALL_FAST_MODEL and
// tells whether anything changed. With ANTHROPIC_MODEL "a" and the small fast model "b", Haiku
// becomes "b" while Sonnet and Opus become "a". A second run finds the defaults present and the
// old key gone, and returns false.
bool normalise_claude_model_keys(json::Value& settings) {
  if (!settings.is_object()) {
    return false;
  }
  auto env_it = settings.find("env");
  if (env_it == settings.end() || !env_it->is_object()) {
    return false;
  }
  json::Value& env = *env_it;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = member(env, key);
    if (v == nullptr || !v->is_string()) {
      return std::nullopt;
    }
    return v->get<std::string>();
  };
  // The values are copied out before any change, so neither the inserts nor the erase below can
  // disturb them. An empty string counts as set and can become a default.
  const auto m = text("ANTHROPIC_MODEL");
  const auto f = text("ANTHROPIC_SMALL_FAST_MODEL");
  const auto h = text("ANTHROPIC_DEFAULT_HAIKU_MODEL");
  const auto s = text("ANTHROPIC_DEFAULT_SONNET_MODEL");
  const auto o = text("ANTHROPIC_DEFAULT_OPUS_MODEL");
  auto first = [](std::initializer_list<const std::optional<std::string>*> options)
      -> std::optional<std::string> {
    for (const auto* option : options) {
      if (*option) {
        return **option;
      }
    }
    return std::nullopt;
  };
  const std::pair<std::string_view, std::optional<std::string>> defaults[] = {
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", first({&h, &f, &m})},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", first({&s, &m, &f})},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", first({&o, &m, &f})},
  };
  bool changed = false;
  for (const auto& [key, value] : defaults) {
    // A key that is already there stays as it is, even when its value is not a string.
    if (value && env.find(std::string(key)) == env.end()) {
      env[std::string(key)] = *value;
      changed = true;
    }
  }
  if (env.erase("ANTHROPIC_SMALL_FAST_MODEL") > 0) {
    changed = true;
  }
  return changed;
}

ClaudeProviderSplit split_claude_provider_settings(const json::Value& settings) {
  ClaudeProviderSplit split;
  if (!settings.is_object()) {
    return split;
  }
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (is_claude_provider_setting_key(it.key())) {
      split.settings[it.key()] = it.value();
    }
  }
  if (const json::Value* env = member(settings, "env"); env != nullptr && env->is_object()) {
    for (auto it = env->begin(); it != env->end(); ++it) {
      // Names that are neither provider names nor flags, such as the user's own variables, are
      // left out of the split.
      if (is_claude_provider_env_key(it.key())) {
        split.env[it.key()] = it.value();
      } else if (is_claude_env_flag(it.key())) {
        split.flags[it.key()] = it.value();
      }
    }
  }
  // With Bedrock switched on, a top-level `apiKey` moves to the token's name in `env`. A token
  // already there wins, and the `apiKey` is dropped all the same. merge_claude_provider_part
  // undoes the move for documents that store the key at the top.
  if (bedrock_on(split.env) && split.settings.contains("apiKey")) {
    json::Value key = split.settings["apiKey"];
    split.settings.erase("apiKey");
    if (!split.env.contains(std::string(kBedrockToken))) {
      split.env[std::string(kBedrockToken)] = std::move(key);
    }
  }
  return split;
}

// Turns the split into paths and values: a setting `model` gets the path {"model"}, a variable X
// gets {"env", "X"}. Empty parts give no entries, so an empty split never asks for an `env`
// object.
std::vector<std::pair<live::KeyPath, json::Value>> claude_split_entries(
    const ClaudeProviderSplit& split) {
  std::vector<std::pair<live::KeyPath, json::Value>> entries;
  for (auto it = split.settings.begin(); it != split.settings.end(); ++it) {
    entries.push_back({{it.key()}, it.value()});
  }
  for (const json::Value* part : {&split.env, &split.flags}) {
    for (auto it = part->begin(); it != part->end(); ++it) {
      entries.push_back({{"env", it.key()}, it.value()});
    }
  }
  return entries;
}

live::JsonPatchSet claude_provider_key_filter(const ClaudeProviderSplit* previous,
                                              const ClaudeProviderSplit& next) {
  live::JsonPatchSet plan;
  // The clears go by predicate and not by the names in `next`, so keys of the earlier provider
  // that the next one lacks are covered too.
  plan.clears.push_back({{}, is_claude_provider_setting_key});
  plan.clears.push_back({{"env"}, is_claude_provider_env_key});
  // The returned vector lives until the loop ends, so its paths and values can be moved out.
  for (auto& [path, value] : claude_split_entries(next)) {
    plan.sets.push_back({std::move(path), std::move(value)});
  }
  // A flag of the previous provider goes only while it still has the value that provider gave it;
  // one edited since then stays. Without a previous split only the fixed values below are tried.
  if (previous != nullptr) {
    for (auto it = previous->flags.begin(); it != previous->flags.end(); ++it) {
      plan.remove_if_equal.push_back({{"env", it.key()}, {it.value()}});
    }
  }
  auto stale = [](std::initializer_list<const char*> values) {
    std::vector<json::Value> out;
    for (const char* v : values) {
      out.emplace_back(v);
    }
    return out;
  };
  // These values are tried whatever `previous` is, and as JSON strings, the form in which `env`
  // holds its values.
  plan.remove_if_equal.push_back(
      {{"env", "CLAUDE_CODE_MAX_CONTEXT_TOKENS"}, stale({"262144", "372000", "983616"})});
  plan.remove_if_equal.push_back(
      {{"env", "CLAUDE_CODE_AUTO_COMPACT_WINDOW"}, stale({"262144", "372000", "1000000"})});
  plan.remove_if_equal.push_back({{"env", "CLAUDE_CODE_MAX_OUTPUT_TOKENS"}, stale({"131072"})});
  return plan;
}

// Kept out of the key filter, so a caller chooses whether a plan has the rule. It covers fewer
// names than the clears do; "AWS_REGION", for one, is cleared but not covered.
void claude_add_env_blank_rule(live::JsonPatchSet& plan) {
  plan.blank_rules.push_back({{"env"}, is_provider_owned_claude_env_key});
}

// True when a value that was not blank is now exactly "" and the plan did not itself set that
// path. An empty string the provider asked for is therefore not reported.
bool is_env_key_blanked_by_edits(std::string_view key, const json::Value& value,
                                 const json::Value& edited_env, const live::JsonPatchSet& edits) {
  if (is_blank_value(value)) {
    return false;
  }
  const json::Value* now = member(edited_env, key);
  if (now == nullptr || !now->is_string() || !now->get_ref<const std::string&>().empty()) {
    return false;
  }
  const live::KeyPath path{"env", std::string(key)};
  return std::ranges::none_of(edits.sets,
                              [&](const live::JsonSet& set) { return set.path == path; });
}

namespace {

// The members of `settings` the plan can reach or that decide its outcome for `env`: `env` and
// each member a path of the plan starts with, in the file's order. The plan does to them (and
// fails on them) what it does in the whole file, and whatever it does elsewhere leaves `env`
// alone; a large file's other members are not copied.
json::Value members_the_plan_reaches(const live::JsonPatchSet& plan, const json::Value& settings) {
  // Handed back whole, so the plan meets the same unsuitable value as it would in the file.
  if (!settings.is_object()) {
    return settings;
  }
  std::vector<std::string_view> firsts{"env"};
  auto note = [&](const live::KeyPath& path) {
    // An empty path means the root and names no member; `env` is in the list from the start, so it
    // is copied in any case.
    if (!path.empty()) {
      firsts.push_back(path.front());
    }
  };
  for (const auto& op : plan.clears) note(op.path);
  for (const auto& path : plan.removes) note(path);
  for (const auto& op : plan.sets) note(op.path);
  for (const auto& op : plan.defaults) note(op.path);
  for (const auto& op : plan.remove_if_equal) note(op.path);
  for (const auto& op : plan.remove_if) note(op.path);
  json::Value out = json::Value::object();
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (std::ranges::find(firsts, it.key()) != firsts.end()) {
      out[it.key()] = it.value();
    }
  }
  return out;
}

}  // namespace

// Runs the plan on a reduced copy of the live settings and compares the two `env` objects;
// `live_settings` itself is not changed. The names come in the order of the live `env`. A plan
// without clears, or one that cannot be applied, gives an empty list.
std::vector<std::string> claude_blanked_env_names(const live::JsonPatchSet& plan,
                                                  const json::Value& live_settings) {
  std::vector<std::string> names;
  if (plan.clears.empty()) {
    return names;
  }
  json::Value copy = members_the_plan_reaches(plan, live_settings);
  if (!live::apply_json_patches(plan, "settings.json", copy)) {
    return names;
  }
  const json::Value* live_env = member(live_settings, "env");
  const json::Value* new_env = member(copy, "env");
  if (live_env == nullptr || !live_env->is_object() || new_env == nullptr) {
    return names;
  }
  for (auto it = live_env->begin(); it != live_env->end(); ++it) {
    if (is_env_key_blanked_by_edits(it.key(), it.value(), *new_env, plan)) {
      names.push_back(it.key());
    }
  }
  return names;
}

// Each name is removed only while it still holds "", so a variable that has been given a value
// since then is kept.
live::JsonPatchSet claude_remove_blank_env_plan(const std::vector<std::string>& names) {
  live::JsonPatchSet plan;
  for (const std::string& name : names) {
    plan.remove_if_equal.push_back({{"env", name}, {json::Value("")}});
  }
  return plan;
}

// Replaces the provider's part of a stored document and keeps its other members. A stored value
// that is not an object is replaced by a new one.
json::Value merge_claude_provider_part(const json::Value& stored,
                                       const ClaudeProviderSplit& split) {
  json::Value doc = stored.is_object() ? stored : json::Value::object();
  ClaudeProviderSplit part = split;
  if (stored.is_object() && stored.contains("apiKey")) {
    const json::Value* stored_env = member(stored, "env");
    const bool stored_has_token = stored_env != nullptr && stored_env->is_object() &&
                                  stored_env->contains(std::string(kBedrockToken));
    // Puts the Bedrock key back where the document had it. A stored `apiKey` "k1" without a token
    // in `env`, merged with a split whose token is "k2", ends as `apiKey` "k2" with no token in
    // `env`. A document that already has the token keeps using that name.
    if (!stored_has_token && bedrock_on(part.env) && !part.settings.contains("apiKey")) {
      auto it = part.env.find(std::string(kBedrockToken));
      if (it != part.env.end()) {
        // Copied first, because the erase destroys the value and invalidates `it`.
        json::Value key = *it;
        part.env.erase(it);
        part.settings["apiKey"] = std::move(key);
      }
    }
  }
  live::JsonPatchSet plan;
  plan.clears.push_back({{}, is_claude_provider_setting_key});
  plan.clears.push_back({{"env"}, is_claude_provider_env_key});
  // Unlike in the live file, flags are cleared outright here, so the document ends up with those
  // of the split alone.
  plan.clears.push_back({{"env"}, is_claude_env_flag});
  for (auto& [path, value] : claude_split_entries(part)) {
    plan.sets.push_back({std::move(path), std::move(value)});
  }
  // When the plan cannot be applied, `env` is reset to an empty object, losing what it held, and
  // the same plan is run again on the document.
  if (!live::apply_json_patches(plan, "provider settings", doc)) {
    doc["env"] = json::Value::object();
    (void)live::apply_json_patches(plan, "provider settings", doc);
  }
  return doc;
}

}  // namespace tallowby::tools::claude_code
