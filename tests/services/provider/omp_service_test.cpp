#include "services/provider/omp_service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/paths.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service_fixture.hpp"
#include "test_source_dir.hpp"
#include "tools/omp/writers.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::services::provider::testing {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::j;

class OmpServiceTest : public ServiceTest {
 protected:
  OmpServiceTest() { bind(); }
  void bind() {
    ctx().tool_writers[AppType::Omp] =
        tools::omp::make_writers({.db = ctx().db,
                                  .home = home(),
                                  .app_dir = home() / core::kAppDirName,
                                  .settings = ctx().settings});
    ctx().tool_writers[AppType::Omp].own_service = make_omp_service(ctx());
  }
  fs::path models() const { return home() / ".omp" / "agent" / "models.yml"; }
  void put_fixture() const {
    tallowby::testing::write_text(
        models(), tallowby::testing::read_file(fs::path(tallowby::testing::source_dir()) /
                                               "tests/tools/fixtures/omp_models.yml"));
  }
  std::string models_text() const { return tallowby::testing::read_file(models()); }
  void refuse_rows() {
    auto conn = ctx().db.lock_conn();
    for (const char* when : {"INSERT", "UPDATE", "DELETE"}) {
      ASSERT_TRUE(conn->conn().execute_batch(
          std::string("CREATE TRIGGER refuse_omp_") + when + " BEFORE " + when +
          " ON providers BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));
    }
  }
  static Provider omp_card(const std::string& id, const std::string& url) {
    Provider p;
    p.id = id;
    p.name = id;
    p.settings_config = {{"baseUrl", url}, {"apiKey", "K"}, {"api", "openai-completions"}};
    return p;
  }

 private:
  tallowby::testing::ScopedEnv omp_profile_{"OMP_PROFILE", std::nullopt};
  tallowby::testing::ScopedEnv pi_profile_{"PI_PROFILE", std::nullopt};
  tallowby::testing::ScopedEnv config_dir_{"PI_CONFIG_DIR", std::nullopt};
  tallowby::testing::ScopedEnv agent_dir_{"PI_CODING_AGENT_DIR", std::nullopt};
};

TEST_F(OmpServiceTest, ListingSyncsOnceAndKeepsTheCatalogWhenTheFileBreaks) {
  put_fixture();
  auto listed = list_providers(ctx(), AppType::Omp);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->at("alpha").icon, "omp");
  EXPECT_EQ(*sync_omp_providers(ctx().db), 0u);

  // A name that is not a string gives the key.
  tallowby::testing::write_text(models(),
                                "providers:\n  five:\n    name: 5\n    baseUrl: https://f\n");
  listed = list_providers(ctx(), AppType::Omp);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at("five").name, "five");

  tallowby::testing::write_text(models(), "providers: [unclosed");
  listed = list_providers(ctx(), AppType::Omp);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 4u);
}

// A row that cannot be written leaves the models file with its previous text.
TEST_F(OmpServiceTest, FailedRowWritePutsTheFileBack) {
  struct Case {
    std::string name;
    std::function<Status(AppContext&)> op;
  };
  auto status = [](auto r) -> Status { return r ? Status() : fail(std::move(r.error())); };
  const std::vector<Case> cases = {
      {"add",
       [&](AppContext& c) {
         return status(add_provider(c, AppType::Omp, omp_card("delta", "https://d"), true));
       }},
      {"update",
       [&](AppContext& c) {
         return status(
             update_provider(c, AppType::Omp, std::nullopt, omp_card("alpha", "https://changed")));
       }},
      {"delete", [](AppContext& c) { return delete_provider(c, AppType::Omp, "alpha"); }},
      {"remove from live",
       [&](AppContext& c) { return status(remove_from_live(c, AppType::Omp, "alpha")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    bind();
    put_fixture();
    ASSERT_TRUE(list_providers(ctx(), AppType::Omp));
    // The card differs from the file's entry, so every operation has a row to write.
    store(AppType::Omp, omp_card("alpha", "https://stale"));
    const std::string before = models_text();
    refuse_rows();
    Status st = c.op(ctx());
    ASSERT_FALSE(st);
    EXPECT_EQ(models_text(), before);
  }
}

TEST_F(OmpServiceTest, CardRules) {
  put_fixture();
  ASSERT_TRUE(list_providers(ctx(), AppType::Omp));
  EXPECT_EQ(add_provider(ctx(), AppType::Omp, omp_card("alpha", "https://a"), false).error().text,
            "omp.errors.duplicateProvider");
  EXPECT_EQ(
      update_provider(ctx(), AppType::Omp, std::string("beta"), omp_card("alpha", "https://a"))
          .error()
          .text,
      "omp.errors.renameProvider");
  // A card whose key is not in the file is saved; the file stays as it was.
  store(AppType::Omp, omp_card("solo", "https://s"));
  const std::string before = models_text();
  ASSERT_TRUE(update_provider(ctx(), AppType::Omp, std::nullopt, omp_card("solo", "https://s2")));
  EXPECT_EQ(models_text(), before);
  EXPECT_EQ(row(AppType::Omp, "solo")->settings_config["baseUrl"], "https://s2");

  ASSERT_TRUE(remove_from_live(ctx(), AppType::Omp, "beta"));
  EXPECT_EQ(models_text().find("beta:"), std::string::npos);
  EXPECT_EQ(row(AppType::Omp, "beta")->settings_config["auth"], "none");
  ASSERT_TRUE(delete_provider(ctx(), AppType::Omp, "nothing"));
}

}  // namespace
}  // namespace tallowby::services::provider::testing
