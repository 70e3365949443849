/*
 * Installs an app update and starts it in place of the running process. install_app_update fetches
 * the verified release, downloads its package and then takes one of two ways: a portable copy has
 * its executable swapped, with the old one kept as a backup, while an installed copy saves the
 * package and hands it to the installer program. Only then does the exit sequence run and the new
 * program start. If that start fails, the portable backup is moved back. One flag in UpdateService
 * keeps two installs from overlapping.
 */
#include "services/updates/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "platform/zip_archive.hpp"

namespace tallowby::services::updates {

namespace {

AppError text(std::string t) { return AppError::message(std::move(t)); }

std::string system_text(std::error_code ec) { return ec.message(); }

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace updates_install_detail {

// Clears the install flag when the call answers.
struct FlagRelease {
  std::atomic<bool>& flag;
  ~FlagRelease() { flag.store(false); }
};

}  // namespace updates_install_detail

namespace {

using updates_install_detail::FlagRelease;

}  // namespace

// Writes to a staged file first and returns the target path only once the commit has succeeded.
Result<Path> save_installer_package(const Path& app_dir, std::string_view data,
                                    std::string_view version) {
  const Path dir = app_dir / "updates";
  TRY_VOID(core::fs::create_dir_all_checked(dir));
  const Path target = dir / fmt::format("Quillmark-Tallowby-{}.pkg.zip", version);
  auto staged = TRY(core::fs::atomic_write_file(target, data, {.flush_to_disk = true}));
  if (auto st = core::fs::commit_temp_file(std::move(staged)); !st) {
    return fail(text(fmt::format("保存安装包失败：{}", st.error().display())));
  }
  return target;
}

// Holds the arguments only; install_app_update puts the program itself in front.
std::vector<std::string> installer_arguments(const Path& package, const Path& install_dir) {
  return {"/i",
          package.string(),
          "/passive",
          "/norestart",
          "REBOOT=ReallySuppress",
          "AUTOLAUNCHAPP=True",
          "INSTALLDIR=" + install_dir.string()};
}

// With a backup, the target is moved aside first and moved back if the replacement can't take its
// place. The result of that move back is dropped, so a caller has to check whether the target
// still exists.
Status replace_file(const Path& target, const Path& replacement,
                    const std::optional<Path>& backup) {
  if (backup) {
    if (auto ec = core::fs::rename_path(target, *backup); ec) {
      return fail(AppError::io(target.string(), ec));
    }
  }
  if (auto ec = core::fs::rename_path(replacement, target); ec) {
    if (backup) {
      (void)core::fs::rename_path(*backup, target);
    }
    return fail(AppError::io(target.string(), ec));
  }
  return {};
}

Result<Path> stage_portable_swap(const Path& exe, std::string_view data) {
  const Path dir = exe.parent_path();
  if (dir.empty()) {
    return fail(text("找不到便携版目录"));
  }
  auto archive = TRY(platform::ZipArchive::open(data));
  auto entry = TRY(archive.stat(kPortableEntry));
  if (!entry.regular || entry.size < 1 || entry.size > kMaxPackageBytes) {
    return fail(text("便携包内的程序大小异常"));
  }
  // The temporary file beside the executable, executable itself.
  Path temp;
  int fd = -1;
  for (int i = 0; i < core::fs::kMaxTempNames && fd < 0; ++i) {
    temp = core::fs::next_temp_path(exe);
    // O_EXCL refuses a name already in use, and the loop then tries the next one. Any other error
    // ends the loop with errno intact for the message below.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    return fail(
        text(fmt::format("便携版目录无法写入：{}", system_text({errno, std::generic_category()}))));
  }
  // Closes and removes the temporary file on every early return. After a successful swap the path
  // has been renamed away, so the removal finds nothing.
  struct Temp {
    Path path;
    int fd;
    bool keep = false;
    ~Temp() {
      if (fd >= 0) {
        ::close(fd);
      }
      if (!keep) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      }
    }
  } guard{temp, fd};
  // Asks for one byte more than the declared size, so that surplus data shows up as a mismatch
  // below instead of being cut off.
  auto bytes = archive.read(kPortableEntry, entry.size + 1);
  if (!bytes) {
    return fail(std::move(bytes.error()));
  }
  if (bytes->size() != entry.size) {
    return fail(text("便携包不完整"));
  }
  // write may take only part of the data, so the loop goes on from the offset reached; an
  // interrupted call is repeated from the same offset.
  std::size_t off = 0;
  while (off < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + off, bytes->size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(AppError::io(temp.string(), {errno, std::generic_category()}));
    }
    off += static_cast<std::size_t>(n);
  }
  // The mode given to open is reduced by the umask, so it is set again here. The sync puts the
  // contents on disk before the file takes the executable's name.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    return fail(AppError::io(temp.string(), {errno, std::generic_category()}));
  }
  ::close(guard.fd);
  // Keeps the guard from closing the descriptor number a second time, when it may already belong
  // to another file.
  guard.fd = -1;
  const Path backup_dir = dir / kPortableBackupDir;
  TRY_VOID(core::fs::create_dir_all_checked(backup_dir));
  const Path backup = backup_dir / kPortableBackupName;
  if (auto st = replace_file(exe, temp, backup); !st) {
    std::error_code ec;
    // Reached with the executable gone only when replace_file could not move it back. The move is
    // tried once more, and if it fails too, the message names the backup for a manual restore.
    if (!std::filesystem::exists(exe, ec) && std::filesystem::is_regular_file(backup, ec)) {
      if (auto back = core::fs::rename_path(backup, exe); back) {
        return fail(text(fmt::format("请从 {} 恢复原程序：{}", backup.string(), back.message())));
      }
    }
    return fail(text(fmt::format("无法替换便携版程序：{}", st.error().display())));
  }
  return backup;
}

