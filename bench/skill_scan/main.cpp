// The archive scan of discovery over a generated repository archive: 30,000 entries, of which
// 2,000 are SKILL.md files in 100 groups and 300 are links to folders (to the groups and to
// single skills), the rest small files. The archive is read from its file; prints the scan's
// time and the peak resident memory.
//
//   bench_skill_scan [entries] [skills] [links]      (defaults 30000, 2000 and 300)

#include <fmt/format.h>
#include <stdlib.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/proc_status.hpp"
#include "services/skills/scan.hpp"

namespace {

namespace fs = std::filesystem;
namespace sk = tallowby::services::skills;

// Adds one entry under repo-main/, the archive's single top folder. The source is created with a
// last argument of 0, so libzip neither copies nor frees the bytes: it reads them from `keep` when
// zip_close writes the archive.
void add(zip_t* z, std::vector<std::string>& keep, const std::string& name, std::string body,
         bool link = false) {
  keep.push_back(std::move(body));
  zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
  const zip_int64_t i = zip_file_add(z, ("repo-main/" + name).c_str(), src, ZIP_FL_OVERWRITE);
  if (i < 0) {
    fmt::print(stderr, "zip_file_add {}: {}\n", name, zip_strerror(z));
    std::exit(1);
  }
  if (link) {
    // A Unix mode sits in the high 16 bits of the external attributes; 0120777 is a symbolic link
    // with full permissions, and the entry's body is then the link's target.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                     0120777u << 16);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 30000;
  const int skills = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int links = argc > 3 ? std::atoi(argv[3]) : 300;
  char pattern[] = "/tmp/bench-skill-scan-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path archive = dir / "repo.zip";
  {
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    std::vector<std::string> keep;
    // Growing the vector could move short strings whose bytes lie inside the string object,
    // leaving libzip with stale pointers. The defaults add 29,999 bodies, within the 30,000
    // reserved.
    keep.reserve(static_cast<std::size_t>(entries));
    zip_dir_add(z, "repo-main", 0);
    // Starts at 1 because the repo-main folder is itself an entry.
    int made = 1;
    for (int i = 0; i < skills; ++i, ++made) {
      add(z, keep, fmt::format("skills/group-{:02}/skill-{:04}/SKILL.md", i % 100, i),
          fmt::format("---\nname: skill-{:04}\ndescription: Skill number {} of the bench\n---\n"
                      "Body text of the skill.\n",
                      i, i));
    }
    for (int i = 0; i < links; ++i, ++made) {
      // Targets are relative to aliases/. Even numbers link to a group, odd ones to a single
      // skill: 3 gives ../skills/group-03/skill-0003.
      const std::string target = i % 2 == 0 ? fmt::format("../skills/group-{:02}", i % 100)
                                            : fmt::format("../skills/group-{:02}/skill-{:04}",
                                                          i % 100, i % skills);
      add(z, keep, fmt::format("aliases/link-{:03}", i), target, true);
    }
    // Fills up to `entries`, adding nothing if that count is already reached. By default 2,301
    // entries exist here, so 27,699 files follow, 13 or 14 per skill.
    for (int i = 0; made < entries; ++i, ++made) {
      add(z, keep, fmt::format("skills/group-{:02}/skill-{:04}/files/f{}.txt", i % 100,
                               i % skills, i),
          std::string(200, 'x'));
    }
    // The bodies are read here, so `keep` must still be alive; both it and the archive handle are
    // gone before the scan is measured.
    if (zip_close(z) != 0) {
      fmt::print(stderr, "zip_close: {}\n", zip_strerror(z));
      return 1;
    }
  }
  // Without the reset, the peak from building the archive could hide the scan's.
  tallowby::bench::reset_peak_rss();
  const double base = tallowby::bench::proc_status_mib("VmHWM");
  tallowby::models::SkillRepo repo;
  repo.owner = "bench";
  repo.name = "repo";
  repo.branch = "main";
  const auto start = std::chrono::steady_clock::now();
  auto found = sk::scan_repo_archive(archive, repo, sk::RepoHostKind::GitHub);
  const auto end = std::chrono::steady_clock::now();
  if (!found) {
    fmt::print(stderr, "scan failed: {}\n", found.error().display());
    return 1;
  }
  fmt::print("scan of {} entries ({} skills, {} folder links): {:.1f} ms, {} skills listed\n",
             entries, skills, links, std::chrono::duration<double, std::milli>(end - start).count(),
             found->size());
  // The first figure covers the whole process, so the scan's share is its rise over `base`.
  fmt::print("peak memory {:.1f} MiB (VmHWM; {:.1f} MiB before the scan)\n",
             tallowby::bench::proc_status_mib("VmHWM"), base);
  fs::remove_all(dir);
  return 0;
}
