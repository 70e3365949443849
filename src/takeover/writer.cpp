#include "takeover/writer.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "mode/current.hpp"
#include "mode/live_publish.hpp"
#include "services/app_context.hpp"
#include "services/provider/codex_direct.hpp"
#include "services/provider/service_internal.hpp"
#include "services/proxy/service.hpp"
#include "takeover/claude_env.hpp"
#include "takeover/codex_models.hpp"
#include "takeover/stack.hpp"
#include "tools/claude_desktop/config.hpp"
#include "tools/claude_desktop/writers.hpp"
#include "tools/codex/direct_switch.hpp"
#include "tools/codex/writers.hpp"
#include "tools/grok/direct.hpp"
#include "tools/grok/projection.hpp"
#include "tools/settings_keys.hpp"

namespace tallowby::takeover {
namespace {

using models::AppType;
using models::Provider;

AppError writer_text(std::string t) { return AppError::message(std::move(t)); }

// "https://chatgpt.com" → "chatgpt.com".
std::string host_of(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) {
    url.remove_prefix(at + 3);
  }
  if (auto slash = url.find('/'); slash != std::string_view::npos) {
    url = url.substr(0, slash);
  }
  return std::string(url);
}

std::string ascii_upper(std::string_view writer_text) {
  std::string out(writer_text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// A member that names where the tool sends its requests.
bool is_base_url_key(std::string_view key) {
  const std::string upper = ascii_upper(key);
  return upper.ends_with("BASE_URL") || upper == "BASEURL" || upper.ends_with("_BASEURL");
}

// Every credential-named string gets the placeholder and every base URL the tool's URL, at any
// depth: what the proxy replaces, and nothing of the card's key reaches the tool's files.
void point_at_proxy(json::Value& value, std::string_view url) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (member.is_string() && tools::is_sensitive_key(key)) {
        member = std::string(mode::kProxyPlaceholder);
      } else if (member.is_string() && is_base_url_key(key)) {
        member = std::string(url);
      } else {
        point_at_proxy(member, url);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) {
      point_at_proxy(item, url);
    }
  }
}

json::Value object_member(const json::Value& v, std::string_view key) {
  if (v.is_object()) {
    auto it = v.find(std::string(key));
    if (it != v.end() && it->is_object()) {
      return *it;
    }
  }
  return json::Value::object();
}

// Gemini: the base URL and the key variable, then the card's other `.env` entries with every
// credential-named one (GOOGLE_API_KEY and the like) set to the placeholder.
RoutedConfig gemini_routed(const Provider& provider, std::string_view origin) {
  RoutedConfig out{provider, {}};
  const json::Value card_env = object_member(provider.settings_config, "env");
  json::Value env = json::Value::object();
  if (card_env.contains("GEMINI_MODEL")) {
    env["GEMINI_MODEL"] = card_env["GEMINI_MODEL"];
  }
  env["GOOGLE_GEMINI_BASE_URL"] = std::string(origin);
  env["GEMINI_API_KEY"] = std::string(mode::kProxyPlaceholder);
  for (const auto& [name, value] : card_env.items()) {
    if (env.contains(name)) {
      continue;
    }
    env[name] = value.is_string() && tools::is_sensitive_key(name)
                    ? json::Value(std::string(mode::kProxyPlaceholder))
                    : value;
  }
  json::Value settings =
      provider.settings_config.is_object() ? provider.settings_config : json::Value::object();
  settings["env"] = env;
  out.card.settings_config = std::move(settings);
  json::Value projection = json::Value::object();
  projection["env"] = std::move(env);
  out.contract = mode::gemini_contract(projection);
  return out;
}

// Grok Build: the card's model table (a TOML text under "config") pointed at the proxy's Grok
// path with the placeholder key; the routed card carries that one table.
Result<RoutedConfig> grok_routed(const Provider& provider, std::string_view origin) {
  namespace grok = tools::grok;
  auto settings =
      grok::grok_live_settings(provider.settings_config, grok::is_official_card(provider));
  if (!settings) {
    return fail(writer_text(settings.error().display()));
  }
  std::string url(origin);
  while (!url.empty() && url.back() == '/') {
    url.pop_back();
  }
  url += "/grokbuild/v1";
  auto routed = grok::grok_routed_config(*settings, url, mode::kProxyPlaceholder);
  if (!routed) {
    return fail(writer_text(routed.error().display()));
  }
  RoutedConfig out{provider, {}};
  json::Value card = json::Value::object();
  card["config"] = grok::grok_single_model_text(routed->name, routed->table);
  out.card.settings_config = std::move(card);
  out.contract = mode::grokbuild_contract(*grok::grok_live_settings_json(*routed));
  return out;
}

// The files already hold what this write would put there: the target is attached and records a
// contract with the same key (never for a forced rewrite).
bool same_contract(const mode::RouteTarget& target, const mode::Contract& contract, bool forced) {
  return !forced && target.attached && target.contract && target.contract->key == contract.key;
}

}  // namespace

