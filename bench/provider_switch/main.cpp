// Provider switching over a full card list: a temporary home with a database file holding 1,000
// cards of one switched tool, whose fake writer keeps one JSON file of about 4 KB written
// through the journaled live write. Times 200 switches (each to the next card) and as many
// listings, and counts the file syncs (fsync and fdatasync) a switch makes, split into the
// database's files and all others.
//
//   bench_provider_switch [switches] [cards]      (defaults 200 and 1000)

#include <dlfcn.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "database/dao/providers.hpp"
#include "platform/credential_store.hpp"
#include "services/app_context.hpp"
#include "services/provider/fake_tool.hpp"
#include "services/provider/service.hpp"
#include "settings/settings_store.hpp"

namespace {

std::atomic<long> g_db_syncs{0};
std::atomic<long> g_other_syncs{0};

void count_sync(int fd) {
  char link[64];
  char target[4096];
  fmt::format_to_n(link, sizeof link - 1, "/proc/self/fd/{}", fd).out[0] = '\0';
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  const std::string path(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  (path.find("tallowby.db") != std::string::npos ? g_db_syncs : g_other_syncs)++;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every sync of the process passes here first.
extern "C" int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  count_sync(fd);
  return next(fd);
}
extern "C" int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  count_sync(fd);
  return next(fd);
}

namespace {

using Clock = std::chrono::steady_clock;
namespace tb = tallowby;
using tb::models::AppType;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Summary {
  double median = 0;
  double p95 = 0;
};
Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  return {at(0.5), at(0.95)};
}

// About 4 KB of settings: a base URL, a key and a model table.
tb::json::Value settings_of(int i) {
  tb::json::Value s = tb::json::Value::object();
  s["env"]["ANTHROPIC_BASE_URL"] = fmt::format("https://api{}.example.test/v1", i);
  s["env"]["ANTHROPIC_AUTH_TOKEN"] = fmt::format("sk-{:064}", i);
  for (int m = 0; m < 80; ++m) {
    s["models"][fmt::format("model-{:02}", m)] = fmt::format("provider-{}-model-{:02}-name", i, m);
  }
  return s;
}

int fail_with(const tb::AppError& e) {
  fmt::print(stderr, "error: {}\n", e.display());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int switches = argc > 1 ? std::atoi(argv[1]) : 200;
  const int cards = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tallowby-bench-XXXXXX").string();
  const std::filesystem::path home = ::mkdtemp(pattern.data());
  ::setenv("TALLOWBY_TEST_HOME", home.c_str(), 1);
  std::filesystem::create_directories(home / ".quillmark-tallowby");

  auto db = tb::database::Database::init(
      {.file = home / ".quillmark-tallowby" / "tallowby.db", .watch_connection = false});
  if (!db) {
    return fail_with(db.error());
  }
  tb::runtime::Runtime runtime(2, 2);
  auto context = tb::services::make_app_context({
      .db = *db,
      .credentials = std::make_shared<tb::platform::FakeCredentialStore>(),
      .settings = nullptr,
      .runtime = runtime,
      .emit = {},
      .tool_writers = {},
  });
  tb::testing::FakeTool tool(*db, home, AppType::Claude, /*single_file=*/true);
  context->tool_writers[AppType::Claude] = tool.switched_writers();

  for (int i = 0; i < cards; ++i) {
    tb::models::Provider p;
    p.id = fmt::format("card-{:04}", i);
    p.name = fmt::format("Card {}", i);
    p.settings_config = settings_of(i);
    if (auto saved = tb::database::dao::save_provider(*db, AppType::Claude, p); !saved) {
      return fail_with(saved.error());
    }
  }
  // The first write of the file makes its one-time backup; it is not what a switch costs.
  if (auto first = tb::services::provider::switch_provider(*context, AppType::Claude, "card-0000");
      !first) {
    return fail_with(first.error());
  }
  fmt::print("cards: {}, file: {} bytes\n", cards,
             std::filesystem::file_size(tool.config_file()));

  std::vector<double> switch_ms;
  std::vector<double> list_ms;
  const long db_before = g_db_syncs;
  const long other_before = g_other_syncs;
  for (int i = 1; i <= switches; ++i) {
    const std::string id = fmt::format("card-{:04}", i % cards);
    const auto start = Clock::now();
    if (auto done = tb::services::provider::switch_provider(*context, AppType::Claude, id);
        !done) {
      return fail_with(done.error());
    }
    switch_ms.push_back(ms_since(start));
  }
  const double db_syncs = static_cast<double>(g_db_syncs - db_before) / switches;
  const double other_syncs = static_cast<double>(g_other_syncs - other_before) / switches;
  for (int i = 0; i < switches; ++i) {
    const auto start = Clock::now();
    auto listed = tb::services::provider::list_providers(*context, AppType::Claude);
    if (!listed) {
      return fail_with(listed.error());
    }
    list_ms.push_back(ms_since(start));
  }

  const Summary s = summarise(switch_ms);
  const Summary l = summarise(list_ms);
  fmt::print("switch:  median {:.3f} ms, p95 {:.3f} ms ({} switches)\n", s.median, s.p95,
             switches);
  fmt::print("listing: median {:.3f} ms, p95 {:.3f} ms ({} cards)\n", l.median, l.p95, cards);
  fmt::print("file syncs per switch: {:.2f} ({:.2f} database, {:.2f} other files)\n",
             db_syncs + other_syncs, db_syncs, other_syncs);
  context.reset();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
