/*
 * Fills a home directory with synthetic session files, building each file's JSON lines in memory
 * and writing them out in one go. write_real_history walks the counts in RealHistoryShape, asks
 * one RealHistoryWriter for an id and then for the text that carries it, and sums the results in
 * RealHistoryWritten. The writer formats the JSON by hand and fills it with slices of one prose
 * pool that is already escaped. Ids, lengths and token counts come from a single seeded generator,
 * so adding or moving a draw changes what follows. Rollout times start from a value the caller
 * passes; Claude Code times come from the writer's own clock.
 */
#pragma once
// A history of Claude Code logs and Codex rollouts shaped as the tools themselves write them in
// a long-used home, for the benchmarks that import or list it:
// - a Codex rollout is about 47 KB in some 32 lines: a session_meta line of about 21.7 KB (the
//   base instructions), a world_state line of 1.8 KB and one thread_settings_applied; then per
//   turn a turn_context line (660 B), three response_item messages (1.3 KB each), task_started,
//   two item_completed, token_count (730 B), task_complete and a token_usage_record (860 B);
// - a Claude Code file is about 1.7 MB, every answer written as two assistant lines that share
//   one message id (the first a thinking or text block with placeholder usage, the second the
//   closing block with the answer's usage), between user lines carrying tool results.
// The defaults give about 1.06 GB in 12,332 sessions (12,038 rollouts, 294 Claude Code files).

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "session_usage/prose.hpp"
#include "session_usage/stamps.hpp"

namespace tallowby::bench {

struct RealHistoryShape {
  int codex_files = 12038;
  int claude_files = 294;
  // An average rather than a fixed size: write_real_history draws each length from three quarters
  // up to five quarters of it. It must be at least 2, because half of it serves as a divisor.
  std::size_t claude_bytes = 1700 * 1024;  // per file
};

// The byte totals add up the lengths of the generated texts; the files are not measured on disk.
struct RealHistoryWritten {
  std::uint64_t codex_bytes = 0;
  std::uint64_t claude_bytes = 0;
  int codex_files = 0;
  int claude_files = 0;
};

// Holds what the generated sessions share: the random sequence, the prose pool and the Claude Code
// clock. Each call advances some of it, so the order of calls decides what a session contains.
class RealHistoryWriter {
 public:
  explicit RealHistoryWriter(std::uint64_t seed) : rng_(seed) {
    // Built once, because drawing fresh prose for every field would dominate the run; text() then
    // only copies slices of it.
    pool_ = prose_pool(rng_, 1024 * 1024, true);
  }

  // Two 64-bit draws laid out as a version 4 UUID: the fixed 4 is the version digit and the fixed
  // 8 the variant digit, so both are literals in the format and only the other 30 digits are
  // random.
  std::string uuid() {
    const std::uint64_t a = rng_();
    const std::uint64_t b = rng_();
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", a >> 32, (a >> 16) & 0xffff,
                       a & 0xfff, (b >> 48) & 0xfff, b & 0xffffffffffffULL);
  }

  // About `n` bytes of prose (never cut inside an escape).
  std::string text(std::size_t n) {
    // Capping the length at half the pool keeps the divisor below above zero for any request, as
    // long as the pool is not empty.
    n = std::min<std::size_t>(n, pool_.size() / 2);
    std::size_t start = rng_() % (pool_.size() - n);
    while (start > 0 && pool_[start - 1] == '\\') {
      --start;
    }
    std::size_t end = start + n;
    // A trailing backslash would escape the closing quote of the JSON string around the slice, so
    // the end moves back too. The result may therefore be shorter than n.
    while (end > start && pool_[end - 1] == '\\') {
      --end;
    }
    return pool_.substr(start, end - start);
  }

