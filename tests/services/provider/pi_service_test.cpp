#include "services/provider/pi_service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/paths.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service_fixture.hpp"
#include "tools/pi/pi_config.hpp"
#include "tools/pi/writers.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::services::provider::testing {
namespace {

using tallowby::testing::j;

class PiServiceTest : public ServiceTest {
 protected:
  PiServiceTest() {
    ctx().tool_writers[AppType::Pi] =
        tools::pi::make_writers({.db = ctx().db,
                                 .home = home(),
                                 .app_dir = home() / core::kAppDirName,
                                 .settings = ctx().settings});
    ctx().tool_writers[AppType::Pi].own_service = make_pi_service(ctx());
  }
  std::filesystem::path models() const { return home() / ".pi" / "agent" / "models.json"; }
  void put_models(std::string_view text) const { tallowby::testing::write_text(models(), text); }
  std::string models_text() const { return tallowby::testing::read_file(models()); }
  static Provider pi_card(const std::string& id, const std::string& url) {
    Provider p;
    p.id = id;
    p.name = "Card " + id;
    p.settings_config = {{"baseUrl", url}, {"api", "openai-completions"}};
    return p;
  }
  // Every later write of a Pi row fails.
  void refuse_rows() {
    auto conn = ctx().db.lock_conn();
    ASSERT_TRUE(conn);
    for (const char* when : {"INSERT", "UPDATE", "DELETE"}) {
      ASSERT_TRUE(conn->conn().execute_batch(
          std::string("CREATE TRIGGER refuse_pi_") + when + " BEFORE " + when +
          " ON providers WHEN " + (std::string(when) == "DELETE" ? "OLD" : "NEW") +
          ".app_type = 'pi' BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));
    }
  }

 private:
  tallowby::testing::ScopedEnv agent_env_{"PI_CODING_AGENT_DIR", std::nullopt};
};

TEST_F(PiServiceTest, ListingSyncsEntriesOnceAndKeepsCardsWhoseKeyLeft) {
  put_models(R"({
    // two providers, one with a blank name
    providers: {
      ollama: {baseUrl: "http://localhost:11434/v1", apiKey: "OLLAMA_API_KEY",
               models: [{id: "llama3.1:8b"}]},
      blank: {name: "  ", baseUrl: "https://b"},
      named: {name: "Named", baseUrl: "https://n"},
    },
  })");
  auto listed = list_providers(ctx(), AppType::Pi);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->at("ollama").name, "ollama");
  EXPECT_EQ(listed->at("blank").name, "blank");
  EXPECT_EQ(listed->at("named").name, "Named");
  EXPECT_EQ(listed->at("ollama").icon, "pi");
  EXPECT_EQ(*sync_pi_providers(ctx().db, *tools::pi::pi_current_state()), 0u);

