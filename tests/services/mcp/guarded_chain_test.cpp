// The MCP service over the real writers of the guarded tools in a temporary home where they are
// all set up: a database write that fails puts every tool's file (and Copilot CLI's side file)
// back byte for byte, a file edited by hand after the program's write keeps the edit and is
// named, and upserts and deletes over these tools from two threads both finish.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/dao/mcp_servers.hpp"
#include "services/mcp/mcp_service.hpp"
#include "settings/app_paths.hpp"
#include "tools/all_writers.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::services::mcp {
namespace {

namespace fs = std::filesystem;
using models::AppType;
using models::McpServer;
using tallowby::testing::j;

class GuardedChain : public tools::testing::ToolHomeTest {
 protected:
  void SetUp() override {
    ToolHomeTest::SetUp();
    table_ = tools::make_mcp_writer_table(deps());
    files_ = {home() / ".pi" / "agent" / "mcp.json",
              home() / ".minimax" / "mcp.json",
              home() / ".kimi-code" / "mcp.json",
              home() / ".gemini" / "config" / "mcp_config.json",
              home() / ".omp" / "agent" / "mcp.json",
              home() / ".copilot" / "mcp-config.json",
              settings::app_config_dir() / "copilot-mcp-options.json",
              home() / ".workbuddy" / "mcp.json",
              home() / ".codebuddy" / ".mcp.json",
              home() / ".qoder" / "settings.json"};
    for (const fs::path& f : files_) {
      write(f, "{\"mcpServers\": {}}");
    }
    write(home() / ".qoder" / "settings.json", "{\n  // mine\n  \"mcpServers\": {}\n}\n");
    write(settings::app_config_dir() / "copilot-mcp-options.json", R"({"docs":{"timeout":5}})");
  }
  McpServiceDeps service() { return {.db = deps().db, .writers = table_}; }
  static McpServer everywhere(const std::string& id) {
    McpServer s;
    s.id = id;
    s.name = id;
    s.server = {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", id}}};
    for (AppType app : guarded_chain_order()) {
      *s.apps.flag(models::app_type_id(app)) = true;
    }
    return s;
  }
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    for (const fs::path& f : files_) {
      out.push_back(read(f));
    }
    return out;
  }
  void refuse_row_writes() {
    auto guard = deps().db.lock_conn();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute(
        "CREATE TRIGGER no_rows BEFORE INSERT ON mcp_servers BEGIN SELECT RAISE(ABORT, 'disk "
        "full'); END",
        {}));
  }

  tools::McpWriterTable table_;
  std::vector<fs::path> files_;
};

TEST_F(GuardedChain, FailedRowWriteLeavesEveryGuardedFileAsItWas) {
  const std::vector<std::string> before = contents();
  refuse_row_writes();
  auto st = mcp_service_upsert(service(), everywhere("docs"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().display().find("disk full"), std::string::npos) << st.error().display();
  EXPECT_EQ(contents(), before);
}

TEST_F(GuardedChain, WritesEveryToolAndKeepsAHandEditMadeAfterTheWrite) {
  ASSERT_TRUE(mcp_service_upsert(service(), everywhere("docs")));
  EXPECT_TRUE(j(read(files_[0]))["mcpServers"].contains("docs"));
  EXPECT_NE(read(home() / ".qoder" / "settings.json").find("// mine"), std::string::npos);
  EXPECT_EQ(j(read(files_[5]))["mcpServers"]["docs"]["timeout"], 5);  // given back by Copilot

  // The Kimi Code file is edited by hand while the later steps run; the row write then fails.
  const fs::path kimi = home() / ".kimi-code" / "mcp.json";
  tools::McpWriters& copilot = table_.at(AppType::Copilot);
  auto real = copilot.apply_with_commit;
  copilot.apply_with_commit = [&, real](const std::string& id, const tools::McpChange& change,
                                        const tools::McpCommitStep& commit) {
    return real(id, change, [&]() -> Status {
      write(kimi, "{\"mine\": true}");
      return commit();
    });
  };
  refuse_row_writes();
  auto st = mcp_service_upsert(service(), everywhere("more"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().display().find(kimi.string()), std::string::npos) << st.error().display();
  EXPECT_EQ(read(kimi), "{\"mine\": true}");
  EXPECT_FALSE(j(read(files_[0]))["mcpServers"].contains("more"));
}

TEST_F(GuardedChain, UpsertsAndDeletesFromTwoThreadsBothFinish) {
  ASSERT_TRUE(mcp_service_upsert(service(), everywhere("gone")));
  std::atomic<int> failures{0};
  std::thread upserts([&] {
    for (int i = 0; i < 15; ++i) {
      if (!mcp_service_upsert(service(), everywhere("kept"))) {
        ++failures;
      }
    }
  });
  std::thread deletes([&] {
    for (int i = 0; i < 15; ++i) {
      if (!mcp_service_delete(service(), "gone") ||
          !mcp_service_upsert(service(), everywhere("gone"))) {
        ++failures;
      }
    }
  });
  upserts.join();
  deletes.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(j(read(files_[4]))["mcpServers"].contains("kept"));
}

// A direct tool whose file cannot be written: the row says what each tool's file holds, and the
// answer names the file.
TEST_F(GuardedChain, DirectToolThatCannotBeWrittenKeepsItsFlagInStepWithItsFile) {
  const fs::path codex = home() / ".codex" / "config.toml";
  write(codex, "model = = 1\n");
  McpServer s;
  s.id = "docs";
  s.name = "docs";
  s.server = {{"type", "stdio"}, {"command", "npx"}};
  s.apps.codex = true;
  s.apps.gemini = true;
  fs::create_directories(home() / ".gemini");
  auto st = mcp_service_upsert(service(), s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().display().find(codex.string()), std::string::npos) << st.error().display();
  EXPECT_EQ(read(codex), "model = = 1\n");
  auto stored = load_stored_servers(deps().db);
  ASSERT_TRUE(stored);
  ASSERT_NE(stored->find("docs"), stored->end());
  EXPECT_FALSE(stored->at("docs").apps.codex);
  EXPECT_TRUE(stored->at("docs").apps.gemini);  // written after Codex failed
  EXPECT_TRUE(j(read(home() / ".gemini" / "settings.json"))["mcpServers"].contains("docs"));

  // Once the file parses again, turning Codex on writes it.
  write(codex, "model = \"gpt-5\"\n");
  ASSERT_TRUE(set_mcp_server_app_enabled(service(), "docs", AppType::Codex, true));
  EXPECT_TRUE(load_stored_servers(deps().db)->at("docs").apps.codex);
  EXPECT_NE(read(codex).find("[mcp_servers.docs]"), std::string::npos);
}

}  // namespace
}  // namespace tallowby::services::mcp
