/*
 * Finds the skills in a downloaded repository zip by its SKILL.md files, whether stored directly
 * or reached through symbolic links. scan_repo_archive makes three passes that build on each
 * other: the first collects files and links, the second follows links to SKILL.md files, and the
 * third repeats known skills under linked folders. A single ScanBudget runs through all of them,
 * and exceeding it ends the scan with an error, while an unusable link or entry name is merely
 * skipped. Sorting by depth then lets an outer skill hide those nested inside it, and the last
 * step keeps one skill per folder name.
 */
#include "services/skills/scan.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <limits>

#include "core/unicode.hpp"
#include "core/unicode_case.hpp"
#include "services/skills/archive.hpp"
#include "services/skills/store.hpp"

namespace tallowby::services::skills {

namespace {

constexpr std::size_t kReadPiece = 8192;

AppError too_large(std::string_view limit_mb) {
  return AppError::message(
      archive_error_text("ARCHIVE_TOO_LARGE", {{"limit_mb", std::string(limit_mb)}},
                         "checkZipContent"));
}

AppError entry_error(zip_t* z) {
  return AppError::message(fmt::format("Failed to read ZIP entry: {}", zip_strerror(z)));
}

// Compares against the room left above `a` before adding, so the sum cannot wrap round to a small
// number and slip under a limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Paths are compared and cut as text with '/' everywhere below, so native separators are unified
// here.
std::string text_of(const fs::path& p) {
  std::string s = path_text(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Up to `cap` bytes of the entry, each piece charged to the read budget when one is given.
Result<std::string> read_entry_capped(zip_t* z, zip_uint64_t index, std::size_t cap,
                                      ScanBudget* budget) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (f == nullptr) {
    return fail(entry_error(z));
  }
  std::string out;
  std::string piece(kReadPiece, '\0');
  while (cap > 0) {
    // Asks for no more than the cap still allows: with a cap of 10000, full reads take 8192 and
    // then 1808 bytes. A longer entry is cut at the cap without an error.
    const zip_int64_t n = zip_fread(f, piece.data(), std::min(cap, kReadPiece));
    if (n < 0) {
      // The message belongs to the open entry, so it is copied into the error before zip_fclose
      // releases it.
      AppError e = AppError::message(
          fmt::format("Failed to read ZIP entry: {}", zip_file_strerror(f)));
      zip_fclose(f);
      return fail(std::move(e));
    }
    if (n == 0) {
      break;
    }
    // Charged by bytes actually unpacked rather than by a size the archive declares, so the scan
    // stops as soon as the budget is passed.
    if (auto st = budget ? charge_read_budget(*budget, static_cast<std::uint64_t>(n)) : Status{};
        !st) {
      zip_fclose(f);
      return fail(st.error());
    }
    out.append(piece.data(), static_cast<std::size_t>(n));
    cap -= static_cast<std::size_t>(n);
  }
  zip_fclose(f);
  return out;
}

bool is_link_entry(zip_t* z, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) != 0) {
    return false;
  }
  // The high 16 bits hold the Unix mode. A symbolic link has both bits of 0xA000 set, while a
  // regular file (0x8000) has only one and a directory (0x4000) neither.
  const zip_uint32_t mode = attributes >> 16;
  return (mode & 0xA000) == 0xA000;
}

bool is_dir_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The slash in the suffix keeps names such as "MY-SKILL.md" from matching.
bool names_skill_md(std::string_view link) {
  return link == "SKILL.md" || link.ends_with("/SKILL.md");
}

std::size_t slash_count(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '/')); }

struct FoundSkill {
  std::string folder;
  std::string skill_md;
  SkillMetadata meta;
};

std::string folder_name_lower(std::string_view directory) {
  const auto slash = directory.rfind('/');
  return core::unicode_lower(slash == std::string_view::npos ? directory : directory.substr(slash + 1));
}

}  // namespace

// Reaching the limit exactly is allowed. A refused charge leaves the budget as it was, and the
// error gives the limit in whole megabytes, rounded down.
Status charge_read_budget(ScanBudget& budget, std::uint64_t n) {
  const std::uint64_t next = saturating_add(budget.read, n);
  if (next > budget.limits.read_bytes) {
    return fail(too_large(std::to_string(budget.limits.read_bytes / (1024 * 1024))));
  }
  budget.read = next;
  return {};
}

