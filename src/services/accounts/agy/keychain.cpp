#include "services/accounts/agy/keychain.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "models/signin_centre_records.hpp"
#include "platform/secret_store.hpp"

namespace tallowby::services::accounts::agy_account {

namespace {

constexpr std::string_view kKeychainTarget = "tallowby_lib::services::agy_account::keychain";

platform::SecretItemKey item_key() {
  return {std::string(kKeyringService), std::string(kKeyringUser)};
}

AppError too_large() {
  return AppError::localized(
      "agy.account.credential_too_large",
      "这个账号的登录数据超过了 Windows 凭据管理器的长度上限，没有切换",
      "This account's sign-in data exceeds the Windows Credential Manager size limit; agy was "
      "not switched.");
}

AppError fallback_failed(const AppError& cause) {
  return AppError::localized(
      "agy.account.fallback_sync_failed",
      fmt::format("登录已写入钥匙串，但 Antigravity 桌面端回退凭据同步失败，请修复文件访问问题后"
                  "重试切换：{}",
                  cause.display()),
      fmt::format("The sign-in was saved to the keychain, but Antigravity Desktop's fallback "
                  "credentials could not be synced. Fix file access and retry switching: {}",
                  cause.display()));
}

}  // namespace

Result<std::optional<std::string>> read_agy_credential(platform::SecretItems& items) {
  return read_agy_credential(items, item_key());
}

Result<std::optional<std::string>> read_agy_credential(platform::SecretItems& items,
                                                       const platform::SecretItemKey& key) {
  auto secret = items.lookup(key);
  if (!secret) {
    return fail(AppError::config(
        fmt::format("读取 Antigravity 登录失败（{}）", secret.error().display())));
  }
  if (!*secret || (*secret)->empty()) {
    return std::optional<std::string>{};
  }
  if (!core::is_valid_utf8(**secret)) {
    return fail(AppError::config("Antigravity 登录数据不是 UTF-8"));
  }
  return std::move(*secret);
}

Status write_agy_credential(platform::SecretItems& items, std::string_view text) {
  if (text.empty() || text.size() > kMaxEntryBytes) {
    return fail(AppError::invalid_input("Antigravity 登录数据的长度超出 Windows 凭据管理器的上限"));
  }
  const std::string label =
      fmt::format("Password for '{}' on '{}'", kKeyringUser, kKeyringService);
  if (auto st = items.store(item_key(), label, text); !st) {
    return fail(
        AppError::config(fmt::format("写入 Antigravity 登录失败（{}）", st.error().display())));
  }
  return {};
}

Status delete_agy_credential(platform::SecretItems& items) {
  if (auto st = items.clear(item_key()); !st) {
    return fail(
        AppError::config(fmt::format("清除 Antigravity 登录失败（{}）", st.error().display())));
  }
  return {};
}

Result<json::Value> decode_agy_keyring_value(std::string_view text) {
  std::string_view trimmed = core::trim_white_space(text);
  std::string decoded;
  if (trimmed.size() > kKeyringBase64Prefix.size() - 1 && trimmed.starts_with(kKeyringBase64Prefix)) {
    auto bytes = models::base64_decode(trimmed.substr(kKeyringBase64Prefix.size()));
    if (!bytes) {
      return fail(AppError::config("Antigravity 登录数据不是有效的 base64"));
    }
    if (!core::is_valid_utf8(*bytes)) {
      return fail(AppError::config("Antigravity 登录数据不是 UTF-8"));
    }
    decoded = std::move(*bytes);
    trimmed = decoded;
  }
  auto value = json::parse(trimmed);
  if (!value) {
    return fail(AppError::config("Antigravity 登录数据不是 JSON"));
  }
  if (!value->is_object()) {
    return fail(AppError::config("Antigravity 登录数据不是 JSON 对象"));
  }
  return std::move(*value);
}

Result<std::string> encode_agy_login(const json::Value& signin) {
  std::string text = json::dump_compact(signin);
  if (text.size() <= kMaxEntryBytes) {
    return text;
  }
  if (!signin.is_object()) {
    return fail(too_large());
  }
  json::Value copy = signin;
  auto token = copy.find("id_token");
  std::optional<std::string> email;
  if (token != copy.end()) {
    if (token->is_string()) {
      auto claims = models::decode_id_token_identity(token->get_ref<const std::string&>());
      if (claims && claims->email) {
        email = claims->email;
      }
    }
    copy.erase("id_token");
  }
  if (email && !copy.contains("id_token_email")) {
    copy["id_token_email"] = *email;
  }
  text = json::dump_compact(copy);
  if (text.size() > kMaxEntryBytes) {
    return fail(too_large());
  }
  return text;
}

Status sync_agy_fallback_credential(const std::filesystem::path& fallback_file,
                                    const json::Value& signin) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(fallback_file, ec);
  if (ec || !std::filesystem::exists(status)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) {
      return {};
    }
    return fail(fallback_failed(AppError::io(fallback_file.string(), ec)));
  }
  core::fs::WriteOptions options;
  options.secret = true;
  if (auto st = core::fs::write_file_atomic(fallback_file, json::dump_compact(signin), options);
      !st) {
    return fail(fallback_failed(st.error()));
  }
  return {};
}

Status clear_agy_desktop_scope(const std::filesystem::path& desktop_dir) {
  const auto file = desktop_dir / kDesktopScopeFile;
  std::error_code ec;
  if (std::filesystem::remove(file, ec)) {
    TLOG_INFO(kKeychainTarget, "[AgyAccount] 已清理 Antigravity Desktop scope 文件: {}",
              file.string());
    return {};
  }
  if (!ec || ec == std::errc::no_such_file_or_directory) {
    return {};
  }
  const AppError cause = AppError::io(file.string(), ec);
  return fail(AppError::localized(
      "agy.account.desktop_scope_cleanup_failed",
      fmt::format("登录已写入钥匙串，但 Antigravity 桌面端登录缓存清理失败，请修复文件访问问题后"
                  "重试切换：{}",
                  cause.display()),
      fmt::format("The sign-in was saved to the keychain, but Antigravity Desktop's credential "
                  "cache could not be cleared. Fix file access and retry switching: {}",
                  cause.display())));
}

std::filesystem::path agy_desktop_data_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config == '/') {
    return std::filesystem::path(config) / "Antigravity";
  }
  return core::get_home_dir() / ".config" / "Antigravity";
}

std::filesystem::path agy_fallback_credential_file() {
  return core::get_home_dir() / ".gemini" / "jetski-standalone-oauth-token";
}

AgyKeychain make_agy_keychain(std::shared_ptr<platform::SecretItems> items,
                              std::filesystem::path fallback_file) {
  AgyKeychain k;
  k.read_login = [items]() { return read_agy_credential(*items); };
  k.read_login_alt = k.read_login;
  k.write_login_text = [items](std::string_view text) { return write_agy_credential(*items, text); };
  k.delete_login = [items]() { return delete_agy_credential(*items); };
  k.write_account_credential = [items](const json::Value& credential) -> Status {
    const std::string text = TRY(encode_agy_login(credential));
    return write_agy_credential(*items, text);
  };
  k.sync_desktop_fallback = [file = std::move(fallback_file)](const json::Value& credential) {
    return sync_agy_fallback_credential(file, credential);
  };
  return k;
}

}  // namespace tallowby::services::accounts::agy_account
