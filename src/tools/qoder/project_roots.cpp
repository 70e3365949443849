#include "tools/qoder/project_roots.hpp"

#include "tools/qoder/qoder_settings.hpp"

namespace tallowby::tools::qoder {

std::vector<std::filesystem::path> qoder_project_roots(
    std::span<const settings::QoderEdition> editions) {
  std::vector<std::filesystem::path> roots;
  roots.reserve(editions.size());
  for (const auto edition : editions) {
    roots.push_back(qoder_config_dir(edition == settings::QoderEdition::Cn) / "projects");
  }
  return roots;
}

}  // namespace tallowby::tools::qoder
