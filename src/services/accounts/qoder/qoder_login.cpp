#include "services/accounts/qoder/qoder_login.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "platform/spawn.hpp"
#include "services/tools_install/discovery.hpp"
#include "services/tools_install/tool_runner.hpp"
#include "tools/qoder/qoder_accounts.hpp"

namespace tallowby::services::accounts::qoder {

namespace fs = std::filesystem;
namespace tq = tools::qoder;
namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxOutputBytes = 65536;

AppError qoder_login_message(std::string text) { return AppError::message(std::move(text)); }

struct QoderLoginTarget {
  std::string scope;
  std::string account_id;
  tq::QoderCredential expected;
  bool was_live = false;
};

bool host_in(std::string_view host, std::string_view domain) {
  return !domain.empty() &&
         (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                             host[host.size() - domain.size() - 1] == '.'));
}

void publish_url(QoderLoginShared& shared, std::string url) {
  std::lock_guard lock(shared.mu);
  shared.progress.auth_url = std::move(url);
}

// Runs `login` in the isolated folder until it exits 0; any failure kills its process group.
Status run_login_cli(const fs::path& isolated, bool cn, QoderLoginShared& shared,
                     const QoderLoginOptions& options) {
  // Found where it is installed, also its own folder off PATH.
  auto command = tools_install::resolve_native_tool_executable(tools_install::real_tool_host(),
                                                               cn ? "qodercn" : "qoder", {"login"});
  if (!command) {
    return fail(qoder_login_message(std::move(command.error())));
  }
  if (shared.cancel.load()) {
    return fail(qoder_login_message("Qoder login cancelled"));
  }
  auto environment = qoder_cli_environment(isolated, cn, true);
  std::vector<std::pair<std::string, std::string>> env = std::move(command->env);
  env.insert(env.end(), std::make_move_iterator(environment.set.begin()),
             std::make_move_iterator(environment.set.end()));
  platform::InteractiveRun run{.program = std::move(command->program),
                               .args = std::move(command->args),
                               .env = std::move(env),
                               .working_dir = core::fs::get_home_dir(),
                               .env_remove = std::move(environment.unset)};
  auto started = platform::start_interactive(run);
  if (!started) {
    return fail(qoder_login_message(started.error().display()));
  }
  platform::InteractiveChild child = *started;
  ::close(child.stdin_fd);
  child.stdin_fd = -1;
  const auto give_up = [&](std::string text) -> Status {
    platform::kill_and_reap(child);
    return fail(qoder_login_message(std::move(text)));
  };
  const auto deadline = std::chrono::steady_clock::now() + options.cli_timeout;
  std::string pending;
  std::size_t total = 0;
  bool output_open = true;
  char buf[8192];
  for (;;) {
    if (shared.cancel.load()) {
      return give_up("Qoder login cancelled");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return give_up("Qoder login timed out. Please retry");
    }
    if (output_open) {
      pollfd p{child.stdout_fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready > 0) {
        const ssize_t n = ::read(child.stdout_fd, buf, sizeof buf);
        if (n < 0 && errno != EINTR) {
          return give_up("Cannot read Qoder login response");
        }
        if (n == 0) {
          output_open = false;
        }
        if (n > 0) {
          pending.append(buf, static_cast<std::size_t>(n));
          for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') {
              line.pop_back();
            }
            total += line.size();
            if (total > kMaxOutputBytes) {
              return give_up("Unexpected Qoder login output");
            }
            if (auto url = validate_qoder_auth_url(line, options.domain, options.domain_alt)) {
              publish_url(shared, std::move(*url));
            }
          }
          if (total + pending.size() > kMaxOutputBytes) {
            return give_up("Unexpected Qoder login output");
          }
        }
        continue;
      }
    } else {
      ::usleep(50'000);
    }
    int status = 0;
    const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) {
      ::close(child.stdout_fd);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return {};
      }
      return fail(qoder_login_message("Qoder browser login failed. Retry or update Qoder CLI"));
    }
    if (done < 0) {
      return give_up("Qoder browser login failed. Retry or update Qoder CLI");
    }
  }
}

// The confirmed login of the isolated folder and who it is.
struct Confirmed {
  tq::QoderCredential credential;
  tq::QoderProfile profile;
};

