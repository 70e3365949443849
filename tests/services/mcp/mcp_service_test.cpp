// The MCP server service over a temporary database and fake writers in the table: the guarded
// chain's order and nesting, restores after a failed commit (and the refusal when a file changed
// meanwhile), unreadable rows, the direct tools' steps, resync grouping, the import merge, and an
// upsert and a delete sharing guarded tools from two threads.

#include "services/mcp/mcp_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/guarded_write.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/dao/mcp_servers.hpp"

namespace tallowby::services::mcp {
namespace {

namespace fs = std::filesystem;
using models::AppType;
using models::McpServer;
using tools::McpChange;

McpServer server(const std::string& id, std::initializer_list<AppType> apps) {
  McpServer s;
  s.id = id;
  s.name = id;
  s.server = {{"type", "stdio"}, {"command", "npx"}};
  for (AppType app : apps) {
    *s.apps.flag(models::app_type_id(app)) = true;
  }
  return s;
}

std::string kind_word(McpChange::Kind kind) {
  switch (kind) {
    case McpChange::Kind::Enable:
      return "enable";
    case McpChange::Kind::Disable:
      return "disable";
    case McpChange::Kind::Remove:
      return "remove";
    case McpChange::Kind::Forget:
      return "forget";
  }
  return "?";
}

class McpService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Database::open_in_memory();
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    for (AppType app : mcp_capable_apps()) {
      table_[app] = recording_writers(app);
    }
  }

  // Writers that log every call; a guarded step logs its entry and exit around the commit.
  tools::McpWriters recording_writers(AppType app) {
    const std::string name(models::app_type_id(app));
    tools::McpWriters w;
    w.sync_server = [this, name](const std::string& id, const std::optional<json::Value>& c) {
      record(fmt::format("sync:{}:{}:{}", name, id, c ? "on" : "off"));
      return fail_for(name);
    };
    w.remove_server = [this, name](const std::string& id) {
      record(fmt::format("remove:{}:{}", name, id));
      return fail_for(name);
    };
    w.sync_converted = [this, name](const std::string& id, const json::Value& entry,
                                    const json::Value&) {
      record(fmt::format("sync:{}:{}:{}", name, id, json::dump_compact(entry)));
      return fail_for(name);
    };
    w.present = [] { return true; };
    w.apply_with_commit = [this, name](const std::string& id, const McpChange& change,
                                       const tools::McpCommitStep& commit) -> Status {
      record(fmt::format("enter:{}:{}:{}", name, id, kind_word(change.kind)));
      TRY_VOID(fail_for(name));
      Status st = commit();
      record("exit:" + name);
      return st;
    };
    w.clean_disabled_entry = [this, name](const std::string& id, const json::Value&) {
      record(fmt::format("clean:{}:{}", name, id));
      return Status{};
    };
    return w;
  }

  Status fail_for(const std::string& name) {
    std::lock_guard lock(mu_);
    if (failing_ == name) {
      return fail(AppError::message("boom"));
    }
    return {};
  }
  void record(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::vector<std::string> take_log() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }

  McpServiceDeps deps() { return {.db = *db_, .writers = table_}; }
  std::optional<McpServer> stored(const std::string& id) {
    auto all = load_stored_servers(*db_);
    EXPECT_TRUE(all);
    auto it = all->find(id);
    return it == all->end() ? std::nullopt : std::optional<McpServer>(it->second);
  }
  void exec(const std::string& sql) {
    auto guard = db_->lock_conn();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute(sql, {}));
  }

  std::optional<database::Database> db_;
  tools::McpWriterTable table_;
  std::mutex mu_;  // guards log_ and failing_
  std::vector<std::string> log_;
  std::string failing_;
};

