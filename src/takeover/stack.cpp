/*
 * Turns a tool's stored stack state and provider cards into published model names, and turns a
 * requested name back into a provider and its upstream model. resolve_stack_members joins member
 * ids, route keys and database rows; the per-tool builders then derive names from key and card,
 * for the client's settings as well as the proxy's model lists. For requests, proxy_stack_routes
 * hands the proxy a set of functions around resolve_stack_model and shares one cache of decisions
 * between them. Published and resolved names agree because both directions use the same builders
 * and the same member order.
 */
#include "takeover/stack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/dao/providers.hpp"
#include "mode/codex_readers.hpp"
#include "mode/current.hpp"
#include "mode/guards.hpp"
#include "tools/antigravity/direct.hpp"
#include "tools/antigravity/gateway.hpp"
#include "tools/claude_desktop/routes.hpp"
#include "tools/codex/direct_switch.hpp"
#include "tools/stack_members.hpp"

namespace tallowby::takeover {

using models::AppType;
using models::Provider;

namespace {

constexpr std::string_view kMaxContextKey = "CLAUDE_CODE_MAX_CONTEXT_TOKENS";
constexpr std::string_view kOfficialMemberRefusal =
    "官方账号不能加入聚合 (An official account cannot join the aggregation)";

// Accepts null and non-objects and answers null for them, so lookups can be nested without a check
// at each level. The result points into the given object and lives no longer than it.
const json::Value* member(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

const json::Value* env_of(const Provider& provider) {
  const json::Value* env = member(&provider.settings_config, "env");
  return env != nullptr && env->is_object() ? env : nullptr;
}

// Missing, non-string and blank values all become none, so callers need a single test.
std::optional<std::string> trimmed_string(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view t = core::trim_white_space(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_official_category(const Provider& provider) {
  return provider.category.has_value() && *provider.category == "official";
}

// The map runs from key to provider id, so finding the key of a provider means scanning it.
std::optional<std::string> key_of(const mode::StackState& stack, std::string_view id) {
  for (const auto& [key, provider_id] : stack.keys) {
    if (provider_id == id) return key;
  }
  return std::nullopt;
}

// Has three outcomes: an error when the database read fails, an empty optional when the row is
// absent or unreadable, and the provider. One broken card therefore drops one member instead of
// failing the whole stack.
Result<std::optional<Provider>> read_member_row(const database::Database& db, AppType app,
                                                std::string_view id) {
  auto row = database::dao::read_provider_row(db, app, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!row->has_value()) return std::optional<Provider>{};
  if (auto* skipped = std::get_if<database::dao::SkippedRow>(&**row)) {
    TLOG_WARN(kStackLogTarget, "{} 的 Stack 成员 {} 读不出来，跳过: {}", models::app_type_id(app),
              id, skipped->reason);
    return std::optional<Provider>{};
  }
  return std::optional<Provider>(std::get<Provider>(std::move(**row)));
}

std::string agy_protocol(const Provider& provider) {
  return tools::antigravity::agy_settings_wire_protocol(provider.settings_config);
}

// None stands for no default provider or one whose row is gone. Callers then skip the protocol
// comparison rather than refuse every member.
Result<std::optional<std::string>> agy_default_protocol(const database::Database& db,
                                                        const std::optional<std::string>& id) {
  if (!id) return std::optional<std::string>{};
  auto row = database::dao::fetch_provider_by_id(db, *id, AppType::Agy);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(agy_protocol(**row));
}

// Trimmed twice, because removing the suffix can expose a space: " m [1m] " goes to "m [1m]", then
// "m ", then "m".
std::string strip_base(std::string_view text) {
  return std::string(core::trim_white_space(strip_one_m_suffix(core::trim_white_space(text))));
}

}  // namespace

// ---- keys and labels --------------------------------------------------------------------------

std::string stack_member_key(mode::StackState& stack, const Provider& provider) {
  // Takes the stack's own key map, which is why the stack is passed as mutable; the caller has to
  // save the stack for a new key to last.
  return tools::stack_route_model(stack.keys, provider);
}

std::string model_description(std::string_view provider_name, std::string_view model,
                              std::uint64_t tokens) {
  std::string label = tools::stack_model_description(model, tokens);
  std::string_view name = core::trim_white_space(provider_name);
  // A blank provider name leaves the model's description alone, without a dangling separator.
  return name.empty() ? label : fmt::format("{} · {}", name, label);
}

// ---- Claude Code ------------------------------------------------------------------------------

std::uint64_t claude_provider_context_window(const Provider& provider) {
  // A card without an env object yields null here as well, so it gets the default window. So does
  // every zero, negative or unreadable value below.
  const json::Value* value = member(env_of(provider), kMaxContextKey);
  if (value == nullptr) return kDefaultContextWindow;
  // Tested before the signed case, so that values beyond the signed 64-bit range keep their size.
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    return n > 0 ? n : kDefaultContextWindow;
  }
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    return n > 0 ? static_cast<std::uint64_t>(n) : kDefaultContextWindow;
  }
  if (!value->is_string()) return kDefaultContextWindow;
  std::string_view text = core::trim_white_space(value->get_ref<const std::string&>());
  // from_chars does not accept a leading plus sign, so one is removed: "+64000" reads as 64000.
  // "++64000" still fails the digit test and gives the default.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultContextWindow;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The digits may still overflow 64 bits, which from_chars reports through ec. That and a plain
  // zero fall back to the default window.
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
    return kDefaultContextWindow;
  }
  return n;
}

// The models come from the card's own stack list when there is one, otherwise from its env. A list
// that is present but empty still wins, so such a card offers no models and its env is not
// consulted.
std::vector<ClaudeStackModel> claude_stack_models(std::string_view key, const Provider& provider) {
  std::vector<tools::StackMemberModel> entries;
  if (provider.meta && provider.meta->stack_models) {
    for (const auto& entry : *provider.meta->stack_models) {
      std::string_view trimmed = core::trim_white_space(entry.model);
      std::string base = strip_base(trimmed);
      // 1M support may be set as a flag or written as a suffix on the name. Both are brought to
      // one form below, base name plus a single suffix, as add_stack_member_model is given only a
      // name and a label.
      const bool one_m = entry.one_m || has_one_m_suffix(trimmed);
      std::optional<std::string> label;
      if (entry.display_name) {
        std::string_view name = core::trim_white_space(*entry.display_name);
        if (!name.empty()) label = std::string(name);
      }
      tools::add_stack_member_model(entries, one_m ? base + std::string(kOneMSuffix) : base,
                                    std::move(label));
    }
  } else if (const json::Value* env = env_of(provider)) {
    // Pairs each model variable with the one holding its display name. ANTHROPIC_MODEL is offered
    // first and has no name variable, so its label falls back to the model name.
    static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
        {"ANTHROPIC_MODEL", ""},
        {"ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME"},
        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME"},
        {"ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME"},
    };
    for (const auto& [model_key, name_key] : kKeys) {
      auto model = trimmed_string(member(env, model_key));
      if (!model) continue;
      tools::add_stack_member_model(
          entries, *model, name_key.empty() ? std::nullopt : trimmed_string(member(env, name_key)));
    }
  }
  const std::uint64_t context = claude_provider_context_window(provider);
  std::vector<ClaudeStackModel> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    ClaudeStackModel m;
    m.one_m = entry.has_1m;
    // The route name is built from the base name and the flag, while model below keeps the suffix
    // on the upstream name.
    m.route_name = stack_model_route_name(AppType::Claude, key, entry.key, m.one_m);
    m.model = m.one_m ? entry.key + std::string(kOneMSuffix) : entry.key;
    // The card's window applies to plain models only. With 64000 on the card, a plain model gets
    // 64000 and a 1M model gets kOneMContextWindow.
    m.context_window = m.one_m ? kOneMContextWindow : context;
    m.label = entry.label.value_or(entry.key);
    m.display = fmt::format("{}（{}）", m.label, provider.name);
    m.description = model_description(provider.name, entry.key, m.context_window);
    out.push_back(std::move(m));
  }
  return out;
}

