#include "services/provider/live.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/dao/mcp_servers.hpp"
#include "database/dao/official_providers.hpp"
#include "database/dao/providers.hpp"
#include "models/opencode_config.hpp"
#include "models/openclaw_config.hpp"
#include "models/provider.hpp"
#include "services/provider/service.hpp"
#include "services/provider/service_internal.hpp"
#include "settings/settings_store.hpp"
#include "tools/copilot/providers_file.hpp"
#include "tools/dsh/files.hpp"
#include "tools/dsh/providers.hpp"
#include "tools/opencode/opencode_config.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::services::provider {

namespace {

using models::AppType;
using tools::ToolWriters;

// The fixed id (and file stem) of the program's gateway profile in Claude Desktop's library.
constexpr std::string_view kClaudeDesktopProfileId = "00000000-0000-4000-8000-000000157210";

// The tool's writer `member`, or the "not implemented" error when the tool has no record or the
// record leaves the member empty.
template <class F>
Result<const F*> writer(AppContext& ctx, AppType app, F ToolWriters::*member) {
  const ToolWriters* writers = tools::find_writers(ctx.tool_writers, app);
  if (writers == nullptr || !(writers->*member)) {
    return fail(tools::not_implemented_error(app));
  }
  return &(writers->*member);
}

const tools::OwnService* own_service(AppContext& ctx, AppType app) {
  const ToolWriters* writers = tools::find_writers(ctx.tool_writers, app);
  return writers != nullptr && writers->own_service ? &*writers->own_service : nullptr;
}

template <class F>
Result<const F*> own_service_op(AppContext& ctx, AppType app, F tools::OwnService::*member) {
  const tools::OwnService* service = own_service(ctx, app);
  if (service == nullptr || !(service->*member)) {
    return fail(tools::not_implemented_error(app));
  }
  return &(service->*member);
}

// A switched tool's write with the purpose "apply": the files change, the current card does not.
Status apply_switched(AppContext& ctx, AppType app, const models::Provider& previous,
                      const models::Provider& provider) {
  const auto* switch_live = TRY(writer(ctx, app, &ToolWriters::switch_live));
  return (*switch_live)({.purpose = tools::LivePurpose::Apply,
                         .previous = &previous,
                         .provider = &provider,
                         .context = {}});
}

const tools::DatabaseStep kNoDatabaseStep = []() -> Status { return {}; };

// The keyed write with a database step that does nothing: only the tool's file changes.
Status keyed_upsert_file_only(AppContext& ctx, AppType app, const std::string& key,
                              const json::Value& settings) {
  const auto* upsert = TRY(writer(ctx, app, &ToolWriters::keyed_upsert));
  return (*upsert)(key, settings, false, kNoDatabaseStep);
}

// Inserts or replaces the card's entry (an OpenCode entry into the map of `opencode_format`).
// A keyed tool may offer only its keyed members; they serve with a database step that does
// nothing.
Status write_entry(AppContext& ctx, AppType app, const models::Provider& provider,
                   std::optional<models::OpenCodeConfigFormat> opencode_format = std::nullopt) {
  const ToolWriters* writers = tools::find_writers(ctx.tool_writers, app);
  if (writers != nullptr && !writers->write_entry && writers->keyed_upsert) {
    return keyed_upsert_file_only(ctx, app, provider.id, provider.settings_config);
  }
  const auto* write = TRY(writer(ctx, app, &ToolWriters::write_entry));
  return (*write)(provider.id, provider.settings_config, opencode_format);
}

Status remove_entry(AppContext& ctx, AppType app, const std::string& id) {
  const ToolWriters* writers = tools::find_writers(ctx.tool_writers, app);
  if (writers != nullptr && !writers->remove_entry && writers->keyed_remove) {
    return writers->keyed_remove(id, kNoDatabaseStep);
  }
  const auto* remove = TRY(writer(ctx, app, &ToolWriters::remove_entry));
  return (*remove)(id);
}

AppError copilot_unsupported() {
  return AppError::localized(
      "copilot.switch.unsupported",
      "GitHub Copilot CLI 的官方卡片不需要启用，用「打开终端」启动即可",
      "GitHub Copilot CLI official cards are not enabled; use Open terminal to start one");
}

// Stores the card's `liveConfigManaged` flag when the card is stored; nothing otherwise.
Status mark_live_managed(AppContext& ctx, AppType app, const std::string& id, bool managed) {
  auto card = TRY(detail::read_provider(ctx, app, id));
  if (!card) {
    return {};
  }
  ensure_provider_meta(*card).live_config_managed = managed;
  return database::dao::save_provider(ctx.db, app, *card);
}

// Writes an OMO variant's configuration from the category's current card, or turns the variant
// off when the category has none.
Status apply_omo_variant(AppContext& ctx, std::string_view category) {
  auto current = TRY(database::dao::get_provider_for_category(ctx.db, AppType::OpenCode, category));
  ServiceHooks& hooks = detail::hooks(ctx);
  return current ? hooks.omo_write(*current) : hooks.omo_remove(category);
}

// Disabling an OMO card: a current card turns its variant off and loses its current mark; any
// other card leaves the variant as the category's current card wants it.
Status remove_omo_from_live(AppContext& ctx, const models::Provider& card) {
  const std::string& category = *card.category;
  const bool current = TRY(
      database::dao::provider_is_current_in_category(ctx.db, AppType::OpenCode, card.id, category));
  if (!current) {
    return apply_omo_variant(ctx, category);
  }
  TRY_VOID(detail::hooks(ctx).omo_remove(category));
  auto cleared =
      database::dao::clear_current_by_id_in_category(ctx.db, AppType::OpenCode, card.id, category);
  if (!cleared) {
    if (auto restored = apply_omo_variant(ctx, category); !restored) {
      TLOG_WARN(kLiveLogTarget, "{} 改库失败后写回配置也失败: {}",
                category == "omo" ? "OMO" : "OMO Slim", restored.error().display());
    }
    return cleared;
  }
  return {};
}

// OpenCode's legacy (v1) entry defines its provider by itself when it names an npm package and
// at least one model; anything less only fits an id OpenCode already configures.
bool defines_opencode_provider(const json::Value& entry) {
  const std::string* npm = json::find_string(entry, "npm");
  const json::Value* models = json::find_member(entry, "models");
  return npm != nullptr && !core::trim_white_space(*npm).empty() && models != nullptr &&
         models->is_object() && !models->empty();
}

// An OpenCode card's entry: a native (v2) entry as it stands; a legacy one checked for a
// definition of its own and against the typed record, and written unchanged, as the record
// skips keys OpenCode reads.
Status write_opencode_entry(AppContext& ctx, const models::Provider& provider) {
  const AppType app = AppType::OpenCode;
  const std::string& id = provider.id;
  const auto hint = provider.meta ? provider.meta->opencode_config_format : std::nullopt;
  const tools::opencode::Fragment fragment =
      TRY(tools::opencode::extract_fragment(provider.settings_config, id, hint));
  models::Provider entry = provider;
  entry.settings_config = fragment.entry;
  if (fragment.format == models::OpenCodeConfigFormat::V2) {
    return write_entry(ctx, app, entry, fragment.format);
  }
  if (!defines_opencode_provider(fragment.entry)) {
    const auto* read = TRY(writer(ctx, app, &ToolWriters::read_live_providers));
    const json::Value configured = TRY((*read)());
    if (!configured.is_object() || !configured.contains(id)) {
      return fail(AppError::localized(
          "provider.opencode.custom_definition_required",
          "新的 OpenCode 供应商标识需要填写 npm 包和至少一个模型；"
          "只有配置中已有的同名供应商可以沿用默认定义",
          "A new OpenCode provider ID requires an npm package and at least one model; only an "
          "existing ID in the live config may inherit defaults"));
    }
  }
  auto typed = models::from_value<models::OpenCodeProviderConfig>(fragment.entry);
  if (typed) {
    TRY_VOID(write_entry(ctx, app, entry, fragment.format));
    TLOG_INFO(kLiveLogTarget, "OpenCode provider '{}' written to live config", id);
    return {};
  }
  TLOG_WARN(kLiveLogTarget, "Failed to parse OpenCode provider config for '{}': {}", id,
            typed.error().display());
  if (!fragment.entry.is_object() ||
      !(fragment.entry.contains("npm") || fragment.entry.contains("options"))) {
    return fail(AppError::message(fmt::format(
        "OpenCode provider '{}' has invalid config structure for live config (must contain 'npm' "
        "or 'options')",
        id)));
  }
  TRY_VOID(write_entry(ctx, app, entry, fragment.format));
  TLOG_INFO(kLiveLogTarget, "OpenCode provider '{}' written as raw JSON to live config", id);
  return {};
}

// An OpenClaw card's entry: the typed record's written form; settings that do not read as the
// record go in as they stand when they still look like a provider entry.
Status write_openclaw_entry(AppContext& ctx, const models::Provider& provider) {
  const AppType app = AppType::OpenClaw;
  const std::string& id = provider.id;
  models::Provider entry = provider;
  auto typed = models::from_value<models::OpenClawProviderConfig>(provider.settings_config);
  if (typed) {
    entry.settings_config = models::to_value(*typed);
    TRY_VOID(write_entry(ctx, app, entry));
    TLOG_INFO(kLiveLogTarget, "OpenClaw provider '{}' written to live config", id);
    return {};
  }
  TLOG_WARN(kLiveLogTarget, "Failed to parse OpenClaw provider config for '{}': {}", id,
            typed.error().display());
  const json::Value& settings = provider.settings_config;
  if (!settings.is_object() ||
      !(settings.contains("baseUrl") || settings.contains("api") || settings.contains("models"))) {
    return fail(AppError::message(
        fmt::format("OpenClaw provider '{}' has invalid config structure for live config (must "
                    "contain 'baseUrl', 'api', or 'models')",
                    id)));
  }
  TRY_VOID(write_entry(ctx, app, entry));
  TLOG_INFO(kLiveLogTarget, "OpenClaw provider '{}' written as raw JSON to live config", id);
  return {};
}

bool removable_entry_tool(AppType app) {
  switch (app) {
    case AppType::OpenCode:
    case AppType::OpenClaw:
    case AppType::Hermes:
    case AppType::Mcode:
    case AppType::WorkBuddy:
    case AppType::Codebuddy:
    case AppType::ZCode:
      return true;
    default:
      return false;
  }
}

// Whether the card's entry is in the tool's file now. A tool that cannot answer counts as
// holding it, so a failed follow-up never removes an entry the user may have had.
bool entry_present(AppContext& ctx, AppType app, const std::string& id) {
  auto has = writer(ctx, app, &ToolWriters::has_live_provider);
  if (!has) {
    return true;
  }
  auto present = (**has)(id);
  if (!present) {
    TLOG_DEBUG(kLiveLogTarget, "Could not tell whether {} already holds '{}': {}",
               detail::app_id(app), id, present.error().display());
    return true;
  }
  return *present;
}

}  // namespace

