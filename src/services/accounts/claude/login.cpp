/*
 * Runs a browser sign-in through "claude auth login" as a child process. The child starts with a
 * prepared environment, its output is scanned for the sign-in link and a last message, and a
 * waiter polls for exit, cancellation or timeout. Meanwhile the user may paste a code, written to
 * the child's input, or the browser's final address, replayed to the child's local callback port.
 * Flows are shared under flows_lock, while the input descriptor and the last line have locks of
 * their own. The outcome is published last, after the readers have ended, and a cancelled login's
 * folders are removed only after that.
 */
#include "services/accounts/claude/login.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/child_proxy_env.hpp"
#include "proxy/url_parts.hpp"
#include "services/accounts/claude/dirs.hpp"
#include "services/tools_install/discovery.hpp"
#include "services/tools_install/tool_runner.hpp"

extern char** environ;

namespace tallowby::services::accounts::claude {

namespace {

constexpr std::string_view kPastePrompt = "Paste code here if prompted >";
constexpr std::chrono::milliseconds kPoll{100};

AppError login_error(std::string key, std::string zh, std::string en) {
  return AppError::localized(std::move(key), std::move(zh), std::move(en));
}

AppError wrong_address() {
  return login_error("claude.account.paste_wrong_address",
                     "这个地址不是这次登录的，请粘贴这次登录的浏览器标签最后停留的地址",
                     "That address isn't from this sign-in. Paste the one this sign-in's browser "
                     "tab ended on.");
}

bool has_white_space(std::string_view text) {
  // ASCII blanks and the multi-byte spaces (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000).
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      return true;
    }
    // Tested at each byte offset, so a multi-byte space is found wherever it starts.
    const std::string_view rest = text.substr(i);
    for (std::string_view space : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                   "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
      if (rest.starts_with(space)) {
        return true;
      }
    }
    // U+2000 to U+200A share their first two bytes and differ in the third, 0x80 to 0x8A, so one
    // range test covers all eleven; U+2003 is E2 80 83.
    if (rest.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
        static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A) {
      return true;
    }
  }
  return false;
}

std::string lower(std::string_view s) { return core::ascii_lower(s); }

// The value of a query parameter (not decoded), none when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  // For "code" in "a=1&code=xy", the first pair doesn't match, its four characters are dropped,
  // and the next one gives "xy". The first of several equal names wins.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      // A name without "=" counts as present with an empty value, which differs from none.
      return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the sign: "localhost%3A8123" becomes "localhost:8123",
    // while an incomplete or malformed one such as "%zz" is kept as it stands. The digit check
    // also keeps std::stoi from throwing.
    if (s[i] == '%' && i + 2 < s.size()) {
      const std::string hex(s.substr(i + 1, 2));
      if (hex.size() == 2 && std::isxdigit(static_cast<unsigned char>(hex[0])) &&
          std::isxdigit(static_cast<unsigned char>(hex[1]))) {
        out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

std::pair<std::string, std::string> split_target(std::string_view target) {
  // The fragment goes first, so a "?" behind "#" isn't taken for a query: "/cb?code=1#x" gives
  // "/cb" and "code=1". An empty path becomes "/".
  const std::size_t fragment = target.find('#');
  target = target.substr(0, fragment);
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    return {std::string(target.empty() ? "/" : target), {}};
  }
  std::string path(target.substr(0, q));
  return {path.empty() ? "/" : path, std::string(target.substr(q + 1))};
}

// libcurl treats a smaller return value as a write error, so the full size is reported for data
// that is thrown away.
std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Delivers the pasted callback to the waiting child. The host is fixed to localhost and the port
// comes from the flow, so only path and query stem from the pasted text.
Status replay_callback(std::uint16_t port, const std::string& path, const std::string& query) {
  std::string address = fmt::format("http://localhost:{}{}", port, path);
  if (!query.empty()) {
    address += "?" + query;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    return fail(AppError::message("could not create an HTTP client"));
  }
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  // An empty proxy string also switches off the proxy variables of the environment, which could
  // otherwise send this local request elsewhere.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The child's answer may redirect the browser to another page. Reaching the callback is enough,
  // so that page isn't fetched.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30'000L);
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Only the transfer counts: an answer with an HTTP error status still means that the address was
  // delivered.
  if (code != CURLE_OK) {
    return fail(AppError::message(std::string("Claude Code 没有接收这个地址: ") +
                                  curl_easy_strerror(code)));
  }
  return {};
}

}  // namespace

