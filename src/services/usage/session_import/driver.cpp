/*
 * Runs the session importers side by side and folds their outcomes into one result. Cursors are
 * loaded once, then each importer gets its own thread, the shared read-only snapshot and a slot
 * for its outcome. After the joins the slots are merged in table order, so one importer's failure
 * becomes an error line and leaves the others' counts intact. A listener is told only when rows
 * were imported, and the end time is recorded last, also for a run that could not load its
 * cursors.
 */
#include "services/usage/session_import/driver.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "database/database.hpp"
#include "models/record_impl.hpp"
#include "services/usage/session_import/agy/importer.hpp"
#include "services/usage/session_import/claude.hpp"
#include "services/usage/session_import/codebuddy.hpp"
#include "services/usage/session_import/codebuddy_ide.hpp"
#include "services/usage/session_import/codex/pass.hpp"
#include "services/usage/session_import/copilot.hpp"
#include "services/usage/session_import/dsh.hpp"
#include "services/usage/session_import/gemini.hpp"
#include "services/usage/session_import/grokbuild.hpp"
#include "services/usage/session_import/kimi.hpp"
#include "services/usage/session_import/mcode.hpp"
#include "services/usage/session_import/opencode.hpp"
#include "services/usage/session_import/pi.hpp"
#include "services/usage/session_import/qoder.hpp"
#include "services/usage/session_import/workbuddy.hpp"
#include "services/usage/session_import/zcode.hpp"

