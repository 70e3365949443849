#include "services/accounts/qoder/qoder_auth.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "platform/spawn.hpp"
#include "services/provider/qoder_service.hpp"
#include "services/tools_install/discovery.hpp"
#include "services/tools_install/tool_runner.hpp"
#include "tools/qoder/qoder_accounts.hpp"
#include "tools/qoder/qoder_settings.hpp"

namespace tallowby::services::accounts::qoder {

namespace fs = std::filesystem;
namespace tq = tools::qoder;

namespace {

constexpr std::chrono::seconds kStatusTimeout{30};

AppError message(std::string text) { return AppError::message(std::move(text)); }

json::Value nullable(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

std::optional<std::string> text(const json::Value& v, std::string_view key) {
  const std::string* s = json::find_string(v, key);
  return s ? std::optional(*s) : std::nullopt;
}

bool blank(const std::optional<std::string>& s) { return !s || core::trim_white_space(*s).empty(); }

fs::path live_dir(bool cn) { return tq::qoder_live_config_dir(cn); }

tq::QoderProfile profile_of(const QoderAuthStatus& s) {
  return {s.username, s.email, s.plan, s.organization_id};
}

bool usable_login(const QoderAuthStatus& s) { return s.logged_in && s.auth_source != "external"; }

// The saved accounts of the scope as views, the current one marked.
void fill_views(QoderAuthStatus& status, const json::Value& catalog, const std::string& scope,
                const std::optional<tq::QoderCredential>& current) {
  const json::Value* scopes = json::find_member(catalog, "scopes");
  const json::Value* list = scopes ? json::find_member(*scopes, scope) : nullptr;
  if (list == nullptr || !list->is_array()) {
    return;
  }
  for (const auto& saved : *list) {
    const json::Value& p = saved["profile"];
    QoderAccountView view{saved.value("id", std::string()),
                          text(p, "username"),
                          text(p, "email"),
                          text(p, "plan"),
                          text(p, "organizationId"),
                          false};
    const json::Value& c = saved["credential"];
    view.is_current = current && c.value("machineId", std::string()) == current->machine_id &&
                      c.value("encryptedUser", std::string()) == current->encrypted_user;
    if (view.is_current && !status.current_account_id) {
      status.current_account_id = view.id;
    }
    status.accounts.push_back(std::move(view));
  }
}

}  // namespace

QoderAuthState::QoderAuthState() : save_lock_(std::make_unique<runtime::AsyncMutex>()) {}
QoderAuthState::~QoderAuthState() = default;

json::Value to_json(const QoderAuthStatus& s) {
  json::Value out = json::Value::object();
  out["installed"] = s.installed;
  out["loggedIn"] = s.logged_in;
  out["username"] = nullable(s.username);
  out["email"] = nullable(s.email);
  out["plan"] = nullable(s.plan);
  out["authSource"] = nullable(s.auth_source);
  out["organizationId"] = nullable(s.organization_id);
  json::Value accounts = json::Value::array();
  for (const auto& a : s.accounts) {
    json::Value v = json::Value::object();
    v["id"] = a.id;
    v["username"] = nullable(a.username);
    v["email"] = nullable(a.email);
    v["plan"] = nullable(a.plan);
    v["organizationId"] = nullable(a.organization_id);
    v["isCurrent"] = a.is_current;
    accounts.push_back(std::move(v));
  }
  out["accounts"] = std::move(accounts);
  out["currentAccountId"] = nullable(s.current_account_id);
  if (s.uncollected_login) {
    out["uncollectedLogin"] = *s.uncollected_login;
  }
  return out;
}

QoderCliEnvironment qoder_cli_environment(const fs::path& config_dir, bool cn, bool strip_tokens) {
  QoderCliEnvironment out;
  out.unset = {"QODER_SDK_AUTH_PAYLOAD_FILE", "QODER_SDK_AUTH_CONFIG_DIR"};
  if (strip_tokens) {
    for (const char* prefix : {"QODER", "QODERCN"}) {
      for (const char* suffix :
           {"PERSONAL_ACCESS_TOKEN", "JOB_TOKEN", "SERVICE_ACCOUNT_KEY", "SDK_ACCESS_TOKEN"}) {
        out.unset.push_back(fmt::format("{}_{}", prefix, suffix));
      }
    }
  }
  out.set = {{cn ? "QODERCN_CONFIG_DIR" : "QODER_CONFIG_DIR", config_dir.string()},
             {"BROWSER", "www-browser"},
             {"NO_COLOR", "1"}};
  return out;
}

Result<QoderAuthStatus> run_qoder_status(const fs::path& config_dir, bool cn, bool strip_tokens) {
  auto command = tools_install::resolve_native_tool_executable(
      tools_install::real_tool_host(), cn ? "qodercn" : "qoder", {"status", "--output", "json"});
  if (!command) {
    if (command.error().ends_with("is not installed")) {
      return QoderAuthStatus{};
    }
    return fail(message(std::move(command.error())));
  }
  platform::CapturedRun run = std::move(*command);
  auto environment = qoder_cli_environment(config_dir, cn, strip_tokens);
  run.env_remove = std::move(environment.unset);
  run.env.insert(run.env.end(), std::make_move_iterator(environment.set.begin()),
                 std::make_move_iterator(environment.set.end()));
  run.working_dir = core::fs::get_home_dir();
  run.timeout = kStatusTimeout;
  auto output = platform::run_captured(run);
  if (!output) {
    if (output.error().code == std::errc::timed_out) {
      return fail(message("Qoder account status timed out"));
    }
    return fail(message(output.error().display()));
  }
  if (output->status != 0) {
    return fail(message("Cannot read Qoder account status. Retry or update Qoder CLI"));
  }
  auto parsed = json::parse(core::trim_white_space(output->stdout_text));
  const json::Value* logged_in =
      parsed && parsed->is_object() ? json::find_member(*parsed, "logged_in") : nullptr;
  if (logged_in == nullptr || !logged_in->is_boolean()) {
    return fail(message("Cannot read Qoder account status. Update Qoder CLI and retry"));
  }
  QoderAuthStatus status;
  status.installed = true;
  status.logged_in = logged_in->get<bool>();
  status.username = text(*parsed, "username");
  status.email = text(*parsed, "email");
  status.plan = text(*parsed, "plan");
  status.auth_source = text(*parsed, "auth_source");
  status.organization_id = text(*parsed, "org_id");
  return status;
}

Result<QoderAuthStatus> collect_qoder_auth_status(bool cn) {
  const fs::path dir = live_dir(cn);
  const auto before = TRY(tq::with_qoder_credential_lock(dir, cn));
  QoderAuthStatus status = TRY(run_qoder_status(dir, cn, false));
  const auto after = TRY(tq::with_qoder_credential_lock(dir, cn));
  const std::string scope = tq::qoder_scope_key(cn, dir);
  const fs::path catalog_path = tq::qoder_catalog_path();
  json::Value catalog = TRY(tq::load_qoder_account_catalog(catalog_path));
  if (usable_login(status) && after) {
    if (auto id = tq::match_qoder_account(catalog, scope, *after, profile_of(status), before)) {
      tq::set_active_qoder_account(catalog, scope, *id);
      TRY_VOID(tq::save_qoder_account_catalog(catalog_path, catalog));
    } else {
      status.uncollected_login = !blank(status.email)      ? *status.email
                                 : !blank(status.username) ? *status.username
                                                           : std::string("Qoder");
    }
  }
  fill_views(status, catalog, scope, usable_login(status) ? after : std::nullopt);
  return status;
}

Result<QoderAuthStatus> import_current_qoder_account(bool cn) {
  const fs::path dir = live_dir(cn);
  const QoderAuthStatus status = TRY(run_qoder_status(dir, cn, false));
  if (!usable_login(status)) {
    return fail(message("Qoder is not signed in with an account that can be saved"));
  }
  const auto live = TRY(tq::with_qoder_credential_lock(dir, cn));
  if (!live) {
    return fail(message("Qoder did not save credentials for the current login"));
  }
  const fs::path catalog_path = tq::qoder_catalog_path();
  json::Value catalog = TRY(tq::load_qoder_account_catalog(catalog_path));
  const std::string scope = tq::qoder_scope_key(cn, dir);
  const std::string id =
      tq::upsert_qoder_account(catalog, scope, *live, profile_of(status), std::nullopt);
  tq::set_active_qoder_account(catalog, scope, id);
  TRY_VOID(tq::save_qoder_account_catalog(catalog_path, catalog));
  return collect_qoder_auth_status(cn);
}

Result<QoderAuthStatus> use_qoder_account(bool cn, const std::string& account_id) {
  const QoderAuthStatus first = TRY(collect_qoder_auth_status(cn));
  if (first.auth_source == "external") {
    return fail(message(
        "Qoder is using an environment credential. Clear its token environment variable before "
        "switching saved accounts"));
  }
  if (first.uncollected_login) {
    return fail(message(fmt::format(
        "Qoder is signed in as {}, which is not in the account list yet. Collect it first, or "
        "sign out in Qoder, before switching",
        *first.uncollected_login)));
  }
  const fs::path dir = live_dir(cn);
  const std::string scope = tq::qoder_scope_key(cn, dir);
  const fs::path catalog_path = tq::qoder_catalog_path();
  json::Value catalog = TRY(tq::load_qoder_account_catalog(catalog_path));
  const tq::QoderCredential target =
      TRY(tq::find_qoder_account_credential(catalog, scope, account_id));
  const auto previous = TRY(tq::with_qoder_credential_lock(dir, cn));
  if (previous != target) {
    TRY_VOID(tq::swap_qoder_live_credential(dir, cn, previous, target));
  }
  auto status = run_qoder_status(dir, cn, false);
  const auto after = TRY(tq::with_qoder_credential_lock(dir, cn));
  if (!status || !status->logged_in) {
    if (!after || *after == target) {
      TRY_VOID(tq::swap_qoder_live_credential(dir, cn, after, previous));
    }
    if (!status) {
      return fail(std::move(status.error()));
    }
    return fail(message("This Qoder login has expired. Add the account again"));
  }
  std::string id = account_id;
  if (after) {
    id = tq::upsert_qoder_account(catalog, scope, *after, profile_of(*status), target);
  }
  tq::set_active_qoder_account(catalog, scope, id);
  if (auto saved = tq::save_qoder_account_catalog(catalog_path, catalog); !saved) {
    if (after && *after == target) {
      TRY_VOID(tq::swap_qoder_live_credential(dir, cn, after, previous));
      return fail(std::move(saved.error()));
    }
    return fail(message(fmt::format(
        "Qoder switched accounts, but Tallowby could not save the refreshed login ({}). The "
        "previous account is still saved in the account list",
        saved.error().display())));
  }
  return collect_qoder_auth_status(cn);
}

Result<QoderAuthStatus> delete_qoder_account(AppContext& context, bool cn,
                                             const std::string& account_id) {
  TRY(collect_qoder_auth_status(cn));
  const fs::path dir = live_dir(cn);
  const fs::path catalog_path = tq::qoder_catalog_path();
  json::Value catalog = TRY(tq::load_qoder_account_catalog(catalog_path));
  TRY_VOID(tq::remove_qoder_account(catalog, tq::qoder_scope_key(cn, dir), account_id));
  TRY_VOID(tq::save_qoder_account_catalog(catalog_path, catalog));
  provider::delete_qoder_account_card(context, account_id);
  return collect_qoder_auth_status(cn);
}

}  // namespace tallowby::services::accounts::qoder