TEST_F(McpService, GuardedStepsNestInOneOrderWithTheRowInnermostThenDirectTools) {
  // Copilot's step checks that the row is written inside it.
  table_[AppType::Copilot].apply_with_commit = [this](const std::string& id, const McpChange&,
                                                      const tools::McpCommitStep& commit) {
    record(stored(id) ? "row before copilot" : "enter:copilot");
    Status st = commit();
    record(stored(id) ? "exit:copilot" : "row missing after copilot");
    return st;
  };
  const McpServer s = server("fs", {AppType::Copilot, AppType::Mcode, AppType::Dsh, AppType::ZCode,
                                    AppType::Codex, AppType::Claude});
  ASSERT_TRUE(mcp_service_upsert(deps(), s));
  EXPECT_EQ(take_log(), (std::vector<std::string>{
                            "enter:mcode:fs:enable", "enter:zcode:fs:enable", "enter:dsh:fs:enable",
                            "enter:copilot", "exit:copilot", "exit:dsh", "exit:zcode", "exit:mcode",
                            "sync:claude:fs:on", "sync:codex:fs:on"}));
  EXPECT_EQ(stored("fs"), s);

  // Clearing the flags: the guarded tools take their off change (Pi keeps a disabled form), the
  // direct tools are removed after the row.
  McpServer off = server("fs", {AppType::Pi});
  off.apps.pi = false;
  ASSERT_TRUE(mcp_service_upsert(deps(), server("fs", {AppType::Pi})));
  take_log();
  ASSERT_TRUE(mcp_service_upsert(deps(), off));
  EXPECT_EQ(take_log(), (std::vector<std::string>{"enter:pi:fs:disable", "exit:pi"}));

  // A delete nests the same tools in the same order, so it and an upsert never wait on each
  // other's locks.
  ASSERT_TRUE(mcp_service_upsert(deps(), s));
  take_log();
  table_[AppType::Copilot] = recording_writers(AppType::Copilot);
  ASSERT_EQ(mcp_service_delete(deps(), "fs"), true);
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{
                "enter:mcode:fs:remove", "enter:zcode:fs:remove", "enter:dsh:fs:remove",
                "enter:copilot:fs:remove", "exit:copilot", "exit:dsh", "exit:zcode", "exit:mcode",
                "clean:pi:fs", "clean:omp:fs", "remove:claude:fs", "remove:codex:fs"}));
  EXPECT_FALSE(stored("fs"));
  EXPECT_EQ(mcp_service_delete(deps(), "fs"), false);

  // A server enabled for no tool is only a row; no writer sees its connection.
  McpServer bare = server("bare", {});
  bare.server = "not even an object";
  ASSERT_TRUE(mcp_service_upsert(deps(), bare));
  EXPECT_TRUE(take_log().empty());
  EXPECT_EQ(stored("bare"), bare);
}

// A delete always ends with Copilot CLI's step, which carries the row deletion: with the server
// off for Copilot the step only drops what Copilot keeps aside for it.
TEST_F(McpService, DeleteOfAServerOffForCopilotStillEndsInCopilotsStep) {
  table_[AppType::Copilot].apply_with_commit =
      [this](const std::string& id, const McpChange& change, const tools::McpCommitStep& commit) {
        record(fmt::format("enter:copilot:{}:{}", id, kind_word(change.kind)));
        Status st = commit();
        record(stored(id) ? "row kept" : "row deleted inside copilot");
        return st;
      };
  ASSERT_TRUE(mcp_service_upsert(deps(), server("fs", {AppType::Mcode})));
  take_log();
  ASSERT_EQ(mcp_service_delete(deps(), "fs"), true);
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{"enter:mcode:fs:remove", "enter:copilot:fs:forget",
                                      "row deleted inside copilot", "exit:mcode", "clean:pi:fs",
                                      "clean:omp:fs"}));
}

// Oh My Pi keeps disabled servers in its file: an upsert of a stored server that is off for it
// still reaches its step when its file holds the matching disabled entry, never for a new one.
TEST_F(McpService, OhMyPiTakesPartWhileItsFileKeepsTheServerDisabled) {
  std::vector<std::string> asked;
  bool holds = true;
  table_[AppType::Omp].holds_disabled_entry = [&](const std::string& id, const json::Value& c) {
    asked.push_back(id + ":" + json::dump_compact(c));
    return holds;
  };
  ASSERT_TRUE(mcp_service_upsert(deps(), server("fs", {})));
  EXPECT_TRUE(asked.empty());
  McpServer moved = server("fs", {});
  moved.server["command"] = "uvx";
  ASSERT_TRUE(mcp_service_upsert(deps(), moved));
  EXPECT_EQ(asked, (std::vector<std::string>{R"(fs:{"type":"stdio","command":"npx"})"}));
  EXPECT_EQ(take_log(), (std::vector<std::string>{"enter:omp:fs:disable", "exit:omp"}));
  holds = false;
  ASSERT_TRUE(mcp_service_upsert(deps(), server("fs", {})));
  EXPECT_TRUE(take_log().empty());
}

