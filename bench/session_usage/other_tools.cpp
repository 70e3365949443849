// The session-usage import of Codex, OpenCode and Antigravity over generated stores: about 1 GB
// of Codex rollouts (a quarter compressed, one thread in ten forked from another, copying its
// parent's history up to the fork), an OpenCode database of 200,000 messages (first import
// within 5 s), and 100 Antigravity conversations. Each importer runs on a fresh database, then
// again with nothing changed (OpenCode: after one new message); each run prints its figures and
// met/missed.

#include "other_tools.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/proc_status.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "services/usage/session_import/agy/importer.hpp"
#include "services/usage/session_import/codex/files.hpp"
#include "services/usage/session_import/codex/pass.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/opencode.hpp"
#include "prose.hpp"
#include "stamps.hpp"
#include "tools/codex/history/rollout.hpp"

namespace tallowby::bench {

namespace {

namespace fs = std::filesystem;
namespace imp = services::usage::session_import;
using Clock = std::chrono::steady_clock;

const char* verdict(bool met) { return met ? "met" : "missed"; }

// Formats two draws from `rng` as a version 4 UUID: the literal 4 and 8 are the version and
// variant digits. The same seed and the same order of calls give the same ids, so an extra draw
// anywhere earlier changes every id after it.
std::string uuid(std::mt19937_64& rng) {
  const std::uint64_t a = rng();
  const std::uint64_t b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", a >> 32, (a >> 16) & 0xffff,
                     a & 0xfff, (b >> 48) & 0xfff, b & 0xffffffffffffULL);
}

// One rollout line with its time (the copy into a forked child keeps both).
struct Line {
  // Taken after the clock step in `turns`, so it lies 50 to 3049 ms past the timestamp inside
  // `text`.
  std::int64_t ms = 0;
  // One JSON object without its newline; `join` and the fork loop add that.
  std::string text;
};

// Makes the lines of Codex threads from one seeded generator. The message texts are slices of a
// pool built once, so a large rollout costs copies and a few draws, not a draw per character.
class RolloutWriter {
 public:
  // `max_output` bounds the random part of a tool output's length and is used as a modulus, so it
  // must not be zero.
  RolloutWriter(std::uint64_t seed, std::size_t max_output) : rng_(seed), max_output_(max_output) {
    if (!random_text_requested()) {
      // `text` cuts the pool at any offset and puts the slice unescaped into a JSON string. The
      // pool must therefore hold nothing that needs escaping and no escape sequence that a cut
      // could split.
      pool_ = prose_pool(rng_, 1024 * 1024, false);
      return;
    }
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789     .,;:(){}[]<>=+-_/";
    while (pool_.size() < 64 * 1024) {
      // `sizeof kChars - 1` leaves out the terminating NUL, which would otherwise end up in the
      // JSON text.
      pool_.push_back(kChars[rng_() % (sizeof kChars - 1)]);
    }
  }

  // Handed out by reference so that ids, sizes and texts come from one sequence; a copy would
  // repeat the same draws.
  std::mt19937_64& rng() { return rng_; }