const mode::Path& mode_home(const AppContext& context) {
  return context.proxy_service->deps().home;
}

std::string unsupported_text(AppType app) {
  return fmt::format("{} 不支持本地路由", models::app_type_id(app));
}

std::string one_line(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

const std::vector<AppType>& mode_tool_order() {
  static const std::vector<AppType> kOrder = [] {
    std::vector<AppType> first;
    std::vector<AppType> second;
    for (AppType app : models::kAllAppTypes) {
      const auto info = models::app_type_info(app);
      if (!info.supports_local_routing) {
        continue;
      }
      (info.supports_failover ? first : second).push_back(app);
    }
    first.insert(first.end(), second.begin(), second.end());
    return first;
  }();
  return kOrder;
}

Result<RoutedConfig> build_routed_config(AppType app, const Provider& provider,
                                         std::string_view origin,
                                         std::string_view chatgpt_backend_host,
                                         const std::vector<ResolvedStackMember>& stack_members) {
  switch (app) {
    case AppType::Claude: {
      std::optional<ClaudeStackRoute> route;
      if (auto first = default_member_first_model(stack_members)) {
        route = ClaudeStackRoute{first->route_name, first->label};
      }
      json::Value settings = claude_routed_settings(provider, origin, chatgpt_backend_host, route);
      if (!stack_members.empty()) {
        std::vector<json::Value> member_envs;
        for (const auto& member : stack_members) {
          const json::Value& card = member.provider.settings_config;
          member_envs.push_back(card.is_object() && card.contains("env") ? card["env"]
                                                                         : json::Value::object());
        }
        claude_stack_settings(settings, claude_members_stack_models(stack_members), member_envs);
      }
      RoutedConfig out{provider, claude_takeover_contract(provider, settings)};
      out.card.settings_config = std::move(settings);
      return out;
    }
    case AppType::Gemini:
      return gemini_routed(provider, origin);
    case AppType::GrokBuild:
      return grok_routed(provider, origin);
    case AppType::Agy: {
      RoutedConfig out{provider, {}};
      point_at_proxy(out.card.settings_config, origin);
      out.contract = mode::agy_contract(out.card.settings_config);
      return out;
    }
    default:
      return fail(writer_text(unsupported_text(app)));
  }
}

Result<json::Value> claude_desktop_apply(const database::Database& db, const Provider& provider,
                                         std::string_view origin,
                                         const std::vector<ResolvedStackMember>& stack_members) {
  std::vector<tools::claude_desktop::ClaudeDesktopStackModel> models;
  for (const auto& m : claude_desktop_stack_models(stack_members)) {
    models.push_back({m.route_id, m.label, m.supports_1m});
  }
  return tools::claude_desktop::build_claude_desktop_proxy_profile(db, provider, origin, models);
}

mode::PendingTarget takeover_write_target(std::optional<mode::StackState> stack,
                                          mode::ModeState state) {
  mode::PendingTarget target;
  target.state = std::move(state);
  target.stack = std::move(stack);
  return target;
}

Status publish_target_now(AppContext& context, AppType app, const mode::PendingTarget& target) {
  auto st = mode::publish_target(context.db, mode_home(context), models::app_type_id(app), target);
  if (!st) {
    return fail(writer_text(st.error().display()));
  }
  return {};
}

awaitable<Result<bool>> write_takeover_config(AppContext& context, mode::ModeState state,
                                              std::optional<mode::StackState> stack, AppType app,
                                              std::string reason, const Provider& provider,
                                              const mode::RouteTarget& target) {
  auto origin = co_await context.proxy_service->takeover_origin_url();
  if (!origin) {
    co_return fail(writer_text(origin.error().display()));
  }
  const bool forced = reason == "attach" || reason == "catalog";
  if (!stack) {
    auto read = mode::app_stack_state(mode_home(context), app);
    if (!read) {
      co_return fail(writer_text(read.error()));
    }
    stack = std::move(*read);
  }
  const std::string backend_host = host_of(context.endpoints.chatgpt_backend);
  std::vector<ResolvedStackMember> members;
  if (is_stack_capable(app)) {
    auto resolved = stack_route_result(context.db, app, *stack, provider);
    if (!resolved) {
      co_return fail(writer_text(resolved.error()));
    }
    members = std::move(*resolved);
  }

  if (app == AppType::Codex) {
    // Codex builds its files (config, auth, catalogue) and their contract in one plan.
    AppContext* ctx = &context;
    auto job = runtime::erased_job([ctx, &state, &stack, &reason, &provider, &target, &origin,
                                    &members, forced]() -> Result<bool> {
      tools::WriterDeps deps = services::provider::detail::writer_deps(*ctx);
      tools::codex::CodexSwitchEnv env = tools::codex::codex_switch_env(deps);
      const tools::codex::CodexAccountOps accounts =
          deps.codex_accounts ? *deps.codex_accounts : tools::codex::CodexAccountOps{};
      const Provider* previous = target.provider ? &*target.provider : nullptr;
      tools::codex::CodexSwitchTarget switch_target{.card = &provider,
                                                    .proxy_url = origin->origin_v1};
      for (const auto& member : members) {
        switch_target.stack_members.push_back(&member.provider);
      }
      switch_target.stack_keys = stack->keys;
      auto resolution =
          TRY(tools::codex::resolve_codex_switch_login(accounts, previous, switch_target));
      if (!members.empty() && tools::codex::codex_card_on_official_login(provider)) {
        // An official card's stack catalogue is built on the official list of the login Codex
        // will hold after this write; the write refuses if that login changes meanwhile.
        auto& list = codex_official_models(*ctx);
        env = services::provider::with_official_models_auth(std::move(env), list);
        resolution.credential_store_login = codex_credential_store_login(env);
        resolution.official_models =
            TRY(official_models_for_takeover(list, env, accounts, previous, switch_target));
      }
      auto plan = TRY(tools::codex::build_codex_direct_config(env.db, previous, switch_target,
                                                              resolution, env.settings));
      mode::Contract contract{.version = 1, .key = plan.contract_digest};
      const bool same = same_contract(target, contract, forced);
      state.contract = std::move(contract);
      mode::PendingTarget pending = takeover_write_target(stack, state);
      if (same) {
        TRY_VOID(publish_target_now(*ctx, AppType::Codex, pending));
        return false;
      }
      TRY_VOID(tools::codex::switch_codex_official_login(env, reason, plan, resolution,
                                                         std::move(pending)));
      return true;
    });
    auto run = runtime::blocking_try(std::move(job));
    co_return co_await std::move(run);
  }

  if (app == AppType::ClaudeDesktop) {
    // The profile and its contract; the token read (or made) with the database on the worker.
    AppContext* ctx = &context;
    auto job = runtime::erased_job([ctx, &state, &stack, &reason, &provider, &target, &origin,
                                    &members, forced]() -> Result<bool> {
      auto profile = claude_desktop_apply(ctx->db, provider, origin->origin, members);
      if (!profile) {
        return fail(writer_text(profile.error().display()));
      }
      mode::Contract contract = mode::claude_desktop_contract(*profile);
      const bool same = same_contract(target, contract, forced);
      state.contract = std::move(contract);
      mode::PendingTarget pending = takeover_write_target(stack, state);
      if (same) {
        TRY_VOID(publish_target_now(*ctx, AppType::ClaudeDesktop, pending));
        return false;
      }
      const tools::WriterDeps deps = services::provider::detail::writer_deps(*ctx);
      Status written = tools::claude_desktop::apply_claude_desktop_config(
          ctx->db, tools::claude_desktop::claude_desktop_paths(deps), reason, true,
          std::optional<json::Value>(std::move(*profile)), std::move(pending));
      if (!written) {
        return fail(writer_text(written.error().display()));
      }
      return true;
    });
    auto run = runtime::blocking_try(std::move(job));
    co_return co_await std::move(run);
  }

  auto routed = build_routed_config(app, provider, origin->origin, backend_host, members);
  if (!routed) {
    co_return fail(std::move(routed.error()));
  }
  const bool same = same_contract(target, routed->contract, forced);
  state.contract = routed->contract;
  mode::PendingTarget pending = takeover_write_target(stack, state);
  AppContext* ctx = &context;
  auto job = runtime::erased_job([ctx, app, &pending, &routed, &target, same]() -> Result<bool> {
    if (same) {
      TRY_VOID(publish_target_now(*ctx, app, pending));
      return false;
    }
    // What the files hold now: for Claude the entries the recorded takeover added, else the
    // card the files were written for.
    std::optional<Provider> previous;
    if (app == AppType::Claude && target.attached && target.contract) {
      Provider parts;
      parts.id = target.provider ? target.provider->id : std::string();
      parts.settings_config = claude_parts_from_exclusive(target.contract->exclusive);
      previous = std::move(parts);
    } else if (target.provider) {
      previous = target.provider;
    }
    TRY_VOID(services::provider::detail::switch_live(*ctx, app, tools::LivePurpose::Apply,
                                                     previous ? &*previous : nullptr, routed->card,
                                                     std::move(pending)));
    return true;
  });
  auto run = runtime::blocking_try(std::move(job));
  co_return co_await std::move(run);
}

awaitable<void> stop_proxy_when_idle(AppContext& context) {
  auto gate = co_await context.proxy_service->takeover_gate().lock();
  co_await stop_proxy_when_idle_locked(context);
}

awaitable<void> stop_proxy_when_idle_locked(AppContext& context) {
  const mode::Path home = mode_home(context);
  auto probe = runtime::erased_job([&home] { return mode::any_app_in_proxy_mode(home); });
  auto any = co_await runtime::blocking(std::move(probe));
  if (any && *any) {
    co_return;
  }
  Status stopped = co_await context.proxy_service->stop_proxy_service();
  if (!stopped) {
    TLOG_WARN(kModeLogTarget, "停止代理服务失败: {}", stopped.error().display());
  }
}

}  // namespace tallowby::takeover
