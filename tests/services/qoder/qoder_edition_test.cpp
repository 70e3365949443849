// The Qoder edition switch after a settings save: the MCP servers and the prompt meant for
// Qoder land in the edition now in effect, and a failed MCP step does not keep the prompt
// from being written.

#include "services/qoder_edition.hpp"

#include <gtest/gtest.h>


#include "core/json.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/dao/mcp_servers.hpp"
#include "database/dao/prompts.hpp"
#include "services/test_app_context.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::services {
namespace {

namespace fs = std::filesystem;

using tallowby::testing::put_file;
using tallowby::testing::read_file;

// The database is filled with one server meant for Qoder, one that is not, and an enabled prompt.
// Each test then prepares the edition's settings file, runs the switch and reads the folder back.
class QoderEditionSwitch : public ::testing::Test {
 protected:
  QoderEditionSwitch() {
    // The settings file has to be on disk before the reload, which is what puts the "cn" edition
    // into effect.
    put_file(home_.path() / ".quillmark-tallowby" / "settings.json", R"({"qoderEdition":"cn"})");
    EXPECT_TRUE(settings::reload_settings());
    models::McpServer on;
    on.id = "files";
    on.name = "files";
    on.server = {{"type", "stdio"}, {"command", "npx"}};
    on.apps.qoder = true;
    // A copy that differs in its id and in having Qoder switched off, so the flag decides which of
    // the two is written.
    models::McpServer off = on;
    off.id = "other";
    off.apps.qoder = false;
    EXPECT_TRUE(database::dao::insert_mcp_server(ctx_->db, on));
    EXPECT_TRUE(database::dao::insert_mcp_server(ctx_->db, off));
    models::Prompt prompt;
    prompt.id = "p";
    prompt.name = "p";
    prompt.content = "Be brief.";
    prompt.enabled = true;
    EXPECT_TRUE(database::dao::upsert_prompt(ctx_->db, models::AppType::Qoder, prompt));
  }
  fs::path cn() const { return home_.path() / ".qoder-cn"; }

  // The home folder and the variables come before ctx_, so the context is built when they already
  // point into the temporary folder.
  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  tallowby::testing::ScopedEnv cn_dir_{"QODERCN_CONFIG_DIR", std::nullopt};
  tallowby::testing::TestAppContext ctx_;
};

TEST_F(QoderEditionSwitch, WritesServersAndPromptIntoTheEditionInEffect) {
  // The comment line and the theme stand for the user's own content, which the switch must keep
  // while it adds its servers.
  put_file(cn() / "settings.json", "// mine\n{\"theme\": \"dark\"}\n");
  sync_qoder_edition_switch(*ctx_);
  const std::string text = read_file(cn() / "settings.json");
  EXPECT_TRUE(text.starts_with("// mine\n")) << text;
  // Parsing starts at the first brace, which skips the comment line kept at the top.
  auto parsed = json::parse(text.substr(text.find('{')));
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ((*parsed)["theme"], "dark");
  EXPECT_EQ((*parsed)["mcpServers"]["files"]["command"], "npx");
  EXPECT_FALSE((*parsed)["mcpServers"].contains("other"));
  EXPECT_EQ(read_file(cn() / "AGENTS.md"), "Be brief.");
  // The other edition's folder is not even created.
  EXPECT_FALSE(fs::exists(home_.path() / ".qoder"));
}

TEST_F(QoderEditionSwitch, AFailedServerStepStillWritesThePrompt) {
  // The servers are an array here where an object keyed by server is needed, so this step cannot
  // add its entry.
  put_file(cn() / "settings.json", R"({"mcpServers": []})");
  sync_qoder_edition_switch(*ctx_);
  // The file is left exactly as it was, with no partial rewrite.
  EXPECT_EQ(read_file(cn() / "settings.json"), R"({"mcpServers": []})");
  EXPECT_EQ(read_file(cn() / "AGENTS.md"), "Be brief.");
}

}  // namespace
}  // namespace tallowby::services
