/*
 * Lists one Qoder edition's sessions: it gathers the .jsonl files lying directly in the folders
 * below `projects`, has scan_files_cached parse them or reuse cached results, then stamps the
 * provider id and resume command on the returned copies. The cache keeps what the Claude parser
 * gave, so the stamping is repeated at every listing.
 */
#include "session_manager/providers/qoder.hpp"

#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/claude/listing.hpp"

namespace tallowby::session_manager::providers {

std::string qoder_resume_command(const QoderEdition& edition, std::string_view session_id) {
  const auto command = fmt::format("{} --resume {}", edition.cn ? "qoderclicn" : "qodercli",
                                   shell_single_quote(session_id));
  // The comparison is purely textual: "/h/x/../.qoder" equals "/h/.qoder", but a link to the
  // default folder counts as another folder and gets the variable in front.
  if (edition.config_dir.lexically_normal() == edition.default_dir.lexically_normal()) {
    return command;
  }
  return fmt::format("{}={} {}", edition.cn ? "QODERCN_CONFIG_DIR" : "QODER_CONFIG_DIR",
                     shell_single_quote(edition.config_dir.string()), command);
}

std::vector<SessionMeta> scan_qoder_edition(const QoderEdition& edition, ScanCache& cache,
                                            bool& incomplete) {
  std::vector<Path> candidates;
  for (const auto& project : read_dir_for_scan(edition.config_dir / "projects", incomplete)) {
    if (!is_dir_for_scan(incomplete, project.path())) {
      continue;
    }
    for (const auto& file : read_dir_for_scan(project.path(), incomplete)) {
      if (is_real_file(file) && file.path().extension() == ".jsonl") {
        candidates.push_back(file.path());
      }
    }
  }
  auto sessions =
      scan_files_cached(cache, candidates, incomplete, claude::parse_claude_session_meta);
  for (auto& s : sessions) {
    s.provider_id = "qoder";
    s.resume_command = qoder_resume_command(edition, s.session_id);
  }
  return sessions;
}

// The editions need separate caches because a scan evicts entries outside its own candidates;
// sharing one would make them evict each other.
ScanCache& qoder_scan_cache(bool cn) {
  static ScanCache global;
  static ScanCache china;
  return cn ? china : global;
}

}  // namespace tallowby::session_manager::providers
