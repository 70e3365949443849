#include "tools/dsh/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <numeric>

#include "core/bom.hpp"
#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/log.hpp"
#include "core/reverse_search.hpp"
#include "core/unicode.hpp"
#include "live/predicates.hpp"
#include "models/app_type.hpp"
#include "settings/settings_store.hpp"
#include "tools/dsh/profile.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::dsh {

namespace {

constexpr std::string_view kSurfaces[] = {"web", "desktop", "headless", "acp"};

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool same_path(const fs::path& a, const fs::path& b) {
  return core::fs::path_compare_key(a) == core::fs::path_compare_key(b);
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// The process id a lock file names: trimmed decimal digits, one leading "+" allowed.
std::optional<std::uint32_t> holder_pid(std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
  }
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (ec != std::errc() || end != t.data() + t.size()) {
    return std::nullopt;
  }
  return pid;
}

// What a stale judgement rests on: the lock file's content and modification time.
struct LockSeen {
  std::optional<std::string> content;
  std::optional<timespec> mtime;
};

LockSeen look_at(const fs::path& lock) {
  LockSeen seen;
  if (auto bytes = core::fs::read_file_bytes(lock)) {
    seen.content = std::move(*bytes);
  }
  struct stat st {};
  if (::stat(lock.c_str(), &st) == 0) {
    seen.mtime = st.st_mtim;
  }
  return seen;
}

bool is_stale(const LockSeen& seen) {
  if (seen.content) {
    if (auto pid = holder_pid(*seen.content); pid && !core::fs::lock_holder_alive(*pid)) {
      return true;
    }
  }
  if (!seen.mtime) {
    return false;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double age = static_cast<double>(now.tv_sec - seen.mtime->tv_sec) +
                     static_cast<double>(now.tv_nsec - seen.mtime->tv_nsec) / 1e9;
  return age > kStaleLockSeconds;
}

bool same_seen(const LockSeen& a, const LockSeen& b) {
  return a.content == b.content && a.mtime && b.mtime && a.mtime->tv_sec == b.mtime->tv_sec &&
         a.mtime->tv_nsec == b.mtime->tv_nsec;
}

Result<DshLockGuard> create_dsh_lock_file(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      return fail(AppError::conflict(std::string(kBusy)));
    }
    return fail(AppError::io(lock.string(), last_error()));
  }
  DshLockGuard guard(lock);
  const std::string text = fmt::format("{}\n", static_cast<std::uint32_t>(::getpid()));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const std::error_code ec = last_error();
  if (::close(fd) != 0 || !written) {
    return fail(AppError::io(lock.string(), written ? last_error() : ec));
  }
  return guard;
}

}  // namespace

// ---- paths ------------------------------------------------------------------------------------

fs::path get_dsh_home() {
  if (auto dir = settings::config_dir_override(models::AppType::Dsh)) {
    return *dir;
  }
  if (const char* env = std::getenv("DSH_HOME"); env != nullptr && *env != '\0') {
    return fs::path(env);
  }
  return core::fs::get_home_dir() / ".dsh";
}

fs::path dsh_profile_patch_path(const fs::path& home, std::string_view surface) {
  return home / "profiles" / std::string(surface) / "cordis.patch.yml";
}
fs::path dsh_home_patch_path(const fs::path& home) { return home / "cordis.patch.yml"; }
fs::path dsh_credentials_path(const fs::path& home) { return home / ".credentials.yaml"; }
fs::path dsh_receipt_path(const fs::path& home) { return home / ".tallowby-profile-sync.json"; }

std::string dsh_profile_name(const fs::path& profile) {
  std::string name = profile.parent_path().filename().string();
  if (name.empty() || !core::is_valid_utf8(name)) {
    return "profile";
  }
  return name;
}

