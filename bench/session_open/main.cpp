// Opening one large Codex rollout through the running program: the built program started
// headless in a temporary home that holds one generated rollout (about 55 MiB by default, turns
// of a prompt, reasoning, shell calls with their output and an answer), then, over its bridge,
// `list_sessions` and `get_session_messages` on that rollout, as the interface calls them. The
// figures come from /proc/PID/status of the program: its resident memory when idle before the
// call, its peak during the call (VmHWM, counted again just before), and its resident memory
// once the answer is read and the program had a moment to give freed pages back, each beside
// its target (peak < 150 MiB above idle, after within 20 MiB of idle). A second open of the same
// session (answered from the session cache) is measured the same way.
//
//   bench_session_open [rollout MiB] [settle seconds] [keep]
//                      (defaults 55 and 3; "keep" leaves the rollout and prints where)

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "common/bridge_client.hpp"
#include "common/program.hpp"
#include "common/real_history.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallowby;
using Clock = std::chrono::steady_clock;

// One rollout of about `bytes` bytes.
std::uint64_t write_rollout(const fs::path& file, const std::string& id, std::uint64_t bytes) {
  bench::RealHistoryWriter w(20250518);
  auto& rng = w.rng();
  std::int64_t ms = 1747500000000;
  auto stamp = [&] {
    ms += 30 + static_cast<std::int64_t>(rng() % 3000);
    return bench::iso_millis(ms);
  };
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::uint64_t written = 0;
  auto put = [&](const std::string& line) {
    out << line << '\n';
    written += line.size() + 1;
  };
  put(fmt::format(
      R"({{"timestamp":"{}","type":"session_meta","payload":{{"id":"{}","timestamp":"{}",)"
      R"("cwd":"/home/user/work/orchard","originator":"codex_cli_rs","cli_version":"0.71.0",)"
      R"("source":"cli","model_provider":"openai","base_instructions":{{"text":"{}"}}}}}})",
      stamp(), id, bench::iso_millis(ms), w.text(20000)));
  for (std::uint64_t turn = 0; written < bytes; ++turn) {
    const std::string turn_id = w.uuid();
    put(fmt::format(
        R"({{"timestamp":"{}","type":"turn_context","payload":{{"turn_id":"{}",)"
        R"("cwd":"/home/user/work/orchard","approval_policy":"on-request","model":"gpt-5.1-codex",)"
        R"("effort":"medium","summary":"auto"}}}})",
        stamp(), turn_id));
    put(fmt::format(
        R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"user",)"
        R"("content":[{{"type":"input_text","text":"{}"}}]}}}})",
        stamp(), w.text(100 + rng() % 700)));
    const int calls = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < calls; ++c) {
      put(fmt::format(
          R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"reasoning",)"
          R"("summary":[{{"type":"summary_text","text":"{}"}}],"content":null,)"
          R"("encrypted_content":"gAAAA{:016x}"}}}})",
          stamp(), w.text(80 + rng() % 300), rng()));
      const std::string call = fmt::format("call_{:016x}", rng());
      put(fmt::format(
          R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call",)"
          R"("name":"shell","arguments":"{{\"command\":[\"bash\",\"-lc\",\"rg -n orchard src/{}\"],)"
          R"(\"workdir\":\"/home/user/work/orchard\"}}","call_id":"{}"}}}})",
          stamp(), rng() % 1000, call));
      put(fmt::format(
          R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call_output",)"
          R"("call_id":"{}","output":"{{\"output\":\"{}\",\"metadata\":{{\"exit_code\":0,)"
          R"(\"duration_seconds\":0.{}}}}}"}}}})",
          stamp(), call, w.text(200 + rng() % 2500), rng() % 1000));
    }
    put(fmt::format(
        R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message",)"
        R"("role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}}}})",
        stamp(), w.text(200 + rng() % 1200)));
    put(fmt::format(
        R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{)"
        R"("total_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},)"
        R"("reasoning_output_tokens":{},"total_tokens":{}}},"last_token_usage":{{)"
        R"("input_tokens":{},"cached_input_tokens":{},"output_tokens":{},)"
        R"("reasoning_output_tokens":{},"total_tokens":{}}},"model_context_window":272000}}}}}})",
        stamp(), turn * 9000, turn * 4000, turn * 600, turn * 200, turn * 9600, 9000, 4000,
        600, 200, 9600));
  }
  return written;
}

struct Open {
  double ms = 0;
  double idle = 0;
  double peak = 0;
  double after = 0;
  std::size_t answer_bytes = 0;
  int status = 0;
};

Open open_once(const bench::BridgeClient& bridge, pid_t pid, const std::string& body,
               int settle_seconds) {
  Open o;
  o.idle = bench::process_status_mib(pid, "VmRSS");
  bench::reset_process_peak(pid);
  const auto t0 = Clock::now();
  auto answer = bridge.invoke("get_session_messages", body);
  o.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  o.peak = bench::process_status_mib(pid, "VmHWM");
  o.status = answer.status;
  o.answer_bytes = answer.body.size();
  answer = {};
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
  o.after = bench::process_status_mib(pid, "VmRSS");
  return o;
}

void print_open(const char* what, const Open& o) {
  const double rise = o.peak - o.idle;
  const double left = o.after - o.idle;
  fmt::print("{}: status {}, {:.1f} MiB answered in {:.0f} ms\n", what, o.status,
             static_cast<double>(o.answer_bytes) / (1024 * 1024), o.ms);
  fmt::print("  idle {:.1f} MiB, peak {:.1f} MiB (+{:.1f}, target < +150: {}), after {:.1f} MiB "
             "(+{:.1f}, target <= +20: {})\n",
             o.idle, o.peak, rise, rise < 150 ? "met" : "missed", o.after, left,
             left <= 20 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 55;
  const int settle = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const bool keep = argc > 3 && std::string_view(argv[3]) == "keep";
  const std::string binary = bench::program_binary(TALLOWBY_BINARY);
  const auto [root, home, run] = bench::make_program_folders("session-open");
  const std::string id = "0197e0a1-5b2c-7d3e-8f40-000000000055";
  const fs::path rollout =
      home / ".codex/sessions/2025/05/18" / ("rollout-2025-05-18T10-00-00-" + id + ".jsonl");
  const auto bytes = write_rollout(rollout, id, mib * 1024 * 1024);
  fmt::print("rollout: {:.1f} MiB\n", static_cast<double>(bytes) / (1024 * 1024));

  auto program = bench::start_headless(binary, home, run);
  if (!program) {
    fmt::print(stderr, "the program wrote no bridge.json\n");
    return 1;
  }
  const pid_t pid = program->pid;
  auto* bridge = &program->bridge;
  auto listed = bridge->invoke("list_sessions", "{}");
  if (listed.status != 200 || listed.body.find(id) == std::string::npos) {
    fmt::print(stderr, "the rollout is not listed: {} {}\n", listed.status, listed.body);
    bench::stop_program(pid);
    return 1;
  }
  // The start's own work (imports, the first listing's caches) settles before the idle figure.
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const std::string body = fmt::format(R"({{"providerId":"codex","sourcePath":"{}"}})",
                                       rollout.string());
  print_open("first open", open_once(*bridge, pid, body, settle));
  print_open("second open (cached)", open_once(*bridge, pid, body, settle));
  bench::stop_program(pid);
  if (keep) {
    fmt::print("kept: {}\n", rollout.string());
    return 0;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
