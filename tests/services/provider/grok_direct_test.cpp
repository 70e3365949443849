// Grok Build through the provider service: the switch with and without an xAI account manager
// in the writer collaborators, and the lookup of a card with its live entry laid over it.

#include "services/provider/grok_direct.hpp"

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "services/provider/service_fixture.hpp"
#include "tools/grok/login.hpp"
#include "tools/grok/writers.hpp"
#include "tools/qoder/qoder_settings.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::services::provider::testing {
namespace {

namespace fs = std::filesystem;
namespace grok = tools::grok;

class GrokDirectTest : public ServiceTest {
 protected:
  void use_writers(std::shared_ptr<const grok::GrokAccountOps> accounts) {
    ctx().tool_writers[AppType::GrokBuild] =
        grok::make_writers({.db = ctx().db,
                            .home = home(),
                            .app_dir = home() / core::kAppDirName,
                            .settings = ctx().settings,
                            .xai_accounts = std::move(accounts)});
  }
  Provider bound(const std::string& id, const std::string& account) {
    Provider p = card(id);
    p.category = "official";
    p.settings_config = json::Value::object();
    models::ProviderMeta meta;
    meta.auth_binding = models::AuthBinding{.source = models::AuthBindingSource::ManagedAccount,
                                            .auth_provider = "xai_oauth",
                                            .account_id = account};
    p.meta = meta;
    return p;
  }
  fs::path auth() const { return home() / ".grok" / "auth.json"; }
};

TEST_F(GrokDirectTest, BoundCardNeedsTheAccountManager) {
  store(AppType::GrokBuild, bound("b", "ua"));
  // No account manager: nothing is written, the card does not become current.
  use_writers(nullptr);
  auto refused = switch_provider(ctx(), AppType::GrokBuild, "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "grokbuild.login.account_unavailable");
  EXPECT_FALSE(fs::exists(auth()));
  EXPECT_EQ(pointer(AppType::GrokBuild), std::nullopt);

  auto ops = std::make_shared<grok::GrokAccountOps>();
  ops->prepare = [](const std::optional<grok::GrokLoginIdentity>& current,
                    const std::string& id) -> Result<grok::PreparedGrokLogin> {
    grok::GrokLoginAccount a;
    a.user_id = id;
    a.access_token = "at";
    return grok::PreparedGrokLogin{a, current};
  };
  use_writers(ops);
  ASSERT_TRUE(switch_provider(ctx(), AppType::GrokBuild, "b"));
  const json::Value written = *json::parse(tallowby::testing::read_file(auth()));
  EXPECT_EQ(written[ops->client.entry_key()]["user_id"], "ua");
  EXPECT_EQ(pointer(AppType::GrokBuild), "b");
  EXPECT_EQ(read_grok_cli_login()->user_id, "ua");
}

TEST_F(GrokDirectTest, LiveOverlayLookup) {
  store(AppType::Claude, card("c", "stored"));
  auto found = load_provider_with_live_overlay(ctx(), AppType::Claude, "c");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->settings_config["key"], "stored");
  EXPECT_EQ(*load_provider_with_live_overlay(ctx(), AppType::Claude, "nope"), std::nullopt);
  // A Qoder card the live file does not list keeps its stored settings.
  store(AppType::Qoder, card("q", "stored"));
  auto qoder = load_provider_with_live_overlay(ctx(), AppType::Qoder, "q");
  ASSERT_TRUE(qoder && *qoder) << (qoder ? "" : qoder.error().display());
  EXPECT_EQ((*qoder)->settings_config["key"], "stored");
  // The live entry with its id replaces the stored settings.
  tallowby::testing::write_text(tools::qoder::qoder_settings_path(tools::qoder::is_qoder_cn()),
                                R"({"providers": {"q": {"baseUrl": "https://live.example"}}})");
  auto overlaid = load_provider_with_live_overlay(ctx(), AppType::Qoder, "q");
  ASSERT_TRUE(overlaid && *overlaid);
  EXPECT_EQ((*overlaid)->settings_config, json::Value({{"baseUrl", "https://live.example"}}));
}

}  // namespace
}  // namespace tallowby::services::provider::testing