TEST_F(McpService, AFailingStepLeavesTheRowAndTheDirectToolsAlone) {
  failing_ = "dsh";
  auto st =
      mcp_service_upsert(deps(), server("fs", {AppType::Mcode, AppType::Dsh, AppType::Claude}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "boom");
  EXPECT_EQ(take_log(), (std::vector<std::string>{"enter:mcode:fs:enable", "enter:dsh:fs:enable",
                                                  "exit:mcode"}));
  EXPECT_FALSE(stored("fs"));

  // A direct tool fails after the row is written: the row stays with that tool's flag saying
  // what its file holds, the other direct tools are still written, and the error is returned.
  failing_ = "claude";
  st = mcp_service_upsert(deps(), server("fs", {AppType::Claude, AppType::Codex}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "boom");
  EXPECT_EQ(take_log(), (std::vector<std::string>{"sync:claude:fs:on", "sync:codex:fs:on"}));
  ASSERT_TRUE(stored("fs"));
  EXPECT_FALSE(stored("fs")->apps.claude);
  EXPECT_TRUE(stored("fs")->apps.codex);
  // Disabling fails the same way: the file still has the entry, so the flag stays on.
  failing_ = "codex";
  st = mcp_service_upsert(deps(), server("fs", {}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(stored("fs")->apps.codex);
  EXPECT_FALSE(stored("fs")->apps.claude);
}

// Two guarded tools writing real files: a failed commit puts the first file back, unless the
// user changed it after the program's write, which is then kept and named.
TEST_F(McpService, FailedCommitRestoresEarlierFilesUnlessChangedMeanwhile) {
  tallowby::testing::TempDir dir;
  const fs::path file = dir.path() / "mcode.json";
  std::ofstream(file) << "before";
  table_[AppType::Mcode].apply_with_commit = [&](const std::string&, const McpChange&,
                                                 const tools::McpCommitStep& commit) -> Status {
    auto lock = core::fs::lock_file_operations(core::fs::FileTarget::McodeMcp);
    return core::fs::guarded_config_write(
        file, [&] { return core::fs::write_file_atomic(file, "written", {}); }, commit);
  };
  bool user_edits = false;
  table_[AppType::Qoder].apply_with_commit = [&](const std::string&, const McpChange&,
                                                 const tools::McpCommitStep&) -> Status {
    if (user_edits) {
      std::ofstream(file) << "the user's";
    }
    return fail(AppError::message("qoder failed"));
  };
  auto st = mcp_service_upsert(deps(), server("fs", {AppType::Mcode, AppType::Qoder}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "qoder failed");
  EXPECT_EQ(tallowby::testing::read_file(file), "before");

  user_edits = true;
  st = mcp_service_upsert(deps(), server("fs", {AppType::Mcode, AppType::Qoder}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().display().find("Config update failed (qoder failed); restoring"),
            std::string::npos)
      << st.error().display();
  EXPECT_NE(st.error().display().find(file.string()), std::string::npos);
  EXPECT_EQ(tallowby::testing::read_file(file), "the user's");
  EXPECT_FALSE(stored("fs"));
}

TEST_F(McpService, UnreadableRowsAreSetAsideAndOnlyDeleted) {
  ASSERT_TRUE(database::dao::insert_mcp_server(*db_, server("ok", {AppType::Claude})));
  ASSERT_TRUE(database::dao::insert_mcp_server(*db_, server("bad", {AppType::Mcode})));
  exec("UPDATE mcp_servers SET server_config = '{' WHERE id = 'bad'");

  auto listed = load_stored_servers(*db_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  auto unreadable = list_unreadable_mcp_servers(*db_);
  ASSERT_TRUE(unreadable);
  ASSERT_EQ(unreadable->size(), 1u);
  EXPECT_EQ((*unreadable)[0].id, "bad");

  auto st = mcp_service_upsert(deps(), server("bad", {AppType::Claude}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Database);
  auto toggled = set_mcp_server_app_enabled(deps(), "bad", AppType::Mcode, false);
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error().kind, ErrorKind::Database);
  // The resync of a tool leaves the unreadable row out and does not fail for it.
  EXPECT_TRUE(mcp_service_resync_apps(deps(), AppType::Claude).ok);
  take_log();

  EXPECT_EQ(mcp_service_delete(deps(), "bad"), true);
  EXPECT_TRUE(take_log().empty());
  EXPECT_TRUE(list_unreadable_mcp_servers(*db_)->empty());
}

TEST_F(McpService, TogglesWriteTheDatabaseFirstForDirectToolsAndLastForGuardedOnes) {
  ASSERT_TRUE(database::dao::insert_mcp_server(*db_, server("fs", {})));
  ASSERT_TRUE(set_mcp_server_app_enabled(deps(), "fs", AppType::Codex, true));
  EXPECT_EQ(take_log(), (std::vector<std::string>{"sync:codex:fs:on"}));
  EXPECT_TRUE(stored("fs")->apps.codex);

  failing_ = "codex";
  EXPECT_FALSE(set_mcp_server_app_enabled(deps(), "fs", AppType::Codex, false));
  EXPECT_TRUE(stored("fs")->apps.codex);  // the file still holds it
  take_log();

  failing_ = "zcode";
  EXPECT_FALSE(set_mcp_server_app_enabled(deps(), "fs", AppType::ZCode, true));
  EXPECT_FALSE(stored("fs")->apps.zcode);
  failing_.clear();
  ASSERT_TRUE(set_mcp_server_app_enabled(deps(), "fs", AppType::ZCode, true));
  EXPECT_TRUE(stored("fs")->apps.zcode);
  take_log();

  EXPECT_TRUE(set_mcp_server_app_enabled(deps(), "nobody", AppType::ZCode, true));
  EXPECT_TRUE(set_mcp_server_app_enabled(deps(), "nobody", AppType::Claude, true));
  EXPECT_TRUE(set_mcp_server_app_enabled(deps(), "fs", AppType::ClaudeDesktop, true));
  EXPECT_TRUE(set_mcp_server_app_enabled(deps(), "fs", AppType::OpenClaw, false));
  EXPECT_TRUE(take_log().empty());
}

TEST_F(McpService, ResyncReportsFailuresGroupedByText) {
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(database::dao::insert_mcp_server(*db_, server(id, {AppType::Pi})));
  }
  ASSERT_TRUE(database::dao::insert_mcp_server(*db_, server("d", {})));
  table_[AppType::Pi].sync_server = [this](const std::string& id,
                                           const std::optional<json::Value>& c) -> Status {
    record("sync:pi:" + id);
    if (!c) {
      return {};
    }
    return fail(AppError::message(id == "b" ? "other" : "same"));
  };
  const auto result = mcp_service_resync_apps(deps(), AppType::Pi);
  EXPECT_EQ(result.app, "pi");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "部分 MCP 服务器同步到 pi 失败: a, c: same; b: other");
  // A guarded tool keeps the entries of servers not enabled for it.
  EXPECT_EQ(take_log(), (std::vector<std::string>{"sync:pi:a", "sync:pi:b", "sync:pi:c"}));

  // A direct tool removes them.
  const auto codex = mcp_service_resync_apps(deps(), AppType::Codex);
  EXPECT_TRUE(codex.ok);
  EXPECT_EQ(take_log(), (std::vector<std::string>{"remove:codex:a", "remove:codex:b",
                                                  "remove:codex:c", "remove:codex:d"}));
  EXPECT_EQ(models::to_compact(codex), R"({"app":"codex","ok":true,"error":null})");
  EXPECT_EQ(
      models::to_compact(result),
      R"({"app":"pi","ok":false,"error":"部分 MCP 服务器同步到 pi 失败: a, c: same; b: other"})");
}

TEST_F(McpService, HermesGetsTheEntryTheServiceConverts) {
  McpServer s = server("h", {AppType::Hermes});
  s.server = {{"type", "sse"},
              {"url", "https://x/sse"},
              {"headers", json::Value::object()},
              {"cwd", "/tmp"}};
  ASSERT_TRUE(mcp_service_upsert(deps(), s));
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{R"(sync:hermes:h:{"url":"https://x/sse","enabled":true})"}));

  struct Case {
    const char* connection;
    const char* entry;  // or the error
  } cases[] = {
      {R"({"command":"npx","args":["a"],"env":{"K":"v"},"cwd":"/"})",
       R"({"command":"npx","args":["a"],"env":{"K":"v"},"enabled":true})"},
      {R"({"command":"npx","args":[],"env":{}})", R"({"command":"npx","enabled":true})"},
      {R"({"url":"https://x","headers":{"A":"b"}})",
       R"({"url":"https://x","headers":{"A":"b"},"enabled":true})"},
      {R"({"type":"ws","url":"u"})", "MCP 校验失败: Unknown MCP type: ws"},
      {R"([1])", "MCP 校验失败: MCP spec must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    auto entry = hermes_mcp_entry(*json::parse(c.connection));
    EXPECT_EQ(entry ? json::dump_compact(*entry) : entry.error().display(), c.entry);
  }
}

TEST_F(McpService, ImportMergesReaderRecordsByIdAndSkipsUnreadableRows) {
  ASSERT_TRUE(database::dao::insert_mcp_server(*db_, server("known", {AppType::Claude})));
  ASSERT_TRUE(database::dao::insert_mcp_server(*db_, server("bad", {})));
  exec("UPDATE mcp_servers SET server_config = '{' WHERE id = 'bad'");
  table_[AppType::OpenCode].read_servers = [](tools::McpImportMap& servers) -> Result<std::size_t> {
    for (const char* id : {"known", "bad", "fresh"}) {
      McpServer s = server(id, {AppType::OpenCode});
      s.server = {{"type", "stdio"}, {"command", "other"}};
      servers.emplace(std::string(id), std::move(s));
    }
    return std::size_t{3};
  };
  EXPECT_EQ(import_mcp_servers_from_app(deps(), AppType::OpenCode), std::size_t{1});
  const auto known = stored("known");
  EXPECT_TRUE(known->apps.claude && known->apps.opencode);
  EXPECT_EQ(known->server["command"], "npx");  // the stored connection wins
  EXPECT_TRUE(stored("fresh")->apps.opencode);
  EXPECT_EQ(list_unreadable_mcp_servers(*db_)->size(), 1u);
  EXPECT_EQ(import_mcp_servers_from_app(deps(), AppType::OpenClaw), std::size_t{0});

  // From all tools: one failing tool is reported with the count of the others.
  table_[AppType::Pi].import_servers = [](const database::Database&) -> Result<std::size_t> {
    return fail(AppError::invalid_input("pi says no"));
  };
  table_[AppType::Mcode].import_servers = [](const database::Database&) -> Result<std::size_t> {
    return std::size_t{2};
  };
  for (AppType app : mcp_capable_apps()) {
    if (app != AppType::Pi && app != AppType::Mcode && app != AppType::OpenCode) {
      table_[app].read_servers = [](tools::McpImportMap&) { return Result<std::size_t>(0); };
      table_[app].import_servers = [](const database::Database&) { return Result<std::size_t>(0); };
    }
  }
  table_[AppType::OpenCode].read_servers = [](tools::McpImportMap&) {
    return Result<std::size_t>(0);
  };
  auto all = mcp_service_import_from_apps(deps());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().display(), "已导入 2 个，部分应用导入失败: pi: 无效输入: pi says no");
}

TEST(McpApps, ResolvedListsAreTheListedCapableToolsOnce) {
  EXPECT_EQ(*resolve_mcp_apps(std::vector<std::string>{"codex", "Codex", "claude", "claude"}),
            (std::vector<AppType>{AppType::Codex, AppType::Claude}));
  const auto all = *resolve_mcp_apps(std::nullopt);
  EXPECT_EQ(all, *resolve_mcp_apps(std::vector<std::string>{}));
  EXPECT_EQ(all.size(), 17u);
  EXPECT_EQ(all.front(), AppType::Claude);
  EXPECT_EQ(all.back(), AppType::Qoder);
  EXPECT_EQ(std::count(all.begin(), all.end(), AppType::ClaudeDesktop), 0);
  const auto refused = resolve_mcp_apps(std::vector<std::string>{"claude", "openclaw"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "openclaw 不支持由 Tallowby 管理 MCP");
  EXPECT_FALSE(resolve_mcp_apps(std::vector<std::string>{"nope"}));
}

// An upsert and a delete of two servers sharing guarded tools, each step holding its tool's
// real lock while the rest of its chain runs: both finish.
TEST_F(McpService, UpsertAndDeleteSharingGuardedToolsFromTwoThreadsBothFinish) {
  const struct {
    AppType app;
    core::fs::FileTarget target;
  } locked[] = {{AppType::Mcode, core::fs::FileTarget::McodeMcp},
                {AppType::Pi, core::fs::FileTarget::PiMcp},
                {AppType::Omp, core::fs::FileTarget::OmpMcpOuter},
                {AppType::Copilot, core::fs::FileTarget::CopilotMcp}};
  for (const auto& l : locked) {
    table_[l.app].apply_with_commit = [target = l.target](const std::string&, const McpChange&,
                                                          const tools::McpCommitStep& commit) {
      auto lock = core::fs::lock_file_operations(target);
      std::this_thread::yield();
      return commit();
    };
  }
  const std::initializer_list<AppType> shared = {AppType::Mcode, AppType::Pi, AppType::Omp,
                                                 AppType::Copilot};
  ASSERT_TRUE(mcp_service_upsert(deps(), server("gone", shared)));
  std::atomic<int> failures{0};
  std::thread upserts([&] {
    for (int i = 0; i < 50; ++i) {
      if (!mcp_service_upsert(deps(), server("kept", shared))) {
        ++failures;
      }
    }
  });
  std::thread deletes([&] {
    for (int i = 0; i < 50; ++i) {
      if (!mcp_service_delete(deps(), "gone")) {
        ++failures;
      }
      if (!mcp_service_upsert(deps(), server("gone", shared))) {
        ++failures;
      }
    }
  });
  upserts.join();
  deletes.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(stored("kept"));
}

}  // namespace
}  // namespace tallowby::services::mcp