// ---- One card into its tool's files ---------------------------------------------------------

Status write_live_for_provider(AppContext& ctx, AppType app, const models::Provider& provider) {
  switch (app) {
    case AppType::Claude:
      return run_claude_live_write(ctx, &provider,
                                   [&] { return apply_switched(ctx, app, provider, provider); });
    case AppType::ClaudeDesktop:
      return claude_desktop_apply_provider(ctx, provider);
    case AppType::Codex:
    case AppType::Gemini:
    case AppType::GrokBuild:
    case AppType::Agy:
      return apply_switched(ctx, app, provider, provider);
    case AppType::OpenCode:
      // OMO cards live in the OMO plugin files, not among OpenCode's providers.
      if (detail::is_omo_category(provider.category)) {
        return {};
      }
      return write_opencode_entry(ctx, provider);
    case AppType::Hermes:
      TRY_VOID(write_entry(ctx, app, provider));
      TLOG_DEBUG(kLiveLogTarget, "Hermes provider '{}' written to live config", provider.id);
      return {};
    case AppType::OpenClaw:
      return write_openclaw_entry(ctx, provider);
    case AppType::Mcode:
    case AppType::ZCode:
      return write_entry(ctx, app, provider);
    case AppType::Kimi:
      return kimi_write_live_provider(ctx, provider.id, provider.settings_config);
    case AppType::Dsh:
      return keyed_upsert_file_only(ctx, app, provider.id, provider.settings_config);
    case AppType::Pi:
      return fail(AppError::invalid_input("Pi providers use the Pi provider service"));
    case AppType::Omp:
      return fail(AppError::invalid_input("Oh My Pi providers use the Oh My Pi provider service"));
    case AppType::Qoder:
      return fail(
          AppError::invalid_input("Qoder providers are written by the Qoder provider service"));
    case AppType::Copilot:
      // The Copilot CLI's files change only through its own configuration writes.
      return {};
    case AppType::WorkBuddy:
      if (detail::is_official(provider)) {
        return {};
      }
      return write_entry(ctx, app, provider);
    case AppType::Codebuddy:
      if (detail::is_official(provider)) {
        return fail(AppError::invalid_input(
            "CodeBuddy official sign-in cards are not written to models.json"));
      }
      return write_entry(ctx, app, provider);
  }
  return fail(tools::not_implemented_error(app));
}

