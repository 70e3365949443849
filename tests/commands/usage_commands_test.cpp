// The usage page's commands over a temporary home: the statistics and request-log answers of an
// empty database (a page offset past the 64-bit range included), the price edits and the
// catalogue-sync settings as the interface sends them.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "commands/usage.hpp"
#include "core/runtime.hpp"
#include "models/record_impl.hpp"
#include "services/pricing/model_pricing.hpp"
#include "services/provider/service_fixture.hpp"

namespace tallowby::commands {
namespace {

namespace fs = std::filesystem;
using models::ModelPricingInfo;

class UsageCommandsTest : public services::provider::testing::ServiceTest {
 public:
  template <class T>
  T run(awaitable<T> task) {
    auto fut = boost::asio::co_spawn(ctx().runtime.io_executor(), std::move(task),
                                     boost::asio::use_future);
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return fut.get();
  }
  AppState state() { return AppState(std::shared_ptr<void>{}, &ctx()); }
  static ModelPricingInfo price(std::string id, std::string input) {
    return {id, id + " name", std::move(input), "2", "0.1", "0.2"};
  }
  std::vector<ModelPricingInfo> listed() {
    auto all = run(get_model_pricing(state()));
    EXPECT_TRUE(all.has_value()) << all.error().display();
    return all.value_or(std::vector<ModelPricingInfo>{});
  }
  std::optional<ModelPricingInfo> listed(std::string_view id) {
    for (auto& p : listed()) {
      if (p.model_id == id) {
        return p;
      }
    }
    return std::nullopt;
  }
};

TEST_F(UsageCommandsTest, EmptyDatabaseAnswersZerosAndEmptyPages) {
  auto summary = run(get_usage_summary(state(), {}, {}, {}, {}, {}));
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(models::to_value(*summary).dump(),
            R"({"totalRequests":0,"totalCost":"0.000000","totalInputTokens":0,)"
            R"("totalOutputTokens":0,"totalCacheCreationTokens":0,"totalCacheReadTokens":0,)"
            R"("successRate":0.0,"realTotalTokens":0,"cacheHitRate":0.0})");
  EXPECT_EQ(run(get_model_stats(state(), {}, {}, {}, {}, {})).value().size(), 0u);
  EXPECT_EQ(run(get_usage_first_date(state(), {}, {}, {})).value(), std::nullopt);
  EXPECT_EQ(run(get_request_detail(state(), "nope")).value(), std::nullopt);
  EXPECT_EQ(run(get_session_usage_summary(state(), "codex", "unknown")).value().total_requests, 0);
  // No dates: the last 24 hours, hour by hour, all present.
  EXPECT_EQ(run(get_usage_trends(state(), {}, {}, {}, {}, {})).value().size(), 24u);
  for (std::uint32_t page : {0u, 1u, 4294967295u}) {
    auto logs = run(get_request_logs(state(), {}, page, 4294967295u));
    ASSERT_TRUE(logs.has_value()) << logs.error().display();
    EXPECT_TRUE(logs->data.empty());
    EXPECT_EQ(logs->page, page);
    EXPECT_EQ(logs->page_size, 4294967295u);
  }
}

TEST_F(UsageCommandsTest, PriceBatchesCountOnlyRealChanges) {
  const fs::path file = services::pricing::model_pricing_file_path();
  ASSERT_TRUE(run(get_model_pricing(state())).has_value());  // creates the file
  ASSERT_TRUE(fs::exists(file));
  const auto before = fs::last_write_time(file);
  EXPECT_EQ(run(update_model_pricing_batch(state(), {})).value(), 0);
  EXPECT_EQ(fs::last_write_time(file), before);

  const std::vector<ModelPricingInfo> batch = {price("m-one", "1"), price("m-two", "3"),
                                               price("m-one", " 1.25 ")};
  EXPECT_EQ(run(update_model_pricing_batch(state(), batch)).value(), 2);
  EXPECT_EQ(run(update_model_pricing_batch(state(), batch)).value(), 0);
  EXPECT_EQ(listed("m-one")->input_cost_per_million, "1.25");  // the later entry, trimmed
  EXPECT_EQ(listed("m-two")->input_cost_per_million, "3");
}

TEST_F(UsageCommandsTest, PriceValidationRefusesTheWholeBatchInFieldOrder) {
  struct Case {
    const char* name;
    ModelPricingInfo third;
    std::string text;
  };
  const Case cases[] = {
      {"blank id before a bad price", {" ", "n", "x", "1", "1", "1"}, "模型 ID 不能为空"},
      {"blank name", {"m", " ", "1", "1", "1", "1"}, "显示名称不能为空"},
      {"negative cache read", {"m", "n", "1", "1", "-0.5", "abc"}, "cache_read_cost 价格必须为非负数"},
      {"text input", {"m", "n", "abc", "1", "1", "1"}, "input_cost 价格无效: abc"},
  };
  for (const auto& c : cases) {
    const std::vector<ModelPricingInfo> batch = {price("v-one", "1"), price("v-two", "1"),
                                                 c.third};
    auto r = run(update_model_pricing_batch(state(), batch));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().display().starts_with(c.text)) << c.name << ": " << r.error().display();
    EXPECT_EQ(listed("v-one"), std::nullopt) << c.name;
  }
}

TEST_F(UsageCommandsTest, SingleUpdateAndDeleteTwice) {
  ASSERT_TRUE(run(update_model_pricing(state(), "solo", "Solo", "1", "2", "0", "0")).has_value());
  EXPECT_EQ(listed("solo")->display_name, "Solo");
  for (int i = 0; i < 2; ++i) {
    auto gone = run(delete_model_pricing(state(), "  solo "));
    ASSERT_TRUE(gone.has_value()) << gone.error().display();
  }
  EXPECT_EQ(listed("solo"), std::nullopt);
  auto file = services::pricing::load_model_pricing_file(services::pricing::model_pricing_file_path());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(std::count(file->deleted_model_ids.begin(), file->deleted_model_ids.end(), "solo"), 1);
  // Set again, it leaves the deleted list.
  ASSERT_TRUE(run(update_model_pricing(state(), "solo", "Solo", "1", "2", "0", "0")).has_value());
  EXPECT_TRUE(listed("solo").has_value());
  EXPECT_TRUE(run(delete_model_pricing(state(), " ")).error().display().starts_with("模型 ID 不能为空"));
}

TEST_F(UsageCommandsTest, SyncSettingsRoundTripInNormalForm) {
  models::ModelsDevSyncConfig config;
  config.selected_model_keys = {" b/x ", "a/y", "", "a/y"};
  ASSERT_TRUE(run(save_models_dev_sync_config(state(), config)).has_value());
  auto got = run(get_models_dev_sync_config(state()));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["config"]["selectedModelKeys"], json::Value::parse(R"(["a/y","b/x"])"));
  EXPECT_EQ((*got)["configPath"], services::pricing::model_pricing_file_path().string());

