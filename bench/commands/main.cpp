// The provider page's two heaviest commands through the dispatcher: `get_providers` and
// `update_providers_sort_order` for one tool holding 1,000 cards with two endpoints each, in a
// temporary home. Prints milliseconds per call (target for the list: under 50 ms).
//
//   bench_commands [calls] [cards]      (defaults 50 and 1000)

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "app/dispatcher.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/dao/provider_endpoints.hpp"
#include "database/dao/providers.hpp"
#include "services/test_app_context.hpp"
#include "shell/application.hpp"

namespace {

using namespace tallowby;

// Sends one command through the dispatcher and waits for its answer.
bool call(const std::shared_ptr<shell::Application>& app, const std::string& command,
          json::Value payload) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  shell::Invocation inv;
  inv.command = command;
  inv.payload = std::move(payload);
  inv.window_label = shell::kMainWindow;
  inv.app = app;
  inv.responder = shell::Responder([&](bool success, std::string) {
    std::lock_guard lock(mu);
    ok = success;
    done = true;
    cv.notify_all();
  });
  app::invoke_handler(std::move(inv));
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 50;
  const int cards = argc > 2 ? std::atoi(argv[2]) : 1000;
  tallowby::testing::TempDir home;
  tallowby::testing::ScopedEnv env{"TALLOWBY_TEST_HOME", home.path().string()};
  tallowby::testing::TestAppContext ctx;
  runtime::Runtime rt{2, 4};
  runtime::Runtime::set_global(&rt);
  auto app = std::make_shared<shell::Application>(rt);
  app->manage(std::shared_ptr<services::AppContext>(std::shared_ptr<void>{}, &*ctx));

  json::Value updates = json::Value::array();
  for (int i = 0; i < cards; ++i) {
    models::Provider p;
    p.id = fmt::format("card-{:04}", i);
    p.name = "Card " + p.id;
    p.settings_config = {{"options", {{"baseURL", "https://api.example.com/v1"}, {"apiKey", "k"}}}};
    p.sort_index = static_cast<std::uint64_t>(i);
    if (!database::dao::save_provider(ctx->db, models::AppType::OpenCode, p)) {
      return 1;
    }
    for (int e = 0; e < 2; ++e) {
      (void)database::dao::insert_custom_endpoint(ctx->db, models::AppType::OpenCode, p.id,
                                                  fmt::format("https://e{}.example/{}", e, i));
    }
    updates.push_back({{"id", p.id}, {"sortIndex", cards - i}});
  }

  auto time_ms = [&](const std::string& command, const json::Value& payload) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      if (!call(app, command, payload)) {
        fmt::print("{} failed\n", command);
        std::exit(1);
      }
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count() /
           calls;
  };
  const double list = time_ms("get_providers", {{"app", "opencode"}});
  const double sort =
      time_ms("update_providers_sort_order", {{"app", "opencode"}, {"updates", updates}});
  fmt::print("get_providers ({} cards): {:.2f} ms per call (target < 50 ms)\n", cards, list);
  fmt::print("update_providers_sort_order ({} updates): {:.2f} ms per call\n", cards, sort);
  rt.stop();
  runtime::Runtime::set_global(nullptr);
  return 0;
}