Result<Confirmed> confirm_login(const fs::path& isolated, bool cn, QoderLoginShared& shared) {
  const QoderAuthStatus status = TRY(run_qoder_status(isolated, cn, true));
  if (shared.cancel.load()) {
    return fail(qoder_login_message("Qoder login cancelled"));
  }
  if (!status.logged_in) {
    return fail(qoder_login_message("Qoder sign-in could not be confirmed. Retry"));
  }
  auto credential = TRY(tq::with_qoder_credential_lock(isolated, cn));
  if (!credential) {
    return fail(qoder_login_message("Qoder did not save the new account credentials"));
  }
  return Confirmed{*credential,
                   {status.username, status.email, status.plan, status.organization_id}};
}

Result<std::string> save_login(bool cn, const std::optional<QoderLoginTarget>& target,
                               const Confirmed& confirmed) {
  const fs::path live = tq::qoder_live_config_dir(cn);
  const fs::path catalog_path = tq::qoder_catalog_path();
  json::Value catalog = TRY(tq::load_qoder_account_catalog(catalog_path));
  const std::string scope = tq::qoder_scope_key(cn, live);
  if (target) {
    if (target->scope != scope) {
      return fail(qoder_login_message("Qoder account directory changed during sign-in. Retry"));
    }
    TRY_VOID(tq::replace_qoder_account_login(catalog, scope, target->account_id, target->expected,
                                             confirmed.credential, confirmed.profile));
    TRY_VOID(tq::commit_qoder_relogin(catalog_path, catalog, live, cn, target->expected,
                                      confirmed.credential, target->was_live));
    return target->account_id;
  }
  {
    auto lock = TRY(tq::lock_qoder_credentials(live));
    TRY(tq::check_qoder_machine_identity(live, confirmed.credential));
  }
  const std::string id = tq::upsert_qoder_account(catalog, scope, confirmed.credential,
                                                  confirmed.profile, std::nullopt);
  TRY_VOID(tq::save_qoder_account_catalog(catalog_path, catalog));
  return id;
}

struct RemoveDir {
  fs::path dir;
  ~RemoveDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

awaitable<Result<std::string>> login_steps(std::shared_ptr<QoderAuthState> state, bool cn,
                                           std::optional<QoderLoginTarget> target,
                                           std::shared_ptr<QoderLoginShared> shared,
                                           QoderLoginOptions options) {
  const fs::path live = tq::qoder_live_config_dir(cn);
  auto isolated = tq::qoder_prepare_account_dir(live);
  if (!isolated) {
    co_return fail(std::move(isolated.error()));
  }
  RemoveDir cleanup{*isolated};
  const fs::path dir = *isolated;
  // Named values: a temporary inside the co_await is destroyed twice by GCC 12.
  auto cli = [dir, cn, shared, options] { return run_login_cli(dir, cn, *shared, options); };
  Status ran = co_await runtime::blocking_try(std::move(cli));
  if (!ran) {
    co_return fail(std::move(ran.error()));
  }
  auto confirm = [dir, cn, shared] { return confirm_login(dir, cn, *shared); };
  Result<Confirmed> confirmed = co_await runtime::blocking_try(std::move(confirm));
  if (!confirmed) {
    co_return fail(std::move(confirmed.error()));
  }
  auto guard = co_await state->save_lock().lock();
  if (shared->cancel.load()) {
    co_return fail(qoder_login_message("Qoder login cancelled"));
  }
  Confirmed login = std::move(*confirmed);
  auto save = [cn, target, login] { return save_login(cn, target, login); };
  Result<std::string> saved = co_await runtime::blocking_try(std::move(save));
  co_return saved;
}

awaitable<void> run_qoder_login(std::shared_ptr<QoderAuthState> state, bool cn,
                                std::optional<QoderLoginTarget> target,
                                std::shared_ptr<QoderLoginShared> shared,
                                QoderLoginOptions options) {
  Result<std::string> outcome = co_await login_steps(state, cn, std::move(target), shared, options);
  std::lock_guard lock(shared->mu);
  if (outcome) {
    shared->progress.account_id = *outcome;
    shared->progress.complete = true;
  } else {
    shared->progress.error = outcome.error().display();
  }
  shared->ended = true;
  shared->ended_cv.notify_all();
}

Result<QoderLoginTarget> login_target(bool cn, const std::string& account_id) {
  TRY(collect_qoder_auth_status(cn));
  const fs::path live = tq::qoder_live_config_dir(cn);
  const std::string scope = tq::qoder_scope_key(cn, live);
  const json::Value catalog = TRY(tq::load_qoder_account_catalog(tq::qoder_catalog_path()));
  const tq::QoderCredential stored =
      TRY(tq::find_qoder_account_credential(catalog, scope, account_id));
  const auto now = TRY(tq::with_qoder_credential_lock(live, cn));
  return QoderLoginTarget{scope, account_id, stored, now && *now == stored};
}

}  // namespace

