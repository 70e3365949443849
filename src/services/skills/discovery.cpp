/*
 * Turns the rows of the repository table into one merged skill list. discover_available_skills
 * shares the enabled rows among workers, and discover_skills_in_repo answers one row: it loads the
 * cache file, tries a fresh entry, asks for the head commit, and downloads and scans when no entry
 * matches. Concurrent calls share the DiscoveryCache: entries_mu guards the map, file_mu the file,
 * and file_mu is taken first where both are held. A generation number read before a fetch keeps
 * its result out of the map when invalidate_host_discovery ran in between.
 */
#include "services/skills/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <set>
#include <system_error>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode_case.hpp"
#include "database/dao/skills.hpp"
#include "models/record_impl.hpp"
#include "services/skills/scan.hpp"
#include "services/skills/service_state.hpp"
#include "services/skills/store.hpp"

namespace tallowby::services::skills {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kParallelRepos = 3;

// The branch is a separate argument because one row can be filed under the branch it asks for or
// under the one the server named.
DiscoveryKey key_of(const models::SkillRepo& repo, std::string_view branch) {
  return {repo.host, repo.owner, repo.name, std::string(branch)};
}

// The lock of a holder that failed is taken over as it is.
template <class F>
auto with_entries(DiscoveryCache& cache, F fn) {
  // The plain auto return type drops references, so what a callback returns is a copy that stays
  // valid after the lock is released.
  std::lock_guard lock(cache.entries_mu);
  return fn(cache.entries);
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace skill_discovery_detail {

// One enabled repository and the place for its answer; result is empty until a worker has filled
// it.
struct Slot {
  models::SkillRepo repo;
  std::optional<Result<RepoDiscoveryOutcome>> result;
};

}  // namespace skill_discovery_detail

namespace {

using skill_discovery_detail::Slot;

// Takes the next free index until none is left. fetch_add hands each index out once, so two
// workers never write the same slot. With 5 slots the workers start on 0, 1 and 2, whoever
// finishes first takes 3, the next one 4, and the indexes 5, 6 and 7 end them. The slots and the
// counter live in the caller's frame, which waits for the workers.
awaitable<void> discovery_worker(RepoFetchEnv env, std::vector<Slot>& slots,
                                 std::atomic<std::size_t>& next, bool force) {
  for (;;) {
    const std::size_t i = next.fetch_add(1);
    if (i >= slots.size()) {
      co_return;
    }
    Slot& slot = slots[i];
    auto r = co_await discover_skills_in_repo(env, slot.repo, force);
    slot.result = std::move(r);
  }
}

awaitable<Result<std::vector<models::SkillRepo>>> read_repos(const database::Database& db) {
  // The job holds db by reference, so db must outlive the wait. A job that broke off is handled
  // below; a database error sits in the inner result and is passed on as it is.
  auto job = runtime::erased_job([&db] { return database::dao::get_skill_repos(db); });
  auto r = co_await runtime::blocking(std::move(job));
  if (!r) {
    co_return fail(r.error());
  }
  co_return std::move(*r);
}

awaitable<void> write_back(const database::Database& db, models::SkillRepo repo,
                           std::string resolved) {
  // The row and the branch are copied into the job. Its outcome is dropped because
  // write_back_resolved_branch logs a failed update itself and a failed write-back must not spoil
  // the discovery.
  auto job = runtime::erased_job(
      [&db, repo, resolved] { write_back_resolved_branch(db, repo, resolved); });
  auto r = co_await runtime::blocking(std::move(job));
  (void)r;
}

}  // namespace

models::RepoDiscoveryFailure make_repo_failure(const models::SkillRepo& repo, std::string error) {
  return {repo.owner, repo.name, repo.branch, std::move(error)};
}

void load_discovery_cache(SkillServiceState& state) {
  DiscoveryCache& cache = state.discovery;
  // Checked once without the lock for the usual case and again under file_mu, so that of two
  // callers arriving together only one reads the file.
  if (cache.loaded.load()) {
    return;
  }
  std::lock_guard file_lock(cache.file_mu);
  if (cache.loaded.load()) {
    return;
  }
  auto bytes = core::fs::read_file_bytes(cache.file);
  if (bytes) {
    auto parsed = models::from_text<std::vector<models::DiskDiscoveryCacheEntry>>(*bytes);
    if (!parsed) {
      TLOG_WARN(kDiscoveryLogTarget, "忽略损坏的技能发现缓存: {}", path_text(cache.file));
    } else {
      with_entries(cache, [&](auto& entries) {
        for (models::DiskDiscoveryCacheEntry& e : *parsed) {
          DiscoveryKey k{e.host, e.owner, e.name, e.branch};
          // An entry already in memory comes from this run and wins over the one on disk.
          if (entries.contains(k)) {
            continue;
          }
          DiscoveryCacheEntry entry;
          // An entry of another scan version loses its commit, so it can't match a head commit and
          // the repository is scanned again. fetched_at is not filled for entries from disk, so
          // they don't pass as fresh either and need an unmoved commit to be used.
          entry.commit_sha = e.scan_version == 1 ? e.commit_sha : std::nullopt;
          entry.resolved_branch = std::move(e.resolved_branch);
          entry.skills = std::move(e.skills);
          entries.emplace(std::move(k), std::move(entry));
        }
      });
    }
  }
  // Set last, after the merge, and also when the file is absent or damaged, so that it is not read
  // again.
  cache.loaded.store(true);
}

void save_discovery_cache(SkillServiceState& state) {
  DiscoveryCache& cache = state.discovery;
  // Held until the file is written, so two savers can't put an older copy of the map over a newer
  // one. The whole map replaces the file, so the old file has to be merged before the first save
  // or its entries are lost.
  std::lock_guard file_lock(cache.file_mu);
  std::vector<models::DiskDiscoveryCacheEntry> out;
  with_entries(cache, [&](auto& entries) {
    for (const auto& [k, e] : entries) {
      models::DiskDiscoveryCacheEntry d;
      d.scan_version = 1;
      std::tie(d.host, d.owner, d.name, d.branch) = k;
      d.commit_sha = e.commit_sha;
      d.resolved_branch = e.resolved_branch;
      d.skills = e.skills;
      out.push_back(std::move(d));
    }
  });
  const std::string text = json::dump_compact(models::to_value(out));
  if (auto st = core::fs::write_file_atomic(cache.file, text, {}); !st) {
    TLOG_WARN(kDiscoveryLogTarget, "保存技能发现缓存失败 ({}): {}", path_text(cache.file),
              st.error().display());
  }
}

void store_discovery_result(SkillServiceState& state, const models::SkillRepo& repo,
                            std::chrono::steady_clock::time_point started,
                            std::uint64_t generation, std::optional<std::string> commit,
                            const std::string& resolved_branch,
                            std::vector<models::DiscoverableSkill> skills, bool save,
                            bool from_head) {
  // A row asking for the default branch is filed under the real name once the server has told it,
  // since the row itself is about to be changed to that name. A guessed branch stays under what
  // the row asked for.
  const std::string branch =
      from_head && is_auto_branch(repo.branch) ? resolved_branch : repo.branch;
  DiscoveryCache& cache = state.discovery;
  const bool stored = with_entries(cache, [&](auto& entries) {
    // Compared under entries_mu. invalidate_host_discovery raises the number before it erases
    // under the same lock, so an outdated result is either refused here or erased there.
    if (cache.generation.load() != generation) {
      return false;
    }
    DiscoveryKey k = key_of(repo, branch);
    auto it = entries.find(k);
    // fetched_at holds the start of a fetch, not its end: a slow fetch begun at second 10 can't
    // replace the result of one begun at second 12.
    if (it != entries.end() && it->second.fetched_at && *it->second.fetched_at > started) {
      return false;
    }
    entries[std::move(k)] =
        DiscoveryCacheEntry{std::move(commit), resolved_branch, std::move(skills), started};
    return true;
  });
  // Saving takes file_mu and then entries_mu, so it must wait until the entries lock above is
  // released.
  if (stored && save) {
    save_discovery_cache(state);
  }
}

void invalidate_host_discovery(SkillServiceState& state, std::string_view host) {
  DiscoveryCache& cache = state.discovery;
  {
    std::lock_guard lock(cache.host_kinds.mu);
    // Raised under host_kinds.mu, the lock under which detect_repo_host_kind compares it, so a
    // probe made with the old token can't put the erased kind back.
    cache.generation.fetch_add(1);
    cache.host_kinds.kinds.erase(std::string(host));
  }
  // The file has to be merged before the erase; otherwise a later load would bring the host's old
  // results back.
  if (!cache.loaded.load()) {
    std::error_code ec;
    if (std::filesystem::exists(cache.file, ec)) {
      load_discovery_cache(state);
    }
  }
  const std::size_t removed = with_entries(cache, [&](auto& entries) {
    return std::erase_if(entries, [&](const auto& kv) { return std::get<0>(kv.first) == host; });
  });
  if (cache.loaded.load() && removed > 0) {
    save_discovery_cache(state);
  }
}

void write_back_resolved_branch(const database::Database& db, const models::SkillRepo& repo,
                                std::string_view resolved) {
  // A row that names a branch is left alone, and a resolved name that still means "the default
  // one" is not worth storing.
  if (!is_auto_branch(repo.branch) || is_auto_branch(resolved)) {
    return;
  }
  auto r = database::dao::update_skill_repo_branch(db, repo.host, repo.owner, repo.name,
                                                   repo.branch, resolved);
  if (!r) {
    TLOG_WARN(kDiscoveryLogTarget, "回写仓库 {}/{} 真实分支 {} 失败: {}", repo.owner, repo.name,
              resolved, r.error().display());
  }
}

void dedup_skills_by_key(std::vector<models::DiscoverableSkill>& skills) {
  // Captured by reference, so copies of the predicate made inside the algorithm share one set.
  std::set<std::string> seen;
  std::erase_if(skills, [&](const models::DiscoverableSkill& s) {
    return !seen.insert(core::unicode_lower(s.key)).second;
  });
}

void sort_skills_by_name(std::vector<models::DiscoverableSkill>& skills) {
  std::vector<std::pair<std::string, models::DiscoverableSkill>> keyed;
  keyed.reserve(skills.size());
  for (auto& s : skills) {
    // std::move is only a cast here; the skill is moved when the pair is built, after the
    // lower-cased name has been computed. The names "beta", "Alpha", "alpha" come out as "Alpha",
    // "alpha", "beta".
    keyed.emplace_back(core::unicode_lower(s.name), std::move(s));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  skills.clear();
  for (auto& [k, s] : keyed) {
    skills.push_back(std::move(s));
  }
}

awaitable<Result<RepoDiscoveryOutcome>> discover_skills_in_repo(RepoFetchEnv env,
                                                                models::SkillRepo repo,
                                                                bool force_refresh) {
  SkillServiceState& state = *env.service;
  DiscoveryCache& cache = state.discovery;
  load_discovery_cache(state);
  const DiscoveryKey own_key = key_of(repo, repo.branch);
  const auto now = std::chrono::steady_clock::now();
  // A forced refresh skips only this shortcut; an unmoved commit is still answered from the cache
  // further down.
  if (!force_refresh) {
    auto fresh = with_entries(cache, [&](auto& entries) -> std::optional<RepoDiscoveryOutcome> {
      auto it = entries.find(own_key);
      // An entry exactly cache_fresh old already counts as stale.
      if (it == entries.end() || !it->second.fetched_at ||
          now - *it->second.fetched_at >= state.limits.cache_fresh) {
        return std::nullopt;
      }
      // from_head is false, so the caller doesn't write the branch to the row again.
      return RepoDiscoveryOutcome{it->second.skills, it->second.resolved_branch, false};
    });
    if (fresh) {
      co_return std::move(*fresh);
    }
  }
  const auto started = now;
  // Read before the token is loaded: if the token changes while the fetch runs, neither the host
  // kind nor the skills found with the old one are kept.
  const std::uint64_t generation = cache.generation.load();
  if (auto st = validate_repo_ref_on_host(repo.host, repo.owner, repo.name, repo.branch); !st) {
    co_return fail(st.error());
  }
  auto token = co_await load_repo_token(env, repo.host);
  if (!token) {
    co_return fail(token.error());
  }
  const RepoHostKind kind = co_await detect_repo_host_kind(env, repo, *token, generation);
  auto head = co_await fetch_git_head(env, repo, kind, *token);

  ArchiveFile archive;
  std::optional<std::string> commit;
  std::string resolved;
  bool from_head = false;
  if (head) {
    auto hit = with_entries(cache, [&](auto& entries) -> std::optional<DiscoveryCacheEntry> {
      auto it = entries.find(own_key);
      // The row's own key comes first, then the real branch name, under which results for a
      // default-branch row are filed.
      if (it == entries.end()) {
        it = entries.find(key_of(repo, head->branch));
      }
      if (it == entries.end() || !it->second.commit_sha || *it->second.commit_sha != head->commit ||
          it->second.resolved_branch != head->branch) {
        return std::nullopt;
      }
      return it->second;
    });
    if (hit) {
      with_entries(cache, [&](auto& entries) {
        // A moved generation only stops the entry from being renewed; the caller still gets the
        // answer.
        if (cache.generation.load() != generation) {
          return;
        }
        // A copy, because the skills in hit are moved into the return value afterwards.
        DiscoveryCacheEntry again = *hit;
        again.fetched_at = started;
        const DiscoveryKey k = is_auto_branch(repo.branch) && head->from_symref
                                   ? key_of(repo, head->branch)
                                   : own_key;
        entries[k] = std::move(again);
      });
      co_return RepoDiscoveryOutcome{std::move(hit->skills), hit->resolved_branch,
                                     head->from_symref};
    }
    auto by_commit = co_await download_commit_archive(env, repo, kind, head->commit, *token);
    if (by_commit) {
      archive = std::move(*by_commit);
      commit = head->commit;
      resolved = head->branch;
      from_head = head->from_symref;
    } else if (is_not_found_download_error(by_commit.error())) {
      // Only a 404 for the commit archive leads to the branch archive. commit stays empty on this
      // path, since the branch may have moved on from the head commit; such an entry serves only
      // while it is fresh.
      models::SkillRepo on_branch = repo;
      on_branch.branch = head->branch;
      auto by_branch = co_await download_repo_archive(env, on_branch, kind, *token);
      if (!by_branch) {
        co_return fail(by_branch.error());
      }
      archive = std::move(by_branch->file);
      resolved = by_branch->branch;
      // The candidates go on to main and master. If the server named "develop" but the archive
      // came from "main", this is false and the row keeps its branch.
      from_head = head->from_symref && resolved == head->branch;
    } else {
      co_return fail(by_commit.error());
    }
  } else {
    // Without a head the branch is merely the first candidate that could be downloaded, so
    // from_head stays false and the row is not changed.
    auto by_branch = co_await download_repo_archive(env, repo, kind, *token);
    if (!by_branch) {
      co_return fail(by_branch.error());
    }
    archive = std::move(by_branch->file);
    resolved = by_branch->branch;
  }

  models::SkillRepo scanned = repo;
  scanned.branch = resolved;
  // The job shares ownership of the archive, which keeps its descriptor open and its path valid
  // while the scan runs.
  auto job = runtime::erased_job(
      [archive, scanned, kind] { return scan_repo_archive(archive->path(), scanned, kind); });
  auto skills = co_await runtime::blocking(std::move(job));
  if (!skills) {
    co_return fail(AppError::message(
        fmt::format("扫描仓库归档任务异常中止: {}", skills.error().display())));
  }
  if (!*skills) {
    co_return fail(skills->error());
  }
  // The skills are copied into the cache here and moved out to the caller below, so the order
  // matters.
  store_discovery_result(state, repo, started, generation, commit, resolved, **skills, true,
                         from_head);
  co_return RepoDiscoveryOutcome{std::move(**skills), resolved, from_head};
}

awaitable<Result<models::SkillDiscoveryResult>> discover_available_skills(
    RepoFetchEnv env, const database::Database& db, bool force_refresh) {
  auto repos = co_await read_repos(db);
  if (!repos) {
    co_return fail(repos.error());
  }
  std::vector<Slot> slots;
  for (models::SkillRepo& r : *repos) {
    if (r.enabled) {
      slots.push_back({std::move(r), std::nullopt});
    }
  }
  std::atomic<std::size_t> next{0};
  if (!slots.empty()) {
    co_await (discovery_worker(env, slots, next, force_refresh) &&
              discovery_worker(env, slots, next, force_refresh) &&
              discovery_worker(env, slots, next, force_refresh));
  }
  // The workers are written out by hand above, so a change of the constant has to be made there as
  // well.
  static_assert(kParallelRepos == 3, "three workers above");
  models::SkillDiscoveryResult out;
  for (Slot& slot : slots) {
    // Filled for each slot here, since the workers stop only when the indexes have run out and &&
    // waits for all three.
    Result<RepoDiscoveryOutcome>& r = *slot.result;
    if (!r) {
      TLOG_WARN(kDiscoveryLogTarget, "获取仓库 {}/{} 技能失败: {}", slot.repo.owner,
                slot.repo.name, r.error().display());
      out.failures.push_back(make_repo_failure(slot.repo, r.error().display()));
      continue;
    }
    if (r->from_head) {
      co_await write_back(db, slot.repo, r->resolved_branch);
    }
    for (auto& s : r->skills) {
      out.skills.push_back(std::move(s));
    }
  }
  // Slots keep the order of the rows, so the earliest repository wins a shared key. Sorting first
  // would let the name decide instead.
  dedup_skills_by_key(out.skills);
  sort_skills_by_name(out.skills);
  co_return out;
}

awaitable<Result<models::SkillDiscoveryResult>> discover_repo_skills(
    RepoFetchEnv env, const database::Database& db, std::string owner, std::string name) {
  auto repos = co_await read_repos(db);
  if (!repos) {
    co_return fail(repos.error());
  }
  models::SkillDiscoveryResult out;
  auto it = std::find_if(repos->begin(), repos->end(), [&](const models::SkillRepo& r) {
    return r.owner == owner && r.name == name;
  });
  // An unknown or disabled repository gives an empty result, not an error. A failed fetch below is
  // likewise reported in failures while the call succeeds.
  if (it == repos->end() || !it->enabled) {
    co_return out;
  }
  const models::SkillRepo repo = *it;
  auto r = co_await discover_skills_in_repo(env, repo, false);
  if (!r) {
    TLOG_WARN(kDiscoveryLogTarget, "获取仓库 {}/{} 技能失败: {}", repo.owner, repo.name,
              r.error().display());
    out.failures.push_back(make_repo_failure(repo, r.error().display()));
    co_return out;
  }
  if (r->from_head) {
    co_await write_back(db, repo, r->resolved_branch);
  }
  out.skills = std::move(r->skills);
  dedup_skills_by_key(out.skills);
  sort_skills_by_name(out.skills);
  co_return out;
}

}  // namespace tallowby::services::skills