// ---- Claude Desktop, Codex, Antigravity -------------------------------------------------------

std::vector<ClaudeDesktopStackModel> claude_desktop_member_models(std::string_view key,
                                                                  const Provider& provider) {
  auto routes = tools::claude_desktop::build_claude_desktop_model_routes(provider);
  // A card whose routes cannot be built contributes no models here; check_stack_member_allowed is
  // where the reason is reported.
  if (!routes) return {};
  std::vector<ClaudeDesktopStackModel> out;
  for (const auto& route : *routes) {
    // The route id depends only on key and upstream model, so two routes to one model would
    // publish the same id. They are merged: the first keeps its label, and 1M support holds if
    // either route has it.
    auto same = std::ranges::find(out, route.model, &ClaudeDesktopStackModel::model);
    if (same != out.end()) {
      same->supports_1m = same->supports_1m || route.supports1m;
      continue;
    }
    ClaudeDesktopStackModel m;
    m.route_id = stack_model_route_name(AppType::ClaudeDesktop, key, route.model, false);
    m.model = route.model;
    m.label = fmt::format("{} / {}", provider.name, route.label.value_or(route.model));
    m.provider_name = provider.name;
    m.supports_1m = route.supports1m;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> codex_member_models(std::string_view key, const Provider& provider) {
  // A map with just this provider's key is enough, because only this one provider is passed in.
  std::map<std::string, std::string> keys{{std::string(key), provider.id}};
  std::vector<std::string> out;
  for (auto& model : tools::codex::codex_stack_member_models({&provider}, keys)) {
    out.push_back(std::move(model.id));
  }
  return out;
}

namespace {

json::Value agy_gateway_list(const Provider& provider) {
  auto target = tools::antigravity::agy_gateway_target(provider.settings_config, false);
  const json::Value* list = member(member(&target.config, "models"), "list");
  // The list pointer leads into the local target, so the array is returned as a copy.
  return list != nullptr && list->is_array() ? *list : json::Value::array();
}

// "Name (High)" with the provider inserted: "Name（Provider） (High)".
std::string agy_member_display(std::string_view name, std::string_view provider_name) {
  std::string_view base = name;
  std::string_view qualifier;
  // Only a trailing " (...)" counts as the qualifier, and the last one is taken: "A (B) (High)"
  // from P becomes "A (B)（P） (High)". A name such as "A(High)", without the space, is kept whole
  // and the provider goes at its end.
  if (!name.empty() && name.back() == ')') {
    if (auto open = name.rfind(" ("); open != std::string_view::npos) {
      base = name.substr(0, open);
      qualifier = name.substr(open);
    }
  }
  return fmt::format("{}（{}）{}", base, provider_name, qualifier);
}

}  // namespace

// Answers a reason code, or none when the member can be published. The tests run in order and the
// first that applies wins, so a card that cannot be routed is not also reported for its protocol
// or an empty list.
std::optional<std::string> agy_member_unavailable_reason(
    const Provider& provider, const std::optional<std::string>& default_protocol) {
  if (!tools::antigravity::agy_gateway_routable(provider)) return "cannotRoute";
  // Without a known default protocol there is nothing to compare with, and the member passes this
  // test.
  if (default_protocol && *default_protocol != agy_protocol(provider)) return "wireProtocol";
  if (agy_gateway_list(provider).empty()) return "noModels";
  return std::nullopt;
}

std::vector<json::Value> agy_member_models(std::string_view key, const Provider& provider) {
  std::vector<json::Value> out;
  // Each entry is a copy in which only the id and the display name are replaced; its other fields
  // reach the client unchanged. Entries that are not objects or have no usable modelId are left
  // out.
  for (json::Value entry : agy_gateway_list(provider)) {
    if (!entry.is_object()) continue;
    auto id = trimmed_string(member(&entry, "modelId"));
    if (!id) continue;
    auto name = trimmed_string(member(&entry, "displayName")).value_or(*id);
    entry["modelId"] = stack_model_route_name(AppType::Agy, key, *id, false);
    entry["displayName"] = agy_member_display(name, provider.name);
    out.push_back(std::move(entry));
  }
  return out;
}

// Gives the published names in the form of each tool. An empty result is normal, for instance for
// a card that names no models.
std::vector<std::string> member_model_ids(AppType app, std::string_view key,
                                          const Provider& provider,
                                          const std::optional<std::string>& default_protocol) {
  std::vector<std::string> ids;
  switch (app) {
    case AppType::ClaudeDesktop:
      for (auto& m : claude_desktop_member_models(key, provider)) ids.push_back(m.route_id);
      break;
    case AppType::Codex:
      ids = codex_member_models(key, provider);
      break;
    case AppType::Agy:
      // An unavailable member has no published names, although its card may well list models.
      if (agy_member_unavailable_reason(provider, default_protocol)) break;
      for (auto& m : agy_member_models(key, provider)) ids.push_back(m["modelId"]);
      break;
    default:
      for (auto& m : claude_stack_models(key, provider)) ids.push_back(m.route_name);
      break;
  }
  return ids;
}

// ---- resolved members -------------------------------------------------------------------------

bool is_stack_capable(AppType app) { return models::app_type_info(app).supports_stack; }

// Keeps the order of stack.members, which decides the order of the published lists and which model
// wins when two names coincide. Members without a key or a readable row are skipped, while a
// failed database read ends the whole call with an error.
Result<std::vector<ResolvedStackMember>> resolve_stack_members(
    const database::Database& db, AppType app, const mode::StackState& stack,
    const std::optional<std::string>& default_provider_id) {
  std::optional<std::string> default_protocol;
  // Only Antigravity compares protocols, so the other tools are spared this extra row read.
  if (app == AppType::Agy) {
    default_protocol = TRY(agy_default_protocol(db, default_provider_id));
  }
  std::vector<ResolvedStackMember> out;
  for (const auto& id : stack.members) {
    auto key = key_of(stack, id);
    // Without a key no route name can be built for the member.
    if (!key) {
      TLOG_WARN(kStackLogTarget, "{} 的 Stack 模型成员 {} 没有登记 key，跳过",
                models::app_type_id(app), id);
      continue;
    }
    auto row = read_member_row(db, app, id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) continue;
    ResolvedStackMember m;
    m.provider = std::move(**row);
    m.key = std::move(*key);
    m.is_default = default_provider_id && *default_provider_id == id;
    // Claude Code lists the default provider's models under route names too, so its default member
    // is filled like the others. For the other tools the default member keeps empty model_ids.
    if (app == AppType::Claude) {
      m.claude_models = claude_stack_models(m.key, m.provider);
      for (const auto& model : m.claude_models) m.model_ids.push_back(model.route_name);
    } else if (!m.is_default) {
      if (app == AppType::Agy) {
        // The member stays in the result with its reason, so a caller can show why it is not
        // offered; its model_ids stay empty.
        m.unpublished = agy_member_unavailable_reason(m.provider, default_protocol);
      }
      m.model_ids = member_model_ids(app, m.key, m.provider, default_protocol);
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<ResolvedStackMember>> stack_route_for_app(
    const database::Database& db, AppType app, const mode::StackState& stack,
    const std::optional<std::string>& default_provider_id) {
  // A stack that is off, empty or unsupported by the tool is an ordinary case and gives an empty
  // list, not an error.
  if (!stack.enabled || stack.members.empty() || !is_stack_capable(app)) {
    return std::vector<ResolvedStackMember>{};
  }
  auto members = resolve_stack_members(db, app, stack, default_provider_id);
  if (!members) return members;
  // Removes a default member that publishes nothing: for Claude Code only when its card names no
  // models, for the other tools whenever it is present. Other members without models stay, along
  // with their reason.
  std::erase_if(*members,
                [](const ResolvedStackMember& m) { return m.is_default && m.model_ids.empty(); });
  return members;
}

// The same list for callers that carry failures as display texts, with the routed provider as the
// default.
std::expected<std::vector<ResolvedStackMember>, std::string> stack_route_result(
    const database::Database& db, AppType app, const mode::StackState& stack,
    const Provider& route_provider) {
  auto members = stack_route_for_app(db, app, stack, route_provider.id);
  if (!members) return std::unexpected(members.error().display());
  return std::move(*members);
}

std::optional<ClaudeStackModel> default_member_first_model(
    const std::vector<ResolvedStackMember>& members) {
  for (const auto& m : members) {
    if (!m.is_default) continue;
    // The stored list is used when it is filled; otherwise the models are derived again from the
    // card, so members built without claude_models work too.
    auto models =
        m.claude_models.empty() ? claude_stack_models(m.key, m.provider) : m.claude_models;
    if (!models.empty()) return models.front();
    // The default member decides alone: if it has no models, the others are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<ClaudeStackModel> claude_members_stack_models(
    const std::vector<ResolvedStackMember>& members) {
  std::vector<ClaudeStackModel> out;
  for (const auto& m : members) {
    auto models =
        m.claude_models.empty() ? claude_stack_models(m.key, m.provider) : m.claude_models;
    out.insert(out.end(), models.begin(), models.end());
  }
  return out;
}

std::vector<ClaudeDesktopStackModel> claude_desktop_stack_models(
    const std::vector<ResolvedStackMember>& members) {
  std::vector<ClaudeDesktopStackModel> out;
  for (const auto& m : members) {
    if (m.is_default) continue;
    for (auto& model : claude_desktop_member_models(m.key, m.provider)) {
      // Six-digit codes can coincide, and a client could not tell two equal ids apart. The first
      // one stays, which matches resolve_stack_model: it walks the members in the same order and
      // takes the first match.
      if (std::ranges::find(out, model.route_id, &ClaudeDesktopStackModel::route_id) != out.end()) {
        TLOG_WARN(kStackLogTarget, "Claude Desktop 聚合模型 {} 的 id {} 与前面的模型重复，不发布",
                  model.model, model.route_id);
        continue;
      }
      out.push_back(std::move(model));
    }
  }
  return out;
}

// ---- Claude Code settings in stack mode -------------------------------------------------------

json::Value model_picker_options(const std::vector<ClaudeStackModel>& models) {
  json::Value options = json::Value::array();
  for (const auto& m : models) {
    json::Value option = json::Value::object();
    option["model"] = m.route_name;
    option["label"] = m.display;
    option["description"] = m.description;
    options.push_back(std::move(option));
  }
  return options;
}

// Reads a flag as true, false or not recognisable. Numbers count by being nonzero, but strings
// must be one of the listed words in any letter case: the number 2 is true, while the string "2"
// gives none.
std::optional<bool> env_flag_value(const json::Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (!value.is_string()) return std::nullopt;
  std::string text = core::ascii_lower(core::trim_white_space(value.get_ref<const std::string&>()));
  if (text == "1" || text == "yes" || text == "on" || text == "true") return true;
  if (text.empty() || text == "0" || text == "no" || text == "off" || text == "false") {
    return false;
  }
  return std::nullopt;
}

// Rewrites the settings in place for stack mode. Since one client now talks to several providers,
// the env must suit all of them: the smallest window, any member's restriction, and only features
// that every member allows. Without models, or with settings that are not an object, nothing is
// touched.
void claude_stack_settings(json::Value& settings, const std::vector<ClaudeStackModel>& models,
                           const std::vector<json::Value>& member_envs) {
  if (models.empty() || !settings.is_object()) return;
  json::Value picker = json::Value::object();
  picker["replaceBuiltInOptions"] = true;
  picker["options"] = model_picker_options(models);
  settings["modelPicker"] = std::move(picker);

  if (!settings.contains("env") || !settings["env"].is_object()) {
    settings["env"] = json::Value::object();
  }
  json::Value& env = settings["env"];
  // The window already in the env may belong to a single card, so it is dropped and worked out
  // again from the models.
  env.erase(std::string(kMaxContextKey));
  std::optional<std::uint64_t> smallest;
  // 1M models are left out of the minimum. Windows of 128000 and 64000 beside a 1M model give
  // 64000; with 1M models only, no value is found and the variable stays absent.
  for (const auto& m : models) {
    if (!m.one_m) smallest = std::min(smallest.value_or(m.context_window), m.context_window);
  }
  // The default window is expressed by leaving the variable out. Other values are written as
  // strings, which the reader above also accepts.
  if (smallest && *smallest != kDefaultContextWindow) {
    env[std::string(kMaxContextKey)] = std::to_string(*smallest);
  }

  auto holds = [](const json::Value& e, std::string_view flag, bool sense) {
    const json::Value* v = member(&e, flag);
    // An unrecognisable value gives none, which equals neither true nor false, so such a flag
    // holds in neither sense.
    return v != nullptr && env_flag_value(*v) == sense;
  };
  // Each flag is paired with the value that restricts the client. One member holding that value is
  // enough for the shared env to take it over; a member with the opposite value has no effect.
  static constexpr std::pair<std::string_view, bool> kBorrowed[] = {
      {"CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS", true},
      {"CLAUDE_CODE_DISABLE_ARTIFACT", true},
      {"CLAUDE_CODE_AUTO_MODE_SERVER", false},
  };
  for (const auto& [flag, sense] : kBorrowed) {
    if (holds(env, flag, sense)) continue;
    for (const auto& member_env : member_envs) {
      if (holds(member_env, flag, sense)) {
        // Copied in the form the member wrote it, so a "yes" stays "yes". The key must exist,
        // since holds has just found it.
        env[std::string(flag)] = member_env.at(std::string(flag));
        break;
      }
    }
  }
  // These work the other way round: a flag survives only if every member env turns it on. It is
  // removed here, never added, and with no member envs at all it stays as it is.
  static constexpr std::string_view kShared[] = {
      "ENABLE_TOOL_SEARCH",
      "CLAUDE_CODE_ALWAYS_ENABLE_EFFORT",
      "CLAUDE_CODE_ENABLE_FINE_GRAINED_TOOL_STREAMING",
  };
  for (std::string_view flag : kShared) {
    const bool everywhere = std::ranges::all_of(
        member_envs, [&](const json::Value& e) { return holds(e, flag, true); });
    if (!everywhere) env.erase(std::string(flag));
  }
}

// ---- reads of the stack flag ------------------------------------------------------------------

bool stack_mode_enabled(const Path& home, AppType app) {
  // A tool without stack support answers before any file is read.
  if (!is_stack_capable(app)) return false;
  auto stack = mode::read_app_stack_state(home, models::app_type_id(app));
  // A failed read is logged and counts as off, for callers that have no way to report it;
  // stack_enabled_strict passes the error on instead.
  if (!stack) {
    TLOG_WARN(kStackLogTarget, "读取 {} 的 Stack 模式失败，按不在处理: {}",
              models::app_type_id(app), stack.error().display());
    return false;
  }
  return stack->enabled;
}

Result<bool> stack_enabled_strict(const Path& home, AppType app) {
  if (!is_stack_capable(app)) return false;
  auto stack = mode::read_app_stack_state(home, models::app_type_id(app));
  if (!stack) return std::unexpected(std::move(stack.error()));
  return stack->enabled;
}

Result<mode::ModeState> mode_state_strict(const Path& home, AppType app) {
  auto states = mode::read_mode_states(home, {std::string(models::app_type_id(app))});
  if (!states) return std::unexpected(std::move(states.error()));
  // A tool with no stored entry gets the default mode state, so only a failed read is an error.
  return states->empty() ? mode::ModeState{} : states->front();
}

// Looks at the member list alone. A provider in a stack that is switched off still counts as a
// member.
Result<bool> is_stack_member(const Path& home, AppType app, std::string_view provider_id) {
  if (!is_stack_capable(app)) return false;
  auto stack = mode::read_app_stack_state(home, models::app_type_id(app));
  if (!stack) return std::unexpected(std::move(stack.error()));
  return std::ranges::find(stack->members, provider_id) != stack->members.end();
}

// ---- the proxy's resolution -------------------------------------------------------------------

Result<StackModelResolution> resolve_stack_model(const database::Database& db, const Path& home,
                                                 AppType app, std::string_view requested_model) {
  // Returned unchanged, this result means pass through: the name is not a route name and the
  // request goes on as usual. An error is kept for failed reads, while a name that cannot be
  // served is a Rejected result with its reason.
  StackModelResolution out;
  out.requested_model = std::string(requested_model);
  const ParsedStackRoute parsed = parse_stack_model_route(app, requested_model);
  auto reject = [&out](StackRouteRejection why) {
    out.kind = StackModelResolution::Kind::Rejected;
    out.rejection = why;
    return out;
  };
  switch (parsed.kind) {
    case ParsedStackRoute::Kind::NotRoute:
      return out;
    case ParsedStackRoute::Kind::Malformed:
      return reject(StackRouteRejection::UnknownName);
    default:
      break;
  }
  // A tool without stack support passes well-formed route names through. Malformed ones have
  // already been rejected above.
  if (!is_stack_capable(app)) return out;
  auto stack = mode::read_app_stack_state(home, models::app_type_id(app));
  if (!stack) return std::unexpected(std::move(stack.error()));
  if (!stack->enabled) return reject(StackRouteRejection::StackOff);
  auto is_member = [&](std::string_view id) {
    return std::ranges::find(stack->members, id) != stack->members.end();
  };

  if (parsed.kind == ParsedStackRoute::Kind::KeyModel) {
    // Keys can outlive membership, which is what lets the next steps tell an unknown key from a
    // deleted provider and from a removed member.
    auto mapped = stack->keys.find(parsed.key);
    if (mapped == stack->keys.end()) return reject(StackRouteRejection::UnknownName);
    auto provider = database::dao::fetch_provider_by_id(db, mapped->second, app);
    if (!provider) return std::unexpected(std::move(provider.error()));
    // Tested before membership, so a provider that is both deleted and no longer a member is
    // reported as deleted.
    if (!*provider) return reject(StackRouteRejection::DeletedProvider);
    if (!is_member(mapped->second)) return reject(StackRouteRejection::RemovedMember);
    if (app == AppType::Agy) {
      auto state = mode_state_strict(home, app);
      if (!state) return std::unexpected(std::move(state.error()));
      // The protocol is compared with that of the provider routed now, so moving the route can
      // make a name usable or unusable without any change to the member. With no route, or a route
      // whose row is gone, the test is skipped.
      auto protocol = agy_default_protocol(db, state->proxy_route);
      if (!protocol) return std::unexpected(std::move(protocol.error()));
      if (*protocol && **protocol != agy_protocol(**provider)) {
        return reject(StackRouteRejection::DifferentProtocol);
      }
    }
    // Used as it stands when the card no longer lists the model, so a name a client remembers
    // still reaches its provider.
    out.upstream_model = parsed.model;
    if (app == AppType::Claude) {
      // The card may list the model with the 1M suffix. A parsed "m" then matches "m[1m]" by its
      // base, and the suffixed form goes upstream.
      for (const auto& m : claude_stack_models(parsed.key, **provider)) {
        if (strip_base(m.model) == parsed.model) {
          out.upstream_model = m.model;
          break;
        }
      }
    }
    out.kind = StackModelResolution::Kind::Resolved;
    out.provider = std::move(**provider);
    return out;
  }

  // A code cannot be turned back into a model. The remaining steps compute the ids of every
  // candidate again and compare them with the full name.
  const std::string full = std::string(kClaudeDesktopRoutePrefix) + parsed.code;
  auto state = mode_state_strict(home, app);
  if (!state) return std::unexpected(std::move(state.error()));
  auto members = resolve_stack_members(db, app, *stack, state->proxy_route);
  if (!members) return std::unexpected(std::move(members.error()));
  for (auto& m : *members) {
    // The default member's models are not published under codes for this tool, so they must not
    // match here either.
    if (m.is_default) continue;
    for (const auto& model : claude_desktop_member_models(m.key, m.provider)) {
      if (model.route_id == full) {
        out.kind = StackModelResolution::Kind::Resolved;
        out.upstream_model = model.model;
        out.provider = std::move(m.provider);
        return out;
      }
    }
  }
  // Nothing published matches, so the keys of former members are searched, only to give the better
  // reason. A hit means the model was removed, not that it was never known.
  for (const auto& [key, id] : stack->keys) {
    if (is_member(id)) continue;
    auto provider = database::dao::fetch_provider_by_id(db, id, app);
    if (!provider) return std::unexpected(std::move(provider.error()));
    // The ids of a deleted provider cannot be computed any more, so its codes end as unknown names
    // rather than as a deleted provider.
    if (!*provider) continue;
    for (const auto& model : claude_desktop_member_models(key, **provider)) {
      if (model.route_id == full) return reject(StackRouteRejection::RemovedMember);
    }
  }
  return reject(StackRouteRejection::UnknownName);
}

namespace {

// What a route name's resolution read: the mode state file and the provider rows of this
// database (provider edits, additions and deletions advance the providers generation).
struct ResolutionStamp {
  // Serves only as the identity of the database; it is compared and never followed.
  const database::DatabaseCaches* db = nullptr;
  std::uint64_t providers = 0;
  mode::LiveStateStamp mode_file;
  friend bool operator==(const ResolutionStamp&, const ResolutionStamp&) = default;
};

ResolutionStamp resolution_stamp(const database::Database& db, const Path& home) {
  const database::DatabaseCaches& caches = db.caches();
  return ResolutionStamp{&caches, caches.providers.generation(), mode::live_state_stamp(home)};
}

// The decisions given under one stamp, by tool and requested name. Every stamp taken later is
// either equal (nothing read has changed) or new (the whole set is dropped), because the stamp
// is taken before the reads and its save count never repeats.
class RouteDecisionCache {
 public:
  // Route names are picked by the tool and by anyone who can reach the proxy: a set that grows
  // this big starts over.
  static constexpr std::size_t kMaxNames = 256;

  // Returns a copy, because another thread may clear the set as soon as the shared lock is
  // released. None means not known under this stamp, and the caller has to resolve the name.
  std::optional<proxy::StackRouteDecision> find(const ResolutionStamp& stamp, const Path& home,
                                                AppType app, std::string_view model) const {
    std::shared_lock lock(mu_);
    if (!(stamp == stamp_) || home.native() != home_.native()) return std::nullopt;
    auto names = decisions_.find(app);
    if (names == decisions_.end()) return std::nullopt;
    auto hit = names->second.find(model);
    if (hit == names->second.end()) return std::nullopt;
    return hit->second;
  }

  void keep(const ResolutionStamp& stamp, const Path& home, AppType app, std::string_view model,
            const proxy::StackRouteDecision& decision) {
    std::unique_lock lock(mu_);
    // One stamp and home cover the whole set, so a difference in either drops everything. A late
    // call with an older stamp resets it too; lookups under the newer stamp then miss and resolve
    // again.
    if (!(stamp == stamp_) || home.native() != home_.native() || count_ >= kMaxNames) {
      // A full set is cleared as a whole: with 256 names held, the next call leaves just its own.
      // The stamp, home, count and map must change together under the exclusive lock.
      decisions_.clear();
      count_ = 0;
      stamp_ = stamp;
      home_ = home;
    }
    auto& names = decisions_[app];
    // Two threads may resolve the same name at once. The later result replaces the earlier one
    // without raising the count.
    if (auto it = names.find(model); it != names.end()) {
      it->second = decision;
      return;
    }
    names.emplace(std::string(model), decision);
    ++count_;
  }

 private:
  // The transparent hash, together with equal_to<>, lets find take a string_view without building
  // a string on each lookup.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Names =
      std::unordered_map<std::string, proxy::StackRouteDecision, NameHash, std::equal_to<>>;

  mutable std::shared_mutex mu_;  // guards the members below
  // Starts with a null database pointer, which no real stamp has, so an empty cache cannot match.
  ResolutionStamp stamp_;
  Path home_;
  std::map<AppType, Names> decisions_;
  // Counts the names of all tools together, so the limit holds for the whole set and not for each
  // tool.
  std::size_t count_ = 0;
};

// Translates a resolution into the proxy's own type and adds the text for a rejection. A
// pass-through leaves the decision at its default kind, and read errors go on to the caller.
Result<proxy::StackRouteDecision> route_decision(const database::Database& db, const Path& home,
                                                 AppType app, std::string_view model) {
  auto resolved = TRY(resolve_stack_model(db, home, app, model));
  proxy::StackRouteDecision decision;
  switch (resolved.kind) {
    case StackModelResolution::Kind::PassThrough:
      break;
    case StackModelResolution::Kind::Resolved:
      decision.kind = proxy::StackRouteDecision::Kind::Resolved;
      // The provider is set only for a resolved name, so it may be dereferenced in this case
      // alone.
      decision.route =
          proxy::PinnedStackRoute{std::move(*resolved.provider), std::move(resolved.upstream_model),
                                  std::move(resolved.requested_model)};
      break;
    case StackModelResolution::Kind::Rejected:
      decision.kind = proxy::StackRouteDecision::Kind::Rejected;
      decision.message = stack_route_rejection_message(resolved.rejection, model);
      break;
  }
  return decision;
}

}  // namespace

proxy::StackRoutes proxy_stack_routes() {
  proxy::StackRoutes routes;
  routes.is_route_name = [](AppType app, std::string_view model) {
    return parse_stack_model_route(app, model).kind != ParsedStackRoute::Kind::NotRoute;
  };
  // Shared by the copies of the record, so every server built from it sees one set.
  auto decided = std::make_shared<RouteDecisionCache>();
  routes.resolve = [decided](const database::Database& db, const Path& home, AppType app,
                             std::string_view model) -> Result<proxy::StackRouteDecision> {
    // Must be taken before the reads. If a provider is edited while they run, the decision is
    // stored under the older stamp and later lookups do not match it; a stamp taken afterwards
    // would mark an outdated decision as current.
    const ResolutionStamp stamp = resolution_stamp(db, home);
    // A failed read returns from here, so errors are never kept and the next request tries again.
    auto decision = TRY(route_decision(db, home, app, model));
    decided->keep(stamp, home, app, model, decision);
    return decision;
  };
  // Answers from the cache alone, without resolving. It still takes a new stamp each time, which
  // is how a changed mode file or provider is noticed.
  routes.recall = [decided](const database::Database& db, const Path& home, AppType app,
                            std::string_view model) {
    return decided->find(resolution_stamp(db, home), home, app, model);
  };
  // Uses the strict read, so the proxy sees a failed read as an error and not as a stack that is
  // off.
  routes.stack_enabled = [](const Path& home, AppType app) {
    return stack_enabled_strict(home, app);
  };
  routes.list_models = [](const database::Database& db, const Path& home,
                          AppType app) -> Result<std::vector<json::Value>> {
    return stack_model_objects_for_proxy(db, home, app);
  };
  return routes;
}

// ---- what the proxy's model lists add ---------------------------------------------------------

namespace {

Result<std::vector<ResolvedStackMember>> proxy_members(const database::Database& db,
                                                       const Path& home, AppType app) {
  const mode::ModeState state = mode::app_mode_state(home, app);
  // Outside proxy mode nothing is added to the model lists, even if the stored stack is enabled.
  if (state.mode != mode::Mode::Proxy) return std::vector<ResolvedStackMember>{};
  auto stack = mode::read_app_stack_state(home, models::app_type_id(app));
  if (!stack) return std::unexpected(std::move(stack.error()));
  return stack_route_for_app(db, app, *stack, state.proxy_route);
}

}  // namespace

Result<std::vector<ClaudeStackModel>> stack_models_for_proxy_claude(const database::Database& db,
                                                                    const Path& home) {
  auto members = proxy_members(db, home, AppType::Claude);
  if (!members) return std::unexpected(std::move(members.error()));
  return claude_members_stack_models(*members);
}

Result<std::vector<ClaudeDesktopStackModel>> stack_models_for_proxy_claude_desktop(
    const database::Database& db, const Path& home) {
  auto members = proxy_members(db, home, AppType::ClaudeDesktop);
  if (!members) return std::unexpected(std::move(members.error()));
  return claude_desktop_stack_models(*members);
}

Result<std::vector<json::Value>> stack_models_for_proxy_agy(const database::Database& db,
                                                            const Path& home) {
  auto members = proxy_members(db, home, AppType::Agy);
  if (!members) return std::unexpected(std::move(members.error()));
  std::vector<json::Value> out;
  for (const auto& m : *members) {
    // The skip for unpublished members is needed because agy_member_models does not check
    // availability: a member with another protocol would otherwise list models that
    // resolve_stack_model rejects.
    if (m.is_default || m.unpublished) continue;
    auto models = agy_member_models(m.key, m.provider);
    out.insert(out.end(), models.begin(), models.end());
  }
  return out;
}

// Gives the entries in the list format of each tool. Tools without a case here, Codex among them,
// get an empty list and no error.
Result<std::vector<json::Value>> stack_model_objects_for_proxy(const database::Database& db,
                                                               const Path& home, AppType app) {
  std::vector<json::Value> out;
  switch (app) {
    case AppType::Claude: {
      auto models = TRY(stack_models_for_proxy_claude(db, home));
      for (const auto& m : models) {
        json::Value o = json::Value::object();
        o["type"] = "model";
        o["id"] = m.route_name;
        o["display_name"] = m.display;
        o["description"] = m.description;
        out.push_back(std::move(o));
      }
      break;
    }
    case AppType::ClaudeDesktop: {
      auto models = TRY(stack_models_for_proxy_claude_desktop(db, home));
      for (const auto& m : models) {
        tools::claude_desktop::ClaudeDesktopRoute route{m.route_id, m.model, m.label,
                                                        m.supports_1m};
        out.push_back(tools::claude_desktop::claude_desktop_model_object(route, m.provider_name));
      }
      break;
    }
    case AppType::Agy: {
      auto entries = TRY(stack_models_for_proxy_agy(db, home));
      for (const auto& e : entries) {
        // An entry that cannot be converted is left out, and the rest of the list is still
        // answered.
        if (auto o = tools::antigravity::agy_gemini_model_object(e)) {
          out.push_back(std::move(*o));
        }
      }
      break;
    }
    default:
      break;
  }
  return out;
}

// ---- membership rule --------------------------------------------------------------------------

std::optional<std::string> check_stack_member_allowed(AppType app, const Provider& provider) {
  // None means the provider may join; otherwise the text says why not. Each tool tests for an
  // official account first, so that refusal takes precedence over complaints about the card's
  // contents.
  switch (app) {
    case AppType::Codex: {
      // The category alone is not enough for Codex: a card that signs in the official way is
      // refused whatever its category says.
      if (is_official_category(provider) || mode::uses_codex_official_auth(provider)) {
        return std::string(kOfficialMemberRefusal);
      }
      // The card is checked for use in a stack now, so one that cannot serve as a member is
      // refused with its own error text.
      if (auto built = tools::codex::check_codex_card_for_stack(provider); !built) {
        return built.error().display();
      }
      return std::nullopt;
    }
    case AppType::Agy:
      if (mode::is_agy_official_provider(provider)) return std::string(kOfficialMemberRefusal);
      if (tools::antigravity::agy_gateway_routable(provider)) return std::nullopt;
      return fmt::format(
          "「{0}」只能直连（没有 API Key 或用了自定义 CA 证书），不能加入聚合 (\"{0}\" can only "
          "connect directly — it has no API key or uses a custom CA certificate — and cannot "
          "join the aggregation)",
          provider.name);
    case AppType::ClaudeDesktop: {
      if (is_official_category(provider)) return std::string(kOfficialMemberRefusal);
      // Both checks must pass, as a provider that is valid in itself may still fail to produce
      // model routes, and claude_desktop_member_models would then silently yield nothing for it.
      if (auto valid = tools::claude_desktop::validate_claude_desktop_provider(provider); !valid) {
        return valid.error().display();
      }
      if (auto routes = tools::claude_desktop::build_claude_desktop_model_routes(provider);
          !routes) {
        return routes.error().display();
      }
      return std::nullopt;
    }
    default:
      if (is_official_category(provider)) return std::string(kOfficialMemberRefusal);
      return std::nullopt;
  }
}

}  // namespace tallowby::takeover
