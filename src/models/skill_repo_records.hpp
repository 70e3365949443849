#pragma once
// The records of the repository side of the skills feature: discovery results and failures,
// update checks, the repository token list, the skills directory's search answer and its result,
// the discovery cache file's elements and the repository token index.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/discovery_records.hpp"
#include "models/record.hpp"

namespace tallowby::models {

// One repository that could not be listed or checked.
struct RepoDiscoveryFailure {
  std::string owner;
  std::string name;
  std::string branch;
  std::string error;
  friend bool operator==(const RepoDiscoveryFailure&, const RepoDiscoveryFailure&) = default;
};
const RecordDesc<RepoDiscoveryFailure>& record_desc(Tag<RepoDiscoveryFailure>);

struct SkillDiscoveryResult {
  std::vector<DiscoverableSkill> skills;
  std::vector<RepoDiscoveryFailure> failures;
  friend bool operator==(const SkillDiscoveryResult&, const SkillDiscoveryResult&) = default;
};
const RecordDesc<SkillDiscoveryResult>& record_desc(Tag<SkillDiscoveryResult>);

// An installed skill whose repository copy differs; `currentHash` is left out when the installed
// copy has none.
struct SkillUpdateInfo {
  std::string id;
  std::string name;
  std::optional<std::string> current_hash;
  std::string remote_hash;
  friend bool operator==(const SkillUpdateInfo&, const SkillUpdateInfo&) = default;
};
const RecordDesc<SkillUpdateInfo>& record_desc(Tag<SkillUpdateInfo>);

struct SkillUpdateCheck {
  std::vector<SkillUpdateInfo> updates;
  std::vector<RepoDiscoveryFailure> failures;
  friend bool operator==(const SkillUpdateCheck&, const SkillUpdateCheck&) = default;
};
const RecordDesc<SkillUpdateCheck>& record_desc(Tag<SkillUpdateCheck>);

// The hosts that have a repository token; never the tokens.
struct SkillRepoTokenHosts {
  std::vector<std::string> hosts;
  bool secure_storage = false;
  friend bool operator==(const SkillRepoTokenHosts&, const SkillRepoTokenHosts&) = default;
};
const RecordDesc<SkillRepoTokenHosts>& record_desc(Tag<SkillRepoTokenHosts>);

// The skills directory's search answer (read only; every key required, none repeated).
struct SkillsShApiSkill {
  std::string id;
  std::string skill_id;
  std::string name;
  std::uint64_t installs = 0;
  std::string source;
  friend bool operator==(const SkillsShApiSkill&, const SkillsShApiSkill&) = default;
};
const RecordDesc<SkillsShApiSkill>& record_desc(Tag<SkillsShApiSkill>);

struct SkillsShApiResponse {
  std::string query;
  std::vector<SkillsShApiSkill> skills;
  std::uint64_t count = 0;
  friend bool operator==(const SkillsShApiResponse&, const SkillsShApiResponse&) = default;
};
const RecordDesc<SkillsShApiResponse>& record_desc(Tag<SkillsShApiResponse>);

struct SkillsShSearchHit {
  std::string key;
  std::string name;
  std::string directory;
  std::string repo_owner;
  std::string repo_name;
  std::string repo_branch;
  std::uint64_t installs = 0;
  std::optional<std::string> readme_url;
  friend bool operator==(const SkillsShSearchHit&, const SkillsShSearchHit&) = default;
};
const RecordDesc<SkillsShSearchHit>& record_desc(Tag<SkillsShSearchHit>);

struct SkillsShSearchResponse {
  std::vector<SkillsShSearchHit> skills;
  std::uint64_t total_count = 0;
  std::string query;
  friend bool operator==(const SkillsShSearchResponse&, const SkillsShSearchResponse&) = default;
};
const RecordDesc<SkillsShSearchResponse>& record_desc(Tag<SkillsShSearchResponse>);

// One element of "skill-discovery-cache.json".
struct DiskDiscoveryCacheEntry {
  std::uint32_t scan_version = 0;
  std::string host;
  std::string owner;
  std::string name;
  std::string branch;
  std::optional<std::string> commit_sha;
  std::string resolved_branch;
  std::vector<DiscoverableSkill> skills;
  friend bool operator==(const DiskDiscoveryCacheEntry&, const DiskDiscoveryCacheEntry&) = default;
};
const RecordDesc<DiskDiscoveryCacheEntry>& record_desc(Tag<DiskDiscoveryCacheEntry>);

// "skill-repo-tokens.json": the hosts that have a token. `token` is only read (older files kept
// the token in the entry); a new entry is {}.
struct RepoTokenHostEntry {
  std::optional<std::string> token;
  friend bool operator==(const RepoTokenHostEntry&, const RepoTokenHostEntry&) = default;
};
const RecordDesc<RepoTokenHostEntry>& record_desc(Tag<RepoTokenHostEntry>);

struct RepoTokenIndex {
  std::map<std::string, RepoTokenHostEntry> hosts;
  friend bool operator==(const RepoTokenIndex&, const RepoTokenIndex&) = default;
};
const RecordDesc<RepoTokenIndex>& record_desc(Tag<RepoTokenIndex>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::RepoDiscoveryFailure);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillDiscoveryResult);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillUpdateInfo);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillUpdateCheck);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillRepoTokenHosts);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillsShApiSkill);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillsShApiResponse);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillsShSearchHit);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillsShSearchResponse);
TALLOWBY_RECORD_EXTERN(::tallowby::models::DiskDiscoveryCacheEntry);
TALLOWBY_RECORD_EXTERN(::tallowby::models::RepoTokenHostEntry);
TALLOWBY_RECORD_EXTERN(::tallowby::models::RepoTokenIndex);
