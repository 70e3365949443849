#pragma once
// The access tokens of private skill repositories, one per host: the secrets go to the credential
// store (the Secret Service where one answers), and the index "skill-repo-tokens.json" in
// ".quillmark-tallowby" under home lists the hosts that have one. Tokens are never logged and
// never handed back to the interface. Used by the downloads (the token of a repository's host)
// and the token commands.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "models/skill_repo_records.hpp"
#include "platform/credential_store.hpp"

namespace tallowby::services::skills {

inline constexpr std::string_view kRepoTokensLogTarget =
    "tallowby_lib::services::skill_repo_tokens";
inline constexpr std::string_view kRepoTokenIndexFile = "skill-repo-tokens.json";

// "skill-repo-tokens.json" in ".quillmark-tallowby" under home (the directory override does not
// move it).
std::filesystem::path default_repo_token_index_path();

// Trimmed and ASCII lower-cased: the public GitHub host, or a self-hosted host name with an
// optional port. Nothing when the host is refused.
std::optional<std::string> normalize_token_host(std::string_view host);

class RepoTokenStore {
 public:
  // `secure`: the credential store is the Secret Service (not the 0600 file fallback).
  RepoTokenStore(std::filesystem::path index_path,
                 std::shared_ptr<platform::CredentialStore> secrets, bool secure);

  // The host as stored (no normalisation); a broken index counts as no token (with a warning).
  Result<std::optional<std::string>> get(std::string_view host);
  // The normalised host. INVALID_TOKEN_HOST, INVALID_REPO_TOKEN or REPO_TOKEN_STORAGE_FAILED.
  Result<std::string> set(std::string_view host, std::string_view token);
  Result<std::string> remove(std::string_view host);
  // The hosts in byte order; `secureStorage` true only over the Secret Service.
  Result<models::SkillRepoTokenHosts> list();

  const std::filesystem::path& index_path() const { return index_path_; }

 private:
  std::filesystem::path index_path_;
  std::shared_ptr<platform::CredentialStore> secrets_;
  bool secure_;
  std::mutex mu_;  // held from reading the index to writing it back
};

}  // namespace tallowby::services::skills