Result<bool> apply_provider_if_live(AppContext& ctx, AppType app, const models::Provider& provider,
                                    const models::Provider* previous) {
  const mode::ModeState state = detail::app_mode_state(app);
  if (state.mode == mode::Mode::Proxy) {
    if (auto failure = detail::hooks(ctx).refresh_route(app, provider)) {
      return fail(AppError::message(std::move(*failure)));
    }
    return true;
  }
  const models::Provider& old = previous != nullptr ? *previous : provider;
  switch (app) {
    case AppType::Claude:
      TRY_VOID(run_claude_live_write(ctx, &provider,
                                     [&] { return apply_switched(ctx, app, old, provider); }));
      break;
    case AppType::GrokBuild:
      TRY_VOID(apply_switched(ctx, app, old, provider));
      break;
    default:
      TRY_VOID(write_live_for_provider(ctx, app, provider));
      break;
  }
  return false;
}

Status run_claude_live_write(AppContext& ctx, const models::Provider* provider,
                             const std::function<Status()>& write) {
  ServiceHooks& hooks = detail::hooks(ctx);
  std::optional<PendingClaudeLogin> pending;
  if (provider != nullptr) {
    pending = TRY(hooks.claude_signin_switch(*provider));
  }
  Status written = write();
  if (auto finished = hooks.claude_signin_finish(pending, written.has_value()); !finished) {
    TLOG_WARN(kLiveLogTarget, "Finishing the Claude Code sign-in change failed: {}",
              finished.error().display());
  }
  return written;
}

