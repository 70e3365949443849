/*
 * The state lives in two places, an index file naming the hosts and a credential store holding the
 * secrets, and mu_ keeps them in step within one store object. Changes check the host, take the
 * lock, load the index, touch the secret and then save the index. A lookup starts from the index
 * and asks the credential store only for a host listed there. In changes and lookups a storage
 * failure reaches the caller as a code with the host, while the detail goes to the log.
 */
#include "services/skills/repo_tokens.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "services/skill_repo_tokens.hpp"
#include "services/skills/repo_ref.hpp"

namespace tallowby::services::skills {

namespace {

constexpr std::size_t kMaxTokenBytes = 1024;

std::string skill_error(std::string_view code,
                        const std::vector<std::pair<std::string, std::string>>& context) {
  return format_error_json(code, context, nullptr);
}

AppError invalid_host(std::string_view host) {
  return AppError::message(skill_error("INVALID_TOKEN_HOST", {{"host", std::string(host)}}));
}

AppError storage_failed(std::string_view host) {
  return AppError::message(skill_error("REPO_TOKEN_STORAGE_FAILED", {{"host", std::string(host)}}));
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
}

// Measures after trimming and counts bytes: 1024 pass, 1025 are refused, and so is a text of
// spaces alone. An inner space or line break fails is_token_char.
std::optional<std::string> checked_token(std::string_view token) {
  const std::string_view t = core::trim_white_space(token);
  if (t.empty() || t.size() > kMaxTokenBytes) {
    return std::nullopt;
  }
  for (char c : t) {
    if (!is_token_char(c)) {
      return std::nullopt;
    }
  }
  return std::string(t);
}

Result<models::RepoTokenIndex> load_token_index(const std::filesystem::path& path) {
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    // No file yet means no host is registered, so it reads as an empty index; other read errors
    // and unparsable text stay errors.
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return models::RepoTokenIndex{};
    }
    return fail(AppError::io(path.string(), bytes.error()));
  }
  auto index = models::from_text<models::RepoTokenIndex>(*bytes);
  if (!index) {
    return fail(AppError::json(path.string(), index.error().message));
  }
  return std::move(*index);
}

// The index a set or delete changes; a broken one is logged and refused.
Result<models::RepoTokenIndex> load_index_for_change(const std::filesystem::path& path,
                                                     std::string_view host) {
  // Starting from an empty index instead would let save_token_index replace the broken file and
  // drop every host it listed.
  auto index = load_token_index(path);
  if (!index) {
    TLOG_ERROR(kRepoTokensLogTarget, "读取技能仓库令牌清单失败: {}", index.error().display());
    return fail(storage_failed(host));
  }
  return std::move(*index);
}

Status save_token_index(const std::filesystem::path& path, const models::RepoTokenIndex& index,
                        std::string_view host) {
  const std::string text = models::to_pretty(index);
  // An index entry can carry the token text itself, as get shows, so the file is written as a
  // secret.
  if (auto st = core::fs::write_file_atomic(path, text, {.secret = true}); !st) {
    TLOG_ERROR(kRepoTokensLogTarget, "写入技能仓库令牌清单失败: {}", st.error().display());
    return fail(storage_failed(host));
  }
  return {};
}

Result<std::string> checked_token_host(std::string_view host_text) {
  auto host = normalize_token_host(host_text);
  if (!host) {
    return fail(invalid_host(core::ascii_lower(core::trim_white_space(host_text))));
  }
  return std::move(*host);
}

}  // namespace

std::filesystem::path default_repo_token_index_path() {
  return core::get_home_dir() / core::kAppDirName / kRepoTokenIndexFile;
}

std::optional<std::string> normalize_token_host(std::string_view host) {
  std::string h = core::ascii_lower(core::trim_white_space(host));
  // The public host is compared on its own because is_custom_repo_host refuses it. For example, "
  // Git.Example.com:8443 " becomes "git.example.com:8443".
  if (h == default_skill_repo_host() || is_custom_repo_host(h)) {
    return h;
  }
  return std::nullopt;
}