  // The lines of a thread of about `bytes` bytes after its session_meta, from `start_ms` on.
  std::vector<Line> turns(std::size_t bytes, std::int64_t start_ms) {
    std::vector<Line> out;
    std::size_t size = 0;
    std::int64_t ms = start_ms;
    std::uint64_t total_in = 0, total_out = 0;
    // Size is checked between turns, so a thread ends on a whole turn and may pass `bytes` by up
    // to one turn. Newlines are not counted.
    while (size < bytes) {
      // The argument is formatted before the call, so each line carries the time before this step
      // and the next line carries the time after it. Stamps therefore rise strictly within a
      // thread.
      auto add = [&](std::string text) {
        ms += 50 + static_cast<std::int64_t>(rng_() % 3000);
        size += text.size();
        out.push_back({ms, std::move(text)});
      };
      add(fmt::format(R"({{"timestamp":"{}","type":"turn_context","payload":{{"cwd":"/w","model":"gpt-5-codex","approval_policy":"on-request"}}}})",
                      iso_millis(ms)));
      add(fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"{}"}}]}}}})",
                      iso_millis(ms), text(100 + rng_() % 2000)));
      // Zero to three calls, each with an output line, give a turn 4 to 10 lines: context, user
      // message, the pairs, assistant message, token count.
      const int calls = static_cast<int>(rng_() % 4);
      for (int c = 0; c < calls; ++c) {
        add(fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call","name":"shell","arguments":"{}","call_id":"c{}"}}}})",
                        iso_millis(ms), text(50 + rng_() % 300), rng_()));
        add(fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call_output","call_id":"c","output":"{}"}}}})",
                        iso_millis(ms), text(200 + rng_() % max_output_)));
      }
      add(fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}}}})",
                      iso_millis(ms), text(50 + rng_() % 3000)));
      const std::uint64_t in = 1000 + rng_() % 50000;
      // Cached tokens are drawn below `in`, since they are a part of the input and not an addition
      // to it.
      const std::uint64_t cached = rng_() % in;
      const std::uint64_t outp = 10 + rng_() % 3000;
      // The event carries running totals beside the last turn's figures: after turns of 1000 and
      // 2500 input tokens it reports a total of 3500 and a last usage of 2500.
      total_in += in;
      total_out += outp;
      add(fmt::format(
          R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":0,"output_tokens":{},"reasoning_output_tokens":0,"total_tokens":{}}},"last_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},"reasoning_output_tokens":0,"total_tokens":{}}},"model_context_window":272000}},"rate_limits":{{"limit_id":"codex","primary":{{"used_percent":{}}}}}}}}})",
          iso_millis(ms), total_in, total_out, total_in + total_out, in, cached, outp, in + outp,
          rng_() % 100));
    }
    return out;
  }

  // `extra` goes verbatim into the payload after the last field, so it must be empty or start with
  // a comma, as the `forked_from_id` text does.
  static std::string meta(const std::string& id, std::int64_t ms, const std::string& extra) {
    return fmt::format(R"({{"timestamp":"{}","type":"session_meta","payload":{{"id":"{}","cwd":"/w","originator":"codex_cli_rs","cli_version":"0.50.0"{}}}}})",
                       iso_millis(ms), id, extra);
  }

 private:
  std::string text(std::size_t n) {
    // The cap keeps `n` below the pool size, so the modulus on the next line stays above zero:
    // with a 64 KiB pool, 65536 - 40960 leaves 24576 possible starts.
    n = std::min<std::size_t>(n, 40 * 1024);
    const std::size_t start = rng_() % (pool_.size() - n);
    return pool_.substr(start, n);
  }

  std::mt19937_64 rng_;
  std::size_t max_output_;
  std::string pool_;
};

// Joins the header and the lines from `from` up to, but not including, `to`, each ended by a
// newline. An empty `meta` still yields a leading newline, which the fork branch cuts off.
std::string join(const std::string& meta, const std::vector<Line>& lines, std::size_t from,
                 std::size_t to) {
  std::string out = meta + "\n";
  for (std::size_t i = from; i < to; ++i) {
    out += lines[i].text;
    out += '\n';
  }
  return out;
}

}  // namespace

