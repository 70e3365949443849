// The inline tool-configuration commands against a temporary home and database.

#include "commands/tool_config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "eventually.hpp"
#include "services/provider/service_fixture.hpp"
#include "services/provider/switch_locks.hpp"

namespace tallowby::commands::tool_config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::AppType;

class ToolConfigCommands : public services::provider::testing::ServiceTest {
 protected:
  Ctx state() { return Ctx(std::shared_ptr<void>{}, &ctx()); }
  fs::path zcode_file() const { return home() / ".zcode" / "v2" / "provider_config.json"; }
  // ZCode's provider file with one rule of the user's own, under `id`.
  void put_zcode_provider(const std::string& id) const {
    fs::create_directories(zcode_file().parent_path());
    std::ofstream(zcode_file(), std::ios::binary | std::ios::trunc)
        << R"({"config":{"providerConfigRules":{"providerRules":[{"providerId":")" << id
        << R"(","providerName":"Mine","config":{"access":{"type":"api-key","apiKey":"sk"},)"
        << R"("api":{"type":"openai-responses","baseUrl":"https://mine/v1"},"modelOrder":["a"]}}]}}})";
  }
};

// The import reads ZCode's file only once it holds ZCode's switch lock: what the holder of the
// lock (a switch, an add, a delete) leaves in the file is what it imports.
TEST_F(ToolConfigCommands, ZCodeImportWaitsForTheSwitchLock) {
  put_zcode_provider("before");
  services::SwitchGuard held =
      services::switch_lock_acquire_blocking(ctx(), AppType::ZCode).value();
  auto import =
      std::async(std::launch::async, [&] { return import_zcode_providers_from_live(state()); });
  tallowby::testing::eventually([&] {
    return ctx().switch_locks->waiting(AppType::ZCode) != 0 ||
           import.wait_for(0s) == std::future_status::ready;
  });
  ASSERT_NE(import.wait_for(0s), std::future_status::ready)
      << "the import ran while ZCode's switch lock was held";
  ASSERT_EQ(ctx().switch_locks->waiting(AppType::ZCode), 1u);
  EXPECT_FALSE(row(AppType::ZCode, "before").has_value());

  put_zcode_provider("after");
  held.unlock();
  ASSERT_EQ(import.wait_for(tallowby::testing::kWaitLimit), std::future_status::ready);
  auto imported = import.get();
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(*imported, 1u);
  EXPECT_TRUE(row(AppType::ZCode, "after").has_value());
  EXPECT_FALSE(row(AppType::ZCode, "before").has_value());
}

}  // namespace
}  // namespace tallowby::commands::tool_config
