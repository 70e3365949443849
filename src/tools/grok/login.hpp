#pragma once
// Which login the Grok CLI's `auth.json` holds, and how a provider change moves it: a card bound
// to an xAI account writes that account's login (the CLI's first login is kept, without its
// secrets, in `grok-login-stash.json`), the card that uses the CLI's own sign-in puts the first
// login back. The plans made here are written by the Grok Build direct write (grok/direct) inside
// its journaled write, or at once by the removal of an xAI account. The account manager itself
// is reached through a `GrokLoginPreparer` the caller passes in.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "live/engine.hpp"
#include "models/provider.hpp"
#include "tools/grok/auth.hpp"

namespace tallowby::tools::grok {

// The xAI sign-in's issuer and the Grok CLI's public OAuth client id that key the CLI's login
// entry. The xAI account module hands in the configured issuer with its account operations.
inline const GrokCliClient kDefaultGrokCliClient{"https://auth.x.ai",
                                                 "a6c71338-456e-31ac-789b-9f201352c042"};

// The login an `auth.json` entry stands for: `user_id` (required), `email` and `refresh_token`,
// each trimmed and present only when not blank.
struct GrokLoginIdentity {
  std::string user_id;
  std::optional<std::string> email;
  std::optional<std::string> refresh_token;
  friend bool operator==(const GrokLoginIdentity&, const GrokLoginIdentity&) = default;
};

std::optional<GrokLoginIdentity> grok_login_identity(const json::Value* entry);

// The CLI's login now: its xAI entry, that entry's identity, and whether the file exists.
struct GrokCliLogin {
  std::optional<json::Value> entry;
  std::optional<GrokLoginIdentity> identity;
  bool file_existed = false;
};

Result<GrokCliLogin> read_grok_cli_current_login(const std::filesystem::path& auth_path,
                                                 const GrokCliClient& client);
// None when the file is missing, unreadable or unparsable.
std::optional<GrokLoginIdentity> read_grok_cli_login(const std::filesystem::path& auth_path,
                                                     const GrokCliClient& client);

// A stash of `current` (version 1); its entry leaves out `key` and `refresh_token`.
GrokLoginStash build_grok_login_stash(const GrokCliLogin& current);

// A change of `auth.json`: `expected` is the login the file held when the change was decided;
// with `login` the prepared login is written (over `stashed_entry` when given), without it the
// xAI entry is removed, and the whole file too when `remove_empty_file` and nothing else is left.
struct GrokAuthPlan {
  std::optional<GrokLoginIdentity> expected;
  std::optional<GrokLoginAccount> login;
  std::optional<json::Value> stashed_entry;
  bool remove_empty_file = false;
};

// What a provider change does to the CLI's sign-in. `stash`: none leaves the stash file alone;
// a value writes its text, or removes the file when it holds none.
struct GrokLoginPlan {
  std::optional<GrokAuthPlan> auth;
  std::optional<std::optional<std::string>> stash;
};

// What the xAI account manager prepared: the account's login for the CLI (none when the account
// has none), and the CLI's login after the manager took it in (re-read when that rewrote the
// CLI's file, else the login it was given).
struct PreparedGrokLogin {
  std::optional<GrokLoginAccount> login_entry;
  std::optional<GrokLoginIdentity> cli_login;
};

// The xAI account manager's preparation of an account's login for the CLI, given the login the
// CLI holds now. The manager's failures are its localised errors
// ("grokbuild.login.account_unavailable", ...).
using GrokLoginPreparer = std::function<Result<PreparedGrokLogin>(
    const std::optional<GrokLoginIdentity>& current, const std::string& account_id)>;

// The xAI account manager as Grok Build's writers reach it (`WriterDeps::xai_accounts`): the
// issuer and client that key the CLI's entry, and the login preparation.
struct GrokAccountOps {
  GrokCliClient client = kDefaultGrokCliClient;
  GrokLoginPreparer prepare;
};

// "grokbuild.login.account_unavailable": the account manager has no such account.
AppError grok_account_unavailable_error();

// Where the login lives and how to reach the account manager.
struct GrokLoginContext {
  std::filesystem::path auth_path;
  std::filesystem::path stash_path;
  GrokCliClient client = kDefaultGrokCliClient;
  GrokLoginPreparer prepare;  // empty: no xAI account manager on this computer
};

// The preparation run on a thread of its own (the manager may block on the asynchronous
// runtime the caller runs on); a thread that ends abnormally gives "Grok 登录准备线程异常退出".
Result<PreparedGrokLogin> prepare_grok_login_on_thread(
    const GrokLoginContext& context, const std::optional<GrokLoginIdentity>& current,
    const std::string& account_id);

// The trimmed "xai_oauth" account an official card is bound to.
std::optional<std::string> bound_xai_account_id(const models::Provider& provider);

// The sign-in change a switch to `provider` needs; none leaves the sign-in as it is.
Result<std::optional<GrokLoginPlan>> restore_grok_cli_login(const GrokLoginContext& context,
                                                            const models::Provider& provider);

// The plan that puts the stashed login back (without the expected identity).
GrokAuthPlan grok_restore_plan(const GrokLoginStash& stash,
                               std::optional<GrokLoginAccount> prepared);

// `auth.json`'s new bytes under `plan` (none: remove the file). A login other than the plan's
// expected one is refused with the engine's conflict error, so a sign-in made in the CLI after
// the plan was made is never overwritten.
live::LiveResult<live::OptBytes> grok_auth_after_plan(const std::filesystem::path& path,
                                                      const live::OptBytes& current,
                                                      const GrokAuthPlan& plan,
                                                      const GrokCliClient& client);
live::LiveEdit grok_auth_plan_edit(const std::filesystem::path& auth_path, GrokAuthPlan plan,
                                   GrokCliClient client);
// The same outside any journal, written at once; the failure as its display text.
std::optional<std::string> apply_grok_auth_plan_now(const std::filesystem::path& auth_path,
                                                    const GrokAuthPlan& plan,
                                                    const GrokCliClient& client);

}  // namespace tallowby::tools::grok