std::uint64_t generate_codex(const fs::path& home, std::uint64_t mib, int files,
                             std::size_t max_output) {
  RolloutWriter w(11, max_output);
  // `files` must be positive and the average at least one byte, because `avg` is a modulus below.
  const std::uint64_t avg = mib * 1024 * 1024 / static_cast<std::uint64_t>(files);
  std::uint64_t bytes = 0;
  const std::int64_t day0 = 1773100800000;  // 2026-03-10
  struct Thread {
    std::string id;
    std::vector<Line> lines;
  };
  // Holds threads with their lines in memory for later forks to copy. Only the first 50 unforked
  // threads are kept, which bounds the memory; forks are not added, so a fork's parent is never
  // itself a fork.
  std::vector<Thread> parents;
  for (int i = 0; i < files; ++i) {
    const std::int64_t start = day0 + static_cast<std::int64_t>(i) * 600000;
    // Threads are spread over 15 day folders, 10 to 24. The file names share one time, so the id
    // alone keeps them apart.
    const fs::path day = home / "sessions" / "2026" / "03" / fmt::format("{:02}", 10 + i % 15);
    fs::create_directories(day);
    const std::string id = uuid(w.rng());
    const std::string name = fmt::format("rollout-2026-03-10T00-00-00-{}.jsonl", id);
    // Every fourth file gets the `.zst` name. As forks fall on i = 9, 19, 29 and so on, every
    // second fork (19, 39, ...) is among them.
    const bool zst = i % 4 == 3;
    const fs::path path = day / (zst ? name + ".zst" : name);
    // Ranges from half the average to just under one and a half times it, so the total comes out
    // near `mib`.
    const std::size_t size = avg / 2 + w.rng()() % avg;
    std::string text;
    if (i % 10 == 9 && !parents.empty()) {
      // A fork of an earlier thread: its history up to the fork, then turns of its own.
      const Thread& parent = parents[w.rng()() % parents.size()];
      // A thread with any lines has at least one turn of four, so `cut` is at least 2 and `cut -
      // 1` is a valid index.
      const std::size_t cut = parent.lines.size() / 2;
      // Later than the stamp of every copied line, so the child's header and own turns follow the
      // history it inherits.
      const std::int64_t fork_ms = parent.lines[cut - 1].ms + 1;
      std::vector<Line> own = w.turns(size / 2, fork_ms);
      text = RolloutWriter::meta(id, fork_ms, fmt::format(R"(,"forked_from_id":"{}")", parent.id));
      text += "\n";
      for (std::size_t k = 0; k < cut; ++k) {
        // Copied unchanged, old timestamps and token counts included, so the same usage events
        // appear in both parent and child.
        text += parent.lines[k].text + "\n";
      }
      // `join` with an empty header starts with a newline; `substr(1)` drops it, since the
      // header's newline was already written.
      text += join("", own, 0, own.size()).substr(1);
    } else {
      Thread t{id, w.turns(size, start)};
      text = join(RolloutWriter::meta(id, start, ""), t.lines, 0, t.lines.size());
      if (parents.size() < 50) {
        // Moved only after `text` was built from its lines.
        parents.push_back(std::move(t));
      }
    }
    // Counts the text before any compression, so the returned size can exceed what the files take
    // on disk.
    bytes += text.size();
    if (!tools::codex::history::write_rollout_text(path, text)) {
      fmt::print(stderr, "cannot write {}\n", path.string());
    }
  }
  return bytes;
}

namespace {

// The defaults give 2000 * 100 = 200,000 messages; the import check multiplies the same two
// fields.
struct OpenCodeShape {
  int sessions = 2000;
  int per_session = 100;
};

// Input and output are at least 1, so no message is without usage; the other counts can be zero.
// `completed` follows `created` by 1 to just under 31 seconds.
std::string opencode_message(std::mt19937_64& rng, std::int64_t created) {
  return fmt::format(
      R"({{"role":"assistant","modelID":"claude-sonnet-4-5","providerID":"anthropic","cost":0,"tokens":{{"input":{},"output":{},"reasoning":{},"cache":{{"read":{},"write":{}}}}},"time":{{"created":{},"completed":{}}}}})",
      1 + rng() % 5000, 1 + rng() % 2000, rng() % 500, rng() % 50000, rng() % 3000, created,
      created + 1000 + static_cast<std::int64_t>(rng() % 30000));
}

bool generate_opencode(const fs::path& path, const OpenCodeShape& shape) {
  fs::create_directories(path.parent_path());
  auto conn = database::Connection::open(path);
  if (!conn) {
    return false;
  }
  std::mt19937_64 rng(5);
  // The journal mode is set before `BEGIN` because SQLite cannot switch to WAL inside a
  // transaction. The open transaction spans all inserts below, which avoids a commit per row.
  auto ok = conn->execute_batch(
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE session (id TEXT PRIMARY KEY, time_created INTEGER, time_updated INTEGER);"
      "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, "
      "time_updated INTEGER, data TEXT);"
      "CREATE INDEX message_session ON message(session_id, time_created);"
      "BEGIN");
  if (!ok) {
    return false;
  }
  for (int s = 0; s < shape.sessions; ++s) {
    // Sessions start 100 s apart and their messages 1 s apart, so with 100 messages a session's
    // update time equals the next one's start.
    const std::int64_t base = 1773100800000 + static_cast<std::int64_t>(s) * 100000;
    (void)conn->execute("INSERT INTO session VALUES (?1, ?2, ?3)",
                        {fmt::format("ses_{}", s), base, base + shape.per_session * 1000});
    for (int m = 0; m < shape.per_session; ++m) {
      const std::int64_t t = base + m * 1000;
      (void)conn->execute("INSERT INTO message VALUES (?1, ?2, ?3, ?4, ?5)",
                          {fmt::format("msg_{}_{}", s, m), fmt::format("ses_{}", s), t, t,
                           opencode_message(rng, t)});
    }
  }
  // The checkpoint moves the WAL's content into the database file and empties the WAL, so the
  // import starts from a settled store.
  return conn->execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);").has_value();
}