namespace tallowby::services::usage::session_import {
namespace {

// The end of the latest run, Unix milliseconds; 0 before the first. Never moves backwards.
std::atomic<std::int64_t> g_last_sync_ms{0};

// Adds in 64 bits and stops at 4294967295, so a huge count never wraps round to a small one.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// The order here is the order in which results and error lines are merged, whichever thread
// finishes first. The names show up in error texts, logs and thread names.
constexpr SessionUsageImporterEntry kImporters[] = {
    {"Claude", &sync_claude_session_usage},
    {"Codex", &codex::import_codex_session_usage},
    {"Gemini", &sync_gemini_session_usage},
    {"OpenCode", &import_opencode_session_usage},
    {"Grok Build", &sync_grokbuild_session_usage},
    {"Pi", &sync_pi_usage},
    {"Oh My Pi", &sync_omp_usage},
    {"MCode", &sync_mcode_session_usage},
    {"Antigravity", &agy::sync_agy_session_usage},
    {"Kimi Code", &sync_kimi_code_session_usage},
    {"ZCode", &sync_zcode_session_usage},
    {"Qoder CLI", &sync_qoder_session_usage},
    {"GitHub Copilot CLI", &sync_copilot_session_usage},
    {"WorkBuddy", &sync_workbuddy_session_usage},
    {"CodeBuddy", &sync_codebuddy_session_usage},
    {"CodeBuddy IDE", &sync_codebuddy_ide_session_usage},
    {"DeepSeek Harness", &sync_dsh_session_usage},
};
// Stops the build when an entry is added or dropped without this count being changed too.
static_assert(std::size(kImporters) == 17);

void record_run_end() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t seen = g_last_sync_ms.load();
  // A failed exchange reloads seen, so the loop ends either when this time is stored or when
  // another run has stored one at least as late. With 100 stored and now at 90, after the clock
  // was set back, nothing is written.
  while (seen < now && !g_last_sync_ms.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace

void SessionSyncResult::merge(const SessionSyncResult& o) {
  imported = add_saturating(imported, o.imported);
  skipped = add_saturating(skipped, o.skipped);
  files_scanned = add_saturating(files_scanned, o.files_scanned);
  suspected_duplicates = add_saturating(suspected_duplicates, o.suspected_duplicates);
  deferred_files = add_saturating(deferred_files, o.deferred_files);
  errors.insert(errors.end(), o.errors.begin(), o.errors.end());
}

const models::RecordDesc<SessionSyncResult>& record_desc(models::Tag<SessionSyncResult>) {
  using R = SessionSyncResult;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The strings are the names the fields go by outside C++, and differ from the members'
  // spelling.
  static const auto d = models::record<R>("SessionSyncResult")
                            .field("imported", &R::imported)
                            .field("skipped", &R::skipped)
                            .field("filesScanned", &R::files_scanned)
                            .field("suspectedDuplicates", &R::suspected_duplicates)
                            .field("deferredFiles", &R::deferred_files)
                            .field("errors", &R::errors);
  return d;
}

std::span<const SessionUsageImporterEntry> session_usage_importers() { return kImporters; }

void merge_importer_result(SessionSyncResult& total, std::string_view display_name,
                           const Result<SessionSyncResult>& outcome) {
  if (outcome) {
    total.merge(*outcome);
  } else {
    // A failed importer adds one line under its display name and no counts.
    total.errors.push_back(fmt::format("{} 同步失败: {}", display_name, outcome.error().display()));
  }
}

std::string importer_thread_name(std::string_view display_name) {
  std::string name = "usage-" + std::string(display_name);
  // Linux allows 15 bytes and a terminator for a thread name and rejects longer ones, so the name
  // is cut: "GitHub Copilot CLI" becomes "usage-GitHub Co".
  if (name.size() > 15) {
    std::size_t cut = 15;
    // name[cut] is the first byte to be dropped; while it is a UTF-8 continuation byte the cut
    // moves back. A three-byte character at bytes 14 to 16 moves it from 15 to 14, dropping the
    // character whole.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
      --cut;  // never inside a character
    }
    name.resize(cut);
  }
  return name;
}

SessionSyncResult sync_all_session_usage(const database::Database& db) {
  return sync_session_usage_with(db, session_usage_importers());
}

SessionSyncResult sync_session_usage_with(const database::Database& db,
                                          std::span<const SessionUsageImporterEntry> importers) {
  SessionSyncResult total;
  // Must outlive the threads, which hold it by reference; they are all joined in the block below.
  auto snapshot = load_sync_cursors(db);
  if (!snapshot) {
    total.errors.push_back("预取同步游标失败: " + snapshot.error().display());
    record_run_end();
    return total;
  }
  {
    // One slot per importer, written only by its own thread and read after the joins.
    std::vector<std::optional<Result<SessionSyncResult>>> outcomes(importers.size());
    // Both vectors get their full size before the first thread starts and are not resized, since
    // the running threads hold references to the slots.
    std::vector<std::thread> threads(importers.size());
    for (std::size_t i = 0; i < importers.size(); ++i) {
      // A copy, captured by value, because the thread can outlive this pass of the loop.
      const SessionUsageImporterEntry entry = importers[i];
      auto& slot = outcomes[i];
      try {
        threads[i] = std::thread([entry, &slot, &db, &snapshot] {
          const std::string name = importer_thread_name(entry.display_name);
          pthread_setname_np(pthread_self(), name.c_str());
          // An exception leaving a thread's function would end the whole process, so here it
          // becomes that importer's failed outcome. The log gets the details, the result only a
          // general message.
          try {
            slot = entry.run(db, *snapshot);
          } catch (const std::exception& e) {
            TLOG_ERROR(kLogTarget, "[SESSION-SYNC] {} 同步线程异常退出: {}", entry.display_name,
                       e.what());
            slot = fail(AppError::message("同步线程异常退出"));
          } catch (...) {
            TLOG_ERROR(kLogTarget, "[SESSION-SYNC] {} 同步线程异常退出", entry.display_name);
            slot = fail(AppError::message("同步线程异常退出"));
          }
        });
      } catch (const std::system_error& e) {
        // When the system refuses a thread, its importer alone is reported as failed. The thread
        // object stays empty, which the joinable test below allows for, and the loop goes on to
        // the next importer.
        slot = fail(AppError::message(fmt::format("无法启动同步线程: {}", e.what())));
      }
    }
    for (std::size_t i = 0; i < importers.size(); ++i) {
      if (threads[i].joinable()) {
        // The join comes before the slot is read; it is what makes the thread's write visible here
        // without a lock.
        threads[i].join();
      }
      // An empty slot is reported as a failure instead of being read.
      merge_importer_result(
          total, importers[i].display_name,
          outcomes[i] ? *outcomes[i] : fail(AppError::message("同步线程异常退出")));
    }
  }
  if (total.imported > 0) {
    TLOG_INFO(kLogTarget, "[SESSION-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条", total.imported,
              total.skipped);
    // Called once per run, on the calling thread, after all outcomes are merged; the hook may be
    // unset.
    if (const auto& notify = db.hooks().on_usage_log_recorded) {
      notify();
    }
  }
  record_run_end();
  return total;
}

std::size_t reading_pool_workers(std::size_t requested) {
  if (requested != 0) {
    return requested;
  }
  // Half the hardware threads, held between 1 and 4: 6 give 3, 16 give 4, and an unknown count,
  // reported as 0, gives 1. A nonzero request above is taken as it is, without these bounds.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

// Turns the initial 0 into "no run yet". A value tells only that a run ended, not that it
// succeeded.
std::optional<std::int64_t> last_session_sync_ms() {
  const std::int64_t v = g_last_sync_ms.load();
  return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
}

}  // namespace tallowby::services::usage::session_import

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::usage::session_import::SessionSyncResult);