Status claude_desktop_apply_provider(AppContext& ctx, const models::Provider& provider) {
  TRY_VOID(apply_switched(ctx, AppType::ClaudeDesktop, provider, provider));
  TLOG_INFO(kLiveLogTarget, "Claude Desktop 3P profile '{}' written for provider '{}'",
            kClaudeDesktopProfileId, provider.id);
  return {};
}

Status kimi_write_live_provider(AppContext& ctx, const std::string& id,
                                const json::Value& settings) {
  return keyed_upsert_file_only(ctx, AppType::Kimi, id, settings);
}

// ---- Entries of additive tools --------------------------------------------------------------

Status write_additive_live(AppContext& ctx, AppType app, const models::Provider& provider,
                           const std::function<void()>& after_write) {
  // Read before the write: afterwards the entry is there either way.
  const bool existed = entry_present(ctx, app, provider.id);
  TRY_VOID(write_live_for_provider(ctx, app, provider));
  if (after_write) {
    after_write();
  }
  const bool managed = provider.meta && provider.meta->live_config_managed.value_or(false);
  if (!models::app_type_info(app).additive_mode || managed) {
    return {};
  }
  models::Provider marked = provider;
  ensure_provider_meta(marked).live_config_managed = true;
  auto saved = database::dao::save_provider(ctx.db, app, marked);
  if (saved) {
    return {};
  }
  const std::string save_error = saved.error().display();
  if (existed) {
    return fail(AppError::message(
        fmt::format("Failed to persist live_config_managed for '{}' after writing live config; "
                    "the entry was in the live config before and was kept: {}",
                    provider.id, save_error)));
  }
  if (auto rolled_back = rollback_live_for_app(ctx, app, provider.id); !rolled_back) {
    return fail(AppError::message(
        fmt::format("Failed to persist live_config_managed for '{}' after writing live config: {}; "
                    "additionally failed to roll back live config: {}",
                    provider.id, save_error, rolled_back.error().display())));
  }
  return fail(AppError::message(
      fmt::format("Failed to persist live_config_managed for '{}' after writing live config; "
                  "live changes were rolled back: {}",
                  provider.id, save_error)));
}

