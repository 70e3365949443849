// The session-usage import of the other tools: a seeded generator writes each tool's logs in
// its own form (about 100 MB per source by default; the DeepSeek harness one log of zstd
// frames, about 1 GB compressed) into a temporary home, and each importer runs alone on a fresh
// database: the first import (repeated while the importer defers, as the harness does past its
// per-run read budget), an unchanged re-run, and for the Copilot CLI and Qoder CLI, which read
// a changed log again from its start, the re-run after one line was appended to a 100 MB log.
// Each run prints its wall time, MB/s, rows, peak RSS and bytes read.
//
//   bench_session_usage tools [MiB per source] [harness MiB compressed] [only this importer]
//   (defaults 100, 1024, all)

#include <fmt/format.h>
#include <stdlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/proc_status.hpp"
#include "database/database.hpp"
#include "services/usage/session_import/driver.hpp"
#include "stamps.hpp"

namespace fs = std::filesystem;
namespace db = tallowby::database;
namespace imp = tallowby::services::usage::session_import;
using Clock = std::chrono::steady_clock;

namespace {

// Random printable text (no characters that need escaping in JSON).
class Text {
 public:
  // The seed fixes the whole stream, so the same sequence of calls yields the same text in each
  // run.
  explicit Text(std::uint64_t seed) : rng_(seed) {}
  std::string operator()(std::size_t n) {
    // The set holds no quote, backslash or control character, which lets the generators paste the
    // text between JSON quotes as it is. Adding one would break the logs.
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:()[]=+-_/";
    std::string s(n, ' ');
    for (auto& c : s) {
      // The array also holds the terminating NUL, hence the minus one: without it a NUL byte could
      // land in the text.
      c = kChars[rng_() % (sizeof kChars - 1)];
    }
    return s;
  }
  // Draws from the same stream as the text, so one extra call here shifts everything generated
  // after it.
  std::uint64_t next() { return rng_(); }

 private:
  std::mt19937_64 rng_;
};

void write_file(const fs::path& p, const std::string& text) {
  // An output stream does not create missing directories, and nearly every log sits in a nested
  // one of its own.
  fs::create_directories(p.parent_path());
  // The temporary stream truncates an existing file and is closed at the end of the statement, so
  // the complete file can be read or appended to right after.
  std::ofstream(p, std::ios::binary) << text;
}

// Fills files of about `file_bytes` each with `line` until `total` bytes are written.
std::uint64_t fill(std::uint64_t total, std::uint64_t file_bytes,
                   const std::function<fs::path(int)>& path_of,
                   const std::function<std::string(int)>& head,
                   const std::function<std::string(int file, std::uint64_t n)>& line) {
  // Both limits are tested before adding, so a file overshoots by up to one call of `line` and the
  // total by up to one file. With 100 MiB in files of 2 MiB that gives 50 files, each slightly
  // over 2 MiB. The sum returned is what was really written, which the throughput figures are
  // based on.
  std::uint64_t written = 0;
  for (int f = 0; written < total; ++f) {
    std::string text = head(f);
    // `n` starts again at 0 in each file; a record id that must differ between files has to
    // include `f` as well.
    for (std::uint64_t n = 0; text.size() < file_bytes; ++n) {
      text += line(f, n);
    }
    written += text.size();
    write_file(path_of(f), text);
  }
  return written;
}

constexpr std::int64_t kBaseMs = 1773100800000;  // 2026-03-10T00:00:00Z

// One generated set of logs and how to measure it. The name is also the key: it must equal the
// importer's display name exactly, and the command line filter compares against it too.
struct Source {
  std::string importer;  // display name in the table
  std::uint64_t bytes = 0;
  // Left empty for the sources that skip the grown-log runs.
  fs::path reread_log;   // a log that is read again whole once it changes
};

// Measures one import against the given database and prints its row. True means that no pass
// reported an error; the timings are printed but not judged. `mib` is the size of the logs, not of
// what gets read, and `imported_total` may be null.
bool run_once(const char* what, const db::Database& database, const imp::SessionUsageImporterEntry& entry,
              double mib, std::uint32_t* imported_total) {
  // The peak is read as VmHWM after the import, so it is reset first; otherwise an earlier, larger
  // run would show up in this row.
  tallowby::bench::reset_peak_rss();
  const std::uint64_t before = tallowby::bench::proc_read_bytes();
  const auto t0 = Clock::now();
  imp::SessionSyncResult total;
  int runs = 0;
  // Each pass is merged before the stop test, so the last one counts too. The loop ends when
  // nothing is deferred, when a pass imports nothing and so makes no headway, or after 65 passes,
  // since the count is raised before it is compared with 64.
  for (;;) {
    const auto r = imp::sync_session_usage_with(database, std::span(&entry, 1));
    total.merge(r);
    ++runs;
    if (r.deferred_files == 0 || r.imported == 0 || runs > 64) {
      break;
    }
  }
  const double wall = tallowby::bench::secs_since(t0);
  const double read_mib =
      static_cast<double>(tallowby::bench::proc_read_bytes() - before) / (1024.0 * 1024.0);
  // The rate divides the log size by the wall time of all passes together. An unchanged re-run can
  // therefore show a very high rate; the read column tells how much input was really fetched.
  fmt::print("{:<20} {:<22} {:>7.2f} s {:>8.1f} MB/s  runs {:>2}  rows {:>8} skipped {:>7} "
             "files {:>5} errors {:>2}  peak RSS {:>6.1f} MiB  read {:>8.2f} MiB\n",
             entry.display_name, what, wall, mib / wall, runs, total.imported, total.skipped,
             total.files_scanned, total.errors.size(), tallowby::bench::proc_status_mib("VmHWM"),
             read_mib);
  // Two messages are enough to see what went wrong; the row above has the full count.
  for (std::size_t i = 0; i < std::min<std::size_t>(total.errors.size(), 2); ++i) {
    fmt::print("  error: {}\n", total.errors[i]);
  }
  if (imported_total != nullptr) {
    *imported_total = total.imported;
  }
  return total.errors.empty();
}

}  // namespace

