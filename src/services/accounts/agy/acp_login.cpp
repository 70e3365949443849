#include "services/accounts/agy/acp_login.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <algorithm>
#include <cerrno>
#include <map>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/child_proxy_env.hpp"
#include "services/accounts/agy_usage.hpp"

namespace tallowby::services::accounts::agy_account {

namespace {

std::string outcome_text(std::string_view key, std::string_view zh, std::string_view en) {
  return AppError::localized(std::string(key), std::string(zh), std::string(en)).display();
}

std::string acp_failed() {
  return outcome_text("agy.account.acp_failed", "Antigravity 登录未完成，请重试",
                      "Antigravity sign-in did not complete. Please try again.");
}

AppError login_over() {
  return AppError::localized("agy.account.login_over", "这次登录已结束，请重新开始",
                             "This sign-in has ended. Start it again.");
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (core::white_space_len_front(s.substr(i)) > 0) {
      return true;
    }
  }
  return false;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    n += (c & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one key or value.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() &&
               hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Counts and last values of the wanted keys of a query.
struct QueryCounts {
  std::map<std::string, std::pair<int, std::string>> seen;
  int count(const std::string& key) const {
    auto it = seen.find(key);
    return it == seen.end() ? 0 : it->second.first;
  }
  std::string value(const std::string& key) const {
    auto it = seen.find(key);
    return it == seen.end() ? std::string() : it->second.second;
  }
};

QueryCounts count_query(std::string_view query) {
  QueryCounts out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    auto& slot = out.seen[key];
    slot.first += 1;
    slot.second = std::move(value);
  }
  return out;
}

bool safe_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
}

}  // namespace

std::shared_ptr<AcpLoginHandle> AcpLoginHandle::watch(platform::InteractiveChild child,
                                                      std::chrono::milliseconds limit) {
  std::shared_ptr<AcpLoginHandle> handle(new AcpLoginHandle());
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    handle->wake_read_ = fds[0];
    handle->wake_write_ = fds[1];
  }
  handle->stdin_fd_ = std::exchange(child.stdin_fd, -1);
  AcpLoginHandle* self = handle.get();
  handle->watcher_ = std::thread([self, child, limit]() mutable { self->run(child, limit); });
  return handle;
}