const std::vector<std::string>& claude_provider_env_names() {
  static const std::vector<std::string> kNames = {
      "ANTHROPIC_API_KEY",
      "ANTHROPIC_AUTH_TOKEN",
      "ANTHROPIC_BASE_URL",
      "ANTHROPIC_MODEL",
      "ANTHROPIC_CUSTOM_HEADERS",
      "CLAUDE_CODE_OAUTH_TOKEN",
      "CLAUDE_CODE_OAUTH_REFRESH_TOKEN",
      "CLAUDE_CODE_OAUTH_SCOPES",
      "CLAUDE_CODE_USE_BEDROCK",
      "CLAUDE_CODE_USE_VERTEX",
      "CLAUDE_CODE_USE_FOUNDRY",
      "CLAUDE_CODE_USE_GATEWAY",
      "CLAUDE_CODE_USE_MANTLE",
      "CLAUDE_CODE_USE_ANTHROPIC_AWS",
      "CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD",
      "CLAUDE_SECURESTORAGE_CONFIG_DIR",
      "CLAUDECODE",
      "CLAUDE_CODE_ENTRYPOINT",
  };
  return kNames;
}

// Appends to both lists and never clears them, so entries the caller put there beforehand stay.
void prepare_claude_env(std::vector<std::string>& env_remove,
                        std::vector<std::pair<std::string, std::string>>& env,
                        const std::optional<Path>& config_dir,
                        const std::optional<std::string>& global_proxy_url) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    for (std::string_view prefix : kClaudeProviderEnvPrefixes) {
      if (name.starts_with(prefix)) {
        env_remove.emplace_back(name);
        break;
      }
    }
  }
  // These names are listed whether or not they are set now. One that also matched a prefix above
  // appears twice, which is harmless in a list of removals.
  for (const auto& name : claude_provider_env_names()) {
    env_remove.push_back(name);
  }
  if (config_dir) {
    env.emplace_back("CLAUDE_CONFIG_DIR", config_dir->string());
  } else {
    // Without a folder of its own, the child must not pick up the one this process was started
    // with.
    env_remove.emplace_back("CLAUDE_CONFIG_DIR");
  }
  if (global_proxy_url) {
    for (auto& pair : proxy::proxy_env_for_child(*global_proxy_url, false, {},
                                                 proxy::own_env_has_no_proxy())) {
      env.push_back(std::move(pair));
    }
  }
}

void prepare_claude_command(platform::InteractiveRun& run, const Path& config_dir,
                            const std::optional<std::string>& global_proxy_url) {
  prepare_claude_env(run.env_remove, run.env, config_dir, global_proxy_url);
}

bool is_claude_login_code(std::string_view text) {
  // A code has text on both sides of its first "#": "abc#def" passes, "#def" and "abc#" don't.
  const std::size_t hash = text.find('#');
  return hash != std::string_view::npos && hash != 0 && hash != text.size() - 1 &&
         !has_white_space(text);
}

