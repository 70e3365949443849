// The switch to an official Claude card bound to a managed account, through the provider
// service with the real Claude writers and the real Claude account service: the shared layer
// synced into the account, the journaled sign-in switch (the previous account's sign-in parked
// into its folder) and the settings write. Five accounts, each bound to one card, switched to
// in turn; once with a small global configuration file (~/.claude.json) and once with a large
// one (10,000 projects, about 22 MB). Prints the median and p95 of a switch and the share the
// shared-layer sync takes of it.
//
//   bench_claude_account_switch [switches] [projects]      (defaults 40 and 10000)

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "database/dao/providers.hpp"
#include "live/engine.hpp"
#include "platform/credential_store.hpp"
#include "services/accounts/claude/dirs.hpp"
#include "services/accounts/claude/service.hpp"
#include "services/app_context.hpp"
#include "services/provider/service.hpp"
#include "tools/all_writers.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace tb = tallowby;
namespace fs = std::filesystem;
using tb::models::AppType;

constexpr int kAccounts = 5;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string account_id(int i) { return fmt::format("{:032x}", i + 1); }

tb::json::Value credentials(int i) {
  return {{"claudeAiOauth",
           {{"accessToken", fmt::format("at-{}", i)},
            {"refreshToken", fmt::format("rt-{}", i)},
            {"refreshTokenExpiresAt", 4102444800000},
            {"subscriptionType", "max"},
            {"rateLimitTier", "default_claude_max_20x"}}},
          {"organizationUuid", "org"}};
}

tb::json::Value oauth_account(int i) {
  return {{"accountUuid", fmt::format("user-{}", i)},
          {"organizationUuid", "org"},
          {"emailAddress", fmt::format("user{}@example.com", i)}};
}

// Claude Code's global configuration: the signed-in account, MCP servers, and `projects`
// entries of about 2.2 KB each (their history is what makes real files large).
std::string global_config(int projects, int signed_in) {
  tb::json::Value doc = tb::json::Value::object();
  doc["numStartups"] = 42;
  doc["hasCompletedOnboarding"] = true;
  doc["oauthAccount"] = oauth_account(signed_in);
  doc["mcpServers"]["files"] = {{"command", "npx"}, {"args", {"-y", "server-files"}}};
  doc["projects"] = tb::json::Value::object();
  const std::string line(100, 'x');
  for (int p = 0; p < projects; ++p) {
    tb::json::Value project = {{"allowedTools", tb::json::Value::array()},
                               {"hasTrustDialogAccepted", true},
                               {"lastCost", 0.125},
                               {"history", tb::json::Value::array()}};
    for (int h = 0; h < 12; ++h) {
      project["history"].push_back({{"display", line}, {"pastedContents", tb::json::Value::object()}});
    }
    doc["projects"][fmt::format("/home/user/work/project-{:05}", p)] = std::move(project);
  }
  return tb::json::dump_compact(doc);
}

int fail_with(const tb::AppError& e) {
  fmt::print(stderr, "error: {}\n", e.display());
  return 1;
}

struct Figures {
  double median = 0;
  double p95 = 0;
  double shared_share = 0;   // of the total switch time
  double sign_in_share = 0;  // the journaled sign-in switch, of the total
  std::uintmax_t config_bytes = 0;
};