AcpLoginHandle::~AcpLoginHandle() {
  cancel_and_wait();
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

void AcpLoginHandle::run(platform::InteractiveChild child, std::chrono::milliseconds limit) {
  // agy's output after the link is read and dropped, so it never blocks on a full pipe.
  std::atomic<bool> stop_drain{false};
  const int out_fd = std::exchange(child.stdout_fd, -1);
  std::thread drain([out_fd, &stop_drain] {
    char buffer[8192];
    while (!stop_drain.load() && out_fd >= 0) {
      pollfd p{out_fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t got = ::read(out_fd, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  });
  const platform::InteractiveWait waited = platform::wait_interactive(child, wake_read_, limit);
  AcpLoginOutcome outcome;
  switch (waited.end) {
    case platform::InteractiveWait::End::Exited:
      if (waited.exit_code == 0) {
        outcome.success = true;
      } else {
        TLOG_WARN(kAcpTarget, "[AgyAcpLogin] agy acp --login 异常退出 (exit=Some({}))",
                  waited.exit_code.value_or(-1));
        outcome.message = acp_failed();
      }
      break;
    case platform::InteractiveWait::End::Failed:
      TLOG_WARN(kAcpTarget, "[AgyAcpLogin] 等待 agy acp --login 退出失败: {}", waited.error);
      outcome.message = acp_failed();
      break;
    case platform::InteractiveWait::End::Woken:
      outcome.message = outcome_text("agy.account.acp_cancelled", "Antigravity 登录已取消",
                                     "Antigravity sign-in was cancelled.");
      break;
    case platform::InteractiveWait::End::TimedOut:
      outcome.message = outcome_text("agy.account.acp_timeout", "Antigravity 登录超时，请重试",
                                     "Antigravity sign-in timed out. Please try again.");
      break;
  }
  if (child.pid > 0) {
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  stop_drain.store(true);
  drain.join();
  if (out_fd >= 0) ::close(out_fd);
  std::lock_guard lock(mu_);
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  outcome_ = std::move(outcome);
  ended_ = true;
  ended_cv_.notify_all();
}

void AcpLoginHandle::cancel_and_wait() {
  {
    std::lock_guard lock(mu_);
    if (!ended_ && wake_write_ >= 0) {
      const char byte = 1;
      (void)!::write(wake_write_, &byte, 1);
    }
  }
  std::lock_guard join(join_mu_);
  if (watcher_.joinable()) {
    watcher_.join();
  }
}

std::optional<AcpLoginOutcome> AcpLoginHandle::outcome() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

Status AcpLoginHandle::write_line(std::string_view text) {
  std::lock_guard lock(mu_);
  if (ended_ || stdin_fd_ < 0) {
    return fail(login_over());
  }
  std::string line = std::string(text) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t put = ::write(stdin_fd_, rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return fail(login_over());
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

std::optional<AgyPasteData> parse_agy_sign_in_link(std::string_view line,
                                                   std::string_view google_host,
                                                   std::string_view callback) {
  const std::string_view trimmed = core::trim_white_space(line);
  if (trimmed.empty() || trimmed.size() > 16384 || has_white_space(trimmed)) {
    return std::nullopt;
  }
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) {
    return std::nullopt;
  }
  const boost::urls::url_view& u = *parsed;
  if (core::ascii_lower(u.scheme()) != "https" ||
      core::ascii_lower(u.encoded_host()) != core::ascii_lower(google_host) || u.has_port() ||
      u.encoded_path() != "/o/oauth2/auth" || u.has_userinfo() || u.has_fragment()) {
    return std::nullopt;
  }
  const QueryCounts q = count_query(u.encoded_query());
  if (q.count("state") != 1 || q.count("redirect_uri") != 1 || q.count("response_type") != 1) {
    return std::nullopt;
  }
  const std::string state = q.value("state");
  if (q.value("response_type") != "code" || q.value("redirect_uri") != callback ||
      state.empty() || scalar_count(state) > 512 || has_white_space(state)) {
    return std::nullopt;
  }
  return AgyPasteData{std::string(trimmed), q.value("redirect_uri"), state};
}

std::optional<std::string> parse_agy_paste(const AgyPasteData& link, std::string_view pasted) {
  const std::string_view text = core::trim_white_space(pasted);
  if (text.empty()) {
    return std::nullopt;
  }
  if (text.size() <= 2048 && std::all_of(text.begin(), text.end(), safe_code_char)) {
    return std::string(text);
  }
  if (text.size() > 16384 || has_white_space(text)) {
    return std::nullopt;
  }
  auto got = boost::urls::parse_uri(text);
  auto want = boost::urls::parse_uri(link.redirect_uri);
  if (!got || !want) {
    return std::nullopt;
  }
  const boost::urls::url_view& a = *got;
  const boost::urls::url_view& b = *want;
  const bool same_port = a.has_port() == b.has_port() && (!a.has_port() || a.port() == b.port());
  if (core::ascii_lower(a.scheme()) != core::ascii_lower(b.scheme()) ||
      a.has_authority() != b.has_authority() ||
      core::ascii_lower(a.encoded_host()) != core::ascii_lower(b.encoded_host()) || !same_port ||
      a.encoded_path() != b.encoded_path() || a.has_userinfo()) {
    return std::nullopt;
  }
  const QueryCounts q = count_query(a.encoded_query());
  if (q.count("code") != 1 || q.count("state") != 1 || q.value("state") != link.state ||
      q.value("code").empty()) {
    return std::nullopt;
  }
  return std::string(text);
}

Result<AcpLoginStart> start_agy_acp_login(const AcpLoginSetup& setup) {
  auto command = new_agy_command(setup.agy, setup.proxy_url, tallowby::proxy::own_env_has_no_proxy());
  tools::antigravity::command_cwd_or_home(command, setup.home);
  platform::InteractiveRun run;
  run.program = command.program;
  run.args = {"acp", "--login"};
  for (auto& [name, value] : command.env) {
    run.env.emplace_back(name, value);
  }
  run.env_remove = {"GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL",
                    "SSH_CONNECTION", "SSH_CLIENT",
                    "SSH_TTY",        "AGY_CLI_FORCE_FILE_TOKEN_STORAGE"};
  run.working_dir = command.cwd;
  auto child = platform::start_interactive(run);
  if (!child) {
    TLOG_WARN(kAcpTarget, "[AgyAcpLogin] 启动 agy acp --login 失败: {}", child.error().display());
    return fail(AppError::localized(
        "agy.account.acp_spawn_failed", "无法启动 agy 登录进程，请确认 agy 安装正常后重试",
        "Failed to start agy sign-in process. Check your agy installation and try again."));
  }
  const auto deadline = std::chrono::steady_clock::now() + setup.link_timeout;
  std::string buffer;
  std::optional<AgyPasteData> link;
  while (!link) {
    auto line = platform::read_line_before(child->stdout_fd, buffer, deadline);
    if (!line) {
      break;
    }
    link = parse_agy_sign_in_link(*line, setup.google_host, setup.callback);
  }
  if (!link) {
    const bool timed_out = std::chrono::steady_clock::now() >= deadline;
    platform::kill_and_reap(*child);
    if (timed_out) {
      return fail(AppError::localized("agy.account.acp_link_timeout",
                                      "等待 Antigravity CLI 返回登录链接超时，请重试",
                                      "Timed out waiting for Antigravity CLI to provide a sign-in "
                                      "link. Please try again."));
    }
    TLOG_WARN(kAcpTarget, "[AgyAcpLogin] agy acp --login 在给出登录链接前关闭输出");
    return fail(AppError::localized(
        "agy.account.acp_no_auth_url", "Antigravity CLI 未返回有效的登录链接，请确认 agy 版本或重试",
        "Antigravity CLI did not return a valid sign-in URL. Check your agy version and try "
        "again."));
  }
  AcpLoginStart start;
  start.link = std::move(*link);
  start.handle = AcpLoginHandle::watch(*child, setup.lifetime);
  return start;
}

bool agy_supports_acp_login(const std::filesystem::path& agy) {
  auto out = platform::run_captured({.program = agy,
                                     .args = {"acp", "--help"},
                                     .env = {{"AGY_CLI_DISABLE_AUTO_UPDATE", "true"}},
                                     .timeout = std::chrono::seconds(15)});
  if (!out || out->status != 0) {
    return false;
  }
  return core::utf8_lossy(out->stdout_text).find("--login") != std::string::npos ||
         core::utf8_lossy(out->stderr_text).find("--login") != std::string::npos;
}

}  // namespace tallowby::services::accounts::agy_account