namespace {

// A keyed tool's stored card into its file, saved inside the tool's guarded write. An entry the
// file already holds under the key wins over the card: the user may have edited it by hand.
Status add_keyed_card_to_live(AppContext& ctx, AppType app, const models::Provider& card) {
  const tools::DatabaseStep save = [&]() {
    return database::dao::save_provider(ctx.db, app, card);
  };
  const auto* found = tools::find_writers(ctx.tool_writers, app);
  if (found != nullptr && found->keyed_add_to_live) {
    return found->keyed_add_to_live(card.id, card.settings_config, save);
  }
  const auto* upsert = TRY(writer(ctx, app, &ToolWriters::keyed_upsert));
  return (*upsert)(card.id, card.settings_config, false, save);
}

}  // namespace

Status enable_copilot_provider(AppContext& ctx, const std::string& id) {
  auto card = TRY(detail::read_provider(ctx, AppType::Copilot, id));
  if (!card) {
    return fail(detail::not_found(id));
  }
  if (detail::lacks_provider_object(*card)) {
    return fail(copilot_unsupported());
  }
  if (auto check = writer(ctx, AppType::Copilot, &ToolWriters::check_shape); check) {
    TRY_VOID((**check)(*card));
  }
  ensure_provider_meta(*card).live_config_managed = true;
  return add_keyed_card_to_live(ctx, AppType::Copilot, *card);
}

Result<bool> add_to_live(AppContext& ctx, AppType app, const std::string& id) {
  auto guard = TRY(detail::acquire_account_switch_guard(ctx, app));
  switch (app) {
    case AppType::Kimi: {
      auto card = TRY(detail::read_provider(ctx, app, id));
      if (!card) {
        return fail(detail::not_found(id));
      }
      TRY_VOID(detail::hooks(ctx).kimi_ensure_signed_in(card->settings_config));
      ensure_provider_meta(*card).live_config_managed = true;
      TRY_VOID(add_keyed_card_to_live(ctx, app, *card));
      return true;
    }
    case AppType::Copilot:
      TRY_VOID(enable_copilot_provider(ctx, id));
      return true;
    case AppType::Qoder: {
      const auto* add = TRY(own_service_op(ctx, app, &tools::OwnService::add_to_live));
      return (*add)(id);
    }
    default:
      return fail(AppError::invalid_input(
          fmt::format("{} adds providers through switch", detail::app_id(app))));
  }
}