RepoTokenStore::RepoTokenStore(std::filesystem::path index_path,
                               std::shared_ptr<platform::CredentialStore> secrets, bool secure)
    : index_path_(std::move(index_path)), secrets_(std::move(secrets)), secure_(secure) {}

Result<std::optional<std::string>> RepoTokenStore::get(std::string_view host) {
  std::lock_guard lock(mu_);
  auto index = load_token_index(index_path_);
  if (!index) {
    TLOG_WARN(kRepoTokensLogTarget, "读取技能仓库令牌清单失败，按没有令牌处理: {}",
              index.error().display());
    return std::optional<std::string>();
  }
  auto it = index->hosts.find(std::string(host));
  if (it == index->hosts.end()) {
    return std::optional<std::string>();
  }
  // A token held in the index entry wins, and the credential store is then not asked.
  if (it->second.token) {
    return it->second.token;
  }
  SkillRepoTokenBackend backend(*secrets_);
  auto secret = backend.get(host);
  if (!secret) {
    TLOG_ERROR(kRepoTokensLogTarget, "读取 {} 的访问令牌失败: {}", host,
               secret.error().display());
    return fail(storage_failed(host));
  }
  if (!*secret) {
    TLOG_WARN(kRepoTokensLogTarget, "{} 登记了访问令牌，钥匙串里却没有，按没有令牌处理", host);
  }
  return std::move(*secret);
}

Result<std::string> RepoTokenStore::set(std::string_view host_text, std::string_view token_text) {
  const auto host = TRY(checked_token_host(host_text));
  auto token = checked_token(token_text);
  if (!token) {
    return fail(AppError::message(
        skill_error("INVALID_REPO_TOKEN", {{"limit", std::to_string(kMaxTokenBytes)}})));
  }
  std::lock_guard lock(mu_);
  // Loaded before the secret is written, so a broken index stops the change while the credential
  // store is still untouched.
  models::RepoTokenIndex index = TRY(load_index_for_change(index_path_, host));
  SkillRepoTokenBackend backend(*secrets_);
  if (auto st = backend.set(host, *token); !st) {
    TLOG_ERROR(kRepoTokensLogTarget, "写入 {} 的访问令牌失败: {}", host, st.error().display());
    return fail(storage_failed(host));
  }
  // A fresh entry replaces the old one, so a token the old entry carried cannot hide the new
  // secret from get. If the save then fails, the secret is stored but an unlisted host still reads
  // as having no token.
  index.hosts[host] = models::RepoTokenHostEntry{};
  TRY_VOID(save_token_index(index_path_, index, host));
  return host;
}

Result<std::string> RepoTokenStore::remove(std::string_view host_text) {
  const auto host = TRY(checked_token_host(host_text));
  std::lock_guard lock(mu_);
  models::RepoTokenIndex index = TRY(load_index_for_change(index_path_, host));
  SkillRepoTokenBackend backend(*secrets_);
  // The secret goes first: if this fails, the host stays listed and the removal can be tried
  // again.
  if (auto st = backend.remove(host); !st) {
    TLOG_ERROR(kRepoTokensLogTarget, "删除 {} 的访问令牌失败: {}", host, st.error().display());
    return fail(storage_failed(host));
  }
  // Removing an unlisted host still asks the backend to delete a leftover secret, but leaves the
  // index file unwritten.
  if (index.hosts.erase(host) == 0) {
    return host;
  }
  TRY_VOID(save_token_index(index_path_, index, host));
  return host;
}

Result<models::SkillRepoTokenHosts> RepoTokenStore::list() {
  std::lock_guard lock(mu_);
  // Unlike get, a broken index is an error here, passed on with its path.
  models::RepoTokenIndex index = TRY(load_token_index(index_path_));
  models::SkillRepoTokenHosts out;
  out.secure_storage = secure_;
  for (const auto& [host, entry] : index.hosts) {
    out.hosts.push_back(host);
  }
  return out;
}

}  // namespace tallowby::services::skills
