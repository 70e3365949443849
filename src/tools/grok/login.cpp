/*
 * Decides what a provider switch does to the xAI login in the Grok CLI's auth file, and applies
 * that decision. restore_grok_cli_login reads the current login and the stash, has the account
 * manager prepare a login where one is needed, and returns a plan without writing anything itself.
 * The plan is applied later through grok_auth_plan_edit or apply_grok_auth_plan_now; both go
 * through grok_auth_after_plan, which first compares the login in the file with plan.expected.
 * Code that makes a plan must therefore fill expected with the identity its decision was based on,
 * or applying it ends in a conflict.
 */
#include "tools/grok/login.hpp"

#include <exception>
#include <thread>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "live/json_edit.hpp"
#include "models/signin_centre_records.hpp"
#include "tools/grok/projection.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::grok {

namespace {

constexpr std::string_view kLogTarget = "tallowby_lib::tools::grok";

// A missing, non-string or blank field comes back as none, so two identities do not differ merely
// because one entry has "  " where the other has no field.
std::optional<std::string> trimmed_text(const json::Value& entry, std::string_view key) {
  const std::string* s = json::find_string(entry, key);
  if (s == nullptr) {
    return std::nullopt;
  }
  std::string t(core::trim_white_space(*s));
  return t.empty() ? std::nullopt : std::optional<std::string>(std::move(t));
}

// Turns a failure into a successful result without a plan, so the switch back to the CLI's own
// sign-in still goes through and the error is only logged.
Result<std::optional<GrokLoginPlan>> keep_login_after(const AppError& error) {
  TLOG_WARN(kLogTarget, "还原 Grok CLI 原来的登录失败，登录保持现状: {}", error.display());
  return std::optional<GrokLoginPlan>();
}

GrokLoginPlan remove_stash_only() {
  GrokLoginPlan plan;
  // The typed empty optional engages the outer one, which asks for the stash file's removal;
  // assigning std::nullopt would clear the outer one and leave the file alone.
  plan.stash = std::optional<std::string>();
  return plan;
}

}  // namespace

AppError grok_account_unavailable_error() {
  return AppError::localized("grokbuild.login.account_unavailable",
                             "这个 xAI 账号不在这台电脑的授权中心里",
                             "This xAI account is not in this computer's Auth Center");
}

std::optional<GrokLoginIdentity> grok_login_identity(const json::Value* entry) {
  if (entry == nullptr || !entry->is_object()) {
    return std::nullopt;
  }
  auto user = trimmed_text(*entry, "user_id");
  if (!user) {
    return std::nullopt;
  }
  return GrokLoginIdentity{std::move(*user), trimmed_text(*entry, "email"),
                           trimmed_text(*entry, "refresh_token")};
}

Result<GrokCliLogin> read_grok_cli_current_login(const std::filesystem::path& auth_path,
                                                 const GrokCliClient& client) {
  auto bytes = live::read_live_text(auth_path);
  if (!bytes) {
    return fail(live::live_error_to_app_error(std::move(bytes.error())));
  }
  GrokCliLogin login;
  login.file_existed = bytes->has_value();
  // A missing file is a valid state, reported as file_existed = false with no entry, not as an
  // error.
  if (!login.file_existed) {
    return login;
  }
  auto doc = parse_grok_auth_json(auth_path.string(), *bytes);
  if (!doc) {
    return fail(live::live_error_to_app_error(std::move(doc.error())));
  }
  if (const json::Value* entry = json::find_member(doc->root, client.entry_key())) {
    // The entry is kept even when it yields no identity, for example when user_id is blank, so a
    // caller can see an entry without an identity.
    login.entry = *entry;
    login.identity = grok_login_identity(entry);
  }
  return login;
}

std::optional<GrokLoginIdentity> read_grok_cli_login(const std::filesystem::path& auth_path,
                                                     const GrokCliClient& client) {
  auto login = read_grok_cli_current_login(auth_path, client);
  return login ? login->identity : std::nullopt;
}

GrokLoginStash build_grok_login_stash(const GrokCliLogin& current) {
  GrokLoginStash stash;
  stash.version = 1;
  if (current.identity) {
    stash.user_id = current.identity->user_id;
  }
  if (current.entry) {
    // The secrets are erased from a copy; the caller's login keeps them.
    json::Value entry = *current.entry;
    if (entry.is_object()) {
      entry.erase("key");
      entry.erase("refresh_token");
    }
    stash.entry = std::move(entry);
  }
  stash.file_existed = current.file_existed;
  return stash;
}