tb::Result<Figures> run_case(int switches, int projects) {
  std::string pattern = (fs::temp_directory_path() / "tallowby-bench-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  ::setenv("TALLOWBY_TEST_HOME", home.c_str(), 1);
  const fs::path app_dir = home / ".quillmark-tallowby";
  fs::create_directories(app_dir);

  // The shared layer: a few skills and commands, settings, CLAUDE.md.
  const fs::path shared = home / ".claude";
  for (int s = 0; s < 20; ++s) {
    write(shared / "skills" / fmt::format("skill-{}", s) / "SKILL.md", "# skill\n");
    write(shared / "commands" / fmt::format("cmd-{}.md", s), "do it\n");
  }
  write(shared / "settings.json",
        R"j({"permissions":{"allow":["Bash(ls:*)"]},"env":{"DISABLE_TELEMETRY":"1"}})j");
  write(shared / "CLAUDE.md", "# Notes\n");
  write(shared / ".credentials.json", tb::json::dump_pretty(credentials(0)));
  write(home / ".claude.json", global_config(projects, 0));

  tb::services::accounts::claude_account::StoreFile store;
  for (int i = 0; i < kAccounts; ++i) {
    const std::string id = account_id(i);
    store.accounts[id] = {.local_id = id, .added_at = 1};
    const fs::path config = tb::services::accounts::claude::claude_account_config_dir(app_dir, id);
    write(config / ".claude.json", tb::json::dump_pretty({{"oauthAccount", oauth_account(i)}}));
    if (i != 0) {
      write(config / ".credentials.json", tb::json::dump_pretty(credentials(i)));
    }
  }
  TRY_VOID(tb::services::accounts::claude::save_claude_account_store(
      app_dir, tb::services::accounts::StoreFileState::Missing, store));

  auto db = TRY(tb::database::Database::init(
      {.file = app_dir / "tallowby.db", .watch_connection = false}));
  tb::runtime::Runtime runtime(2, 2);
  const tb::tools::WriterDeps deps{.db = db, .home = home, .app_dir = tb::live::home_app_dir()};
  auto context = tb::services::make_app_context({
      .db = db,
      .credentials = std::make_shared<tb::platform::FakeCredentialStore>(),
      .settings = nullptr,
      .runtime = runtime,
      .emit = {},
      .tool_writers = tb::tools::make_tool_writer_table(deps),
  });
  // The account service, its shared-layer sync timed.
  auto shared_ms = std::make_shared<double>(0);
  auto service = tb::services::provider::with_defaults(
      tb::services::accounts::claude::make_claude_account_service());
  service.sync_shared_layer = [inner = service.sync_shared_layer,
                               shared_ms](const fs::path& dir) {
    const auto start = Clock::now();
    inner(dir);
    *shared_ms += ms_since(start);
  };
  auto sign_in_ms = std::make_shared<double>(0);
  service.switch_account = [inner = service.switch_account, sign_in_ms](
                               const fs::path& h, const fs::path& a, const std::string& id,
                               const fs::path& dir, bool refresh) {
    const auto start = Clock::now();
    auto answer = inner(h, a, id, dir, refresh);
    *sign_in_ms += ms_since(start);
    return answer;
  };
  *context->provider_hooks->claude_accounts = std::move(service);

  for (int i = 0; i < kAccounts; ++i) {
    tb::models::Provider p;
    p.id = fmt::format("official-{}", i);
    p.name = fmt::format("Claude Official {}", i);
    p.category = "official";
    p.settings_config = {{"env", tb::json::Value::object()}};
    p.meta = tb::models::ProviderMeta{};
    p.meta->auth_binding = tb::models::AuthBinding{
        .source = tb::models::AuthBindingSource::ManagedAccount,
        .auth_provider = std::string("claude_official"),
        .account_id = account_id(i)};
    TRY_VOID(tb::database::dao::save_provider(db, AppType::Claude, p));
  }
  // The first switch makes the one-time copies of the tool's files; it is not what a switch
  // costs.
  TRY_VOID(tb::services::provider::switch_provider(*context, AppType::Claude, "official-1"));

  std::vector<double> ms;
  *shared_ms = 0;
  *sign_in_ms = 0;
  for (int n = 0; n < switches; ++n) {
    const std::string id = fmt::format("official-{}", (n + 2) % kAccounts);
    const auto start = Clock::now();
    TRY_VOID(tb::services::provider::switch_provider(*context, AppType::Claude, id));
    ms.push_back(ms_since(start));
  }
  double total = 0;
  for (double v : ms) {
    total += v;
  }
  Figures f{at(ms, 0.5), at(ms, 0.95), *shared_ms / total, *sign_in_ms / total,
            fs::file_size(home / ".claude.json")};
  // The last switch left the default sign-in with the last target's account.
  const auto now = tb::json::parse([&] {
    std::ifstream in(shared / ".credentials.json", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }());
  const int last = (switches + 1) % kAccounts;
  if (!now || (*now)["claudeAiOauth"]["refreshToken"] != fmt::format("rt-{}", last)) {
    return tb::fail(tb::AppError::message("the default sign-in is not the last target's"));
  }
  context.reset();
  runtime.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int switches = argc > 1 ? std::atoi(argv[1]) : 40;
  const int projects = argc > 2 ? std::atoi(argv[2]) : 10000;
  struct Case {
    const char* name;
    int projects;
    double target_ms;
  };
  for (const Case& c : {Case{"small", 3, 150}, Case{"large", projects, 1000}}) {
    auto f = run_case(switches, c.projects);
    if (!f) {
      return fail_with(f.error());
    }
    fmt::print(
        "{:5} .claude.json {:>10} bytes: median {:8.2f} ms, p95 {:8.2f} ms, shared layer {:4.1f}%, "
        "sign-in switch {:4.1f}% (target median <= {} ms: {})\n",
        c.name, f->config_bytes, f->median, f->p95, 100 * f->shared_share,
        100 * f->sign_in_share, c.target_ms,
        f->median <= c.target_ms ? "met" : "missed");
  }
  return 0;
}