fs::path dsh_primary_profile_path(const fs::path& home) {
  for (std::string_view surface : {"web", "desktop"}) {
    if (auto path = dsh_profile_patch_path(home, surface); file_exists(path)) {
      return path;
    }
  }
  for (const auto& path : live::dsh_all_surfaces(home)) {
    if (file_exists(path)) {
      return path;
    }
  }
  return dsh_profile_patch_path(home, "web");
}

fs::path dsh_status_patch_path() { return dsh_primary_profile_path(get_dsh_home()); }

std::vector<fs::path> list_dsh_profile_paths(const fs::path& home) {
  const fs::path primary = dsh_primary_profile_path(home);
  std::vector<fs::path> candidates{primary};
  for (auto& path : live::dsh_all_surfaces(home)) {
    candidates.push_back(std::move(path));
  }
  std::vector<fs::path> out;
  for (const auto& path : candidates) {
    if (!same_path(path, primary) && !file_exists(path)) {
      continue;
    }
    if (std::none_of(out.begin(), out.end(),
                     [&](const fs::path& p) { return same_path(p, path); })) {
      out.push_back(path);
    }
  }
  return out;
}

std::size_t dsh_primary_profile_index(const fs::path& home, const std::vector<fs::path>& paths) {
  const fs::path primary = dsh_primary_profile_path(home);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (same_path(paths[i], primary)) {
      return i;
    }
  }
  return 0;
}