  std::string codex_rollout(const std::string& id, std::int64_t ms) {
    std::string out;
    // Just above the usual 47 KB, so that appending seldom has to regrow the buffer.
    out.reserve(50 * 1024);
    // Hides the member stamp() on purpose of scope: it advances this rollout's own ms by 40 to
    // 4,039 ms a line and leaves the Claude Code clock alone.
    auto stamp = [&] {
      ms += 40 + static_cast<std::int64_t>(rng_() % 4000);
      return iso_millis(ms);
    };
    const std::string cwd = fmt::format("/home/user/work/project-{}", rng_() % 60);
    // Doubled braces are literal ones to fmt. The line end sits in an ordinary literal because a
    // raw one would write a backslash and an n instead of a newline.
    out += fmt::format(
        R"({{"timestamp":"{}","type":"session_meta","payload":{{"id":"{}","timestamp":"{}",)"
        R"("cwd":"{}","originator":"codex_cli_rs","cli_version":"0.71.0","source":"cli",)"
        R"("model_provider":"openai","base_instructions":{{"text":"{}"}},"git":{{)"
        R"("commit_hash":"{:016x}{:08x}","branch":"main","repository_url":"git@example.org:u/p.git"}}}}}})"
        "\n",
        stamp(), id, iso_millis(ms), cwd, text(21500), rng_(), rng_() >> 32);
    out += fmt::format(
        R"({{"timestamp":"{}","type":"world_state","payload":{{"cwd":"{}","shell":"bash",)"
        R"("environment":{{"text":"{}"}}}}}})"
        "\n",
        stamp(), cwd, text(1700));
    out += fmt::format(
        R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"thread_settings_applied",)"
        R"("thread_settings":{{"model":"gpt-5.1-codex","reasoning_effort":"medium",)"
        R"("approval_policy":"on-request","sandbox":"workspace-write"}}}}}})"
        "\n",
        stamp());
    // Running sums over the turns, since each token_count line reports the session so far beside
    // the last turn alone.
    std::uint64_t total_in = 0, total_cached = 0, total_out = 0, total_reason = 0;
    // Ten lines a turn, so three turns after the three opening lines make 33.
    for (int turn = 0; turn < 3; ++turn) {
      const std::string turn_id = uuid();
      out += fmt::format(
          R"({{"timestamp":"{}","type":"turn_context","payload":{{"turn_id":"{}","cwd":"{}",)"
          R"("approval_policy":"on-request","sandbox_policy":{{"type":"workspace-write",)"
          R"("network_access":false,"exclude_tmpdir_env_var":false,"exclude_slash_tmp":false}},)"
          R"("model":"gpt-5.1-codex","effort":"medium","summary":"auto","user_instructions":"{}"}}}})"
          "\n",
          stamp(), turn_id, cwd, text(300));
      for (const char* role : {"user", "assistant", "assistant"}) {
        out += fmt::format(
            R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"{}",)"
            R"("content":[{{"type":"{}","text":"{}"}}]}}}})"
            "\n",
            stamp(), role, std::string_view(role) == "user" ? "input_text" : "output_text",
            text(1180));
      }
      out += fmt::format(
          R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"task_started",)"
          R"("turn_id":"{}","model_context_window":272000}}}})"
          "\n",
          stamp(), turn_id);
      for (int k = 0; k < 2; ++k) {
        out += fmt::format(
            R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"item_completed",)"
            R"("turn_id":"{}","item":{{"id":"item_{:012x}","type":"reasoning","summary":"{}"}}}}}})"
            "\n",
            stamp(), turn_id, rng_() >> 16, text(160));
      }
      const std::uint64_t in = 2000 + rng_() % 60000;
      // Taken modulo in, so the cached part stays below the input it belongs to. Total tokens are
      // later in + outp alone; cached and reasoning tokens are not added again.
      const std::uint64_t cached = rng_() % in;
      const std::uint64_t outp = 20 + rng_() % 4000;
      const std::uint64_t reason = rng_() % 2000;
      total_in += in;
      total_cached += cached;
      total_out += outp;
      total_reason += reason;
      out += fmt::format(
          R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{)"
          R"("total_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},)"
          R"("reasoning_output_tokens":{},"total_tokens":{}}},"last_token_usage":{{)"
          R"("input_tokens":{},"cached_input_tokens":{},"output_tokens":{},)"
          R"("reasoning_output_tokens":{},"total_tokens":{}}},"model_context_window":272000}},)"
          R"("rate_limits":{{"limit_id":"codex","primary":{{"used_percent":{}.0,"window_minutes":300,)"
          R"("resets_at":{}}},"secondary":{{"used_percent":{}.0,"window_minutes":10080,)"
          R"("resets_at":{}}},"credits":null,"plan_type":"plus"}}}}}})"
          "\n",
          stamp(), total_in, total_cached, total_out, total_reason, total_in + total_out, in,
          cached, outp, reason, in + outp, rng_() % 100, ms / 1000 + 9000, rng_() % 100,
          ms / 1000 + 400000);
      out += fmt::format(
          R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"task_complete",)"
          R"("turn_id":"{}","last_agent_message":"{}"}}}})"
          "\n",
          stamp(), turn_id, text(200));
      // Repeats the usage of the token_count line above under the same turn id, so a reader that
      // added up both kinds of line would count the turn twice.
      out += fmt::format(
          R"({{"timestamp":"{}","type":"token_usage_record","payload":{{"thread_id":"{}",)"
          R"("turn_id":"{}","response_id":"resp_{:016x}{:016x}","model":"gpt-5.1-codex",)"
          R"("usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},)"
          R"("reasoning_output_tokens":{},"total_tokens":{}}},"service_tier":"default",)"
          R"("note":"{}"}}}})"
          "\n",
          stamp(), id, turn_id, rng_(), rng_(), in, cached, outp, reason, in + outp, text(420));
    }
    return out;
  }

  std::string claude_conversation(const std::string& session, std::size_t bytes) {
    std::string out;
    // The loop checks the size only before an exchange, so the text can run past `bytes` by one
    // exchange. Its prose is under 10 KB (at most 6,199 + 1,499 + 2,099 bytes), which the extra 64
    // KiB covers.
    out.reserve(bytes + 64 * 1024);
    // Put into the JSON without quotes, so the first line gets a real null; later parents bring
    // their own quotes.
    std::string parent = "null";
    const std::string cwd = fmt::format("/home/user/work/project-{}", rng_() % 60);
    while (out.size() < bytes) {
      const std::string user = uuid();
      out += fmt::format(
          R"({{"parentUuid":{},"isSidechain":false,"userType":"external","cwd":"{}",)"
          R"("sessionId":"{}","version":"2.0.42","gitBranch":"main","type":"user",)"
          R"("message":{{"role":"user","content":[{{"tool_use_id":"toolu_{:016x}",)"
          R"("type":"tool_result","content":"{}","is_error":false}}]}},"uuid":"{}","timestamp":"{}"}})"
          "\n",
          parent, cwd, session, rng_(), text(200 + rng_() % 6000), user, stamp());
      // Drawn once per answer, like the request id and the input and cache counts below, so that
      // both assistant lines carry the same values and can be recognised as one answer.
      const std::string message = fmt::format("msg_01{:016x}{:08x}", rng_(), rng_() >> 32);
      const std::string request = fmt::format("req_011{:016x}", rng_());
      const unsigned input = 3 + rng_() % 200;
      const unsigned cache_read = 10000 + rng_() % 150000;
      const unsigned cache_creation = rng_() % 4000;
      // Links the lines into a chain: user, first block, second block, then the next user line.
      std::string last = user;
      for (int b = 0; b < 2; ++b) {
        const std::string uuid_b = uuid();
        const bool first = b == 0;
        // Only the second block has a stop reason and the real output count of 1 to 3,000; the
        // first carries null and 1.
        const std::string content =
            first ? fmt::format(R"([{{"type":"thinking","thinking":"{}","signature":"Eu8B{:016x}"}}])",
                                text(300 + rng_() % 1200), rng_())
                  : fmt::format(R"([{{"type":"text","text":"{}"}}])", text(100 + rng_() % 2000));
        out += fmt::format(
            R"({{"parentUuid":"{}","isSidechain":false,"userType":"external","cwd":"{}",)"
            R"("sessionId":"{}","version":"2.0.42","gitBranch":"main","message":{{)"
            R"("model":"claude-sonnet-4-5-20250929","id":"{}","type":"message","role":"assistant",)"
            R"("content":{},"stop_reason":{},"stop_sequence":null,"usage":{{"input_tokens":{},)"
            R"("cache_creation_input_tokens":{},"cache_read_input_tokens":{},"cache_creation":{{)"
            R"("ephemeral_5m_input_tokens":{},"ephemeral_1h_input_tokens":0}},"output_tokens":{},)"
            R"("service_tier":"standard"}}}},"requestId":"{}","type":"assistant","uuid":"{}",)"
            R"("timestamp":"{}"}})"
            "\n",
            last, cwd, session, message, content, first ? "null" : "\"end_turn\"", input,
            cache_creation, cache_read, cache_creation, first ? 1 : 1 + rng_() % 3000, request,
            uuid_b, stamp());
        last = uuid_b;
      }
      parent = "\"" + last + "\"";
    }
    return out;
  }

  // Hands out the generator itself, not a copy, so a caller's draws move the writer's sequence on
  // as well.
  std::mt19937_64& rng() { return rng_; }

 private:
  // One clock for all Claude Code files: each line is 20 to 2,019 ms after the last, and a new
  // file carries on where the previous one stopped.
  std::string stamp() {
    clock_ms_ += 20 + rng_() % 2000;
    return iso_millis(clock_ms_);
  }

  // The history starts 20 days ago and, at about a second a line, spans some eight days: all of
  // it lies inside the request log's 30 days of retention, so the program's start-up
  // maintenance, whenever it runs, rolls none of the imported rows up.
  static std::int64_t twenty_days_ago_ms() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return now.count() - std::int64_t{20} * 86400 * 1000;
  }

  std::mt19937_64 rng_;
  std::string pool_;
  std::int64_t clock_ms_ = twenty_days_ago_ms();
};

