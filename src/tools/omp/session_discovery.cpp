#include "tools/omp/session_discovery.hpp"

#include <cstdlib>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "live/predicates.hpp"
#include "tools/omp/omp_config.hpp"
#include "core/fs.hpp"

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

namespace {

// Whether the file's first line (at most 4096 bytes) is an Oh My Pi title entry.
bool starts_with_title_entry(const Path& file) {
  auto opened = core::fs::open_regular_file(file);
  if (!opened || !*opened) {
    return false;
  }
  std::string head(4096, '\0');
  auto got = (*opened)->read_at(head.data(), head.size(), 0);
  head.resize(got ? *got : 0);
  const auto line = core::trim_white_space(std::string_view(head).substr(0, head.find('\n')));
  if (!core::is_valid_utf8(line)) {
    return false;
  }
  auto v = json::parse(line);
  const auto* type = v && v->is_object() ? json::find_string(*v, "type") : nullptr;
  return type != nullptr && *type == "title";
}

// The folder with links and relative parts resolved, or as it is when that cannot be done.
Path canonical_or_same(const Path& p) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(p, ec);
  return ec ? p : resolved;
}

}  // namespace

Result<std::vector<Path>> discover_omp_session_files() {
  const auto discovery = omp_session_dir_source();
  auto files = TRY(pi::discovered_session_files(discovery, "Oh My Pi"));
  // Sharing Pi's folder, only the files Oh My Pi began with a title line are its own.
  const auto* omp = std::get_if<PiSessionAvailable>(&discovery);
  const auto pi_discovery = pi::pi_session_dir_source();
  const auto* pi = std::get_if<PiSessionAvailable>(&pi_discovery);
  if (omp != nullptr && pi != nullptr &&
      live::any_canonical_path_in({omp->root}, {canonical_or_same(pi->root)})) {
    std::erase_if(files, [](const Path& f) { return !starts_with_title_entry(f); });
  }
  return files;
}

}  // namespace tallowby::tools::omp
