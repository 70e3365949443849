// Toggling one MCP server in a 20 MB `.claude.json` (10,000 projects) through the journaled
// write: the user waits on this. Peak resident memory is reported as a counter.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/paths.hpp"
#include "database/database.hpp"
#include "platform/credential_store.hpp"
#include "settings/settings_store.hpp"
#include "tools/claude_code/mcp_file.hpp"

namespace {

using namespace tallowby;
namespace fs = std::filesystem;

std::string big_claude_json() {
  json::Value root = json::Value::object();
  root["numStartups"] = 812;
  root["installMethod"] = "npm";
  json::Value projects = json::Value::object();
  const std::string history_text(120, 'h');
  for (int i = 0; projects.size() < 10000; ++i) {
    json::Value project = json::Value::object();
    project["allowedTools"] = json::Value::array({"Bash", "Edit"});
    json::Value history = json::Value::array();
    for (int h = 0; h < 10; ++h) {
      history.push_back({{"display", history_text + std::to_string(h)}, {"pastedContents", {}}});
    }
    project["history"] = std::move(history);
    project["mcpServers"] = {{"local", {{"command", "node"}, {"args", {"s.js"}}}}};
    project["lastCost"] = 0.125 * i;
    projects["/home/user/work/project-" + std::to_string(i)] = std::move(project);
  }
  root["projects"] = std::move(projects);
  root["oauthAccount"] = {{"emailAddress", "u@example.com"}};
  root["mcpServers"] = {{"fs", {{"command", "npx"}, {"args", {"-y", "@mcp/fs"}}}}};
  return json::dump_pretty(root);
}

void add_peak_rss(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

void BM_ClaudeMcpToggleOneServer(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "tallowby-bench-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  ::setenv("TALLOWBY_TEST_HOME", home.c_str(), 1);
  auto store =
      std::make_shared<settings::SettingsStore>(std::make_shared<platform::FakeCredentialStore>());
  auto db = database::Database::open_in_memory();
  if (!db) {
    state.SkipWithError("database");
    return;
  }
  const tools::WriterDeps deps{
      .db = *db, .home = home, .app_dir = home / tallowby::core::kAppDirName, .settings = store};
  const std::string text = big_claude_json();
  std::ofstream(home / ".claude.json", std::ios::binary) << text;
  state.counters["file_mib"] = static_cast<double>(text.size()) / (1 << 20);

  const tools::claude_code::McpServerList off = {
      {"fs", *json::parse(R"({"command":"npx","args":["-y","@mcp/fs"]})")}};
  tools::claude_code::McpServerList on = off;
  on.emplace_back("git", *json::parse(R"({"command":"uvx","args":["mcp-server-git"]})"));
  bool toggle = true;
  for (auto _ : state) {
    Status done = tools::claude_code::claude_mcp_sync(deps, toggle ? on : off);
    if (!done) {
      state.SkipWithError(done.error().display().c_str());
      break;
    }
    toggle = !toggle;
  }
  add_peak_rss(state);
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_ClaudeMcpToggleOneServer)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
