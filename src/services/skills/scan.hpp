#pragma once
// The skills of a downloaded repository archive, listed without extracting it: only the SKILL.md
// files (at most 256 KiB each) and the targets of link entries are read, links are followed
// without leaving the repository or looping, a skill folder inside another is no skill of its
// own, and one skill is kept per folder name. Bounded by an entry count and two byte budgets.
// Runs on a blocking worker; used by discovery.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "models/discovery_records.hpp"
#include "models/installed_skill.hpp"
#include "services/skills/repo_ref.hpp"
#include "services/skills/skill_folders.hpp"

namespace tallowby::services::skills {

inline constexpr std::string_view kDiscoveryLogTarget = "tallowby_lib::services::skill::discovery";

struct ScanLimits {
  std::uint64_t max_entries = 30000;
  std::uint64_t read_bytes = 33'554'432;     // 32 MiB of SKILL.md texts and link targets
  std::uint64_t metadata_bytes = 8'388'608;  // 8 MiB of names, descriptions and folder texts
  std::size_t skill_md_cap = 262'144;
  std::size_t link_target_cap = 4096;
};

// The running totals of one scan.
struct ScanBudget {
  ScanLimits limits;
  std::uint64_t read = 0;
  std::uint64_t metadata = 0;
};

// Adds `n` (saturating); past the limit "ARCHIVE_TOO_LARGE" ("32") and the total stays.
Status charge_read_budget(ScanBudget& budget, std::uint64_t n);
// Name, description and folder-text lengths; past the limit "ARCHIVE_TOO_LARGE" ("8").
Status charge_metadata_budget(ScanBudget& budget, const SkillMetadata& meta,
                              std::uint64_t folder_len);
// The target text of `link_bytes` read from a link entry (at most cap + 1 bytes, all charged):
// none when longer than the cap or not UTF-8; trimmed otherwise.
Result<std::optional<std::string>> link_target_from_bytes(ScanBudget& budget,
                                                          std::string_view link_bytes);

// The link's target as a root-relative path text, or none when it leaves the root.
std::optional<std::string> resolve_link_target(std::string_view link_path, std::string_view target);
// `path` with every link prefix replaced by its target; none on a cycle.
std::optional<std::string> resolve_through_links(std::string_view path,
                                                 const std::map<std::string, std::string>& links);
bool is_inside_accepted_dir(std::string_view dir, const std::set<std::string>& accepted);
// By depth, then directory bytes; then one skill per lower-cased folder name.
void order_and_dedup_scan_result(std::vector<models::DiscoverableSkill>& skills);

// One found skill folder as the record discovery and the update check hand on.
models::DiscoverableSkill build_discoverable_skill(const SkillMetadata& meta,
                                                   std::string_view folder,
                                                   std::string_view skill_md_path,
                                                   const models::SkillRepo& repo,
                                                   RepoHostKind kind);

// `repo.branch` must be the branch of this archive.
Result<std::vector<models::DiscoverableSkill>> scan_repo_archive(
    const std::filesystem::path& archive, const models::SkillRepo& repo, RepoHostKind kind,
    const ScanLimits& limits = {});

}  // namespace tallowby::services::skills
