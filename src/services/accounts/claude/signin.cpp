#include "services/accounts/claude/signin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fs.hpp"
#include "core/json_expiry.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "services/accounts/claude/snapshot/snapshot.hpp"
#include "services/accounts/claude/account_files.hpp"
#include "services/accounts/claude/dirs.hpp"
#include "services/accounts/claude/material.hpp"
#include "services/accounts/claude/service.hpp"
#include "services/accounts/claude/shared.hpp"
#include "services/provider/claude_official.hpp"
#include "tools/claude_code/sign_in_files.hpp"

namespace tallowby::services::accounts::claude {

namespace {

using namespace std::chrono_literals;

constexpr auto kLinkWait = 30s;
constexpr auto kLinkPass = 50ms;
constexpr auto kOutputLinkSettle = 3s;
constexpr std::chrono::milliseconds kSignInLifetime{600'000};

AppError claude_error(std::string key, std::string zh, std::string en) {
  return AppError::localized(std::move(key), std::move(zh), std::move(en));
}
AppError login_expired() {
  return claude_error("claude.account.login_expired", "这次登录已结束，请重新添加账号",
                      "This sign-in has ended. Add the account again.");
}
AppError identity_missing() {
  return claude_error("claude.account.identity_missing", "登录完成了，但读不到账号资料，请重试",
                      "Signed in, but the account profile could not be read. Try again.");
}
AppError not_found() {
  return claude_error("claude.account.not_found", "这个账号不在这台电脑上",
                      "This account isn't on this computer.");
}

void remove_account_dirs(const Path& app_dir, const std::string& id) {
  if (claude_account::is_valid_local_id(id)) {
    remove_claude_login_dirs(claude_account_path(app_dir, id),
                             claude_account_config_dir(app_dir, id));
  }
}

// The links the output readers caught, in order.
struct LinkBox {
  std::mutex lock;
  std::vector<std::string> links;
};

// The stored account whose folder is signed in with `identity`, other than `except`.
std::optional<std::string> stored_id_of_identity(const Path& app_dir, const Path& home,
                                                 const StoreFile& store,
                                                 const std::string& identity,
                                                 const std::string& except) {
  for (const auto& [id, account] : store.accounts) {
    if (id == except) {
      continue;
    }
    auto dir = claude_account_dir(app_dir, id, home);
    if (dir && claude_folder_key(*dir) == identity) {
      return id;
    }
  }
  return std::nullopt;
}

models::ManagedAuthAccount entry_of(const ClaudeSigninEnv& env, const Path& app_dir,
                                    const std::string& id, const AccountData& account,
                                    const std::optional<std::string>& current_identity,
                                    const std::map<std::string, std::int64_t>& expiries) {
  std::optional<std::string> current_id;
  auto dir = claude_account_dir(app_dir, id, env.home);
  std::optional<std::string> identity = dir ? claude_folder_key(*dir) : std::nullopt;
  if (identity && current_identity && *identity == *current_identity) {
    current_id = id;
  }
  ClaudeAccountView view = claude_account_view(id, account, app_dir, current_id);
  models::ClaudeAccountFacts facts{.local_id = id,
                                   .label = claude_account_label(view),
                                   .added_at = account.added_at,
                                   .requires_reauth = view.not_on_this_computer,
                                   .plan = view.plan,
                                   .rate_limit_tier = view.rate_limit_tier};
  if (!view.not_on_this_computer && identity) {
    if (auto it = expiries.find(*identity); it != expiries.end()) {
      facts.login_expires_at = it->second;
    }
  }
  return models::managed_claude_account(std::move(facts));
}

std::optional<std::string> current_identity_of(const Path& home) {
  return current_claude_account_key(tools::claude_code::ClaudePaths::home(home));
}

std::map<std::string, std::int64_t> login_expiries(const ClaudeSigninEnv& env,
                                                   const Path& app_dir) {
  (void)env;
  return snapshot::load_claude_account_snapshot(app_dir).login_expiry;
}

// The account's entry from the store on disk.
Result<models::ManagedAuthAccount> stored_entry(const ClaudeSigninEnv& env, const Path& app_dir,
                                                const std::string& id) {
  StoreFile store;
  {
    std::lock_guard guard(claude_accounts_lock());
    store = load_claude_account_store(app_dir).store;
  }
  auto it = store.accounts.find(id);
  if (it == store.accounts.end()) {
    return fail(login_expired());
  }
  return entry_of(env, app_dir, id, it->second, current_identity_of(env.home),
                  login_expiries(env, app_dir));
}

// Stores the signed-in folder under its id; the replaced record's id when one of the same
// identity was stored.
Result<std::optional<std::string>> store_new_account(const ClaudeSigninEnv& env,
                                                     const Path& app_dir, const std::string& id,
                                                     const ClaudeIdentity& identity) {
  std::lock_guard guard(claude_accounts_lock());
  auto loaded = load_claude_account_store(app_dir);
  StoreFile store = std::move(loaded.store);
  std::optional<std::string> replaced =
      stored_id_of_identity(app_dir, env.home, store, identity.key, id);
  AccountData record{.local_id = id,
                     .email = identity.email,
                     .org_name = identity.org_name,
                     .added_at = core::now_unix_millis()};
  if (replaced) {
    const AccountData& old = store.accounts.at(*replaced);
    record.plan = old.plan;
    record.rate_limit_tier = old.rate_limit_tier;
    store.accounts.erase(*replaced);
  }
  store.accounts[id] = std::move(record);
  if (store.version == 0) {
    store.version = 1;
  }
  TRY_VOID(save_claude_account_store(app_dir, loaded.state, store));
  return replaced;
}

// A text of Claude Code's status, trimmed; blank counts as absent.
std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  std::string out(core::trim_white_space(*text));
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

Result<ClaudePolled> complete_signin(const ClaudeSigninEnv& env, const Path& app_dir,
                                     const std::string& id) {
  const Path config = claude_account_config_dir(app_dir, id);
  // Claude Code's own word on the new sign-in; optional, its failure is no error.
  const std::optional<AuthStatus> status = claude_auth_status(config, env.run_claude);
  auto identity = read_claude_identity(config);
  if (!identity) {
    remove_account_dirs(app_dir, id);
    return fail(identity_missing());
  }
  if (status) {
    if (!identity->email) {
      identity->email = trimmed_text(status->email);
    }
    if (!identity->org_name) {
      identity->org_name = trimmed_text(status->org_name);
    }
  }
  sync_claude_shared_layer(claude_shared_sources(env.home), config);
  auto replaced = TRY(store_new_account(env, app_dir, id, *identity));
  auto plan = snapshot::read_claude_plan_from_dir(config);
  if ((!plan || !plan->subscription_type) && status) {
    if (auto type = trimmed_text(status->subscription_type)) {
      plan = ClaudePlan{.subscription_type = std::move(type),
                        .rate_limit_tier = plan ? plan->rate_limit_tier : std::nullopt};
    }
  }
  if (plan) {
    record_claude_account_plan(app_dir, id, *plan);
  }
  if (replaced) {
    if (*replaced != id) {
      TLOG_INFO(kClaudeLogTarget, "[ClaudeAccount] 同一账号重新登录，替换旧目录");
      remove_account_dirs(app_dir, *replaced);
    }
    if (env.accounts.switch_account) {
      provider::refresh_relogged_claude_login(env.accounts, id, config);
    }
  }
  // A default sign-in parked for this identity while no account held it is now the account's.
  snapshot::discard_claude_login_stash(file_credential_store(), app_dir, identity->key);
  TLOG_INFO(kClaudeLogTarget, "[ClaudeAccount] 已添加账号");
  auto entry = TRY(stored_entry(env, app_dir, id));
  return ClaudePolled{.account = std::move(entry), .fresh = true};
}

}  // namespace

std::optional<std::string> read_claude_opened_url(const Path& file) {
  auto text = core::fs::read_file_bytes(file);
  if (!text) {
    return std::nullopt;
  }
  std::string link(core::trim_white_space(*text));
  if (link.size() >= 8 && link.starts_with("https://")) {
    return link;
  }
  return std::nullopt;
}

Result<models::ManagedLoginStart> start_claude_signin(ClaudeAccountState& state,
                                                      const ClaudeSigninEnv& env,
                                                      bool open_browser) {
  const Path app_dir = state.app_dir;
  const std::string id = new_claude_account_id();
  const Path account_dir = claude_account_path(app_dir, id);
  const Path config = claude_account_config_dir(app_dir, id);
  TRY_VOID(validate_claude_account_dir(app_dir, config, env.home));
  // Claude Code writes the account's credentials in there: owner-only whatever the umask.
  TRY_VOID(core::fs::create_dir_all_checked(config, 0700));
  sync_claude_shared_layer(claude_shared_sources(env.home), config);
  const Path opened_url = account_dir / ".opened-url";
  std::error_code ignored;
  std::filesystem::remove(opened_url, ignored);
  std::optional<Path> browser;
  std::optional<Path> link_file;
  if (!open_browser) {
    browser = account_dir / ".no-browser";
    link_file = opened_url;
  }
  auto child = start_claude_login_process(config, browser, link_file, env.proxy_url);
  if (!child) {
    remove_claude_login_dirs(account_dir, config);
    return fail(std::move(child.error()));
  }
  auto flow = std::make_shared<ClaudeLoginFlow>();
  flow->account_id = id;
  flow->input->fd = child->stdin_fd;
  auto box = std::make_shared<LinkBox>();
  ClaudeLoginRunner runner;
  runner.child = *child;
  runner.limit = kSignInLifetime;
  runner.cancel = flow->cancel;
  runner.finished = flow->finished;
  runner.input = flow->input;
  runner.last_line = std::make_shared<ClaudeLastLine>();
  flow->ended = runner.outcome.get_future().share();
  runner.readers.emplace_back([fd = child->stdout_fd, last = runner.last_line,
                               hosts = env.hosts, box] {
    read_claude_login_output(
        fd, hosts,
        [&box](std::string link) {
          std::lock_guard g(box->lock);
          box->links.push_back(std::move(link));
        },
        *last);
  });
  std::thread(run_claude_login_process, std::move(runner)).detach();

  const auto began = std::chrono::steady_clock::now();
  std::optional<std::string> output_link;
  std::chrono::steady_clock::time_point noted_at;
  std::size_t seen = 0;
  std::optional<std::string> link;
  bool from_output = false;
  std::string failure;
  for (;;) {
    if (auto file_link = read_claude_opened_url(opened_url)) {
      link = std::move(file_link);
      break;
    }
    bool fresh_candidate = false;
    {
      std::lock_guard g(box->lock);
      if (box->links.size() > seen) {
        fresh_candidate = true;
        if (!output_link) {
          output_link = box->links[seen];
          noted_at = std::chrono::steady_clock::now();
        }
        seen = box->links.size();
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (!fresh_candidate && output_link && now - noted_at >= kOutputLinkSettle) {
      link = output_link;
      from_output = true;
      break;
    }
    if (flow->ended.wait_for(0s) == std::future_status::ready) {
      if (output_link) {
        link = output_link;
        from_output = true;
        break;
      }
      std::string exit_text = flow->ended.get().message;
      failure = fmt::format("claude auth login 没有给出登录链接: {}",
                            exit_text.empty() ? std::string("claude auth login 已退出") : exit_text);
      break;
    }
    if (now - began >= kLinkWait) {
      if (output_link) {
        link = output_link;
        from_output = true;
        break;
      }
      failure =
          "claude auth login 没有给出登录链接，请在终端里运行 `claude auth login` 看看它输出了什么";
      break;
    }
    std::this_thread::sleep_for(kLinkPass);
  }
  if (!link) {
    flow->cancel->store(true);
    flow->ended.wait();
    remove_claude_login_dirs(account_dir, config);
    return fail(AppError::message(std::move(failure)));
  }
  flow->callback_port = claude_login_callback_port(*link);
  std::vector<std::string> earlier;
  {
    std::lock_guard guard(state.flows_lock);
    for (const auto& [flow_id, pending] : state.flows) {
      earlier.push_back(flow_id);
    }
  }
  for (const auto& flow_id : earlier) {
    cancel_claude_login(state, flow_id);
  }
  {
    std::lock_guard guard(state.flows_lock);
    state.flows[id] = flow;
  }
  return models::ManagedLoginStart{.device_code = id,
                                   .verification_uri = *link,
                                   .expires_in = 600,
                                   .interval = 1,
                                   .browser_opened = open_browser && from_output};
}

Result<std::optional<ClaudePolled>> poll_claude_signin(ClaudeAccountState& state,
                                                       const ClaudeSigninEnv& env,
                                                       const std::string& flow_id) {
  const Path app_dir = state.app_dir;
  std::string id;
  {
    std::lock_guard guard(state.flows_lock);
    {
      std::lock_guard results(state.results_lock);
      if (auto it = state.results.find(flow_id); it != state.results.end()) {
        if (!it->second) {
          return std::optional<ClaudePolled>();
        }
        auto entry = TRY(stored_entry(env, app_dir, *it->second));
        return std::optional(ClaudePolled{.account = std::move(entry)});
      }
    }
    auto it = state.flows.find(flow_id);
    if (it == state.flows.end()) {
      return fail(login_expired());
    }
    std::shared_ptr<ClaudeLoginFlow> flow = it->second;
    if (!flow->ended.valid() || flow->ended.wait_for(0s) != std::future_status::ready) {
      return std::optional<ClaudePolled>();
    }
    state.flows.erase(it);
    id = flow->account_id;
    ClaudeLoginOutcome outcome;
    try {
      outcome = flow->ended.get();
    } catch (const std::future_error&) {
      remove_account_dirs(app_dir, id);
      return fail(AppError::message("登录被中断"));
    }
    if (!outcome.success) {
      remove_account_dirs(app_dir, id);
      return fail(AppError::message(outcome.message));
    }
    std::lock_guard results(state.results_lock);
    state.results[flow_id] = std::nullopt;
  }
  auto completed = complete_signin(env, app_dir, id);
  std::lock_guard results(state.results_lock);
  if (!completed) {
    state.results.erase(flow_id);
    return fail(std::move(completed.error()));
  }
  state.results[flow_id] = id;
  return std::optional(std::move(*completed));
}

bool cancel_claude_signin(ClaudeAccountState& state, const std::string& flow_id) {
  {
    std::lock_guard guard(state.flows_lock);
    if (!state.flows.contains(flow_id)) {
      return false;
    }
  }
  cancel_claude_login(state, flow_id);
  return true;
}

std::vector<models::ManagedAuthAccount> claude_auth_accounts(ClaudeAccountState& state,
                                                             const ClaudeSigninEnv& env) {
  StoreFile store;
  {
    std::lock_guard state_guard(state.store_lock);
    std::lock_guard guard(claude_accounts_lock());
    store = load_claude_account_store(state.app_dir).store;
  }
  const auto current = current_identity_of(env.home);
  const auto expiries = login_expiries(env, state.app_dir);
  std::vector<models::ManagedAuthAccount> out;
  for (const auto& [id, account] : store.accounts) {
    out.push_back(entry_of(env, state.app_dir, id, account, current, expiries));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return core::ascii_lower(a.login) < core::ascii_lower(b.login);
  });
  return out;
}

namespace {

// Takes the accounts `pick` chooses out of the store and saves it; their ids and identities.
Result<std::vector<std::pair<std::string, std::optional<std::string>>>> take_accounts(
    ClaudeAccountState& state, const ClaudeSigninEnv& env,
    const std::function<bool(const std::string&)>& pick, const std::optional<std::string>& one) {
  std::lock_guard state_guard(state.store_lock);
  std::lock_guard guard(claude_accounts_lock());
  auto loaded = load_claude_account_store(state.app_dir);
  StoreFile store = std::move(loaded.store);
  if (one && !store.accounts.contains(*one)) {
    return fail(not_found());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> taken;
  for (auto it = store.accounts.begin(); it != store.accounts.end();) {
    if (!pick(it->first)) {
      ++it;
      continue;
    }
    auto dir = claude_account_dir(state.app_dir, it->second.local_id, env.home);
    taken.emplace_back(it->second.local_id, dir ? claude_folder_key(*dir) : std::nullopt);
    it = store.accounts.erase(it);
  }
  TRY_VOID(save_claude_account_store(state.app_dir, loaded.state, store));
  for (const auto& [id, identity] : taken) {
    if (identity) {
      (void)forget_claude_login_expiry(env.accounts, state.app_dir, *identity);
    }
  }
  if (!one) {
    (void)clear_claude_login_expiries(env.accounts, state.app_dir);
  }
  return taken;
}

}  // namespace

Status remove_claude_auth_account(ClaudeAccountState& state, const ClaudeSigninEnv& env,
                                  const std::string& id) {
  auto taken =
      TRY(take_accounts(state, env, [&id](const std::string& key) { return key == id; }, id));
  for (const auto& [local_id, identity] : taken) {
    remove_account_dirs(state.app_dir, local_id);
  }
  return {};
}

Status sign_out_claude_accounts(ClaudeAccountState& state, const ClaudeSigninEnv& env) {
  auto taken = TRY(take_accounts(state, env, [](const std::string&) { return true; }, {}));
  for (const auto& [local_id, identity] : taken) {
    remove_account_dirs(state.app_dir, local_id);
  }
  return {};
}

}  // namespace tallowby::services::accounts::claude