Result<std::string> read_text_file_or_empty(const fs::path& path) {
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::string();
    }
    return fail(AppError::io(path.string(), bytes.error()));
  }
  if (!core::is_valid_utf8(*bytes)) {
    return fail(
        AppError::io(path.string(), std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  core::erase_utf8_bom(*bytes);
  return std::move(*bytes);
}

Status for_each_dsh_profile(const fs::path& home,
                            const std::function<Status(const fs::path& profile)>& read) {
  const fs::path primary = dsh_primary_profile_path(home);
  for (const auto& path : list_dsh_profile_paths(home)) {
    auto done = read(path);
    if (done) {
      continue;
    }
    if (path == primary) {
      return fail(attach_dsh_profile_path(path, std::move(done.error())));
    }
    TLOG_WARN(kLogTarget, "跳过无法解析的 DeepSeek Harness profile {}: {}", path.string(),
              done.error().display());
  }
  return {};
}

// ---- lock files -------------------------------------------------------------------------------

DshLockGuard::~DshLockGuard() {
  if (!lock_.empty()) {
    ::unlink(lock_.c_str());
  }
}

Result<DshLockGuard> acquire_dsh_lock(const fs::path& target) {
  TRY_VOID(create_tool_dir(target.parent_path()));
  const fs::path lock(target.string() + ".lock");
  auto created = create_dsh_lock_file(lock);
  if (created || created.error().kind != ErrorKind::Conflict) {
    return created;
  }
  const LockSeen seen = look_at(lock);
  if (!is_stale(seen)) {
    return created;
  }
  // Deleting the stale file and creating a new one would let a second writer that judged the
  // same file stale delete our fresh lock: move it aside and confirm it is the file judged.
  auto taken = core::fs::take_over_stale_entry(
      lock, [&](const fs::path& moved) { return same_seen(look_at(moved), seen); });
  if (!taken || *taken == core::fs::TakeOver::Replaced) {
    return created;
  }
  return create_dsh_lock_file(lock);
}

// ---- write plans ------------------------------------------------------------------------------

namespace {

// The secret store holds nothing but keys (under names of the program's choosing): owner-only,
// also when the user had it readable by others. The profiles follow the general rule.
core::fs::WriteOptions write_options_for(const fs::path& target) {
  if (target.filename() == dsh_credentials_path({}).filename()) {
    return {.secret = true};
  }
  return owner_only_new_file();
}

}  // namespace

Status restore_dsh_file(const fs::path& path, const FileSnapshot& snapshot) {
  if (snapshot) {
    return core::fs::write_file_atomic(path, *snapshot, write_options_for(path));
  }
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return fail(AppError::io(path.string(), ec));
  }
  return {};
}

Status restore_dsh_write_plan(const std::vector<std::size_t>& written,
                              const std::vector<fs::path>& targets,
                              const std::vector<FileSnapshot>& snapshots) {
  const auto failures = core::restore_last_first(
      written, [&](std::size_t i) { return restore_dsh_file(targets[i], snapshots[i]); });
  if (failures.empty()) {
    return {};
  }
  return fail(AppError::message(fmt::format("restoring DeepSeek Harness configuration failed: {}",
                                            fmt::join(failures, "; "))));
}

AppError locate_dsh_yaml_error(const std::vector<fs::path>& targets,
                               const std::vector<std::string>& old_texts, AppError error) {
  if (error.kind != ErrorKind::Config || !error.text.starts_with(kInvalidProfileYaml)) {
    return error;
  }
  for (std::size_t i = 0; i < targets.size() && i < old_texts.size(); ++i) {
    if (targets[i].filename() != "cordis.patch.yml") {
      continue;
    }
    if (auto items = parse_dsh_profile_items(old_texts[i]);
        !items && items.error().kind == ErrorKind::Config &&
        items.error().text.starts_with(kInvalidProfileYaml)) {
      return attach_dsh_profile_path(targets[i], std::move(items.error()));
    }
  }
  return error;
}

Status run_dsh_write_plan(const std::vector<fs::path>& targets, const ContentFn& content,
                          const FollowUp& follow_up) {
  if (targets.empty()) {
    return follow_up ? follow_up() : Status{};
  }
  std::vector<std::size_t> order(targets.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return targets[a] < targets[b]; });
  // Released in the order taken when the plan returns, after any restore.
  std::vector<DshLockGuard> guards;
  guards.reserve(targets.size());
  for (std::size_t i : order) {
    auto guard = acquire_dsh_lock(targets[i]);
    if (!guard) {
      return fail(std::move(guard.error()));
    }
    guards.push_back(std::move(*guard));
  }
  std::vector<FileSnapshot> snapshots;
  std::vector<std::string> old_texts;
  for (const auto& target : targets) {
    std::error_code ec;
    if (auto st = fs::status(target, ec); ec || st.type() == fs::file_type::not_found) {
      snapshots.emplace_back(std::nullopt);
    } else {
      auto bytes = core::fs::read_file_bytes(target);
      if (!bytes) {
        return fail(AppError::io(target.string(), bytes.error()));
      }
      snapshots.emplace_back(std::move(*bytes));
    }
    old_texts.push_back(TRY(read_text_file_or_empty(target)));
  }
  auto new_texts = content(old_texts);
  if (!new_texts) {
    return fail(locate_dsh_yaml_error(targets, old_texts, std::move(new_texts.error())));
  }
  if (new_texts->size() != targets.size()) {
    return fail(AppError::message(fmt::format(
        "DeepSeek Harness write plan returned {} file(s) for {} file(s); nothing was written",
        new_texts->size(), targets.size())));
  }
  std::vector<std::size_t> written;
  Status outcome;
  try {
    for (std::size_t i = 0; i < targets.size() && outcome; ++i) {
      if ((*new_texts)[i] == old_texts[i]) {
        continue;
      }
      outcome =
          core::fs::write_file_atomic(targets[i], (*new_texts)[i], write_options_for(targets[i]));
      if (outcome) {
        written.push_back(i);
      }
    }
    if (outcome && follow_up) {
      outcome = follow_up();
    }
  } catch (...) {
    core::fs::run_rollback_after_panic(
        [&] { return restore_dsh_write_plan(written, targets, snapshots); });
    throw;
  }
  if (outcome) {
    return {};
  }
  if (auto restored = restore_dsh_write_plan(written, targets, snapshots); !restored) {
    return fail(AppError::message(
        fmt::format("{}; {}", outcome.error().display(), restored.error().display())));
  }
  return outcome;
}

}  // namespace tallowby::tools::dsh
