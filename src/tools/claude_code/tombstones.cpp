#include "tools/claude_code/tombstones.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "live/engine.hpp"
#include "live/file_replace.hpp"
#include "live/live_patch.hpp"
#include "mode/journal.hpp"
#include "mode/live_state.hpp"
#include "models/record_impl.hpp"
#include "tools/claude_code/paths.hpp"
#include "tools/claude_code/provider_settings.hpp"

namespace tallowby::tools::claude_code {

const models::RecordDesc<TombstoneMarker>& record_desc(models::Tag<TombstoneMarker>) {
  static const auto d = models::record<TombstoneMarker>("TombstoneMarker")
                            .field("keys", &TombstoneMarker::keys)
                            .field("writtenAtMs", &TombstoneMarker::written_at_ms);
  return d;
}

namespace {

constexpr const char* kTarget = "tallowby_lib::services::provider::claude_direct";
constexpr std::string_view kClaudeApp = "claude";

Path marker_path(const Path& dir) { return dir / std::string(kTombstonesFile); }

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

bool sets_env_key(const live::JsonPatchSet& operation, const std::string& name) {
  const live::KeyPath path{"env", name};
  return std::ranges::any_of(operation.sets,
                             [&](const live::JsonSet& set) { return set.path == path; });
}

// Claude Code's settings as a document; an unreadable or unparsable file counts as empty.
json::Value read_settings_or_empty(const Path& path) {
  auto bytes = live::read_live_text(path);
  if (!bytes || !*bytes) {
    return json::Value::object();
  }
  auto doc = live::parse_json_document(path.string(), std::string_view(**bytes));
  return doc ? std::move(doc->root) : json::Value::object();
}

std::string join_keys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) {
    out += out.empty() ? "" : ", ";
    out += key;
  }
  return out;
}

}  // namespace

std::optional<TombstoneMarker> read_claude_tombstones(const Path& dir) {
  auto bytes = core::fs::read_file_bytes(marker_path(dir));
  if (!bytes) {
    return std::nullopt;
  }
  auto marker = models::from_text<TombstoneMarker>(*bytes);
  if (!marker) {
    TLOG_WARN(kTarget, "[Claude] 墓碑记录读不了，按没有处理: {}", marker.error().display());
    return std::nullopt;
  }
  return std::move(*marker);
}

Status write_claude_tombstones(const Path& dir, const TombstoneMarker& marker) {
  json::Value value = json::Value::object();
  value["keys"] = json::Value::array();
  for (const auto& key : marker.keys) {
    value["keys"].push_back(key);
  }
  value["writtenAtMs"] = marker.written_at_ms;
  return core::fs::write_json_file(marker_path(dir), value);
}

void delete_claude_tombstones(const Path& dir) {
  if (auto removed = live::remove_file_if_exists(marker_path(dir)); !removed) {
    TLOG_WARN(kTarget, "[Claude] 删除墓碑记录失败: {}", removed.error().display());
  }
}

std::chrono::milliseconds rest_of_delay(std::uint64_t written_at_ms, std::uint64_t now_ms,
                                        std::chrono::milliseconds delay) {
  const std::uint64_t age = now_ms > written_at_ms ? now_ms - written_at_ms : 0;
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
  return std::chrono::milliseconds(age >= total ? 0 : static_cast<std::int64_t>(total - age));
}

TombstoneSweeper::TombstoneSweeper(Path home, Path app_dir, TombstoneTiming timing)
    : home_(std::move(home)), app_dir_(std::move(app_dir)), timing_(std::move(timing)) {}

TombstoneSweeper::~TombstoneSweeper() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (auto& worker : workers) {
    if (worker.thread.joinable()) {
      worker.thread.join();
    }
  }
}

std::uint64_t TombstoneSweeper::now_ms() const {
  if (timing_.now_ms) {
    return timing_.now_ms();
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

SteadyTime TombstoneSweeper::now_steady() const {
  return timing_.now_steady ? timing_.now_steady() : std::chrono::steady_clock::now();
}

Path TombstoneSweeper::settings_path() const { return claude_settings_path(home_); }

std::size_t TombstoneSweeper::pending_jobs() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

std::optional<std::vector<std::string>> TombstoneSweeper::record(
    const live::JsonPatchSet* operation, bool blanks_owned_env) {
  if (operation == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> fresh;
  if (blanks_owned_env) {
    json::Value settings = read_settings_or_empty(settings_path());
    fresh = claude_blanked_env_names(*operation, settings);
    json::release(settings);
  }
  const std::optional<TombstoneMarker> old = read_claude_tombstones(app_dir_);
  if (fresh.empty() && !old) {
    return std::nullopt;
  }
  std::vector<std::string> keys;
  auto take = [&](const std::string& name) {
    if (!contains(keys, name) && !sets_env_key(*operation, name)) {
      keys.push_back(name);
    }
  };
  if (old) {
    std::ranges::for_each(old->keys, take);
  }
  std::ranges::for_each(fresh, take);
  if (keys.empty()) {
    delete_claude_tombstones(app_dir_);
    return std::nullopt;
  }
  const std::uint64_t at = !fresh.empty() || !old ? now_ms() : old->written_at_ms;
  if (auto written = write_claude_tombstones(app_dir_, {keys, at}); !written) {
    TLOG_WARN(kTarget, "[Claude] 记录墓碑失败，Tallowby 提前退出时可能留下空值: {}",
              written.error().display());
  }
  return keys;
}

void TombstoneSweeper::schedule(bool write_succeeded, bool had_key_filter, bool moved_any,
                                const std::optional<std::vector<std::string>>& keys) {
  if (!write_succeeded) {
    generation_.fetch_add(1);
    return;
  }
  if (!had_key_filter || !moved_any) {
    return;
  }
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  if (!keys || keys->empty()) {
    return;
  }
  spawn({.id = 0,
         .check_generation = true,
         .generation = generation,
         .settings_path = settings_path(),
         .keys = *keys,
         .deadline = now_steady() + timing_.sweep_delay});
}

void TombstoneSweeper::spawn(TombstoneSweepJob job) {
  std::lock_guard lock(mu_);
  if (stopping_) {
    return;
  }
  // Threads that finished are joined here, so the list stays short.
  workers_.remove_if([](Worker& worker) {
    if (!worker.done->load()) {
      return false;
    }
    worker.thread.join();
    return true;
  });
  job.id = next_job_id_++;
  const std::uint64_t id = job.id;
  const SteadyTime deadline = job.deadline;
  jobs_.push_back(std::move(job));
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, id, deadline, done] {
      pthread_setname_np(pthread_self(), "claude-tombston");
      run_job(id, deadline);
      done->store(true);
    });
    workers_.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error& error) {
    std::erase_if(jobs_, [id](const TombstoneSweepJob& j) { return j.id == id; });
    TLOG_WARN(kTarget, "[Claude] 无法安排删除切换留下的空值，退出或下次启动时再删: {}",
              error.what());
  }
}

