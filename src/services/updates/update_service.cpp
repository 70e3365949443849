#include "services/updates/update_service.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "platform/desktop_entry.hpp"

namespace tallowby::services::updates {

namespace {

AppError update_service_text(std::string t) { return AppError::message(std::move(t)); }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) {
      out += " / ";
    }
    out += p;
  }
  return out;
}

}  // namespace

std::string_view asset_name(InstallKind kind) {
  return kind == InstallKind::Portable ? "Linux-x64-Portable.zip" : "Linux-x64.pkg.zip";
}

std::string package_file_name(std::string_view version, std::string_view asset) {
  return fmt::format("Quillmark-Tallowby-v{}-{}", version, asset);
}

bool is_portable_folder(const std::filesystem::path& exe_dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(exe_dir / "portable.ini", ec);
}

bool is_portable_install() {
  auto exe = platform::current_exe_path();
  return exe && is_portable_folder(std::filesystem::path(*exe).parent_path());
}

UpdateService::UpdateService(UpdateDeps deps) : deps_(std::move(deps)) {
  deps_.client.cancel = &cancel_;
}

UpdateService::~UpdateService() {
  cancel_.store(true);
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (loop_.joinable()) {
    loop_.join();
  }
}

InstallKind UpdateService::install_kind() const {
  return deps_.install_kind ? deps_.install_kind()
                            : (is_portable_install() ? InstallKind::Portable : InstallKind::Msi);
}

Result<std::optional<Release>> UpdateService::fetch_verified_release() {
  auto current = parse_edition_version(deps_.current_version);
  if (!current) {
    return fail(update_service_text("当前定制版版本号无效"));
  }
  std::vector<std::string> failures;
  for (const std::string* site : {&deps_.sites.main, &deps_.sites.backup}) {
    auto body = fetch_limited(deps_.client, *site + std::string(kManifestPath), kManifestTimeout,
                              kManifestLimit);
    if (!body) {
      failures.push_back(body.error().display());
      continue;
    }
    auto release = check_manifest(*body, deps_.public_key);
    if (!release) {
      // The fixed text is what the caller sees; why the manifest did not read goes to the log.
      if (!release.error().reason.empty()) {
        TLOG_WARN(kLogTarget, "{} ({}): {}", release.error().text, core::url_origin_for_log(*site),
                  release.error().reason);
      }
      failures.push_back(std::move(release.error().text));
      continue;
    }
    // The first verified manifest decides; the other site is not asked.
    if (is_newer(*parse_edition_version(release->version), *current)) {
      return std::optional<Release>(std::move(*release));
    }
    return std::optional<Release>();
  }
  return fail(update_service_text(fmt::format("两站均未能提供有效更新清单（{}）", join(failures))));
}

std::vector<std::string> UpdateService::package_urls(std::string_view version,
                                                     std::string_view asset) const {
  const std::string file = package_file_name(version, asset);
  const std::string site_path = fmt::format("/docs/downloads/tallowby/v{}/{}", version, file);
  return {deps_.sites.download + "/downloads/tallowby/" + file, deps_.sites.main + site_path,
          deps_.sites.backup + site_path};
}

Result<SharedBytes> UpdateService::download_package(const Release& release, InstallKind kind) {
  std::lock_guard download(download_mu_);
  const Package& package =
      kind == InstallKind::Portable ? release.packages.portable : release.packages.msi;
  {
    std::lock_guard lock(ready_mu_);
    if (ready_ && ready_->version == release.version && ready_->bytes == package.bytes &&
        ready_->sha256 == package.sha256) {
      return ready_->data;
    }
  }
  downloading_.store(true);
  std::vector<std::string> failures;
  SharedBytes data;
  for (const auto& url : package_urls(release.version, asset_name(kind))) {
    auto body = fetch_limited(deps_.client, url, kPackageTimeout, package.bytes);
    if (!body) {
      failures.push_back(body.error().display());
      continue;
    }
    if (!package.matches(*body)) {
      failures.push_back("更新包校验失败");
      continue;
    }
    data = std::make_shared<const std::string>(std::move(*body));
    break;
  }
  if (!data) {
    downloading_.store(false);
    return fail(update_service_text(fmt::format("所有下载源均未能提供已验证的更新包（{}）", join(failures))));
  }
  {
    std::lock_guard lock(ready_mu_);
    ready_ = Ready{release.version, package.sha256, package.bytes, data};
  }
  if (deps_.announce) {
    deps_.announce(ready_update_version());
  }
  downloading_.store(false);
  return data;
}

Result<std::optional<ReadyUpdateInfo>> UpdateService::start_update_download() {
  auto release = TRY(fetch_verified_release());
  if (!release) {
    discard_ready_update();
    return ready_update_version();
  }
  TRY_VOID(download_package(*release, install_kind()));
  return ready_update_version();
}

void UpdateService::discard_ready_update() {
  {
    std::lock_guard lock(ready_mu_);
    if (!ready_) {
      return;
    }
    ready_.reset();
  }
  TLOG_INFO(kLogTarget, "已下载的应用更新不再可用，已丢弃");
  if (deps_.announce) {
    deps_.announce(std::nullopt);
  }
}

std::optional<ReadyUpdateInfo> UpdateService::ready_update_version() const {
  if (!deps_.auto_update_enabled || !deps_.auto_update_enabled()) {
    return std::nullopt;
  }
  std::lock_guard lock(ready_mu_);
  if (!ready_) {
    return std::nullopt;
  }
  return ReadyUpdateInfo{ready_->version};
}

void UpdateService::run_check_loop(const Sleeper& sleep) {
  if (!sleep(kFirstCheckDelay)) {
    return;
  }
  for (;;) {
    if (deps_.auto_update_enabled && deps_.auto_update_enabled()) {
      if (auto r = start_update_download(); !r) {
        TLOG_WARN(kLogTarget, "自动更新下载失败: {}", r.error().display());
      }
    }
    if (!sleep(kCheckInterval)) {
      return;
    }
  }
}

bool UpdateService::sleep_or_stop(std::chrono::seconds d) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void UpdateService::start_check_loop() {
  if (loop_.joinable()) {
    return;
  }
  loop_ = std::thread([this] {
    try {
      run_check_loop([this](std::chrono::seconds d) { return sleep_or_stop(d); });
    } catch (const std::exception& e) {
      TLOG_ERROR(kLogTarget, "update check loop ended by a fault: {}", e.what());
    }
  });
}

}  // namespace tallowby::services::updates