// Writes 200 steps per conversation, alternating a prompt and a reply. Only the replies carry
// token counts, so each conversation should yield 100 usage rows.
std::vector<imp::agy::AgySource> generate_agy(const fs::path& root, int conversations) {
  std::vector<imp::agy::AgySource> out;
  std::mt19937_64 rng(3);
  for (int c = 0; c < conversations; ++c) {
    const std::string id = fmt::format("conv-{}", c);
    const fs::path t = root / "brain" / id / ".system_generated" / "logs" / "transcript_full.jsonl";
    fs::create_directories(t.parent_path());
    std::ofstream f(t, std::ios::binary);
    for (int s = 0; s < 200; ++s) {
      if (s % 2 == 0) {
        f << fmt::format(R"({{"type":"USER_INPUT","status":"DONE","step_index":{},"content":"Do the thing {}","created_at":"2026-03-10T10:00:00Z"}})",
                         s, rng())
          << "\n";
      } else {
        f << fmt::format(R"({{"type":"PLANNER_RESPONSE","status":"DONE","step_index":{},"model":"claude-sonnet-4-5","input_tokens":{},"output_tokens":{},"cache_read_tokens":{},"created_at":"2026-03-10T10:00:00Z","content":"{}"}})",
                         s, 1 + rng() % 9000, 1 + rng() % 900, rng() % 90000,
                         std::string(200 + rng() % 2000, 'y'))
          << "\n";
      }
    }
    out.emplace_back(id, t);
  }
  return out;
}

struct Figures {
  double secs = 0;
  double peak_mib = 0;
  // Counted for the whole process, so database reads are in it too; the re-run targets therefore
  // allow up to 1 MiB instead of zero.
  double read_mib = 0;
  imp::SessionSyncResult result;
};

template <class F>
Figures measure(F&& run) {
  // Reset here so that the peak shows the import and not the memory the generators used before it.
  reset_peak_rss();
  const std::uint64_t before = proc_read_bytes();
  const auto t0 = Clock::now();
  Figures f;
  f.result = run();
  // Taken before the `/proc` figures are read, so reading them is not timed.
  f.secs = secs_since(t0);
  f.read_mib = static_cast<double>(proc_read_bytes() - before) / (1024.0 * 1024.0);
  f.peak_mib = proc_status_mib("VmHWM");
  return f;
}

void print(const char* name, const Figures& f, const std::string& targets, bool met) {
  fmt::print(
      "{:<34} {:>7.2f} s  rows {:>7} skipped {:>6} files {:>5} deferred {:>3} errors {:>2}  "
      "peak RSS {:>6.1f} MiB  read {:>8.2f} MiB   {}: {}\n",
      name, f.secs, f.result.imported, f.result.skipped, f.result.files_scanned,
      f.result.deferred_files, f.result.errors.size(), f.peak_mib, f.read_mib, targets,
      verdict(met));
  for (std::size_t i = 0; i < std::min<std::size_t>(f.result.errors.size(), 3); ++i) {
    fmt::print("  error: {}\n", f.result.errors[i]);
  }
}

}  // namespace