Result<bool> remove_from_live(AppContext& ctx, AppType app, const std::string& id) {
  auto guard = TRY(detail::acquire_account_switch_guard(ctx, app));
  // The keyed tools mark the card inside their guarded write, so a failed mark puts the file back.
  const tools::DatabaseStep mark_unmanaged = [&]() {
    return mark_live_managed(ctx, app, id, false);
  };
  switch (app) {
    case AppType::Pi:
    case AppType::Omp:
    case AppType::Qoder: {
      const auto* remove = TRY(own_service_op(ctx, app, &tools::OwnService::remove_from_live));
      return (*remove)(id);
    }
    case AppType::Kimi:
    case AppType::Dsh: {
      const auto* remove = TRY(writer(ctx, app, &ToolWriters::keyed_remove));
      TRY_VOID((*remove)(id, mark_unmanaged));
      return true;
    }
    case AppType::Copilot: {
      auto card = TRY(detail::read_provider(ctx, app, id));
      if (card && detail::lacks_provider_object(*card)) {
        return fail(copilot_unsupported());
      }
      const auto* remove = TRY(writer(ctx, app, &ToolWriters::keyed_remove));
      TRY_VOID((*remove)(id, mark_unmanaged));
      return true;
    }
    default:
      break;
  }

  auto card = TRY(detail::read_provider(ctx, app, id));
  if (app == AppType::Codebuddy && card && detail::is_official(*card)) {
    return fail(AppError::localized(
        "codebuddy.official.not_a_model",
        "CodeBuddy 官方登录卡不会写进 "
        "models.json，请在供应商列表里点这张卡的「添加」切换到它的账号",
        "CodeBuddy official sign-in cards are not written to models.json; click Add on the card "
        "in the provider list to sign in with its account"));
  }
  if (app == AppType::WorkBuddy && card && detail::is_official(*card)) {
    // Official WorkBuddy cards have no entry; only the card is marked.
    TRY_VOID(mark_live_managed(ctx, app, id, false));
    return true;
  }
  if (app == AppType::OpenCode && card && detail::is_omo_category(card->category)) {
    TRY_VOID(remove_omo_from_live(ctx, *card));
  } else {
    TRY_VOID(rollback_live_for_app(ctx, app, id));
  }
  TRY_VOID(mark_live_managed(ctx, app, id, false));
  return true;
}

Result<bool> upsert_keyed_live_provider(AppContext& ctx, AppType app,
                                        const models::Provider& provider, bool live, bool strict) {
  const database::Database& db = ctx.db;
  const auto save_row = [&]() { return database::dao::save_provider(db, app, provider); };
  switch (app) {
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Copilot: {
      const bool write =
          live && (app != AppType::Copilot || !detail::lacks_provider_object(provider));
      if (!write) {
        TRY_VOID(save_row());
        return true;
      }
      // The tool's writer stores the row inside its guarded write.
      const auto* upsert = TRY(writer(ctx, app, &ToolWriters::keyed_upsert));
      TRY_VOID((*upsert)(provider.id, provider.settings_config, strict, save_row));
      return true;
    }
    case AppType::Mcode:
    case AppType::Codebuddy: {
      const bool write = live && !(app == AppType::Codebuddy && detail::is_official(provider));
      auto previous = TRY(detail::read_provider(ctx, app, provider.id));
      TRY_VOID(save_row());
      if (!write) {
        return true;
      }
      Status written = [&]() -> Status {
        if (!strict) {
          return write_entry(ctx, app, provider);
        }
        const auto* add = TRY(writer(ctx, app, &ToolWriters::keyed_upsert));
        return (*add)(provider.id, provider.settings_config, true, []() -> Status { return {}; });
      }();
      if (written) {
        return true;
      }
      Status restored = previous ? database::dao::save_provider(db, app, *previous)
                                 : database::dao::delete_provider_row(db, app, provider.id);
      if (!restored) {
        return fail(std::move(restored.error()));
      }
      return fail(std::move(written.error()));
    }
    default:
      return fail(
          AppError::invalid_input(fmt::format("{} keeps no keyed providers", detail::app_id(app))));
  }
}

Result<bool> provider_key_exists(AppContext& ctx, AppType app, const std::string& key) {
  switch (app) {
    case AppType::Copilot:
      return read_copilot_providers_json(key);
    case AppType::Mcode:
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Codebuddy: {
      const auto* has = TRY(writer(ctx, app, &ToolWriters::has_live_provider));
      return (*has)(key);
    }
    default:
      return fail(
          AppError::invalid_input(fmt::format("{} keeps no keyed providers", detail::app_id(app))));
  }
}

// ---- Sync -----------------------------------------------------------------------------------

std::optional<std::string> join_failures(const std::vector<std::string>& failures) {
  if (failures.empty()) {
    return std::nullopt;
  }
  return fmt::format("{}", fmt::join(failures, "; "));
}