Result<PreparedGrokLogin> prepare_grok_login_on_thread(
    const GrokLoginContext& context, const std::optional<GrokLoginIdentity>& current,
    const std::string& account_id) {
  if (!context.prepare) {
    return fail(grok_account_unavailable_error());
  }
  // Stays empty only when the worker threw. Exceptions must be caught inside the thread, since one
  // that escapes it would terminate the whole program.
  std::optional<Result<PreparedGrokLogin>> outcome;
  std::thread worker([&] {
    try {
      outcome.emplace(context.prepare(current, account_id));
    } catch (const std::exception& e) {
      TLOG_ERROR(kLogTarget, "Grok 登录准备线程异常退出: {}", e.what());
    } catch (...) {
      TLOG_ERROR(kLogTarget, "Grok 登录准备线程异常退出");
    }
  });
  // Joining before outcome is read makes the by-reference captures valid: the worker has ended
  // before any of the captured objects goes away.
  worker.join();
  if (!outcome) {
    return fail(AppError::message("Grok 登录准备线程异常退出"));
  }
  return std::move(*outcome);
}

std::optional<std::string> bound_xai_account_id(const models::Provider& provider) {
  if (!is_official_card(provider) || !provider.meta) {
    return std::nullopt;
  }
  auto id = provider.meta->bound_account_id(models::kAuthXaiOAuth);
  if (!id) {
    return std::nullopt;
  }
  std::string trimmed(core::trim_white_space(*id));
  return trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
}

// A card bound to an account gets that account's login, and errors on this path fail the switch.
// An official card without a binding gets the first login back, and there errors go through
// keep_login_after instead.
Result<std::optional<GrokLoginPlan>> restore_grok_cli_login(const GrokLoginContext& context,
                                                            const models::Provider& provider) {
  if (!is_official_card(provider)) {
    return std::optional<GrokLoginPlan>();
  }
  if (auto account = bound_xai_account_id(provider)) {
    const GrokCliLogin current =
        TRY(read_grok_cli_current_login(context.auth_path, context.client));
    // The CLI is already signed in to this account, so neither the auth file nor the stash is
    // touched.
    if (current.identity && current.identity->user_id == *account) {
      return std::optional<GrokLoginPlan>();
    }
    // The stash is read before anything is planned, because only its absence shows that the
    // current login is the first one and must be saved.
    auto stash = read_grok_login_stash(context.stash_path);
    if (!stash) {
      return fail(AppError::message(std::move(stash.error())));
    }
    GrokLoginPlan plan;
    if (!*stash) {
      // The first login stays stashed over any number of switches between accounts.
      plan.stash =
          std::optional<std::string>(grok_login_stash_text(build_grok_login_stash(current)));
    }
    auto prepared = TRY(prepare_grok_login_on_thread(context, current.identity, *account));
    GrokAuthPlan auth;
    // The manager may have rewritten the CLI's file with the same login's rotated tokens.
    auth.expected = prepared.cli_login;
    auth.login = std::move(prepared.login_entry);
    // Returning none also drops the stash text built above, so no stash appears for a login that
    // was not replaced.
    if (!auth.login) {
      // The account has no login to hand over: the CLI keeps the login it has.
      return std::optional<GrokLoginPlan>();
    }
    plan.auth = std::move(auth);
    return std::optional<GrokLoginPlan>(std::move(plan));
  }

  // The card that uses the CLI's own sign-in: put the first login back.
  auto stash = read_grok_login_stash(context.stash_path);
  if (!stash) {
    return keep_login_after(AppError::message(std::move(stash.error())));
  }
  // Without a stash there is no earlier login to put back, so the auth file stays as it is.
  if (!*stash) {
    return std::optional<GrokLoginPlan>(remove_stash_only());
  }
  auto current = read_grok_cli_current_login(context.auth_path, context.client);
  if (!current) {
    return keep_login_after(current.error());
  }
  const GrokLoginStash& stashed = **stash;
  // The CLI already holds the stashed user's login, perhaps with newer tokens than the stash knew;
  // only the stash has to go.
  if (stashed.user_id && current->identity && *stashed.user_id == current->identity->user_id) {
    return std::optional<GrokLoginPlan>(remove_stash_only());
  }
  std::optional<GrokLoginAccount> prepared;
  std::optional<GrokLoginIdentity> expected = current->identity;
  // A stash without a user_id records that there was no identifiable login at the start. prepared
  // then stays empty, and the restore plan removes the xAI entry instead of writing one.
  if (stashed.user_id) {
    auto made = prepare_grok_login_on_thread(context, current->identity, *stashed.user_id);
    if (!made) {
      return keep_login_after(made.error());
    }
    prepared = std::move(made->login_entry);
    expected = std::move(made->cli_login);
  }
  GrokLoginPlan plan = remove_stash_only();
  plan.auth = grok_restore_plan(stashed, std::move(prepared));
  // Must be set after grok_restore_plan, which leaves expected empty; an empty value would mean
  // that the file is expected to hold no login.
  plan.auth->expected = std::move(expected);
  return std::optional<GrokLoginPlan>(std::move(plan));
}