std::optional<std::string> claude_login_link(std::string_view line, const ClaudeLoginHosts& hosts) {
  // Terminal colour sequences could otherwise stick to the link, because the link pattern runs on
  // to the next white space.
  static const std::regex kControl(R"(\x1b\[[0-9;?]*[A-Za-z])");
  static const std::regex kLink(R"(https://\S+)");
  const std::string cleaned = std::regex_replace(std::string(line), kControl, "");
  std::smatch match;
  if (!std::regex_search(cleaned, match, kLink)) {
    return std::nullopt;
  }
  const std::string link = match.str();
  auto parts = proxy::url_parts(link);
  if (!parts->is_uri || !parts->has_scheme) {
    return std::nullopt;
  }
  const auto [path, query] = split_target(parts->encoded_target);
  const std::string host = lower(parts->host_address);
  // The dot before the suffix makes it a true subdomain: with "example.com" as primary,
  // "a.example.com" passes and "aexample.com" doesn't. The second host has to match exactly.
  const bool host_ok = host == hosts.primary || host.ends_with("." + hosts.primary) ||
                       host == hosts.second;
  if (!path.ends_with("/oauth/authorize") || !host_ok) {
    return std::nullopt;
  }
  return link;
}

std::optional<std::uint16_t> claude_login_callback_port(std::string_view link) {
  auto parts = proxy::url_parts(link);
  if (!parts->is_uri) {
    return std::nullopt;
  }
  const auto [path, query] = split_target(parts->encoded_target);
  // The port wanted is that of the redirect address inside the link's query, not of the link
  // itself. It is percent-encoded there, so it is decoded before being parsed as an address.
  auto redirect = query_param(query, "redirect_uri");
  if (!redirect) {
    return std::nullopt;
  }
  auto target = proxy::url_parts(percent_decode(*redirect));
  // The port must be written out and the host must be this computer; otherwise there is no local
  // callback to which a pasted address could be replayed.
  if (!target->is_uri || !target->has_port || !is_loopback_host(lower(target->host_address)) ||
      target->port_number == 0) {
    return std::nullopt;
  }
  return target->port_number;
}

// Reads until end of file or an error, and leaves the descriptor open for its owner to close. The
// callback runs on the calling thread, once for each line with a sign-in link, so it may run more
// than once.
void read_claude_login_output(int fd, const ClaudeLoginHosts& hosts,
                              const std::function<void(std::string)>& on_link,
                              ClaudeLastLine& last_line) {
  std::string pending;
  char buffer[8192];
  auto handle = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    static const std::regex kControl(R"(\x1b\[[0-9;?]*[A-Za-z])");
    const std::string cleaned = std::regex_replace(line, kControl, "");
    // The plain search comes first to spare most lines the costlier pattern. A line with any https
    // address ends here, so it never becomes the last message, even if its link isn't the sign-in
    // one.
    if (cleaned.find("https://") != std::string::npos &&
        std::regex_search(cleaned, std::regex(R"(https://\S+)"))) {
      if (auto link = claude_login_link(cleaned, hosts)) {
        on_link(*link);
      }
      return;
    }
    std::string_view rest = core::trim_white_space(cleaned);
    // The prompt ends without a line break, so the child's next message can follow it on the same
    // line: "Paste code here if prompted > Invalid code" is kept as "Invalid code".
    while (rest.starts_with(kPastePrompt)) {
      rest.remove_prefix(kPastePrompt.size());
    }
    rest = core::trim_white_space(rest);
    if (!rest.empty()) {
      // Another thread may read the text for the outcome while lines still arrive.
      std::lock_guard guard(last_line.lock);
      last_line.text = std::string(rest);
    }
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    // A read can end in the middle of a line or hold several, so bytes collect here and only
    // complete lines are taken out.
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      handle(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  // The last line may lack its line break, and it is often the one that tells why the child
  // stopped.
  if (!pending.empty()) {
    handle(pending);
  }
}

// Polls instead of blocking so that it can notice the cancel flag and the limit, which counts from
// this call. By the time it returns, the child has been reaped or waitpid has failed, so the pid
// must not be signalled afterwards.
ClaudeWaitOutcome wait_claude_login_process(int pid, const std::atomic<bool>& cancel,
                                            std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    // Asked before the flag and the clock, so a child that has already exited is judged by its
    // exit status even if a cancel arrives at the same moment.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ClaudeWaitOutcome::Succeeded
                                                           : ClaudeWaitOutcome::Failed;
    }
    if (done < 0) {
      return ClaudeWaitOutcome::Failed;
    }
    ClaudeWaitOutcome outcome;
    // Cancellation is checked before the limit, so a login that is both cancelled and overdue
    // reports Cancelled. The kill below addresses the process group, which requires the child to
    // lead a group with its own pid.
    if (cancel.load()) {
      outcome = ClaudeWaitOutcome::Cancelled;
    } else if (std::chrono::steady_clock::now() - start >= limit) {
      outcome = ClaudeWaitOutcome::TimedOut;
    } else {
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    ::kill(-pid, SIGKILL);
    // Waits for the killed child so that no zombie remains, and retries when a signal interrupts
    // the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return outcome;
  }
}