void TombstoneSweeper::run_job(std::uint64_t id, SteadyTime deadline) {
  std::optional<TombstoneSweepJob> job;
  {
    std::unique_lock lock(mu_);
    // The deadline is on the injected clock: wait its distance on the real one.
    const auto wait = deadline - now_steady();
    wake_.wait_until(lock, std::chrono::steady_clock::now() + wait, [&] { return stopping_; });
    if (stopping_) {
      return;
    }
    auto it = std::ranges::find_if(jobs_, [id](const TombstoneSweepJob& j) { return j.id == id; });
    if (it == jobs_.end()) {
      return;
    }
    job = std::move(*it);
    jobs_.erase(it);
  }
  if (auto swept = sweep(*job); !swept) {
    TLOG_WARN(kTarget, "[Claude] 删除切换留下的空值失败，稍后再删: {}", swept.error().display());
  }
}

Status TombstoneSweeper::sweep(const TombstoneSweepJob& job) {
  auto lock = TRY(live::acquire_live_path_lock(std::string(kClaudeApp)));
  if (job.check_generation && generation_.load() != job.generation) {
    return {};
  }
  if (TRY(mode::read_app_live_entry(app_dir_, kClaudeApp))) {
    return {};
  }
  const std::optional<TombstoneMarker> marker = read_claude_tombstones(app_dir_);
  const std::vector<std::string>& keys = marker ? marker->keys : job.keys;
  std::error_code ec;
  if (!std::filesystem::exists(job.settings_path, ec) || ec) {
    delete_claude_tombstones(app_dir_);
    return {};
  }
  const mode::PublishStep nothing = [](const Path&, std::string_view,
                                       const mode::PendingTarget&) -> Status { return {}; };
  mode::LiveWriteGuard guard{app_dir_, std::string(kClaudeApp), std::move(lock)};
  std::vector<mode::PlannedFile> files;
  files.push_back({job.settings_path, false,
                   live::as_live_transform(live::ClaudeSettingsPatch{
                       claude_remove_blank_env_plan(keys), {}, live::ConflictPolicy::Refuse})});
  TRY_VOID(mode::run_live_write(guard, "apply", std::move(files), {}, nothing));
  delete_claude_tombstones(app_dir_);
  return {};
}

void TombstoneSweeper::cleanup_at_startup() {
  const std::optional<TombstoneMarker> marker = read_claude_tombstones(app_dir_);
  if (!marker) {
    return;
  }
  TLOG_INFO(kTarget, "[Claude] 上次留下的空值墓碑稍后删除: {}", join_keys(marker->keys));
  spawn({.id = 0,
         .check_generation = true,
         .generation = generation_.load(),
         .settings_path = settings_path(),
         .keys = marker->keys,
         .deadline =
             now_steady() + rest_of_delay(marker->written_at_ms, now_ms(), timing_.sweep_delay)});
}

void TombstoneSweeper::sweep_before_exit() {
  const std::optional<TombstoneMarker> marker = read_claude_tombstones(app_dir_);
  if (!marker) {
    return;
  }
  const auto wait = rest_of_delay(marker->written_at_ms, now_ms(), timing_.exit_min_age);
  if (wait.count() > 0) {
    std::this_thread::sleep_for(wait);
  }
  auto swept = sweep({.id = 0,
                      .check_generation = false,
                      .generation = 0,
                      .settings_path = settings_path(),
                      .keys = marker->keys,
                      .deadline = {}});
  if (!swept) {
    TLOG_WARN(kTarget, "[Claude] 退出前删除切换留下的空值失败，下次启动时再删: {}",
              swept.error().display());
    return;
  }
  TLOG_INFO(kTarget, "[Claude] 退出前删掉了切换留下的空值");
}

}  // namespace tallowby::tools::claude_code

TALLOWBY_RECORD_INSTANTIATE(::tallowby::tools::claude_code::TombstoneMarker);
