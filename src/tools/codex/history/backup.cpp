#include "tools/codex/history/backup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "core/fs.hpp"
#include "database/backup.hpp"
#include "database/backup_support.hpp"
#include "database/sqlite.hpp"

namespace tallowby::tools::codex::history {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

core::fs::WriteOptions private_file() {
  core::fs::WriteOptions o;
  o.secret = true;
  return o;
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// mkdir -p with 0700 for every folder it creates.
Status make_private_dirs(const Path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    return {};
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    TRY_VOID(make_private_dirs(dir.parent_path()));
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return fail(AppError::io(dir.string(), std::error_code(errno, std::generic_category())));
  }
  return {};
}

// Creates `to` exclusively (0600) and fills it with the bytes of `from`.
Status copy_private(const Path& from, const Path& to) {
  auto failed = [&](int err) {
    return fail(
        AppError::io_context(fmt::format("复制文件失败 ({} -> {})", from.string(), to.string()),
                             std::error_code(err, std::generic_category())));
  };
  auto source = core::fs::open_regular_file_or_refuse(from);
  if (!source) {
    return fail(AppError::io_context(
        fmt::format("复制文件失败 ({} -> {})", from.string(), to.string()), source.error()));
  }
  int in = source->release();
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return failed(err);
  }
  std::vector<char> buf(1 << 20);
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  if (err == 0 && ::fsync(out) != 0) {
    err = errno;
  }
  ::close(in);
  ::close(out);
  if (err != 0) {
    ::unlink(to.c_str());
    return failed(err);
  }
  return {};
}

}  // namespace

std::string codex_folder_key(const Path& codex_dir) {
  std::error_code ec;
  Path canon = fs::canonical(codex_dir, ec);
  return ec ? codex_dir.string() : canon.string();
}

Path backup_relative_path(const Path& file, const Path& codex_dir) {
  Path rel = file.lexically_relative(codex_dir);
  if (!rel.empty() && *rel.begin() != ".." && !rel.is_absolute()) {
    return rel;
  }
  std::string hash = core::fs::sha256_hex(file.string()).substr(0, 16);
  std::string name = file.has_filename() ? file.filename().string() : "file";
  return Path("external") / (hash + "-" + name);
}

BackupDir::BackupDir(const Path& app_dir, std::string_view migration_id)
    : parent_(app_dir / "backups" / Path(std::string(migration_id))), stamp_(local_stamp()) {}

Result<Path> BackupDir::ensure_folder() {
  if (folder_) {
    return *folder_;
  }
  TRY_VOID(make_private_dirs(parent_));
  // A folder of an earlier run in the same second is never reused.
  for (int n = 1;; ++n) {
    Path candidate = parent_ / (n == 1 ? stamp_ : fmt::format("{}_{}", stamp_, n));
    if (::mkdir(candidate.c_str(), kDirMode) == 0) {
      folder_ = candidate;
      return candidate;
    }
    if (errno != EEXIST) {
      return fail(
          AppError::io(candidate.string(), std::error_code(errno, std::generic_category())));
    }
  }
}

Result<Path> BackupDir::prepare(const Path& rel) {
  Path folder = TRY(ensure_folder());
  Path target = folder / rel;
  TRY_VOID(make_private_dirs(target.parent_path()));
  return target;
}

Status BackupDir::copy_rollout(const Path& rollout, const Path& codex_dir) {
  Path target = TRY(prepare(Path("jsonl") / backup_relative_path(rollout, codex_dir)));
  return copy_private(rollout, target);
}

Status BackupDir::copy_state_db(const Path& db_path, const Path& codex_dir,
                                database::Connection& conn) {
  Path target = TRY(prepare(Path("state") / backup_relative_path(db_path, codex_dir)));
  // An empty file is an empty database; creating it here fixes its mode and refuses to
  // replace an existing copy.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    return fail(
        AppError::database(fmt::format("创建 Codex state DB 备份失败: {}", std::strerror(errno))));
  }
  ::close(fd);
  auto dest = database::Connection::open(target, {});
  if (!dest) {
    return fail(database::db_error_with_prefix("创建 Codex state DB 备份失败: ", dest.error()));
  }
  if (auto st = database::run_backup_copy(conn, *dest, "写入 Codex state DB 备份"); !st) {
    return fail(database::db_error_with_prefix("写入 Codex state DB 备份失败: ", st.error()));
  }
  return {};
}

Status BackupDir::save_provider_settings(std::string_view provider_id,
                                         const json::Value& settings) {
  std::string safe;
  for (char c : provider_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    safe.push_back(ok ? c : '_');
  }
  if (safe.empty()) {
    safe = "provider";
  }
  std::string name = fmt::format("{}-{}.settings_config.json",
                                 core::fs::sha256_hex(provider_id).substr(0, 16), safe);
  Path target = TRY(prepare(Path("providers") / name));
  json::Value doc = json::Value::object();
  doc["providerId"] = std::string(provider_id);
  doc["settingsConfig"] = settings;
  std::error_code ec;
  if (fs::exists(target, ec)) {
    return fail(AppError::io(target.string(), std::make_error_code(std::errc::file_exists)));
  }
  return core::fs::write_file_atomic(target, json::dump_pretty(doc), private_file());
}

Status BackupDir::write_meta(std::string_view codex_key) const {
  if (!folder_) {
    return {};
  }
  json::Value doc = json::Value::object();
  doc["codexConfigDir"] = std::string(codex_key);
  return core::fs::write_file_atomic(*folder_ / "meta.json", json::dump_pretty(doc),
                                     private_file());
}

bool backup_matches_config_dir(const Path& folder, std::string_view key) {
  auto bytes = core::fs::read_file_bytes(folder / "meta.json");
  if (!bytes) {
    return true;
  }
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object()) {
    return true;
  }
  auto it = doc->find("codexConfigDir");
  if (it == doc->end() || !it->is_string()) {
    return true;
  }
  return it->get<std::string>() == key;
}

}  // namespace tallowby::tools::codex::history