Result<platform::InteractiveChild> start_claude_login_process(
    const Path& config_dir, const std::optional<Path>& browser,
    const std::optional<Path>& opened_url_file, const std::optional<std::string>& global_proxy_url) {
  // Claude Code where it is installed, also off PATH (as the usage query finds it).
  auto command = tools_install::resolve_native_tool_executable(
      tools_install::real_tool_host(), "claude", {"auth", "login", "--claudeai"});
  if (!command) {
    return fail(AppError::message(command.error()));
  }
  platform::InteractiveRun run;
  run.program = command->program;
  run.args = std::move(command->args);
  run.env = std::move(command->env);
  // Has to follow the assignment of run.env, which would discard the entries appended here.
  prepare_claude_command(run, config_dir, global_proxy_url);
  // An inherited browser setting is dropped in any case, so the child uses either the one given
  // here or its own default.
  run.env_remove.emplace_back("BROWSER");
  if (browser) {
    run.env.emplace_back("BROWSER", browser->string());
    // The file for the opened address is passed on only together with a browser; without one it is
    // ignored.
    if (opened_url_file) {
      run.env.emplace_back("TALLOWBY_CLAUDE_OPENED_URL", opened_url_file->string());
    }
  }
  run.working_dir = config_dir;
  auto child = platform::start_interactive(run);
  if (!child) {
    return fail(AppError::message(fmt::format("无法启动 claude auth login: {}",
                                              child.error().display())));
  }
  return child;
}

// Takes the runner by value and owns the end of the login. The order matters: reap the child,
// close its input, join the readers, close its output, and only then publish the outcome.
void run_claude_login_process(ClaudeLoginRunner runner) {
  const ClaudeWaitOutcome outcome =
      wait_claude_login_process(runner.child.pid, *runner.cancel, runner.limit);
  runner.finished->store(true);
  {
    std::lock_guard guard(runner.input->lock);
    // Closing and marking with -1 happen under one lock, so write_claude_login_input sees either
    // an open descriptor or an ended login, never a number already reused.
    if (runner.input->fd >= 0) {
      ::close(runner.input->fd);
      runner.input->fd = -1;
    }
  }
  // With the child gone, its end of the output closes and the readers run into end of file.
  // Joining them first means that the last line is final when it is read below.
  for (auto& reader : runner.readers) {
    if (reader.joinable()) {
      reader.join();
    }
  }
  if (runner.child.stdout_fd >= 0) {
    ::close(runner.child.stdout_fd);
  }
  std::string last;
  {
    std::lock_guard guard(runner.last_line->lock);
    last = runner.last_line->text;
  }
  ClaudeLoginOutcome result;
  switch (outcome) {
    case ClaudeWaitOutcome::Succeeded:
      result = {"", true};
      break;
    case ClaudeWaitOutcome::Failed:
      // The child's own last line explains a failure best; the fixed text serves when it printed
      // none.
      result = {last.empty() ? std::string("claude auth login 没有完成") : last, false};
      break;
    case ClaudeWaitOutcome::TimedOut:
      result = {"登录超时", false};
      break;
    case ClaudeWaitOutcome::Cancelled:
      result = {"登录已取消", false};
      break;
  }
  // Releases those who wait for the end, cancel_claude_login's cleanup among them, so it must stay
  // the last step.
  runner.outcome.set_value(std::move(result));
}

