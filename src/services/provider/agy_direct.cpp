#include "services/provider/agy_direct.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "database/dao/providers.hpp"
#include "live/engine.hpp"
#include "mode/current.hpp"
#include "mode/journal.hpp"
#include "services/accounts/agy_account_state.hpp"
#include "services/provider/editor_json.hpp"
#include "services/provider/service_internal.hpp"
#include "tools/antigravity/direct.hpp"
#include "tools/antigravity/terminal.hpp"

namespace tallowby::services::provider {

using models::AppType;
using models::Provider;
using namespace detail;
namespace agy = tools::antigravity;

namespace {

constexpr AppType kAgy = AppType::Agy;

AppError bound_missing(const Provider& card) {
  return AppError::localized(
      "agy.account.bound_missing",
      fmt::format("「{}」绑定的 Antigravity 账号不在这台电脑的授权中心里：请先在授权中心添加它，"
                  "或编辑这张卡改选账号",
                  card.name),
      fmt::format("The Antigravity account bound to \"{}\" is not in this computer's Auth "
                  "Center. Add it there, or edit the card to choose another account.",
                  card.name));
}

AppError official_blocked_by_proxy() {
  return AppError::localized("switch.official_blocked_by_proxy",
                             "路由模式下不能切换到官方供应商，使用代理访问官方 API "
                             "可能导致账号被封禁。请先退出路由模式，或选择第三方供应商。",
                             "Cannot switch to an official provider in routing mode. Using a "
                             "proxy with official APIs may cause account bans.");
}

// After the write that went with a sign-in switch: a failed write whose journal was not
// published leaves the tool on its old card, so the sign-in goes back to the account that was
// active before. A published journal is rolled forward later and keeps the new sign-in.
void finish_signin(accounts::AgyAccountState& accounts, const AgySigninSwitch& signin,
                   bool written) {
  if (!signin.switched || written) {
    return;
  }
  auto journal = mode::pending_write_state(mode_home(), app_id(kAgy));
  if (journal && *journal && **journal) {
    return;
  }
  if (!signin.previous) {
    TLOG_WARN(kLogTarget, "Antigravity 写配置失败，切换前没有登录的账号，登录保持在新账号");
    return;
  }
  std::lock_guard lock(accounts.mu);
  if (auto back = accounts.switch_account(*signin.previous); !back) {
    TLOG_WARN(kLogTarget, "Antigravity 写配置失败后切回原账号 {} 也失败: {}", *signin.previous,
              back.error().display());
  }
}

// Runs `write` after the sign-in switch of `card` (when asked) and undoes that switch when the
// write fails.
Status with_signin(accounts::AgyAccountState* accounts, const Provider& card, bool switch_signin,
                   const std::function<Status()>& write) {
  AgySigninSwitch signin;
  if (accounts != nullptr && switch_signin) {
    signin = TRY(switch_agy_login_for_provider(*accounts, card));
  }
  Status written = write();
  if (accounts != nullptr) {
    finish_signin(*accounts, signin, written.has_value());
  }
  return written;
}

Status write_direct(AppContext& context, const Provider* previous, const Provider& card,
                    const std::optional<std::string>& id,
                    std::optional<live::JsonEditChecks> edits) {
  (void)TRY(agy::apply_agy_provider_direct(detail::writer_deps(context), previous, card, id,
                                           std::move(edits)));
  return {};
}

Result<Provider> load_card(AppContext& context, const std::string& id) {
  auto card = TRY(read_provider(context, kAgy, id));
  if (!card) {
    return fail(not_found(id));
  }
  return std::move(*card);
}

// Blocks this (blocking worker) thread until `lock` is held, in line behind earlier waiters.
runtime::AsyncMutex::Guard wait_for_lock(runtime::AsyncMutex& lock) {
  if (auto free = lock.try_lock()) {
    return std::move(*free);
  }
  TLOG_INFO(kLogTarget, "Antigravity card save waits for the sync run in progress");
  boost::asio::io_context io;
  runtime::AsyncMutex::Guard held;
  auto take = [&lock, &held]() -> boost::asio::awaitable<void> {
    runtime::AsyncMutex::Guard granted = co_await lock.lock();
    held = std::move(granted);
  };
  boost::asio::co_spawn(io, take, boost::asio::detached);
  io.run();
  return held;
}

}  // namespace

Result<AgySigninSwitch> switch_agy_login_for_provider(accounts::AgyAccountState& accounts,
                                                      const Provider& card) {
  auto account = agy::agy_provider_account_id(card);
  if (!account) {
    return AgySigninSwitch{};
  }
  std::lock_guard lock(accounts.mu);
  const auto stored = TRY(accounts.list_accounts());
  if (std::ranges::find(stored, *account) == stored.end()) {
    return fail(bound_missing(card));
  }
  AgySigninSwitch signin;
  signin.previous = TRY(accounts.active_account());
  // Also when agy already holds the account: the switch then writes nothing, but finishes an
  // earlier switch to it that stopped after writing agy's credential.
  TRY_VOID(accounts.switch_account(*account));
  signin.switched = signin.previous != account;
  return signin;
}

Result<SwitchResult> switch_agy_provider(AppContext& context, accounts::AgyAccountState* accounts,
                                         const std::string& id) {
  const Provider card = TRY(load_card(context, id));
  const bool official = agy::is_agy_official_card(card);
  (void)TRY(agy::read_agy_gateway(card.settings_config, official));
  TRY_VOID(ensure_no_unsettled_write(context, kAgy));
  const mode::ModeState state = app_mode_state(kAgy);
  SwitchResult result;
  if (state.mode == mode::Mode::Proxy) {
    if (official) {
      return fail(official_blocked_by_proxy());
    }
    TLOG_INFO(kLogTarget, "[SWITCH] agy 路由模式：路由 {} → {}",
              state.proxy_route.value_or(std::string(kNone)), id);
    auto outcome = hooks(context).switch_route(kAgy, card);
    if (!outcome) {
      return fail(AppError::message(fmt::format("切换路由失败: {}", outcome.error())));
    }
    result.route = *outcome;
    return result;
  }
  // The sign-in first, then config.json; the write's failure switches the sign-in back.
  TRY_VOID(with_signin(accounts, card, true, [&]() -> Status {
    std::optional<Provider> previous;
    if (auto current = effective_current(context.db, kAgy); !current) {
      TLOG_WARN(kLogTarget, "读取 Antigravity 当前供应商失败，按没有上一家处理: {}",
                current.error().display());
    } else if (*current) {
      if (auto row = read_provider(context, kAgy, **current); !row) {
        TLOG_WARN(kLogTarget, "读取 Antigravity 当前供应商失败，按没有上一家处理: {}",
                  row.error().display());
      } else {
        previous = std::move(*row);
      }
    }
    TLOG_INFO(kLogTarget, "[SWITCH] agy 直连：{} → {}，写 config.json",
              previous ? previous->id : std::string(kNone), id);
    return write_direct(context, previous ? &*previous : &card, card, id, std::nullopt);
  }));
  return result;
}

Result<bool> switch_agy_login_with_card(AppContext& context, accounts::AgyAccountState& accounts,
                                        const std::string& account_id) {
  auto guard = TRY(acquire_account_switch_guard(context, kAgy));
  TRY_VOID(ensure_no_unsettled_write(context, kAgy));
  auto switch_signin_only = [&]() -> Result<bool> {
    std::lock_guard lock(accounts.mu);
    TRY_VOID(accounts.switch_account(account_id));
    return false;
  };
  if (is_proxy_mode(kAgy)) {
    return switch_signin_only();
  }
  auto current = TRY(mode::current_provider_for_app(context.db, kAgy));
  if (!current || agy::agy_provider_account_id(*current) == account_id) {
    return switch_signin_only();
  }
  auto listing = TRY(database::dao::list_providers_with_skipped(context.db, kAgy));
  for (const auto& [id, card] :
       database::dao::log_skipped_rows("切换 Antigravity 登录", std::move(listing))) {
    if (agy::agy_provider_account_id(card) == account_id) {
      (void)TRY(switch_agy_provider(context, &accounts, id));
      return true;
    }
  }
  return switch_signin_only();
}

Result<std::pair<json::Value, std::optional<live::JsonEditChecks>>> split_agy_editor_settings(
    const json::Value& settings, const json::Value& starting, live::ConflictPolicy policy) {
  const json::Value* edited = editor_json::member(settings, "liveConfig");
  if (edited != nullptr && !edited->is_object()) {
    const std::string shown = json::dump_compact(*edited);
    return fail(
        AppError::localized("provider.agy.editor.invalid_shape",
                            fmt::format("config.json 必须是 JSON 对象，现在是：{}", shown),
                            fmt::format("config.json must be a JSON object, got: {}", shown)));
  }
  std::optional<live::JsonEditChecks> edits;
  const json::Value* base = editor_json::member(starting, "liveConfig");
  if (edited != nullptr && base != nullptr && base->is_object()) {
    live::JsonEditChecks checks{.changes = {}, .policy = policy};
    editor_json::json_object_edits({}, *base, *edited, checks.changes);
    edits = std::move(checks);
  }
  json::Value stored = settings;
  if (stored.is_object()) {
    stored.erase("liveConfig");
  }
  return std::pair{std::move(stored), std::move(edits)};
}

Result<bool> save_agy_provider_edit(AppContext& context, accounts::AgyAccountState* accounts,
                                    Provider card, const std::optional<AgyEditorSave>& editor) {
  std::optional<live::JsonEditChecks> edits;
  if (editor) {
    auto split = TRY(
        split_agy_editor_settings(card.settings_config, editor->starting_settings, editor->policy));
    card.settings_config = std::move(split.first);
    edits = std::move(split.second);
  } else if (card.settings_config.is_object()) {
    card.settings_config.erase("liveConfig");
  }
  // A bound card may switch the sign-in, which a sync run's restore must not interleave with.
  runtime::AsyncMutex::Guard sync_held;
  if (agy::agy_provider_account_id(card) && context.sync_lock) {
    sync_held = wait_for_lock(*context.sync_lock);
  }
  TRY_VOID(prepare_new_provider(kAgy, card, writers_for(context, kAgy)));
  (void)TRY(agy::read_agy_gateway(card.settings_config, agy::is_agy_official_card(card)));
  const auto previous = TRY(read_provider(context, kAgy, card.id));
  const auto bound = agy::agy_provider_account_id(card);
  const bool account_changed =
      bound && (!previous || agy::agy_provider_account_id(*previous) != bound);
  const auto current_id = TRY(effective_current(context.db, kAgy));
  const bool current = current_id == card.id;
  TRY_VOID(ensure_no_unsettled_write(context, kAgy));
  const bool proxy = is_proxy_mode(kAgy);
  TRY_VOID(database::dao::save_provider(context.db, kAgy, card));
  const tools::WriterDeps deps = detail::writer_deps(context);
  Status outcome = [&]() -> Status {
    if (proxy) {
      return with_signin(accounts, card, account_changed && current, [&]() -> Status {
        TRY_VOID(agy::apply_agy_config_edits(deps, edits));
        if (auto failure = hooks(context).refresh_route(kAgy, card)) {
          return fail(AppError::message(std::move(*failure)));
        }
        return {};
      });
    }
    if (current_id && !current) {
      return agy::apply_agy_config_edits(deps, edits);
    }
    return with_signin(accounts, card, account_changed, [&]() -> Status {
      if (current) {
        return write_direct(context, previous ? &*previous : &card, card, std::nullopt,
                            std::move(edits));
      }
      return write_direct(context, nullptr, card, card.id, std::move(edits));
    });
  }();
  return rollback_failed_add(context, kAgy, card.id, previous, std::move(outcome));
}

tools::OwnService make_agy_service(AppContext& context) {
  AppContext* ctx = &context;
  auto accounts = [ctx]() { return ctx->provider_hooks->agy_accounts.get(); };
  tools::OwnService s;
  s.switch_provider = [ctx, accounts](const std::string& id) -> Result<json::Value> {
    return switch_result_to_json(TRY(switch_agy_provider(*ctx, accounts(), id)));
  };
  s.add_provider = [ctx, accounts](const Provider& card, bool) -> Result<bool> {
    return save_agy_provider_edit(*ctx, accounts(), card, std::nullopt);
  };
  s.update_provider = [ctx, accounts](const std::optional<std::string>& original_id,
                                      const Provider& card) -> Result<bool> {
    if (original_id && *original_id != card.id) {
      return fail(AppError::message("Only additive-mode providers support changing provider key"));
    }
    return save_agy_provider_edit(*ctx, accounts(), card, std::nullopt);
  };
  return s;
}

}  // namespace tallowby::services::provider