bool run_other_importers(const fs::path& dir, std::uint64_t codex_mib) {
  // A missed target only clears this flag and the next importer still runs; a store or database
  // that cannot be set up ends the function at once.
  bool all = true;
  // ---- Codex ---------------------------------------------------------------------------------
  {
    const fs::path home = dir / "codex-home";
    const auto g0 = Clock::now();
    const std::uint64_t bytes = generate_codex(home, codex_mib, 2000);
    fmt::print("generated {:.1f} MiB of Codex rollouts (2000 threads) in {:.1f} s\n",
               static_cast<double>(bytes) / (1024.0 * 1024.0), secs_since(g0));
    auto db = fresh_db(dir / "codex.db");
    if (!db) {
      return false;
    }
    // Loads the cursors anew on each call, so the second pass starts from what the first one
    // stored.
    auto pass = [&] {
      return imp::codex::import_codex_rollouts(*db, *imp::load_sync_cursors(*db), home);
    };
    // The cache is a process-wide instance, so it is emptied for a true first import. It is left
    // filled before the re-run, which measures the unchanged case with it in place.
    imp::codex::CodexSyncCache::instance().clear();
    const Figures first = measure(pass);
    const bool first_met =
        first.secs <= 20 && first.peak_mib <= 300 && first.result.errors.empty() &&
        first.result.deferred_files == 0;
    print("Codex first import", first, "target <= 20 s, RSS <= 300 MiB", first_met);
    const Figures again = measure(pass);
    const bool again_met = again.secs <= 1 && again.read_mib < 1 && again.result.imported == 0;
    print("Codex unchanged re-run", again, "target <= 1 s, no rollout read", again_met);
    all = all && first_met && again_met;
  }
  // ---- OpenCode ------------------------------------------------------------------------------
  {
    const fs::path path = dir / "opencode" / "opencode.db";
    const OpenCodeShape shape;
    const auto g0 = Clock::now();
    if (!generate_opencode(path, shape)) {
      fmt::print(stderr, "cannot write the OpenCode database\n");
      return false;
    }
    fmt::print("generated an OpenCode database of {} messages in {:.1f} s\n",
               shape.sessions * shape.per_session, secs_since(g0));
    auto db = fresh_db(dir / "opencode-import.db");
    if (!db) {
      return false;
    }
    auto pass = [&] {
      auto r = imp::sync_opencode_session_usage(*db, path, *imp::load_sync_cursors(*db));
      if (!r) {
        // A failed sync becomes a result with one error, so it is printed like any other run and
        // misses its target.
        imp::SessionSyncResult failed;
        failed.errors.push_back(r.error().display());
        return failed;
      }
      return *r;
    };
    const Figures first = measure(pass);
    // Asks for the exact count, which also exposes inserts that failed in `generate_opencode`,
    // where their results are discarded.
    const bool first_met =
        first.secs <= 5 && first.result.errors.empty() &&
        first.result.imported == static_cast<std::uint32_t>(shape.sessions * shape.per_session);
    print("OpenCode first import", first, "target <= 5 s, all messages", first_met);
    {
      // The inner block closes this writing connection before the next pass is measured.
      auto conn = database::Connection::open(path);
      std::mt19937_64 rng(9);
      // Later than the old update time of `ses_7` (1773101600000) but earlier than that of
      // `ses_1999` (1773300800000), so the changed session is not the newest one in the store.
      const std::int64_t t = 1773300000000;
      (void)conn->execute("INSERT INTO message VALUES ('msg_new', 'ses_7', ?1, ?1, ?2)",
                          {t, opencode_message(rng, t)});
      (void)conn->execute("UPDATE session SET time_updated = ?1 WHERE id = 'ses_7'", {t});
    }
    const Figures one = measure(pass);
    // The one changed session is read again: its other messages are found by their ids.
    const bool one_met = one.result.imported == 1 &&
                         one.result.skipped <= static_cast<std::uint32_t>(shape.per_session);
    print("OpenCode one new message", one, "reads one session", one_met);
    all = all && first_met && one_met;
  }
  // ---- Antigravity ---------------------------------------------------------------------------
  {
    const fs::path root = dir / "agy";
    const auto sources = generate_agy(root, 100);
    auto db = fresh_db(dir / "agy-import.db");
    if (!db) {
      return false;
    }
    auto pass = [&] {
      return imp::agy::sync_agy_sources(*db, *imp::load_sync_cursors(*db), sources, {}, {});
    };
    const Figures first = measure(pass);
    // 100 conversations with 100 replies each make the 10,000 rows expected here.
    print("Antigravity first import", first, "100 conversations",
          first.result.imported == 100 * 100 && first.result.errors.empty());
    const Figures again = measure(pass);
    // The replies hold at least 10,000 * 200 = 2,000,000 bytes of content, so reading all
    // transcripts again would break the 1 MiB limit.
    const bool again_met = again.result.imported == 0 && again.read_mib < 1;
    print("Antigravity unchanged re-run", again, "no transcript read", again_met);
    all = all && again_met;
  }
  return all;
}

}  // namespace tallowby::bench