// Writes the history into `home` (~/.claude/projects and ~/.codex/sessions).
inline RealHistoryWritten write_real_history(const std::filesystem::path& home,
                                             const RealHistoryShape& shape) {
  namespace fs = std::filesystem;
  RealHistoryWriter w(23);
  RealHistoryWritten done;
  const std::int64_t day0 = 1773100800000;  // 2026-03-10
  for (int i = 0; i < shape.codex_files; ++i) {
    // Rollouts start ten minutes apart. The cast comes before the multiplication because 12,037 *
    // 600,000 is about 7.2 billion, more than a 32-bit int holds.
    const std::int64_t start = day0 + static_cast<std::int64_t>(i) * 600000;
    // Cycles through days 10 to 24, which spreads 12,038 rollouts over fifteen folders at 802 or
    // 803 each.
    const fs::path day = home / ".codex" / "sessions" / "2026" / "03" / fmt::format("{:02}", 10 + i % 15);
    fs::create_directories(day);
    const std::string id = w.uuid();
    const std::string text = w.codex_rollout(id, start);
    // The temporary stream closes at the end of the statement, so one file is open at a time.
    // Binary mode keeps "\n" as one byte on every platform, in step with text.size().
    std::ofstream(day / fmt::format("rollout-2026-03-{:02}T00-00-00-{}.jsonl", 10 + i % 15, id),
                  std::ios::binary)
        << text;
    done.codex_bytes += text.size();
    ++done.codex_files;
  }
  for (int i = 0; i < shape.claude_files; ++i) {
    const fs::path project =
        home / ".claude" / "projects" / fmt::format("-home-user-work-project-{}", i % 40);
    fs::create_directories(project);
    const std::string session = w.uuid();
    // With the default of 1,740,800 bytes this gives 1,305,600 plus 0 to 870,399, so the files
    // average the requested size.
    const std::size_t bytes = shape.claude_bytes * 3 / 4 + w.rng()() % (shape.claude_bytes / 2);
    const std::string text = w.claude_conversation(session, bytes);
    std::ofstream(project / (session + ".jsonl"), std::ios::binary) << text;
    done.claude_bytes += text.size();
    ++done.claude_files;
  }
  return done;
}

}  // namespace tallowby::bench
