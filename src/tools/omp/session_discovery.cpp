#include "tools/omp/session_discovery.hpp"

#include <cstdlib>

#include "core/unicode.hpp"
#include "tools/omp/omp_config.hpp"

namespace tallowby::tools::omp {

using pi::PiSessionAvailable;
using pi::PiSessionDiscovery;
using pi::PiSessionRequiresProjectContext;
using pi::PiSessionUnavailable;
using Path = std::filesystem::path;

PiSessionDiscovery omp_session_dir_source() {
  if (auto env = pi::pi_session_dir_variable()) {
    const Path path(*env);
    if (path.is_absolute()) {
      return PiSessionAvailable{path, false};
    }
    return PiSessionRequiresProjectContext{core::utf8_lossy(*env)};
  }
  auto dir = get_omp_config_dir();
  if (!dir) {
    return PiSessionUnavailable{dir.error().display()};
  }
  return PiSessionAvailable{*dir / "sessions", true};
}

Result<std::vector<Path>> discover_omp_session_files() {
  return pi::discovered_session_files(omp_session_dir_source(), "Oh My Pi");
}

}  // namespace tallowby::tools::omp
