#include "services/accounts/signin_checks.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "core/unicode.hpp"
#include "services/accounts/codebuddy_account_store.hpp"

namespace tallowby::services::accounts {

namespace {

using Kind = xai_oauth::XaiOAuthError::Kind;

// An optional sign, then decimal digits only, within 32 bits.
std::optional<std::int32_t> parse_exit_code(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  if (text.empty() || text == "-") {
    return std::nullopt;
  }
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

xai_oauth::XaiResult<std::string> require_xai_refresh_token(std::optional<std::string> token) {
  if (!token) {
    return xai_oauth::xai_fail(Kind::TokenFetchFailed, "成功响应缺少 refresh_token");
  }
  return std::move(*token);
}

xai_oauth::XaiResult<codex_oauth::XaiIdentity> require_xai_stable_subject(
    std::optional<codex_oauth::XaiIdentity> identity) {
  if (!identity) {
    return xai_oauth::xai_fail(Kind::ParseError, "xAI token 缺少稳定的 sub claim，未保存账号");
  }
  return std::move(*identity);
}

std::optional<AppError> check_agy_login_exit(const std::filesystem::path& exit_code_file) {
  std::ifstream in(exit_code_file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  const auto code = parse_exit_code(core::trim_white_space(text.str()));
  if (code && *code != 0) {
    return AppError::localized(
        "agy.account.login_command_failed",
        fmt::format("终端里的 agy 异常退出（退出码 {}），请查看终端窗口里的提示后重试", *code),
        fmt::format("agy in the terminal exited with code {}. Check the terminal window and try "
                    "again.",
                    *code));
  }
  return AppError::localized("agy.account.login_not_completed",
                             "终端里的 agy 已退出，但还没有完成登录",
                             "agy in the terminal exited before sign-in completed.");
}

bool codebuddy_login_changed(const CodeBuddyLoginBaseline& baseline, std::string_view current_raw,
                             const CodeBuddySignIn& current) {
  if (baseline.raw && *baseline.raw == current_raw) {
    return false;
  }
  const std::string key = codebuddy_account::account_key(current.uid, current.domain);
  if (!baseline.key || *baseline.key != key) {
    return true;
  }
  if (!baseline.session_state || !current.session_state) {
    return true;
  }
  return *baseline.session_state != *current.session_state;
}

}  // namespace tallowby::services::accounts
