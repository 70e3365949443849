// Claude Code through the proxy to a Chat Completions provider: requests in Claude Code's shape
// (system array, tools, tool calls and results) of about 2 KB, and of about 200 KB with 191
// messages and 16 tools, are converted to Chat requests, and the mock's Chat answers (one body, a
// 50-event stream for the small request, a 200-event stream of about 200 KB for the large one)
// come back as Anthropic messages and events. Every answer has its own id. A child process runs
// the mock and a keep-alive load client; the proxy runs in this process over a temporary
// database file with usage logging on. Printed per case at 1 and 32 connections: req/s and
// p50/p99 direct to the mock and through the proxy in the same run, the added p50/p99, the
// proxy's share of the direct req/s, its CPU per request, the request-log rows written per
// request and its peak RSS during the run, each against its target with "met" or "missed".
//
//   BENCH_ROAD=chat bench_proxy [scale]   (default 1: 2000 small, 200 large requests per case)

#include "chat_road.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "common/chat_mock.hpp"
#include "common/proxy_run.hpp"
#include "common/road.hpp"
#include "core/json_members.hpp"
#include "proxy/claude_code_request.hpp"

namespace tallowby::bench {
namespace {

using ::tallowby::testing::claude_code_request;

// The mock's answers: the small request's stream has 50 events.
std::shared_ptr<const ChatAnswers> road_answers() {
  auto answers = std::make_shared<ChatAnswers>();
  answers->small_sse = chat_stream(50, 16);
  return answers;
}

int chat_child(int to_parent, int from_parent, int scale) {
  return serve_chat_and_run(
      to_parent, from_parent,
      [scale](std::uint16_t up, std::uint16_t proxy, const ProxyProbe& probe) {
        // Targets: added p50 at one connection, CPU per request, share of the direct req/s at 32
        // connections, peak RSS.
        constexpr double kRss = 50;
        const RoadCase cases[] = {
            {"2KB JSON", "/v1/messages", "/v1/messages", claude_code_request(4, 1, 1, false),
             2000 * scale, 0.1, 0.15, 0.25, kRss},
            {"2KB SSE 50 events", "/v1/messages", "/v1/messages",
             claude_code_request(4, 1, 1, true), 2000 * scale, 0.1, 0.15, 0.25, kRss},
            {"200KB JSON", "/v1/messages", "/v1/messages", claude_code_request(13, 16, 95, false),
             200 * scale, 1, 1, 0.25, kRss},
            {"200KB SSE", "/v1/messages", "/v1/messages", claude_code_request(13, 16, 95, true),
             200 * scale, 0, 0, 0, kRss},
        };
        fmt::print("Claude Code -> Chat Completions road (request bytes: {}, {})\n",
                   cases[0].body.size(), cases[2].body.size());
        return run_road_cases(up, proxy, cases, {{"x-api-key", "PROXY_MANAGED"}}, &probe) ? 0 : 2;
      },
      road_answers());
}

}  // namespace

int chat_road_main(int scale) {
  const auto run = run_proxy_for_child(
      chat_child, scale, "chat-road", [](database::Database& db, const std::string& mock_url) {
        models::Provider p;
        p.id = "chat";
        p.name = "Chat upstream";
        p.settings_config = json::make_object(
            {{"env", json::make_object({{"ANTHROPIC_BASE_URL", mock_url},
                                        {"ANTHROPIC_API_KEY", "sk-bench-key-0123456789"}})},
             {"api_format", "openai_chat"}});
        return store_current(db, models::AppType::Claude, p);
      });
  if (!run) {
    return 1;
  }
  fmt::print("proxy peak RSS over the whole run (VmHWM since the last case began): {:.1f} MiB; "
             "request-log rows written: {}\n",
             run->peak_rss_mib, run->log_rows);
  return run->child_status;
}

}  // namespace tallowby::bench