GrokAuthPlan grok_restore_plan(const GrokLoginStash& stash,
                               std::optional<GrokLoginAccount> prepared) {
  GrokAuthPlan plan;
  // With no login to write, the plan removes the entry; the file itself may go only if it did not
  // exist when the stash was made.
  if (!prepared) {
    plan.remove_empty_file = !stash.file_existed;
    return plan;
  }
  plan.login = std::move(prepared);
  plan.stashed_entry = stash.entry;
  return plan;
}

live::LiveResult<live::OptBytes> grok_auth_after_plan(const std::filesystem::path& path,
                                                      const live::OptBytes& current,
                                                      const GrokAuthPlan& plan,
                                                      const GrokCliClient& client) {
  const std::string name = path.string();
  std::optional<live::JsonDocument> doc;
  std::optional<GrokLoginIdentity> found;
  if (current) {
    doc = TRY(parse_grok_auth_json(name, current));
    found = grok_login_identity(json::find_member(doc->root, client.entry_key()));
  }
  // The whole identity is compared, email and refresh token included. If the plan expected user u1
  // with token r1 and the file now has u1 with r2, this is a conflict too. A missing file gives no
  // identity and matches only an empty expected.
  if (found != plan.expected) {
    return std::unexpected(live::LiveError::conflict(name));
  }
  if (plan.login) {
    return TRY(grok_auth_with_login(name, current, *plan.login, client, plan.stashed_entry));
  }
  if (!doc) {
    return live::OptBytes();
  }
  // Only this client's entry is erased; entries under other keys are rendered back in the
  // document's own style.
  doc->root.erase(client.entry_key());
  if (doc->root.empty() && plan.remove_empty_file) {
    return live::OptBytes();
  }
  return TRY(live::render_json_document(name, doc->root, doc->style));
}

// The edit owns its plan and client, so it can run after the caller's copies are gone, and the
// identity check uses the bytes handed to it at that time.
live::LiveEdit grok_auth_plan_edit(const std::filesystem::path& auth_path, GrokAuthPlan plan,
                                   GrokCliClient client) {
  return live::LiveEdit{auth_path, true,
                        [plan = std::move(plan), client = std::move(client)](
                            const live::Path& p, const live::OptBytes& current) {
                          return grok_auth_after_plan(p, current, plan, client);
                        }};
}

std::optional<std::string> apply_grok_auth_plan_now(const std::filesystem::path& auth_path,
                                                    const GrokAuthPlan& plan,
                                                    const GrokCliClient& client) {
  auto current = live::read_live_text(auth_path);
  if (!current) {
    return current.error().display();
  }
  auto after = grok_auth_after_plan(auth_path, *current, plan, client);
  if (!after) {
    return live::live_error_to_app_error(std::move(after.error())).display();
  }
  // No bytes means that the file should not exist, which differs from an empty JSON object that is
  // still written out.
  if (!*after) {
    if (auto removed = core::fs::remove_file_if_exists(auth_path); !removed) {
      return removed.error().display();
    }
    return std::nullopt;
  }
  // The content includes login tokens, hence the secret_file() options for the write.
  if (auto written = core::fs::write_file_atomic(auth_path, **after, secret_file()); !written) {
    return written.error().display();
  }
  return std::nullopt;
}

}  // namespace tallowby::tools::grok
