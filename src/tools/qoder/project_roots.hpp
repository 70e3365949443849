#pragma once
// The folders the Qoder CLI keeps its sessions in: "projects" inside each edition's
// configuration folder. The session manager reads and checks Qoder session files under them.

#include <filesystem>
#include <span>
#include <vector>

#include "settings/settings.hpp"

namespace tallowby::tools::qoder {

// One root per edition, in the order given: `qoder_config_dir` of the edition joined with
// "projects". Touches no file.
std::vector<std::filesystem::path> qoder_project_roots(
    std::span<const settings::QoderEdition> editions);

}  // namespace tallowby::tools::qoder
