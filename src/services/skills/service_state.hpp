#pragma once
// The skill service's state, made once at start-up and shared by every repository operation:
// the host kinds learnt by probing (with the generation that a token change advances), the
// discovery cache (in memory, merged once from "skill-discovery-cache.json"), the repository
// token store, and the time and size limits of the downloads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/discovery_records.hpp"
#include "services/skills/repo_ref.hpp"
#include "services/skills/repo_tokens.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::skills {

inline constexpr std::string_view kDiscoveryCacheFile = "skill-discovery-cache.json";

// The limits of the repository requests.
struct DownloadLimits {
  std::chrono::milliseconds probe_timeout{10'000};      // host probe and refs advertisement
  std::chrono::milliseconds stall_timeout{60'000};      // response head, and each body chunk
  std::chrono::milliseconds repo_timeout{600'000};      // one repository-level operation
  std::size_t probe_body_bytes = 4096;
  std::size_t refs_body_bytes = 524'288;                // 512 KiB
  std::uint64_t archive_bytes = 536'870'912;            // 512 MiB
  std::chrono::seconds cache_fresh{600};                // a discovery answered without a request
};

// host, owner, name, branch; compared byte for byte.
using DiscoveryKey = std::tuple<std::string, std::string, std::string, std::string>;

struct DiscoveryCacheEntry {
  std::optional<std::string> commit_sha;
  std::string resolved_branch;
  std::vector<models::DiscoverableSkill> skills;
  // When the task that made it started; none for entries read from the file.
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
};

struct DiscoveryCache {
  std::mutex entries_mu;  // guards entries
  std::map<DiscoveryKey, DiscoveryCacheEntry> entries;
  HostKindCache host_kinds;
  // Raised whenever what is known about a host is dropped; shared with the host kinds.
  std::atomic<std::uint64_t> generation{0};
  std::mutex file_mu;  // serialises every read and write of the file
  std::atomic<bool> loaded{false};
  std::filesystem::path file;
};

struct SkillServiceState {
  SkillServiceState(std::filesystem::path cache_file, std::shared_ptr<RepoTokenStore> tokens);

  DiscoveryCache discovery;
  std::shared_ptr<RepoTokenStore> tokens;
  DownloadLimits limits;

  // The client of requests without a token (global proxy, redirects followed), kept while the
  // outbound clients' generation stays.
  std::mutex client_mu;  // guards the two below
  std::shared_ptr<::tallowby::proxy::HttpClient> plain_client;
  std::uint64_t plain_client_generation = 0;
};

// "skill-discovery-cache.json" in the application directory.
std::filesystem::path discovery_cache_path();

// The state of this process: the cache file in the application directory, the token index under
// home, the tokens in the program's credential store (`secureStorage` when that is the Secret
// Service).
std::shared_ptr<SkillServiceState> make_skill_service_state(
    std::shared_ptr<platform::CredentialStore> secrets);

}  // namespace tallowby::services::skills
