#include "tools/copilot_vscode/targets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "core/unicode.hpp"
#include "models/record.hpp"
#include "models/record_impl.hpp"
#include "platform/xdg.hpp"

namespace tallowby::tools::copilot_vscode {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTargetsLog = "tallowby_lib::copilot_vscode::targets";
constexpr std::string_view kTargetsFileName = "chatLanguageModels.json";

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

struct VsCodeUseDefaultFlags {
  bool language_models = false;
};
struct VsCodeStoredProfile {
  std::string location;
  std::string name;
  std::optional<VsCodeUseDefaultFlags> use_default_flags;
};
struct VsCodeStorage {
  std::vector<VsCodeStoredProfile> user_data_profiles;
};

// VS Code's `storage.json`, as far as the profiles go: other keys are ignored, a read key given
// twice in one object is refused.
const models::RecordDesc<VsCodeUseDefaultFlags>& record_desc(models::Tag<VsCodeUseDefaultFlags>) {
  static const auto d =
      models::record<VsCodeUseDefaultFlags>("VsCodeUseDefaultFlags")
          .field("languageModels", &VsCodeUseDefaultFlags::language_models, models::UseDefault{});
  return d;
}
const models::RecordDesc<VsCodeStoredProfile>& record_desc(models::Tag<VsCodeStoredProfile>) {
  using P = VsCodeStoredProfile;
  static const auto d = models::record<P>("VsCodeStoredProfile")
                            .field("location", &P::location, models::UseDefault{})
                            .field("name", &P::name, models::UseDefault{})
                            .field("useDefaultFlags", &P::use_default_flags, models::DefaultNone{});
  return d;
}
const models::RecordDesc<VsCodeStorage>& record_desc(models::Tag<VsCodeStorage>) {
  static const auto d =
      models::record<VsCodeStorage>("VsCodeStorage")
          .field("userDataProfiles", &VsCodeStorage::user_data_profiles, models::UseDefault{});
  return d;
}


// `storage.json`'s profiles.
Result<std::vector<VsCodeStoredProfile>> read_profiles(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return std::vector<VsCodeStoredProfile>{};  // no metadata: no named profiles, nothing logged
  }
  const auto own = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(own)) {
    return fail(AppError::invalid_input(
        fmt::format("VS Code profile metadata is not a regular file: {}", path.string())));
  }
  const auto size = fs::file_size(path, ec);
  if (ec) {
    return fail(AppError::io(path.string(), ec));
  }
  if (size > kMaxProfileMetadataBytes) {
    return fail(
        AppError::invalid_input(fmt::format("VS Code profile metadata exceeds {} MiB: {}",
                                            kMaxProfileMetadataBytes >> 20, path.string())));
  }
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    return fail(AppError::io(path.string(), bytes.error()));
  }
  if (!core::is_valid_utf8(*bytes)) {
    return fail(
        AppError::io(path.string(), std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  auto storage = models::from_text<VsCodeStorage>(*bytes);
  if (!storage) {
    return fail(AppError::json(path.string(), storage.error().display()));
  }
  return std::move(storage->user_data_profiles);
}

// A relative path of plain components only.
bool is_plain_relative(const fs::path& location) {
  if (location.has_root_path() || location.empty()) {
    return false;
  }
  for (const fs::path& part : location) {
    if (part == "." || part == ".." || part.empty()) {
      return false;
    }
  }
  return true;
}

bool lies_within(const fs::path& base, const fs::path& candidate) {
  auto b = base.begin();
  auto c = candidate.begin();
  for (; b != base.end(); ++b, ++c) {
    if (c == candidate.end() || *b != *c) {
      return false;
    }
  }
  return true;
}

void add_profiles(VsCodeInstallation installation, const fs::path& user_dir,
                  std::vector<VsCodeSyncTarget>& out) {
  const fs::path profiles_dir = user_dir / "profiles";
  if (!is_dir(profiles_dir)) {
    return;
  }
  auto profiles = read_profiles(user_dir / "globalStorage" / "storage.json");
  if (!profiles) {
    TLOG_WARN(kTargetsLog, "Failed to read VS Code profile metadata from {}: {}", user_dir.string(),
              profiles.error().display());
    return;
  }
  for (const VsCodeStoredProfile& profile : *profiles) {
    if (out.size() >= kMaxSyncTargets) {
      return;
    }
    const std::string name(core::trim_white_space(profile.name));
    const std::string location(core::trim_white_space(profile.location));
    if (name.empty() || location.empty() || !is_plain_relative(location)) {
      continue;
    }
    const fs::path profile_dir = profiles_dir / location;
    if (!is_dir(profile_dir)) {
      continue;
    }
    std::error_code ec1;
    std::error_code ec2;
    const fs::path canonical_profile = fs::canonical(profile_dir, ec1);
    const fs::path canonical_root = fs::canonical(profiles_dir, ec2);
    if (ec1 || ec2 || !lies_within(canonical_root, canonical_profile)) {
      continue;
    }
    std::string slashed = location;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const bool shared = slashed == "builtin/agents" ||
                        (profile.use_default_flags && profile.use_default_flags->language_models);
    out.push_back(vscode_profile_target(installation, user_dir, name, profile_dir, shared));
  }
}

}  // namespace

VsCodeSyncTarget vscode_profile_target(VsCodeInstallation installation, const fs::path& user_dir,
                                       const std::optional<std::string>& name,
                                       const fs::path& profile_dir, bool uses_default_models) {
  if (!name) {
    return {"Default", user_dir / kTargetsFileName, installation, true};
  }
  return {*name, (uses_default_models ? user_dir : profile_dir) / kTargetsFileName, installation, false};
}

std::vector<std::string> list_vscode_sync_targets(const fs::path& config_root) {
  std::vector<VsCodeSyncTarget> found;
  const std::pair<VsCodeInstallation, const char*> builds[] = {
      {VsCodeInstallation::Stable, "Code"}, {VsCodeInstallation::Insiders, "Code - Insiders"}};
  for (const auto& [installation, folder] : builds) {
    if (found.size() >= kMaxSyncTargets) {
      break;
    }
    const fs::path user_dir = config_root / folder / "User";
    if (!is_dir(user_dir)) {
      continue;
    }
    found.push_back(vscode_profile_target(installation, user_dir, std::nullopt, {}, true));
    add_profiles(installation, user_dir, found);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const VsCodeSyncTarget& a, const VsCodeSyncTarget& b) {
                     if (a.installation != b.installation) {
                       return a.installation < b.installation;
                     }
                     if (a.is_default != b.is_default) {
                       return a.is_default;
                     }
                     return a.name < b.name;
                   });
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (const VsCodeSyncTarget& target : found) {
    paths.push_back(core::utf8_lossy(target.path.string()));
  }
  return paths;
}

std::vector<std::string> list_vscode_sync_targets() {
  return list_vscode_sync_targets(platform::config_home());
}

}  // namespace tallowby::tools::copilot_vscode
