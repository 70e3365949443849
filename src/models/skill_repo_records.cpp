/*
 * Ties the repository-side skill records to their JSON keys, one static descriptor per struct,
 * built on the first call and returned by reference from then on. The records fall into three
 * groups: answers about discovery, updates and token hosts, the search data as received and as
 * passed on, and the elements of the cache and token files. Container records hold vectors or maps
 * of other records, so their elements are converted through the descriptors of those types. For
 * the cache and token files the key strings are a storage format and must stay stable.
 */
#include "models/skill_repo_records.hpp"

#include "models/record_impl.hpp"
#include "models/value_readers.hpp"

namespace tallowby::models {

const RecordDesc<RepoDiscoveryFailure>& record_desc(Tag<RepoDiscoveryFailure>) {
  using F = RepoDiscoveryFailure;
  static const auto d = record<F>("RepoDiscoveryFailure")
                            .field("owner", &F::owner)
                            .field("name", &F::name)
                            .field("branch", &F::branch)
                            .field("error", &F::error);
  return d;
}

const RecordDesc<SkillDiscoveryResult>& record_desc(Tag<SkillDiscoveryResult>) {
  using R = SkillDiscoveryResult;
  // Found skills and failed repositories travel side by side, so one failing repository need not
  // hide the results of the others. Neither list has a default, so both keys must be present on
  // reading, even when empty.
  static const auto d = record<R>("SkillDiscoveryResult")
                            .field("skills", &R::skills)
                            .field("failures", &R::failures);
  return d;
}

const RecordDesc<SkillUpdateInfo>& record_desc(Tag<SkillUpdateInfo>) {
  using U = SkillUpdateInfo;
  // `currentHash` is optional through its member type alone, without a rule here; `remoteHash` is
  // a plain string and therefore required.
  static const auto d = record<U>("SkillUpdateInfo")
                            .field("id", &U::id)
                            .field("name", &U::name)
                            .field("currentHash", &U::current_hash)
                            .field("remoteHash", &U::remote_hash);
  return d;
}

const RecordDesc<SkillUpdateCheck>& record_desc(Tag<SkillUpdateCheck>) {
  using C = SkillUpdateCheck;
  static const auto d = record<C>("SkillUpdateCheck")
                            .field("updates", &C::updates)
                            .field("failures", &C::failures);
  return d;
}

const RecordDesc<SkillRepoTokenHosts>& record_desc(Tag<SkillRepoTokenHosts>) {
  using H = SkillRepoTokenHosts;
  // Lists host names only; the token itself has a key in RepoTokenHostEntry and must not be added
  // to this answer.
  static const auto d = record<H>("SkillRepoTokenHosts")
                            .field("hosts", &H::hosts)
                            .field("secureStorage", &H::secure_storage);
  return d;
}

const RecordDesc<SkillsShApiSkill>& record_desc(Tag<SkillsShApiSkill>) {
  using S = SkillsShApiSkill;
  // `id` and `skillId` are separate required keys, so neither stands in for the other. no_array()
  // is set here and on the response that holds these elements; keep the two alike.
  static const auto d = record<S>("SkillsShApiSkill")
                            .field("id", &S::id)
                            .field("skillId", &S::skill_id)
                            .field("name", &S::name)
                            .field("installs", &S::installs)
                            .field("source", &S::source)
                            .no_array();
  return d;
}

const RecordDesc<SkillsShApiResponse>& record_desc(Tag<SkillsShApiResponse>) {
  using R = SkillsShApiResponse;
  // The total is called `count` in this received form and `totalCount` in SkillsShSearchResponse,
  // so the two descriptors cannot replace each other.
  static const auto d = record<R>("SkillsShApiResponse")
                            .field("query", &R::query)
                            .field("skills", &R::skills)
                            .field("count", &R::count)
                            .no_array();
  return d;
}

const RecordDesc<SkillsShSearchHit>& record_desc(Tag<SkillsShSearchHit>) {
  using H = SkillsShSearchHit;
  // WriteAlways keeps the `readmeUrl` key in the output even when the optional is empty, whereas
  // an empty `currentHash` in SkillUpdateInfo is left out.
  static const auto d = record<H>("SkillsShSearchHit")
                            .field("key", &H::key)
                            .field("name", &H::name)
                            .field("directory", &H::directory)
                            .field("repoOwner", &H::repo_owner)
                            .field("repoName", &H::repo_name)
                            .field("repoBranch", &H::repo_branch)
                            .field("installs", &H::installs)
                            .field("readmeUrl", &H::readme_url, WriteAlways{});
  return d;
}

const RecordDesc<SkillsShSearchResponse>& record_desc(Tag<SkillsShSearchResponse>) {
  using R = SkillsShSearchResponse;
  static const auto d = record<R>("SkillsShSearchResponse")
                            .field("skills", &R::skills)
                            .field("totalCount", &R::total_count)
                            .field("query", &R::query);
  return d;
}

const RecordDesc<DiskDiscoveryCacheEntry>& record_desc(Tag<DiskDiscoveryCacheEntry>) {
  using E = DiskDiscoveryCacheEntry;
  // The keys use underscores because they match the cache file, not the camelCase command answers.
  // An entry without `scan_version` still reads, with the version at 0, so code that compares
  // versions sees it as 0 rather than as a read error. `commit_sha` may also be absent, but the
  // remaining keys are required.
  static const auto d = record<E>("DiskDiscoveryCacheEntry")
                            .field("scan_version", &E::scan_version, UseDefault{})
                            .field("host", &E::host)
                            .field("owner", &E::owner)
                            .field("name", &E::name)
                            .field("branch", &E::branch)
                            .field("commit_sha", &E::commit_sha)
                            .field("resolved_branch", &E::resolved_branch)
                            .field("skills", &E::skills)
                            .no_array();
  return d;
}

const RecordDesc<RepoTokenHostEntry>& record_desc(Tag<RepoTokenHostEntry>) {
  using E = RepoTokenHostEntry;
  // With no token set, the entry is written as an empty object, so the host's presence in the
  // index carries the information. The descriptor's name is "HostEntry", not the C++ type name.
  static const auto d = record<E>("HostEntry").field("token", &E::token);
  return d;
}

const RecordDesc<RepoTokenIndex>& record_desc(Tag<RepoTokenIndex>) {
  using I = RepoTokenIndex;
  // A file without `hosts` reads as an empty index instead of failing. A single host h with no
  // token in its entry gives {"hosts":{"h":{}}}.
  static const auto d = record<I>("TokenIndex").field("hosts", &I::hosts, UseDefault{});
  return d;
}

}  // namespace tallowby::models

// These lines pair one to one with the TALLOWBY_RECORD_EXTERN lines in the header, so add or
// remove a record in both places.
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::RepoDiscoveryFailure);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillDiscoveryResult);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillUpdateInfo);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillUpdateCheck);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillRepoTokenHosts);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillsShApiSkill);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillsShApiResponse);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillsShSearchHit);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillsShSearchResponse);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::DiskDiscoveryCacheEntry);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::RepoTokenHostEntry);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::RepoTokenIndex);