int run_tool_sources(int argc, char** argv) {
  // The mode word takes argv[1], so the sizes start at argv[2].
  const std::uint64_t per_source = (argc > 2 ? std::stoull(argv[2]) : 100) * 1024 * 1024;
  const std::uint64_t harness = (argc > 3 ? std::stoull(argv[3]) : 1024) * 1024 * 1024;
  // mkdtemp replaces the X characters in place, which needs a writable array rather than a string
  // literal.
  char pattern[] = "/tmp/tallowby-bench-tool-usage-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  // The logs live below this directory and the databases beside it, so removing `dir` at the end
  // clears both.
  const fs::path home = dir / "home";
  ::setenv("TALLOWBY_TEST_HOME", home.c_str(), 1);
  // Values inherited from the user's shell are dropped before any importer runs; the three the
  // benchmark needs are then set to directories inside the temporary home.
  for (const char* v : {"CODEBUDDY_CONFIG_DIR", "WORKBUDDY_CONFIG_DIR", "DSH_HOME", "KIMI_CODE_HOME",
                        "QODER_CONFIG_DIR", "QODERCN_CONFIG_DIR", "COPILOT_HOME",
                        "PI_CODING_AGENT_DIR", "PI_CODING_AGENT_SESSION_DIR"}) {
    ::unsetenv(v);
  }
  ::setenv("CODEBUDDY_CONFIG_DIR", (home / ".codebuddy").c_str(), 1);
  ::setenv("WORKBUDDY_CONFIG_DIR", (home / ".workbuddy").c_str(), 1);
  ::setenv("PI_CODING_AGENT_SESSION_DIR", (home / "pi-sessions").c_str(), 1);

  // All sources draw from this one generator in turn, so reordering or adding a source changes the
  // text of those after it. Every source is generated even when the command line selects a single
  // importer.
  Text text(64);
  std::vector<Source> sources;
  const std::uint64_t file_bytes = 2 * 1024 * 1024;
  const auto g0 = Clock::now();
  // Message and tool-output text of 1-15 KB, as conversations carry around each model call.
  auto pad = [&] { return text(1024 + text.next() % (14 * 1024)); };

  // Sessions are spread over 20 project directories: files 0, 20 and 40 all go to p0.
  sources.push_back({"Gemini", fill(per_source, file_bytes,
      [&](int f) { return home / ".gemini/tmp" / fmt::format("p{}", f % 20) / "chats" / fmt::format("session-{}.json", f); },
      [&](int f) { return fmt::format(R"({{"sessionId":"g{}","messages":[)", f); },
      [&](int, std::uint64_t n) {
        // Only the second message of each pair has token counts. Entries are one second apart, so
        // n = 5 is stamped 00:00:05 with 105 input tokens. The comma goes before each entry but
        // the first, which keeps the array valid wherever the file stops.
        return fmt::format(R"({}{{"id":"u{}","type":"user","content":"{}"}},{{"id":"m{}","type":"gemini","model":"gemini-2.5-pro","timestamp":"{}","content":"{}","tokens":{{"input":{},"output":{},"cached":3,"thoughts":2}}}})",
                           n ? "," : "", n, pad(), n, tallowby::bench::iso_millis(kBaseMs + n * 1000), pad(), 100 + n % 900, 10 + n % 90);
      }), {}});
  // Close the arrays of the whole-object files.
  for (const auto& e : fs::recursive_directory_iterator(home / ".gemini")) {
    if (e.is_regular_file()) {
      // `fill` has no hook for a tail, so the closing brackets are appended afterwards; until then
      // these files are not valid JSON.
      std::ofstream(e.path(), std::ios::app) << "]}";
    }
  }
  sources.push_back({"Grok Build", fill(per_source, file_bytes,
      [&](int f) { return home / ".grok/sessions/p" / fmt::format("s{}", f) / "updates.jsonl"; },
      [](int) { return std::string(); },
      [&](int, std::uint64_t n) {
        // This timestamp is in seconds, unlike the millisecond ones elsewhere. Entries 0, 4, 8 and
        // so on are completed turns; the three between them are chunks that carry a usage block of
        // the same form.
        return fmt::format(R"({{"method":"_x.ai/session/update","timestamp":{},"params":{{"update":{{"sessionUpdate":"{}","prompt_id":"p{}","text":"{}","usage":{{"modelUsage":{{"grok-4":{{"inputTokens":{},"outputTokens":9,"costUsdTicks":1200000}}}}}}}}}}}})" "\n",
                           (kBaseMs / 1000) + n, n % 4 ? "agent_message_chunk" : "turn_completed", n, pad(), 100 + n);
      }), {}});
  // Kept as a named function because the path of file 0 is needed again as the log to grow.
  auto copilot_path = [&](int f) { return home / ".copilot/session-state" / fmt::format("c{}", f) / "events.jsonl"; };
  sources.push_back({"GitHub Copilot CLI", fill(per_source, file_bytes, copilot_path,
      [](int) { return std::string(R"({"type":"session.start","data":{"selectedModel":"gpt-5"}})" "\n"); },
      [&](int, std::uint64_t n) {
        // Each step writes two lines: the bulky message, then a small usage record, which alone
        // has an id.
        return fmt::format(R"({{"type":"assistant.message","data":{{"content":"{}"}}}})" "\n"
                           R"({{"type":"session.usage_record","id":"e{}","timestamp":"{}","data":{{"usage":{{"model":"gpt-5","inputTokens":{},"outputTokens":7}}}}}})" "\n",
                           pad(), n, tallowby::bench::iso_millis(kBaseMs + n * 1000), 100 + n);
      }), copilot_path(0)});
  auto qoder_path = [&](int f) { return home / ".qoder/projects/p" / fmt::format("q{}.jsonl", f); };
  sources.push_back({"Qoder CLI", fill(per_source, file_bytes, qoder_path, [](int) { return std::string(); },
      [&](int f, std::uint64_t n) {
        // Two neighbouring lines share a message id but differ in input tokens: in file 0, n = 6
        // and n = 7 are both r0-3, with 106 and 107.
        return fmt::format(R"({{"type":"assistant","sessionId":"s","timestamp":"{}","message":{{"id":"r{}-{}","model":"glm-5","content":"{}","usage":{{"input_tokens":{},"output_tokens":5}}}}}})" "\n",
                           tallowby::bench::iso_millis(kBaseMs + n * 1000), f, n / 2, pad(), 100 + n);
      }), qoder_path(0)});
  auto buddy_line = [&](int f, std::uint64_t n) {
    return fmt::format(R"({{"id":"r{}","type":"message","role":"assistant","sessionId":"s{}","timestamp":{},"content":"{}","providerData":{{"model":"glm-5","rawUsage":{{"prompt_tokens":{},"completion_tokens":4}}}}}})" "\n",
                       n, f, kBaseMs + n, pad(), 100 + n);
  };
  sources.push_back({"CodeBuddy", fill(per_source, file_bytes,
      [&](int f) { return home / ".codebuddy/projects/p" / fmt::format("b{}.jsonl", f); },
      [](int) { return std::string(); }, [&](int f, std::uint64_t n) { return buddy_line(f, n); }), {}});
  sources.push_back({"WorkBuddy", fill(per_source, file_bytes,
      [&](int f) { return home / ".workbuddy/projects/p" / fmt::format("w{}.jsonl", f); },
      [](int) { return std::string(); }, [&](int f, std::uint64_t n) { return buddy_line(f, n); }), {}});
  {
    // The loop of `fill` is repeated here because each index is one JSON object that must be
    // closed before its size is counted and it is written.
    std::uint64_t written = 0;
    for (int f = 0; written < per_source; ++f) {
      std::string idx = R"({"requests":[)";
      for (int n = 0; idx.size() < file_bytes; ++n) {
        idx += fmt::format(R"({}{{"id":"c{}-{}","state":"complete","type":"chat","startedAt":{},"note":"{}","messages":[],"usage":{{"inputTokens":{},"outputTokens":3}}}})",
                           n ? "," : "", f, n, kBaseMs + n, pad(), 100 + n);
      }
      idx += "]}";
      written += idx.size();
      write_file(home / ".local/share/CodeBuddyExtension/Data/a/b/c/history/ws" / fmt::format("c{}", f) / "index.json", idx);
    }
    sources.push_back({"CodeBuddy IDE", written, {}});
  }
  sources.push_back({"Kimi Code", fill(per_source, file_bytes,
      [&](int f) { return home / ".kimi-code/sessions/g" / fmt::format("k{}", f) / "agents/main/wire.jsonl"; },
      [](int) { return std::string(); },
      [&](int f, std::uint64_t n) {
        // The same usage appears twice per step, once as a bare record and once inside the step's
        // end event, with equal time and counts: for n = 5 both have 105 input tokens.
        return fmt::format(R"({{"type":"usage.record","time":{},"model":"kimi-k2","usage":{{"inputOther":{},"output":3}}}})" "\n"
                           R"({{"type":"context.append_loop_event","time":{},"event":{{"type":"step.end","messageId":"m{}-{}","text":"{}","usage":{{"inputOther":{},"output":3}}}}}})" "\n",
                           kBaseMs + n, 100 + n, kBaseMs + n, f, n, pad(), 100 + n);
      }), {}});
  auto pi_line = [&](int f, std::uint64_t n) {
    return fmt::format(R"({{"type":"message","id":"e{}-{}","timestamp":"{}","message":{{"role":"assistant","model":"claude-x","content":"{}","usage":{{"input":{},"output":4}}}}}})" "\n",
                       f, n, tallowby::bench::iso_millis(kBaseMs + n * 1000), pad(), 100 + n);
  };
  sources.push_back({"Pi", fill(per_source, file_bytes,
      [&](int f) { return home / "pi-sessions" / fmt::format("pi{}.jsonl", f); },
      [&](int f) { return fmt::format(R"({{"type":"session","id":"pi-{}","timestamp":"{}"}})" "\n", f, tallowby::bench::iso_millis(kBaseMs)); },
      pi_line), {}});
  // Uses the same message lines as Pi but puts a title line ahead of the session line, and has its
  // own directory so that the two sets stay apart.
  sources.push_back({"Oh My Pi", fill(per_source, file_bytes,
      [&](int f) { return home / "omp-sessions" / fmt::format("omp{}.jsonl", f); },
      [&](int f) { return fmt::format(R"({{"type":"title","title":"t"}})" "\n" R"({{"type":"session","id":"omp-{}","timestamp":"{}"}})" "\n", f, tallowby::bench::iso_millis(kBaseMs)); },
      pi_line), {}});
  {
    // One log of independent frames of about 1 MiB of lines each.
    const fs::path log = home / ".dsh/sessions/g/s1/session.1.jsonl.zstd";
    fs::create_directories(log.parent_path());
    std::ofstream out(log, std::ios::binary);
    std::uint64_t compressed = 0;
    std::string frame, packed;
    // `n` runs on across frames, so turns and message ids stay unique in the whole log. The target
    // is compared with compressed bytes; the text behind it is larger.
    for (std::uint64_t n = 0; compressed < harness;) {
      frame.clear();
      while (frame.size() < 1024 * 1024) {
        frame += fmt::format(R"({{"type":"step/start","time":{},"data":{{"turn":{},"step":1}}}})" "\n"
                             R"({{"type":"assistant/message","time":{},"data":{{"turn":{},"step":1,"message":{{"id":"d{}","source":{{"model":"deepseek-chat"}}}},"text":"{}","usage":{{"inputTokens":{},"outputTokens":4}}}}}})" "\n",
                             kBaseMs + n, n, kBaseMs + n + 500, n, n, pad(), 100 + n % 1000);
        ++n;
      }
      // The bound is the worst case for this input, so the output always fits; the second resize
      // then trims the buffer to the bytes produced. Each call makes a complete frame, and frames
      // written one after another still form a valid zstd stream.
      packed.resize(ZSTD_compressBound(frame.size()));
      packed.resize(ZSTD_compress(packed.data(), packed.size(), frame.data(), frame.size(), 1));
      out.write(packed.data(), static_cast<std::streamsize>(packed.size()));
      compressed += packed.size();
    }
    // The compressed size is recorded, so this importer's MB/s refers to compressed input.
    sources.push_back({"DeepSeek Harness", compressed, {}});
  }
  fmt::print("generated the logs in {:.1f} s\n", tallowby::bench::secs_since(g0));

  bool ok = true;
  for (const Source& s : sources) {
    if (argc > 4 && s.importer != argv[4]) {
      continue;
    }
    const imp::SessionUsageImporterEntry* entry = nullptr;
    for (const auto& e : imp::session_usage_importers()) {
      if (e.display_name == s.importer) {
        entry = &e;
      }
    }
    // The name is hashed because display names contain spaces. A database per source keeps one
    // importer's rows out of another's figures.
    const fs::path file = dir / fmt::format("db-{}.sqlite", std::hash<std::string>{}(s.importer));
    db::InitOptions opts;
    opts.file = file;
    auto database = db::Database::init(opts);
    if (!database || entry == nullptr) {
      fmt::print(stderr, "error: cannot start {}\n", s.importer);
      return 1;
    }
    // Both Pi variants are pointed at their logs by this one variable. It is switched only here
    // and not switched back, so Pi has to come before Oh My Pi in `sources`.
    if (s.importer == "Oh My Pi") {
      ::setenv("PI_CODING_AGENT_SESSION_DIR", (home / "omp-sessions").c_str(), 1);
    }
    const double mib = static_cast<double>(s.bytes) / (1024.0 * 1024.0);
    // The call stands left of `&&` so that it runs even after an earlier failure.
    ok = run_once("first import", *database, *entry, mib, nullptr) && ok;
    // Needs the same database as the line before, where the first import has left its state.
    ok = run_once("unchanged re-run", *database, *entry, mib, nullptr) && ok;
    if (!s.reread_log.empty()) {
      // A log grown to 100 MB with one line appended: read again from byte 0.
      std::string grown;
      {
        std::ifstream in(s.reread_log, std::ios::binary);
        grown.assign(std::istreambuf_iterator<char>(in), {});
      }
      const std::uint64_t body = grown.size();
      {
        // Opening truncates the log, so its old content must already be in `grown` and the reader
        // closed.
        std::ofstream out(s.reread_log, std::ios::binary);
        std::uint64_t size = 0;
        for (int copy = 0; size < 100u * 1024 * 1024; ++copy) {
          // Later copies of the log under new ids, so that the grown log is all new rows.
          std::string part = grown;
          // The search text is 6 characters long, so the prefix lands right after the opening
          // quote: in copy 3, e5 becomes x3-e5. Stepping on by 6 avoids finding the same match
          // again. Keys such as sessionId do not match, because the quote must stand directly
          // before id. Copy 0 gets a prefix too, which sets it apart from the rows already
          // imported.
          for (std::size_t at = 0; (at = part.find("\"id\":\"", at)) != std::string::npos; at += 6) {
            part.insert(at + 6, fmt::format("x{}-", copy));
          }
          out << part;
          size += part.size();
        }
      }
      // Clearing alone keeps the capacity; the buffer is given back so that it does not weigh on
      // the memory peak measured next.
      grown.clear();
      grown.shrink_to_fit();
      const double grown_mib = static_cast<double>(fs::file_size(s.reread_log)) / (1024.0 * 1024.0);
      (void)body;
      // Brings the database up to date with the grown log, so that the next run differs from it by
      // the appended line alone.
      run_once("grown to 100 MB", *database, *entry, grown_mib, nullptr);
      // An empty object is valid JSON without usage: the file changes, but there is no new row to
      // import.
      std::ofstream(s.reread_log, std::ios::app | std::ios::binary) << "{}\n";
      ok = run_once("one line appended", *database, *entry, grown_mib, nullptr) && ok;
    }
  }
  std::error_code ec;
  // The error code overload keeps a failed cleanup from throwing, so it cannot change the exit
  // status. Each database was closed at the end of its loop pass.
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