// Bounds the memory kept for results, counting the bytes of name, description and folder. A
// missing field counts as zero, and the three are charged together or not at all.
Status charge_metadata_budget(ScanBudget& budget, const SkillMetadata& meta,
                              std::uint64_t folder_len) {
  std::uint64_t next = saturating_add(budget.metadata, meta.name ? meta.name->size() : 0);
  next = saturating_add(next, meta.description ? meta.description->size() : 0);
  next = saturating_add(next, folder_len);
  if (next > budget.limits.metadata_bytes) {
    return fail(too_large(std::to_string(budget.limits.metadata_bytes / (1024 * 1024))));
  }
  budget.metadata = next;
  return {};
}

Result<std::optional<std::string>> link_target_from_bytes(ScanBudget& budget,
                                                          std::string_view link_bytes) {
  // Charged before the checks, so link texts that are then refused still use up budget.
  TRY_VOID(charge_read_budget(budget, link_bytes.size()));
  if (link_bytes.size() > budget.limits.link_target_cap || !core::is_valid_utf8(link_bytes)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(core::trim_white_space(link_bytes)));
}

// Resolves a target against the folder of the link, by text alone. For example,
// "skills/a/SKILL.md" with "../../shared/SKILL.md" starts from [skills, a], drops both and gives
// "shared/SKILL.md". Absolute targets, those climbing above the root and those ending at the root
// itself give nothing.
std::optional<std::string> resolve_link_target(std::string_view link_path,
                                               std::string_view target) {
  if (target.empty() || target.front() == '/' || target.front() == '\\') {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  {
    std::string_view parent = link_path;
    const auto slash = parent.rfind('/');
    parent = slash == std::string_view::npos ? std::string_view() : parent.substr(0, slash);
    std::size_t start = 0;
    while (start <= parent.size() && !parent.empty()) {
      const auto end = parent.find('/', start);
      const std::string_view piece =
          parent.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!piece.empty() && piece != ".") {
        parts.emplace_back(piece);
      }
      if (end == std::string_view::npos) {
        break;
      }
      start = end + 1;
    }
  }
  std::size_t start = 0;
  // `start` may equal the size after a trailing separator; the empty piece found there is ignored.
  while (start <= target.size()) {
    const auto end = target.find_first_of("/\\", start);
    const std::string_view piece =
        target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece == "..") {
      if (parts.empty()) {
        return std::nullopt;
      }
      parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.emplace_back(piece);
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  if (parts.empty()) {
    return std::nullopt;
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) {
      out += '/';
    }
    out += p;
  }
  return out;
}

// Replaces the shortest prefix that is a link and starts over, until no prefix is one. With a -> b
// and b/c -> d, "a/c/SKILL.md" becomes "b/c/SKILL.md" and then "d/SKILL.md". The result need not
// exist in the archive.
std::optional<std::string> resolve_through_links(std::string_view path,
                                                 const std::map<std::string, std::string>& links) {
  std::set<std::string> used;
  std::string x(path);
  for (;;) {
    bool replaced = false;
    std::size_t pos = 0;
    while (true) {
      const auto slash = x.find('/', pos);
      const std::string prefix = slash == std::string::npos ? x : x.substr(0, slash);
      auto it = links.find(prefix);
      if (it != links.end()) {
        // Each link may be used once per path, which ends cycles such as a -> b, b -> a and bounds
        // the number of rounds.
        if (!used.insert(prefix).second) {
          return std::nullopt;
        }
        x = it->second + x.substr(prefix.size());
        replaced = true;
        break;
      }
      if (slash == std::string::npos) {
        break;
      }
      pos = slash + 1;
    }
    if (!replaced) {
      return x;
    }
  }
}

// Tests the folder itself and then each parent: "a/b/c", "a/b", "a". Cutting at slashes means "ab"
// is not inside "a". The walk from a non-empty folder never reaches "", so the caller checks for a
// root skill separately.
bool is_inside_accepted_dir(std::string_view dir, const std::set<std::string>& accepted) {
  std::string d(dir);
  for (;;) {
    if (accepted.contains(d)) {
      return true;
    }
    const auto slash = d.rfind('/');
    if (slash == std::string::npos) {
      return false;
    }
    d.resize(slash);
  }
}

// The shallowest skill wins among equal last folder names, ignoring case, and text order breaks
// ties: of "skills/pdf" and "other/PDF" only "other/PDF" stays. The sort has to come first because
// the filter keeps the first one seen.
void order_and_dedup_scan_result(std::vector<models::DiscoverableSkill>& skills) {
  std::stable_sort(skills.begin(), skills.end(), [](const auto& a, const auto& b) {
    const std::size_t da = slash_count(a.directory);
    const std::size_t db = slash_count(b.directory);
    if (da != db) {
      return da < db;
    }
    return a.directory < b.directory;
  });
  std::set<std::string> seen;
  std::erase_if(skills, [&](const models::DiscoverableSkill& s) {
    return !seen.insert(folder_name_lower(s.directory)).second;
  });
}

