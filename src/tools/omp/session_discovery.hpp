#pragma once
// Where Oh My Pi keeps its sessions: PI_CODING_AGENT_SESSION_DIR taken as it is, else the
// "sessions" folder of its agent directory; and its session files for the usage import. The
// file format and layouts are Pi's.

#include <filesystem>
#include <vector>

#include "core/result.hpp"
#include "tools/pi/session_discovery.hpp"

namespace tallowby::tools::omp {

pi::PiSessionDiscovery omp_session_dir_source();
// Oh My Pi's files for the usage import; when its root is Pi's too, only the files whose first
// line is a title entry.
Result<std::vector<std::filesystem::path>> discover_omp_session_files();

}  // namespace tallowby::tools::omp