Status sync_current_to_live(AppContext& ctx) {
  std::vector<std::string> failures;
  if (tools::find_writers(ctx.tool_writers, AppType::Dsh) == nullptr) {
    TLOG_DEBUG(kLiveLogTarget, "DeepSeek harness has no writer; its configuration is not synced");
  } else if (auto dsh = sync_dsh_live_config(ctx.db, ctx.tool_writers); !dsh) {
    failures.push_back(fmt::format("provider/dsh: {}", dsh.error().display()));
  }
  for (AppType app : models::kAllAppTypes) {
    switch (app) {
      // Their files belong to their own services, or to the harness step above.
      case AppType::Pi:
      case AppType::Mcode:
      case AppType::Kimi:
      case AppType::Dsh:
      case AppType::Omp:
      case AppType::Copilot:
      case AppType::Codebuddy:
      case AppType::Qoder:
        continue;
      default:
        break;
    }
    Status step;
    if (models::app_type_info(app).additive_mode) {
      step = write_all_live_providers(ctx, app);
    } else if (auto reapplied = reapply_current_provider(ctx, app); !reapplied) {
      step = fail(std::move(reapplied.error()));
    }
    if (!step) {
      TLOG_WARN(kLiveLogTarget, "同步 Provider 到 {} 失败: {}", detail::app_id(app),
                step.error().display());
      failures.push_back(
          fmt::format("provider/{}: {}", detail::app_id(app), step.error().display()));
    }
  }
  ServiceHooks& hooks = detail::hooks(ctx);
  if (auto mcp = hooks.sync_all_mcp(); !mcp) {
    failures.push_back(fmt::format("mcp: {}", mcp.error().display()));
  }
  for (AppType app : models::kAllAppTypes) {
    if (auto skills = hooks.project_skills(app); !skills) {
      TLOG_WARN(kLiveLogTarget, "同步 Skill 到 {} 失败: {}", detail::app_id(app),
                skills.error().display());
      failures.push_back(
          fmt::format("skill/{}: {}", detail::app_id(app), skills.error().display()));
    }
  }
  if (auto joined = join_failures(failures)) {
    return fail(AppError::message(fmt::format("部分 live 配置同步失败: {}", *joined)));
  }
  return {};
}

Result<ReapplyOutcome> reapply_current_provider(AppContext& ctx, AppType app) {
  auto guard = TRY(detail::acquire_mode_guard(ctx, app));
  auto id = TRY(detail::current_provider_id_for_app(ctx, app, true));
  if (!id) {
    return ReapplyOutcome::NoCurrentProvider;
  }
  auto listing = TRY(database::dao::list_providers_with_skipped(ctx.db, app));
  for (const auto& skipped : listing.skipped) {
    if (skipped.id == *id) {
      return fail(AppError::database(skipped.reason));
    }
  }
  auto it = listing.records.find(*id);
  if (it == listing.records.end()) {
    return ReapplyOutcome::NoCurrentProvider;
  }
  const bool routed = TRY(apply_provider_if_live(ctx, app, it->second, nullptr));
  return routed ? ReapplyOutcome::Routed : ReapplyOutcome::Written;
}

Status write_all_live_providers(AppContext& ctx, AppType app) {
  auto listing = TRY(database::dao::list_providers_with_skipped(ctx.db, app));
  std::vector<std::string> failures;
  std::size_t written = 0;
  for (const auto& [id, card] : listing.records) {
    if (card.meta && card.meta->live_config_managed == false) {
      continue;
    }
    if (auto st = write_live_for_provider(ctx, app, card); !st) {
      TLOG_WARN(kLiveLogTarget, "Failed to sync {} provider '{}' to live: {}", detail::app_id(app),
                id, st.error().display());
      failures.push_back(fmt::format("{}: {}", id, st.error().display()));
    } else {
      ++written;
    }
  }
  TLOG_INFO(kLiveLogTarget, "Synced {} {} providers to live config", written, detail::app_id(app));
  if (auto joined = join_failures(failures)) {
    return fail(AppError::message(std::move(*joined)));
  }
  return {};
}

