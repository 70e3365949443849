#pragma once
// The Qoder CLI's sessions: both editions (global, then CN) keep Claude Code-style transcripts
// one folder deep below their `projects` folder. Listed with the Claude metadata parser (one scan
// cache per edition) under the provider id "qoder" with the edition's resume line, and read with
// the Claude transcript reader. Deletion stays refused by the session deleter.

#include <filesystem>
#include <string>
#include <vector>

#include "session_manager/model.hpp"
#include "session_manager/providers/utils.hpp"

namespace tallowby::session_manager::providers {

struct QoderEdition {
  Path config_dir;
  Path default_dir;  // "<home>/.qoder" or "<home>/.qoder-cn"
  bool cn = false;
};

// "qodercli --resume '<id>'", with QODER_CONFIG_DIR='<dir>' in front when the folder is not
// the default (CN: QODERCN_CONFIG_DIR and qoderclicn).
std::string qoder_resume_command(const QoderEdition& edition, std::string_view session_id);

std::vector<SessionMeta> scan_qoder_edition(const QoderEdition& edition, ScanCache& cache,
                                            bool& incomplete);
ScanCache& qoder_scan_cache(bool cn);

}  // namespace tallowby::session_manager::providers
