#pragma once
// Repository archives over HTTPS: the host kind (probed on self-hosted hosts, cached by
// generation), the client and credentials, the branch candidates, the archive of a branch or a
// commit streamed into an anonymous file, the extracted repository, and the branch and commit
// the server's refs advertisement names. Every request carries the program's User-Agent; a
// token goes only to the repository's own host, as a bearer token (archives, probe) or Basic
// credentials (refs). Callers: discovery, install and the update commands.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "models/installed_skill.hpp"
#include "services/skills/repo_ref.hpp"

namespace tallowby::proxy {
class OutboundClients;
}

namespace tallowby::services::skills {

struct SkillServiceState;
class TempDir;

inline constexpr std::string_view kSkillUserAgent = "Tallowby/4.0.50";

// Where the public GitHub host's web pages (archives, refs) and API live; tests point them at
// loopback. Repository hosts keep naming the public host as "github.com".
struct GitHubOrigins {
  std::string web = "https://github.com";
  std::string api = "https://api.github.com";
};

// What the repository requests work with. The pointees outlive every call.
struct RepoFetchEnv {
  SkillServiceState* service = nullptr;
  ::tallowby::proxy::OutboundClients* outbound = nullptr;
  GitHubOrigins github;
};

// A downloaded archive: an unnamed file in the program's private temporary folder, gone when the
// last holder closes it.
class AnonymousFile {
 public:
  static Result<std::shared_ptr<AnonymousFile>> create();
  ~AnonymousFile();
  AnonymousFile(const AnonymousFile&) = delete;
  AnonymousFile& operator=(const AnonymousFile&) = delete;
  Status write_all(std::string_view bytes);
  // A path that opens the same file ("/proc/self/fd/N") while this object lives.
  std::string path() const;
  std::uint64_t size() const { return size_; }

 private:
  explicit AnonymousFile(int fd) : fd_(fd) {}
  int fd_;
  std::uint64_t size_ = 0;
};
using ArchiveFile = std::shared_ptr<AnonymousFile>;

// ---- errors ------------------------------------------------------------------------------

std::string_view http_status_suggestion(std::string_view status, bool token_sent,
                                        bool github_host);
// A skill error with a context gets "owner" and "name"; anything else is returned unchanged.
AppError add_repo_to_error_context(const AppError& e, const models::SkillRepo& repo);
bool is_not_found_download_error(const AppError& e);
AppError download_timeout_error(const models::SkillRepo& repo);
AppError download_stalled_error();

// ---- URLs and candidates -----------------------------------------------------------------

// The repository's branch unless it is the default one, then "main", then "master", each once.
std::vector<std::string> branch_candidates(std::string_view branch);
// "https://{host}/{owner}/{name}.git/info/refs?service=git-upload-pack", checked.
Result<std::string> build_git_refs_url(const models::SkillRepo& repo);
// The archive of a 40- or 64-digit commit (not all zeros).
Result<std::string> build_commit_archive_url(const models::SkillRepo& repo, RepoHostKind kind,
                                             std::string_view commit, bool use_api);
// A URL on the public GitHub web or API host moved onto the configured origins.
std::string rebase_github_url(std::string_view url, const GitHubOrigins& origins);
// Gitea for a 200 whose body (`body_complete`: no longer than the probe limit) is an object with a string
// "version"; none for an inconclusive answer (429, 5xx, 401 with a token); GitLab otherwise.
std::optional<RepoHostKind> classify_probe_response(std::uint16_t status, std::string_view body,
                                                    bool body_complete, bool token_sent);

// ---- operations --------------------------------------------------------------------------

// The token stored for `host` (looked up as given, on a blocking worker).
awaitable<Result<std::optional<std::string>>> load_repo_token(RepoFetchEnv env, std::string host);
// `generation` is the cache generation read when the surrounding operation began.
awaitable<RepoHostKind> detect_repo_host_kind(RepoFetchEnv env, models::SkillRepo repo,
                                              std::optional<std::string> token,
                                              std::uint64_t generation);
// One archive URL into an anonymous file (the stall and size limits apply).
awaitable<Result<ArchiveFile>> download_archive(RepoFetchEnv env, std::string url,
                                                std::optional<std::string> token);

struct DownloadedArchive {
  ArchiveFile file;
  std::string branch;
};
// Tries the branch candidates in order (only a 404 moves on), within the repository limit.
awaitable<Result<DownloadedArchive>> download_repo_archive(RepoFetchEnv env,
                                                           models::SkillRepo repo,
                                                           RepoHostKind kind,
                                                           std::optional<std::string> token);
awaitable<Result<ArchiveFile>> download_commit_archive(RepoFetchEnv env, models::SkillRepo repo,
                                                       RepoHostKind kind, std::string commit,
                                                       std::optional<std::string> token);

struct ExtractedRepo {
  std::shared_ptr<TempDir> dir;  // the archive's content, its top folder stripped
  std::string branch;
};
// Token, host kind, the branch candidates and extraction, all within the repository limit.
awaitable<Result<ExtractedRepo>> download_and_extract_repo(RepoFetchEnv env,
                                                           models::SkillRepo repo);

// The branch and commit the refs advertisement names; none on any problem.
awaitable<std::optional<HeadRef>> fetch_git_head(RepoFetchEnv env, models::SkillRepo repo,
                                                 RepoHostKind kind,
                                                 std::optional<std::string> token);

}  // namespace tallowby::services::skills