Status sync_additive_app_live(AppContext& ctx, AppType app) {
  Status providers = write_all_live_providers(ctx, app);
  Status mcp = detail::hooks(ctx).reproject_mcp(app);
  if (!providers && !mcp) {
    return fail(AppError::message(
        fmt::format("{}; mcp: {}", providers.error().display(), mcp.error().display())));
  }
  return providers ? mcp : providers;
}

Status sync_dsh_live_config(const database::Database& db, const tools::ToolWriterTable& writers) {
  // The harness's own files are written by its tool code; the record only says it is present.
  if (tools::find_writers(writers, AppType::Dsh) == nullptr) {
    return fail(tools::not_implemented_error(AppType::Dsh));
  }
  json::Value managed = json::Value::object();
  for (const auto& [id, provider] : TRY(database::dao::list_providers(db, AppType::Dsh))) {
    if (provider.meta && provider.meta->live_config_managed.value_or(false)) {
      managed[id] = provider.settings_config;
    }
  }
  const auto enabled = TRY(database::dao::get_mcp_ids_enabled_for(db, AppType::Dsh));
  json::Value servers = json::Value::object();
  if (!enabled.empty()) {
    for (const auto& [id, server] : TRY(database::dao::get_all_mcp_servers_strict(db))) {
      if (std::find(enabled.begin(), enabled.end(), id) != enabled.end()) {
        servers[id] = server.server;
      }
    }
  }
  return tools::dsh::init_dsh_profiles(tools::dsh::get_dsh_home(), managed, servers);
}

Status rollback_live_for_app(AppContext& ctx, AppType app, const std::string& id) {
  if (!removable_entry_tool(app)) {
    return fail(AppError::message(
        fmt::format("App {} does not support remove from live config", detail::app_id(app))));
  }
  // The tools whose whole configuration lives in one folder: without the folder there is no entry
  // to remove.
  std::string_view tool_name;
  switch (app) {
    case AppType::OpenCode:
      tool_name = "OpenCode";
      break;
    case AppType::OpenClaw:
      tool_name = "OpenClaw";
      break;
    case AppType::Hermes:
      tool_name = "Hermes";
      break;
    default:
      return remove_entry(ctx, app, id);
  }
  const ToolWriters* writers = tools::find_writers(ctx.tool_writers, app);
  if (writers != nullptr && writers->config_dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(writers->config_dir(), ec)) {
      TLOG_DEBUG(kLiveLogTarget, "{} config directory doesn't exist, skipping removal of '{}'",
                 tool_name, id);
      return {};
    }
  }
  TRY_VOID(remove_entry(ctx, app, id));
  TLOG_INFO(kLiveLogTarget, "{} provider '{}' removed from live config", tool_name, id);
  return {};
}

// ---- Copilot CLI ----------------------------------------------------------------------------

std::filesystem::path copilot_home() {
  return tools::copilot::copilot_home(core::fs::get_home_dir(),
                                      settings::settings_snapshot().copilot_config_dir);
}

std::filesystem::path copilot_settings_path() {
  return tools::copilot::copilot_settings_path(copilot_home());
}

Status ensure_copilot_default_model_kept(const std::string& key, const json::Value* new_settings) {
  const auto model = TRY(tools::copilot::read_copilot_default_model(copilot_settings_path()));
  const auto path = tools::copilot::copilot_providers_path(copilot_home());
  const json::Value document = TRY(tools::copilot::parse_copilot_providers_file(path));
  return tools::copilot::ensure_copilot_default_model_kept(model, document, key, new_settings);
}

Result<bool> read_copilot_providers_json(const std::string& name) {
  const auto path = tools::copilot::copilot_providers_path(copilot_home());
  const json::Value document = TRY(tools::copilot::parse_copilot_providers_file(path));
  return tools::copilot::copilot_has_provider(document, name);
}

Result<json::Value> read_copilot_live_provider_configs() {
  const auto path = tools::copilot::copilot_providers_path(copilot_home());
  const json::Value document = TRY(tools::copilot::parse_copilot_providers_file(path));
  return tools::copilot::copilot_live_provider_configs(document);
}

}  // namespace tallowby::services::provider