json::Value to_json(const QoderLoginProgress& p) {
  json::Value out = json::Value::object();
  out["authUrl"] = p.auth_url ? json::Value(*p.auth_url) : json::Value(nullptr);
  out["complete"] = p.complete;
  out["error"] = p.error ? json::Value(*p.error) : json::Value(nullptr);
  out["accountId"] = p.account_id ? json::Value(*p.account_id) : json::Value(nullptr);
  return out;
}

std::optional<std::string> validate_qoder_auth_url(std::string_view line, std::string_view domain,
                                                   std::string_view domain_alt) {
  auto parsed = boost::urls::parse_absolute_uri(core::trim_white_space(line));
  if (!parsed) {
    return std::nullopt;
  }
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  const bool port_ok = !u.has_port() || u.port() == "443";
  std::string host(u.encoded_host());
  for (char& c : host) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (u.scheme() != "https" || u.has_userinfo() || !port_ok ||
      !(host_in(host, domain) || host_in(host, domain_alt))) {
    return std::nullopt;
  }
  return std::string(u.buffer());
}

awaitable<Result<std::string>> start_qoder_login(std::shared_ptr<QoderAuthState> state, bool cn,
                                                 std::optional<std::string> account_id,
                                                 QoderLoginOptions options) {
  {
    std::lock_guard lock(state->flows_mu);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = state->flows.begin(); it != state->flows.end();) {
      if (it->second.deadline <= now) {
        it->second.shared->cancel = true;
        it = state->flows.erase(it);
        continue;
      }
      std::lock_guard flow_lock(it->second.shared->mu);
      if (it->second.cn_edition == cn && !it->second.shared->ended) {
        co_return fail(qoder_login_message("A Qoder login is already in progress for this edition"));
      }
      ++it;
    }
  }
  std::optional<QoderLoginTarget> target;
  if (account_id) {
    auto guard = co_await state->save_lock().lock();
    const std::string id = *account_id;
    auto lookup = [cn, id] { return login_target(cn, id); };
    Result<QoderLoginTarget> found = co_await runtime::blocking_try(std::move(lookup));
    if (!found) {
      co_return fail(std::move(found.error()));
    }
    target = std::move(*found);
  }
  const std::string flow_id = core::random_uuid_v4();
  auto shared = std::make_shared<QoderLoginShared>();
  {
    std::lock_guard lock(state->flows_mu);
    state->flows[flow_id] =
        QoderLoginFlow{cn, shared, std::chrono::steady_clock::now() + options.flow_life};
  }
  auto executor = co_await asio::this_coro::executor;
  auto task = run_qoder_login(state, cn, std::move(target), shared, std::move(options));
  asio::co_spawn(executor, std::move(task), asio::detached);
  co_return flow_id;
}

Result<QoderLoginProgress> poll_qoder_login(QoderAuthState& state, const std::string& flow_id) {
  std::lock_guard lock(state.flows_mu);
  auto it = state.flows.find(flow_id);
  if (it == state.flows.end()) {
    return fail(qoder_login_message("Qoder login expired or was cancelled"));
  }
  std::lock_guard flow_lock(it->second.shared->mu);
  return it->second.shared->progress;
}

awaitable<void> cancel_qoder_login(QoderAuthState& state, std::string flow_id) {
  std::shared_ptr<QoderLoginShared> shared;
  {
    std::lock_guard lock(state.flows_mu);
    auto it = state.flows.find(flow_id);
    if (it == state.flows.end()) {
      co_return;
    }
    shared = it->second.shared;
    state.flows.erase(it);
  }
  shared->cancel = true;
  // The task checks the flag at least every 100 ms; wait for it on the blocking pool.
  auto wait_end = [shared] {
    std::unique_lock lock(shared->mu);
    shared->ended_cv.wait(lock, [&] { return shared->ended; });
  };
  (void)co_await runtime::blocking(std::move(wait_end));
}

}  // namespace tallowby::services::accounts::qoder