// On success the process ends here, so a caller sees an answer only after a failure or when there
// was no release to install. The references must outlive the coroutine's suspensions.
awaitable<Status> install_app_update(UpdateService& updates, const InstallEnv& env,
                                     std::optional<std::string> expected_version) {
  if (updates.install_flag.exchange(true)) {
    co_return fail(text("正在安装更新，请稍候"));
  }
  // Created only after the exchange was won, so a refused second call never clears the flag of the
  // running install.
  FlagRelease release_flag{updates.install_flag};
  const InstallKind kind = updates.install_kind();

  // g++ 12 destroys a capturing lambda written inline in a co_await expression twice: each
  // blocking step is a named local.
  auto fetch = runtime::erased_job([&updates] { return updates.fetch_verified_release(); });
  CO_TRY_ASSIGN(auto fetched, co_await runtime::blocking_try(std::move(fetch)));
  if (!fetched) {
    updates.discard_ready_update();
    co_return Status{};
  }
  const Release release = std::move(*fetched);
  // Stops before the download when the release differs from the one the caller expected, for
  // example 1.5.0 fetched where 1.4.0 was expected.
  if (expected_version && *expected_version != release.version) {
    co_return fail(text("可用版本已变化，请重新检查并确认更新"));
  }
  auto download = runtime::erased_job(
      [&updates, &release, kind] { return updates.download_package(release, kind); });
  CO_TRY_ASSIGN(SharedBytes data, co_await runtime::blocking_try(std::move(download)));
  CO_TRY_ASSIGN(Path exe, env.exe_path());

  Path program;
  std::vector<std::string> argv;
  std::optional<Path> backup;
  if (kind == InstallKind::Portable) {
    auto swap = runtime::erased_job([&exe, &data] { return stage_portable_swap(exe, *data); });
    CO_TRY_ASSIGN(Path b, co_await runtime::blocking_try(std::move(swap)));
    // Set only for a portable copy; its presence is what triggers the move back if the start
    // fails.
    backup = std::move(b);
    program = exe;
    argv = {exe.string()};
  } else {
    auto save = runtime::erased_job([&env, &data, &release] {
      return save_installer_package(env.app_dir, *data, release.version);
    });
    CO_TRY_ASSIGN(Path saved, co_await runtime::blocking_try(std::move(save)));
    const Path dir = exe.parent_path();
    if (dir.empty()) {
      co_return fail(text("找不到原安装目录"));
    }
    program = dir / kInstallerProgram;
    std::error_code ec;
    // Checked before the exit sequence, so a missing installer program leaves the app running.
    if (!std::filesystem::is_regular_file(program, ec)) {
      co_return fail(text("找不到 Windows 安装服务"));
    }
    argv = installer_arguments(saved, dir);
    argv.insert(argv.begin(), program.string());
  }

  if (env.exit_sequence) {
    co_await env.exit_sequence();
  }
  Status started = env.start_detached(program, argv);
  if (started) {
    env.end_process(0);
    co_return Status{};  // only reached when end_process is a test's stand-in
  }
  if (backup) {
    // No backup is passed, so the old program is renamed straight over the new one.
    if (auto back = replace_file(exe, *backup, std::nullopt); !back) {
      co_return fail(text(fmt::format("启动新版失败，请从 {} 恢复原程序：{}", backup->string(),
                                      back.error().display())));
    }
  }
  co_return fail(
      text(fmt::format("无法启动更新，请重开 Tallowby 后再试：{}", started.error().display())));
}

}  // namespace tallowby::services::updates