  put_models(R"({"providers": {"named": {"name": "Named", "baseUrl": "https://n"}}})");
  listed = list_providers(ctx(), AppType::Pi);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);
}

TEST_F(PiServiceTest, AddWritesTheEntryAndTheCard) {
  ASSERT_TRUE(add_provider(ctx(), AppType::Pi, pi_card("p", "https://a"), true));
  EXPECT_TRUE(row(AppType::Pi, "p").has_value());
  EXPECT_EQ((*tools::pi::pi_get_provider("p"))->at("baseUrl"), "https://a");

  auto again = add_provider(ctx(), AppType::Pi, pi_card("p", "https://a"), true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "Pi provider 'p' already exists");

  auto renamed = update_provider(ctx(), AppType::Pi, std::string("q"), pi_card("p", "https://b"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text, "Pi provider keys cannot be renamed");
  EXPECT_EQ((*tools::pi::pi_get_provider("p"))->at("baseUrl"), "https://a");
}

// A row that cannot be written leaves models.json as it was before the call.
TEST_F(PiServiceTest, FailedRowWritePutsTheFileBack) {
  struct Case {
    std::string name;
    std::function<Status(AppContext&)> op;
  };
  const std::vector<Case> cases = {
      {"add",
       [](AppContext& c) -> Status {
         auto r = add_provider(c, AppType::Pi, pi_card("new", "https://n"), true);
         return r ? Status() : fail(std::move(r.error()));
       }},
      {"update",
       [](AppContext& c) -> Status {
         auto r = update_provider(c, AppType::Pi, std::nullopt, pi_card("p", "https://changed"));
         return r ? Status() : fail(std::move(r.error()));
       }},
      {"delete", [](AppContext& c) { return delete_provider(c, AppType::Pi, "p"); }},
      {"remove from live",
       [](AppContext& c) -> Status {
         auto r = remove_from_live(c, AppType::Pi, "p");
         return r ? Status() : fail(std::move(r.error()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ctx().tool_writers[AppType::Pi] = tools::pi::make_writers(
        {.db = ctx().db, .home = home(), .app_dir = home() / core::kAppDirName, .settings = {}});
    ctx().tool_writers[AppType::Pi].own_service = make_pi_service(ctx());
    put_models(
        json::dump_pretty(j(R"({"providers": {"p": {"name": "Mine", "baseUrl": "https://a"}}})")) +
        "\n");
    store(AppType::Pi, pi_card("p", "https://stale"));
    const std::string before = models_text();
    refuse_rows();
    Status st = c.op(ctx());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().display().find("disk is full"), std::string::npos) << st.error().display();
    EXPECT_EQ(st.error().display().find("native rollback failed"), std::string::npos);
    EXPECT_TRUE(json::equal(*tools::pi::pi_current_state(),
                            j(R"({"p": {"name": "Mine", "baseUrl": "https://a"}})")));
    EXPECT_EQ(models_text(), before);
  }
}

TEST_F(PiServiceTest, SwitchAndRemovalKeepWhatPiHolds) {
  store(AppType::Pi, pi_card("p", "https://card"));
  ASSERT_TRUE(switch_provider(ctx(), AppType::Pi, "p"));
  EXPECT_EQ((*tools::pi::pi_get_provider("p"))->at("baseUrl"), "https://card");

  put_models(R"({"providers": {"p": {"name": "Edited", "baseUrl": "https://edited"}}})");
  ASSERT_TRUE(remove_from_live(ctx(), AppType::Pi, "p"));
  EXPECT_FALSE(tools::pi::pi_get_provider("p")->has_value());
  EXPECT_EQ(row(AppType::Pi, "p")->name, "Edited");
  EXPECT_EQ(row(AppType::Pi, "p")->settings_config["baseUrl"], "https://edited");

  ASSERT_TRUE(delete_provider(ctx(), AppType::Pi, "absent"));
}

TEST_F(PiServiceTest, UsageScriptUpdateClearsUnsupportedMetadata) {
  Provider p = pi_card("p", "https://a");
  p.in_failover_queue = true;
  ensure_provider_meta(p).custom_endpoints["x"] = {};
  store(AppType::Pi, p);
  models::UsageScript script;
  script.auto_query_interval = 1441;
  EXPECT_FALSE(pi_update_usage_meta(ctx(), AppType::Pi, "p", script));
  script.auto_query_interval = 1440;
  ASSERT_TRUE(pi_update_usage_meta(ctx(), AppType::Pi, "p", script));
  auto stored = row(AppType::Pi, "p");
  EXPECT_FALSE(stored->in_failover_queue);
  EXPECT_TRUE(stored->meta->custom_endpoints.empty());
  EXPECT_TRUE(stored->meta->usage_script.has_value());
  EXPECT_EQ(pi_update_usage_meta(ctx(), AppType::Codex, "p", script).error().text,
            "Usage metadata updates only support Pi and Omp");
}

}  // namespace
}  // namespace tallowby::services::provider::testing
