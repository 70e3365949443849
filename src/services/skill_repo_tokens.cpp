/*
 * Reads, writes and deletes access tokens through the credential store it is given, under a name
 * built from a fixed service prefix and the account key. Each operation sets errno to 0 first and
 * turns a failed store call into one message that carries the error number left behind.
 */
#include "services/skill_repo_tokens.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "platform/secret_store.hpp"

namespace tallowby::services {
namespace {

// The failure keeps its form; the platform's error number stands where the credential
// manager's code would be (0 when the store did not set one).
AppError store_failure(std::string_view what, const AppError& cause) {
  // Taken before anything else, since formatting the message or displaying the cause could change
  // errno. The callers' reset to 0 keeps an older, unrelated number out of the text.
  const int code = errno;
  return AppError::message(
      fmt::format("{} 失败（系统错误码 {}）: {}", what, code, cause.display()));
}

}  // namespace

std::string SkillRepoTokenBackend::target_name(std::string_view account_key) {
  return fmt::format("{}:{}", kSkillRepoTokenService, account_key);
}

Result<std::optional<std::string>> SkillRepoTokenBackend::get(std::string_view account_key) {
  errno = 0;
  auto secret = platform::read_credential(store_, target_name(account_key));
  if (!secret) {
    return fail(store_failure("读取凭据", secret.error()));
  }
  return std::move(*secret);
}

Status SkillRepoTokenBackend::set(std::string_view account_key, std::string_view token) {
  errno = 0;
  if (auto st = platform::write_credential(store_, target_name(account_key), account_key, token);
      !st) {
    return fail(store_failure("写入凭据", st.error()));
  }
  return {};
}

Status SkillRepoTokenBackend::remove(std::string_view account_key) {
  errno = 0;
  if (auto st = platform::delete_credential(store_, target_name(account_key)); !st) {
    return fail(store_failure("删除凭据", st.error()));
  }
  return {};
}

}  // namespace tallowby::services
