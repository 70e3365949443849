#include "session_manager/providers/pi_profiles.hpp"

#include <fmt/format.h>

#include "session_manager/providers/utils.hpp"

namespace tallowby::session_manager::providers {

namespace {

AppError relative_dir_error(std::string_view display_name) {
  return AppError::message(
      fmt::format("Relative {} session directory cannot be globally resolved", display_name));
}

Result<std::optional<Path>> pi_session_dir_entry() {
  return pi_profile_session_dir(pi_session_profile());
}

Result<std::optional<Path>> omp_session_dir_entry() {
  return pi_profile_session_dir(omp_session_profile());
}

}  // namespace

json::Value pi_session_discovery_status(const PiSessionDiscovery& discovery) {
  return std::visit(
      [](const auto& d) -> json::Value {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, PiSessionAvailable>) {
          return {{"status", "available"}};
        } else if constexpr (std::is_same_v<T, PiSessionRequiresProjectContext>) {
          return {{"status", "requires_project_context"}, {"configuredPath", d.configured_path}};
        } else {
          return {{"status", "unavailable"}, {"reason", d.reason}};
        }
      },
      discovery);
}

const PiSessionProfile& pi_session_profile() {
  static const PiSessionProfile profile{.provider_id = "pi",
                                        .display_name = "Pi",
                                        .root_resolver = &pi_session_dir_source,
                                        .accepts_title_entries = false,
                                        .normalizes_model_changes = false,
                                        .session_dir = &pi_session_dir_entry};
  return profile;
}

const PiSessionProfile& omp_session_profile() {
  static const PiSessionProfile profile{.provider_id = "omp",
                                        .display_name = "Oh My Pi",
                                        .root_resolver = &omp_session_dir_source,
                                        .accepts_title_entries = true,
                                        .normalizes_model_changes = true,
                                        .session_dir = &omp_session_dir_entry};
  return profile;
}

const PiSessionProfile* find_pi_session_profile(std::string_view provider_id) {
  for (const auto* p : {&pi_session_profile(), &omp_session_profile()}) {
    if (p->provider_id == provider_id) {
      return p;
    }
  }
  return nullptr;
}

Result<std::optional<Path>> pi_profile_session_dir(const PiSessionProfile& profile) {
  auto discovery = profile.root_resolver();
  if (auto* a = std::get_if<PiSessionAvailable>(&discovery)) {
    return std::optional<Path>(std::move(a->root));
  }
  if (auto* u = std::get_if<PiSessionUnavailable>(&discovery)) {
    return fail(AppError::message(std::move(u->reason)));
  }
  return std::optional<Path>();
}

Result<Path> resolve_pi_session_dir(const PiSessionProfile& profile) {
  auto dir = TRY(profile.session_dir());
  if (!dir) {
    return fail(relative_dir_error(profile.display_name));
  }
  return std::move(*dir);
}

Result<PiSessionRoot> pi_active_session_root(const PiSessionProfile& profile) {
  auto discovery = profile.root_resolver();
  if (auto* a = std::get_if<PiSessionAvailable>(&discovery)) {
    return PiSessionRoot{std::move(a->root), a->default_layout};
  }
  if (auto* u = std::get_if<PiSessionUnavailable>(&discovery)) {
    return fail(AppError::message(std::move(u->reason)));
  }
  return fail(relative_dir_error(profile.display_name));
}

std::vector<Path> pi_profile_session_roots(const PiSessionProfile& profile) {
  auto discovery = profile.root_resolver();
  if (auto* a = std::get_if<PiSessionAvailable>(&discovery)) {
    return {std::move(a->root)};
  }
  return {};
}

Result<std::vector<Path>> pi_profile_session_files(const PiSessionProfile& profile) {
  return tools::pi::discovered_session_files(profile.root_resolver(), profile.display_name);
}

}  // namespace tallowby::session_manager::providers