Status write_claude_login_input(std::string_view text, ClaudeLoginInput& input) {
  auto over = [] {
    return fail(login_error("claude.account.login_over", "这次登录已结束，请重新开始",
                            "This sign-in has ended. Start it again."));
  };
  // Held through the whole write, so the descriptor can't be closed halfway through a code.
  std::lock_guard guard(input.lock);
  if (input.fd < 0) {
    return over();
  }
  while (!text.empty()) {
    // A pipe may take only part of the text; the rest is sent on the next round. A failed write is
    // answered like a login that has ended.
    const ssize_t n = ::write(input.fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return over();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Accepts two kinds of text, the address the browser ended on or the code the page shows. The
// address is tried first, because one with a fragment also has the "#" shape of a code.
Status submit_claude_login_paste(ClaudeAccountState& state, const std::string& flow_id,
                                 std::string_view pasted) {
  std::lock_guard guard(state.flows_lock);
  auto it = state.flows.find(flow_id);
  if (it == state.flows.end()) {
    return fail(login_error("claude.account.login_expired", "这次登录已结束，请重新添加账号",
                            "This sign-in has ended. Add the account again."));
  }
  // The reference borrows from the map entry and is valid only while flows_lock is held.
  const ClaudeLoginFlow& flow = *it->second;
  const std::string text(core::trim_white_space(pasted));
  auto parts = proxy::url_parts(text);
  const std::string scheme = lower(parts->scheme);
  if (parts->is_uri && parts->has_scheme && (scheme == "http" || scheme == "https") &&
      !parts->encoded_host.empty()) {
    if (!flow.callback_port) {
      return fail(wrong_address());
    }
    const std::uint16_t default_port = scheme == "http" ? 80 : 443;
    const auto [path, query] = split_target(parts->encoded_target);
    // The address must point to this login's own callback: with port 8123, a loopback address on
    // 8123 carrying "code" passes, while port 8124, another host or a missing "code" is refused. A
    // port equal to the scheme's default is refused as well.
    if (!is_loopback_host(lower(parts->encoded_host)) || !parts->has_port ||
        parts->port_number == default_port || parts->port_number != *flow.callback_port ||
        !query_param(query, "code")) {
      return fail(wrong_address());
    }
    return replay_callback(*flow.callback_port, path, query);
  }
  if (is_claude_login_code(text)) {
    // The line break submits the code, as the Enter key would at the prompt.
    return write_claude_login_input(text + "\n", *flow.input);
  }
  return fail(login_error("claude.account.paste_unrecognized",
                          "请粘贴登录页显示的代码，或浏览器最后停留的完整地址",
                          "Paste the code the sign-in page shows, or the full address the "
                          "browser ended on."));
}

void cancel_claude_login(ClaudeAccountState& state, const std::string& flow_id) {
  std::shared_ptr<ClaudeLoginFlow> flow;
  {
    std::lock_guard guard(state.flows_lock);
    auto it = state.flows.find(flow_id);
    if (it == state.flows.end()) {
      return;
    }
    // The shared pointer keeps the flow alive after it leaves the map. Once it is erased, a second
    // cancel does nothing and a late paste is told that the login has ended.
    flow = it->second;
    state.flows.erase(it);
  }
  flow->cancel->store(true);
  const Path account = claude_account_path(state.app_dir, flow->account_id);
  const Path config = claude_account_config_dir(state.app_dir, flow->account_id);
  // The folders go once the process is gone (its outcome reported), never under a live login.
  std::thread([ended = flow->ended, account, config] {
    // A future without shared state has nothing to wait for, so the folders go at once. The thread
    // holds its own copies of the future and the paths, and so depends on neither the flow nor the
    // state after it is detached.
    if (ended.valid()) {
      ended.wait();
    }
    remove_claude_login_dirs(account, config);
  }).detach();
}

}  // namespace tallowby::services::accounts::claude