// The SKILL.md path is passed separately because it cannot be derived from `folder`: for a skill
// at the root, the caller passes the repository name as folder while the file is plain "SKILL.md".
models::DiscoverableSkill build_discoverable_skill(const SkillMetadata& meta,
                                                   std::string_view folder,
                                                   std::string_view skill_md_path,
                                                   const models::SkillRepo& repo,
                                                   RepoHostKind kind) {
  models::DiscoverableSkill s;
  s.key = fmt::format("{}/{}:{}", repo.owner, repo.name, folder);
  s.name = meta.name ? *meta.name : std::string(folder);
  s.description = meta.description ? *meta.description : std::string();
  s.directory = std::string(folder);
  s.readme_url =
      build_readme_url(kind, repo.host, repo.owner, repo.name, repo.branch, skill_md_path);
  s.repo_host = repo.host;
  s.repo_owner = repo.owner;
  s.repo_name = repo.name;
  s.repo_branch = repo.branch;
  return s;
}

Result<std::vector<models::DiscoverableSkill>> scan_repo_archive(const fs::path& archive_path,
                                                                 const models::SkillRepo& repo,
                                                                 RepoHostKind kind,
                                                                 const ScanLimits& limits) {
  ZipArchive archive = TRY(ZipArchive::open_downloaded(archive_path));
  zip_t* z = static_cast<zip_t*>(archive.native());
  const std::uint64_t count = archive.entry_count();
  // Must precede the lookup of entry 0 below, which needs at least one entry.
  if (count == 0) {
    return fail(AppError::message(archive_error_text("EMPTY_ARCHIVE", {}, "checkRepoUrl")));
  }
  if (count > limits.max_entries) {
    return fail(AppError::message(archive_error_text(
        "ARCHIVE_TOO_MANY_ENTRIES",
        {{"count", std::to_string(count)}, {"limit", std::to_string(limits.max_entries)}},
        "checkZipContent")));
  }
  const char* first = zip_get_name(z, 0, ZIP_FL_ENC_GUESS);
  if (first == nullptr) {
    return fail(entry_error(z));
  }
  // The first component of the first entry is taken as the top folder; entries under another one
  // are skipped, and paths from here on leave it out.
  const std::string root = [&] {
    const std::string_view n(first);
    return std::string(n.substr(0, n.find('/')));
  }();
  ScanBudget budget{limits, 0, 0};
  std::vector<FoundSkill> found;
  std::vector<std::pair<std::string, std::string>> links;

  // First pass: SKILL.md files and link entries.
  for (zip_uint64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(z, i, ZIP_FL_ENC_GUESS);
    if (raw == nullptr) {
      return fail(entry_error(z));
    }
    const std::string_view stored(raw);
    if (is_dir_name(stored)) {
      continue;
    }
    auto safe = safe_entry_name(stored);
    if (!safe) {
      continue;
    }
    auto it = safe->begin();
    if (it == safe->end() || it->string() != root) {
      continue;
    }
    fs::path rel;
    bool climbs = false;
    for (++it; it != safe->end(); ++it) {
      if (it->empty() || *it == ".") {
        continue;
      }
      // Any ".." refuses the entry, even one that would stay inside, as "a/../b" does.
      climbs = climbs || *it == "..";
      rel /= *it;
    }
    if (rel.empty() || climbs) {
      continue;
    }
    const std::string rel_text = text_of(rel);
    if (is_link_entry(z, i)) {
      // One byte beyond the cap is read so that link_target_from_bytes can tell an oversized
      // target from one that just fits. No budget is passed because that function charges the same
      // bytes.
      const std::string bytes = TRY(read_entry_capped(z, i, limits.link_target_cap + 1, nullptr));
      auto target = TRY(link_target_from_bytes(budget, bytes));
      if (!target) {
        continue;
      }
      auto resolved = resolve_link_target(rel_text, *target);
      if (!resolved) {
        continue;
      }
      // Drops a link to itself or to a folder above it, which would contain itself: "skills/loop"
      // with target "." resolves to "skills".
      if (rel_text == *resolved || rel_text.starts_with(*resolved + "/")) {
        continue;
      }
      links.emplace_back(rel_text, std::move(*resolved));
      continue;
    }
    if (rel.filename() != "SKILL.md") {
      continue;
    }
    const std::string folder = rel.has_parent_path() ? text_of(rel.parent_path()) : std::string();
    // The cap may cut through a multi-byte character, so the text is decoded leniently instead of
    // being refused.
    const std::string text =
        core::utf8_lossy(TRY(read_entry_capped(z, i, limits.skill_md_cap, &budget)));
    SkillMetadata meta = parse_skill_front_matter(text);
    TRY_VOID(charge_metadata_budget(budget, meta, folder.size()));
    found.push_back({folder, rel_text, std::move(meta)});
  }

  std::map<std::string, std::string> link_map;
  for (const auto& [from, to] : links) {
    // When a path occurs twice the later target wins in the map, while `links` keeps both.
    link_map[from] = to;
  }

  // Second pass: links to SKILL.md files.
  for (const auto& [link, target] : links) {
    if (!names_skill_md(link)) {
      continue;
    }
    auto through = resolve_through_links(link, link_map);
    if (!through) {
      continue;
    }
    // Link paths lack the top folder, so it is put back to match the name stored in the zip.
    const std::string stored = root + "/" + *through;
    const zip_int64_t index = zip_name_locate(z, stored.c_str(), 0);
    if (index < 0) {
      continue;
    }
    const auto idx = static_cast<zip_uint64_t>(index);
    // The entry found can still be a link, one the first pass dropped and so absent from the map;
    // its bytes are a target path, not skill text.
    if (is_dir_name(stored) || is_link_entry(z, idx)) {
      continue;
    }
    const auto slash = link.rfind('/');
    // The skill belongs to the folder holding the link, not to the folder of the file it points
    // to.
    const std::string folder = slash == std::string::npos ? std::string() : link.substr(0, slash);
    const std::string text =
        core::utf8_lossy(TRY(read_entry_capped(z, idx, limits.skill_md_cap, &budget)));
    SkillMetadata meta = parse_skill_front_matter(text);
    TRY_VOID(charge_metadata_budget(budget, meta, folder.size()));
    found.push_back({folder, link, std::move(meta)});
  }

  // Third pass: links to folders, chains included.
  std::set<std::string> paths;
  for (const FoundSkill& f : found) {
    paths.insert(f.skill_md);
  }
  // `found` grows inside the loop, so aliases are visited too and chains of links get followed.
  // Indexing and the copies of folder and metadata are needed because push_back may move the
  // elements.
  for (std::size_t fi = 0; fi < found.size(); ++fi) {
    for (const auto& [link, target] : links) {
      if (names_skill_md(link)) {
        continue;
      }
      const std::string folder = found[fi].folder;
      std::string alias;
      if (folder == target) {
        alias = link;
      } else if (folder.starts_with(target + "/")) {
        // With link "tools" to "shared", the skill "shared/pdf" also appears as "tools/pdf".
        alias = link + "/" + folder.substr(target.size() + 1);
      } else {
        continue;
      }
      const std::string alias_md = alias + "/SKILL.md";
      // A path already found is kept as it is, and an alias that runs through the same link twice
      // is dropped, which lets this growing loop end.
      if (paths.contains(alias_md) || !resolve_through_links(alias_md, link_map)) {
        continue;
      }
      const SkillMetadata meta = found[fi].meta;
      // Nothing is read again for an alias, but its copied metadata is charged, so many links to
      // one large skill still meet the limit.
      TRY_VOID(charge_metadata_budget(budget, meta, alias.size()));
      paths.insert(alias_md);
      found.push_back({alias, alias_md, meta});
    }
  }

  std::stable_sort(found.begin(), found.end(), [](const FoundSkill& a, const FoundSkill& b) {
    // The root counts as depth 0, "a" as 1 and "a/b" as 2; slash_count alone would put the root
    // and "a" level. Parents must come before their children for the nesting check below.
    const std::size_t da = a.folder.empty() ? 0 : slash_count(a.folder) + 1;
    const std::size_t db = b.folder.empty() ? 0 : slash_count(b.folder) + 1;
    if (da != db) {
      return da < db;
    }
    return a.folder < b.folder;
  });
  std::set<std::string> accepted;
  std::vector<models::DiscoverableSkill> out;
  for (const FoundSkill& f : found) {
    // Once a skill at the root is accepted, everything else counts as part of it.
    if (accepted.contains("") || is_inside_accepted_dir(f.folder, accepted)) {
      continue;
    }
    accepted.insert(f.folder);
    const std::string directory = f.folder.empty() ? repo.name : f.folder;
    out.push_back(build_discoverable_skill(f.meta, directory, f.skill_md, repo, kind));
  }
  order_and_dedup_scan_result(out);
  return out;
}

}  // namespace tallowby::services::skills