  ASSERT_TRUE(run(record_models_dev_sync_result(state(), 1700, std::string(1500, 'e'))));
  ASSERT_TRUE(run(record_models_dev_sync_result(state(), {}, std::string("  late  "))));
  got = run(get_models_dev_sync_config(state()));
  EXPECT_EQ((*got)["config"]["lastSyncAt"], 1700);
  EXPECT_EQ((*got)["config"]["lastSyncError"], "late");
  ASSERT_TRUE(run(record_models_dev_sync_result(state(), 1800, {})));
  got = run(get_models_dev_sync_config(state()));
  EXPECT_EQ((*got)["config"]["lastSyncAt"], 1800);
  EXPECT_TRUE((*got)["config"]["lastSyncError"].is_null());
}

TEST_F(UsageCommandsTest, ImportOnDemandQueuesBehindARunningPass) {
  // The periodic pass holds the lock: the command waits for it, then runs its own job.
  auto held = ctx().session_usage_sync_lock->try_lock();
  ASSERT_TRUE(held.has_value());
  auto fut = boost::asio::co_spawn(ctx().runtime.io_executor(), sync_session_usage(state()),
                                   boost::asio::use_future);
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  held->unlock();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto result = fut.get();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->imported, 0u);
  EXPECT_FALSE(ctx().session_usage_sync_lock->is_locked());
}

}  // namespace
}  // namespace tallowby::commands
