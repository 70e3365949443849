// WorkBuddy accounts in temporary folders: capture and recognition of the sign-in files, the
// write check (a running WorkBuddy, a fresh sign-in lock), the switch with roll-back, import,
// prepared new logins, removal, the billing readers, and the quota through a fake local
// interface on a Unix socket.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/json_expiry.hpp"
#include "core/scoped_temp_home.hpp"
#include "services/file_fixture.hpp"
#include "eventually.hpp"
#include "models/base64_text.hpp"
#include "platform/credential_store.hpp"
#include "services/accounts/workbuddy/account.hpp"
#include "services/accounts/workbuddy/billing.hpp"
#include "services/accounts/workbuddy/quota.hpp"
#include "services/accounts/workbuddy/wbipc.hpp"

namespace tallowby::services::accounts::workbuddy {
namespace {

namespace fs = std::filesystem;

using tallowby::testing::read_file;
using tallowby::testing::put_file;

std::string info(const std::string& uid, const std::string& token,
                 const std::string& extra = "") {
  return R"({"account":{"uid":")" + uid + R"(","nickname":"N)" + uid + R"(")" + extra +
         R"(},"auth":{"accessToken":")" + token + R"(","expiresAt":"1900000000000"}})";
}

const std::string kObservation = "workbuddy-desktop.info.abc.observation.json";

class WorkbuddyAccounts : public ::testing::Test {
 protected:
  WorkbuddyAccounts() {
    WorkbuddySignInPaths p;
    p.auth_dir = home.path() / "auth";
    p.keyblob = home.path() / "wb" / "keyblob";
    p.account_snapshot = home.path() / "wb" / "storage" / "skeleton" / "account-snapshot.json";
    p.discovery = home.path() / "wb" / "wbipc" / "endpoint.json";
    state = new_workbuddy_account_state(home.path() / "app", p, keys, [this] { return running; });
  }
  fs::path info_file() const { return state->paths.auth_dir / kInfoFile; }
  fs::path marker() const { return state->paths.auth_dir / kLoggedOutMarker; }
  void sign_in(const std::string& uid, const std::string& token) {
    put_file(info_file(), info(uid, token));
    put_file(state->paths.auth_dir / kObservation, "obs-" + uid);
    put_file(state->paths.keyblob, "blob-" + uid);
  }

  tallowby::testing::TempDir home;
  tallowby::testing::ScopedEnv env{"TALLOWBY_TEST_HOME", home.path().string()};
  std::shared_ptr<platform::FakeCredentialStore> keys =
      std::make_shared<platform::FakeCredentialStore>();
  bool running = false;
  std::shared_ptr<WorkbuddyAccountState> state;
};

TEST(WorkbuddyValues, EpochSecondsAndObservationNames) {
  struct Case {
    json::Value v;
    std::optional<std::int64_t> secs;
  };
  const Case cases[] = {
      {"1700000000123", 1700000000},  {100000000000, 100000000000}, {100000000001, 100000000},
      {" +42 ", 42},                  {0, std::nullopt},            {-3, std::nullopt},
      {true, std::nullopt},           {"12a", std::nullopt},        {1.9e3, 1900},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workbuddy_epoch_seconds(&c.v), c.secs) << c.v.dump();
  }
  const std::string prefix = "workbuddy-desktop.info.", suffix = ".observation.json";
  EXPECT_TRUE(is_workbuddy_observation_name(prefix + "a" + suffix));  // 41 bytes
  EXPECT_FALSE(is_workbuddy_observation_name(prefix + suffix));       // 40 bytes
  EXPECT_FALSE(is_workbuddy_observation_name(prefix + "a..b" + suffix));
  EXPECT_FALSE(is_workbuddy_observation_name(prefix + "a\\b" + suffix));
  EXPECT_FALSE(is_workbuddy_observation_name(prefix + "a/b" + suffix));
}

TEST_F(WorkbuddyAccounts, CaptureRecognisesTheAccount) {
  struct Case {
    const char* content;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"account":{"uid":123}})", "123"},
      {R"({"account":{"uin":456}})", "uin:456"},
      {R"({"account":{"uid":"  "}})", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    put_file(info_file(), c.content);
    auto captured = capture_workbuddy_sign_in(*state);
    ASSERT_TRUE(captured);
    if (c.id) {
      ASSERT_TRUE(std::holds_alternative<RecognizedSignIn>(*captured)) << c.content;
      EXPECT_EQ(std::get<RecognizedSignIn>(*captured).identity.id, *c.id);
    } else {
      ASSERT_TRUE(std::holds_alternative<UnrecognizedSignIn>(*captured)) << c.content;
      EXPECT_EQ(*models::base64_decode(std::get<UnrecognizedSignIn>(*captured).bundle.info),
                c.content);
    }
  }
  sign_in("7", "t");
  put_file(state->paths.auth_dir / "workbuddy-desktop.info.observation.json", "not one");
  put_file(state->paths.account_snapshot,
      R"({"primary":{"uid":"7","editionType":"pro","nickname":"ignored"}})");
  auto captured = capture_workbuddy_sign_in(*state);
  auto& r = std::get<RecognizedSignIn>(*captured);
  EXPECT_EQ(r.identity.plan, "pro");
  EXPECT_EQ(r.identity.nickname, "N7");
  EXPECT_EQ(r.identity.expires_at, 1900000000);
  EXPECT_EQ(r.bundle.observations.size(), 1u);
  EXPECT_EQ(r.bundle.keyblob, models::base64_encode("blob-7"));
  put_file(marker(), "x");
  EXPECT_TRUE(std::holds_alternative<NotSignedIn>(*capture_workbuddy_sign_in(*state)));
}

TEST_F(WorkbuddyAccounts, WriteCheckRefusesARunningWorkBuddyAndAFreshLock) {
  running = true;
  auto refused = check_workbuddy_writable(*state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "workbuddy.account.running");
  running = false;
  const fs::path lock = state->paths.auth_dir / kLockFile;
  put_file(lock, "");
  EXPECT_EQ(check_workbuddy_writable(*state).error().key, "workbuddy.account.locked");
  ASSERT_TRUE(tallowby::testing::age_file(lock, std::chrono::seconds(31)));
  EXPECT_TRUE(check_workbuddy_writable(*state));
}

TEST_F(WorkbuddyAccounts, RunningProbeFindsAProcessNamedWorkBuddy) {
  const fs::path copy = home.path() / "WorkBuddy";
  fs::copy_file("/bin/sleep", copy);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(copy.c_str(), "WorkBuddy", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(tallowby::testing::eventually([] { return workbuddy_process_running("/proc"); }));
  auto probed = new_workbuddy_account_state(home.path() / "app2", state->paths, keys,
                                            &workbuddy_is_running);
  EXPECT_EQ(check_workbuddy_writable(*probed).error().key, "workbuddy.account.running");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(WorkbuddyAccounts, SwitchStoresTheUnstoredSignInFirstAndVerifies) {
  sign_in("a", "ta");
  ASSERT_TRUE(import_current_workbuddy_account(*state));
  sign_in("b", "tb");  // signed in, never imported
  ASSERT_TRUE(switch_workbuddy_account(*state, "a")) << "switch";
  EXPECT_EQ(read_file(info_file()), info("a", "ta"));
  EXPECT_EQ(read_file(state->paths.keyblob), "blob-a");
  ASSERT_TRUE(state->store.accounts.contains("b"));
  EXPECT_TRUE(switch_workbuddy_account(*state, "b"));
  EXPECT_EQ(read_file(info_file()), info("b", "tb"));
}

TEST_F(WorkbuddyAccounts, AFailingWriteRollsBackAndABadObservationWritesNothing) {
  sign_in("a", "ta");
  ASSERT_TRUE(import_current_workbuddy_account(*state));
  sign_in("b", "tb");
  ASSERT_TRUE(import_current_workbuddy_account(*state));
  // One of A's observation files cannot be written (a folder stands at its name): the keyblob
  // and the deletions already happened, so B's files are written back.
  store::Bundle& a = *state->store.accounts.at("a").bundle.plain;
  const std::string blocked = "workbuddy-desktop.info.zzz.observation.json";
  a.observations[blocked] = models::base64_encode("x");
  fs::create_directories(state->paths.auth_dir / blocked / "inner");
  auto failed = switch_workbuddy_account(*state, "a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_file(info_file()), info("b", "tb"));
  EXPECT_EQ(read_file(state->paths.keyblob), "blob-b");
  EXPECT_EQ(read_file(state->paths.auth_dir / kObservation), "obs-b");
  fs::remove_all(state->paths.auth_dir / blocked);
  a.observations.erase(blocked);

  a.observations["workbuddy-desktop.info.../x.observation.json"] = models::base64_encode("x");
  const std::string before = read_file(info_file());
  auto refused = switch_workbuddy_account(*state, "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "观测文件名不合法: workbuddy-desktop.info.../x.observation.json");
  EXPECT_EQ(read_file(info_file()), before);
}

TEST_F(WorkbuddyAccounts, UnrecognisedSignInsAreStashedOwnerOnly) {
  put_file(info_file(), "garbage");
  auto r = import_current_workbuddy_account(*state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "workbuddy.account.unrecognized");
  const fs::path stash = state->app_dir / kStashFile;
  ASSERT_TRUE(fs::exists(stash));
  EXPECT_EQ(fs::status(stash).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(stash).find(models::base64_encode("garbage")), std::string::npos);
}

TEST_F(WorkbuddyAccounts, PreparedLoginIsCollectedAndRemovalOfUnknownIdsChangesNothing) {
  sign_in("a", "ta");
  auto kept = prepare_workbuddy_new_login(*state, std::nullopt);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(*kept);
  EXPECT_EQ((*kept)->id, "a");
  EXPECT_TRUE(fs::exists(marker()));
  // The user signs in with B inside WorkBuddy.
  fs::remove(marker());
  put_file(info_file(), info("b", "tb"));
  auto live = read_workbuddy_live_state(*state);
  EXPECT_TRUE(live.imported);
  EXPECT_FALSE(live.uncollected_login);
  EXPECT_TRUE(state->store.accounts.contains("b"));

  const std::string file = read_file(state->app_dir / store::kStoreFileName);
  auto removed = remove_workbuddy_account(*state, "zzz");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(), "找不到这个 WorkBuddy 账号: zzz");
  EXPECT_EQ(read_file(state->app_dir / store::kStoreFileName), file);
  auto left = remove_workbuddy_account(*state, "a");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->accounts.size(), 1u);
  EXPECT_EQ(state->store.dismissed, std::vector<std::string>{"a"});
}

TEST_F(WorkbuddyAccounts, ReloginOutcomeNamesTheTarget) {
  sign_in("a", "ta");
  ASSERT_TRUE(import_current_workbuddy_account(*state));
  ASSERT_TRUE(prepare_workbuddy_new_login(*state, std::string("a")));
  fs::remove(marker());
  auto unchanged = read_workbuddy_live_state(*state);
  EXPECT_FALSE(unchanged.reauth);  // still A's old sign-in
  put_file(info_file(), info("a", "ta-new"));
  auto live = read_workbuddy_live_state(*state);
  ASSERT_TRUE(live.reauth);
  EXPECT_TRUE(live.reauth->same_account);
  EXPECT_FALSE(live.reauth->created);
  EXPECT_EQ(live.reauth->target_login, "Na");
}

TEST_F(WorkbuddyAccounts, PendingLoginsAndOutcomesAge) {
  auto now = std::chrono::steady_clock::now();
  state->monotonic_now = [&now] { return now; };
  sign_in("a", "ta");
  ASSERT_TRUE(import_current_workbuddy_account(*state));
  ASSERT_TRUE(prepare_workbuddy_new_login(*state, std::nullopt));
  fs::remove(marker());
  now += std::chrono::seconds(1801);  // the prepared login has lapsed
  put_file(info_file(), info("b", "tb"));
  auto live = read_workbuddy_live_state(*state);
  EXPECT_FALSE(live.imported);
  EXPECT_EQ(live.uncollected_login, "Nb");

  ASSERT_TRUE(prepare_workbuddy_new_login(*state, std::string("a")));
  fs::remove(marker());
  put_file(info_file(), info("c", "tc"));
  live = read_workbuddy_live_state(*state);  // signed in with another account: collected
  ASSERT_TRUE(live.reauth);
  EXPECT_FALSE(live.reauth->same_account);
  EXPECT_TRUE(live.reauth->created);
  now += std::chrono::seconds(600);
  EXPECT_TRUE(read_workbuddy_live_state(*state).reauth);
  now += std::chrono::seconds(1);
  EXPECT_FALSE(read_workbuddy_live_state(*state).reauth);
}

// ---- billing readers ------------------------------------------------------------------------------

TEST(WorkbuddyBilling, EnvelopesSumsAndExpiries) {
  struct Case {
    const char* body;
    const char* error;  // "" when accepted
  };
  const Case envelopes[] = {
      {R"({"code":"0","data":{}})", ""},
      {R"({"code":1,"data":{}})", "额度接口返回错误（code=1）"},
      {R"({"code":0})", "额度接口返回错误（code=0）"},
      {R"({"data":{}})", "额度接口返回错误（code=?）"},
  };
  for (const auto& c : envelopes) {
    auto r = billing_reply_data(*json::parse(c.body));
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.body;
  }
  auto sum = parse_workbuddy_summary(
      R"({"code":0,"data":{"Packages":[{"CycleTotalCapacity":"100.5"},{"CycleTotalCapacity":50},{"CycleTotalCapacity":-1},{"CycleTotalCapacity":"x"}]}})",
      5);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->total, 150.5);
  auto unlimited = parse_workbuddy_enterprise_usage(R"({"code":0,"data":{"limitNum":-1}})", 0);
  ASSERT_TRUE(unlimited);
  EXPECT_TRUE(unlimited->unlimited);
  EXPECT_TRUE(unlimited->expiries->empty());
  EXPECT_EQ(parse_workbuddy_enterprise_usage(R"({"code":0,"data":{}})", 0).error(),
            "企业额度接口没给限额");

  const std::int64_t now = 1'700'000'000'000;
  auto expiries = parse_credit_expiries(
      {R"({"code":0,"data":{"Accounts":[
          {"ResourceId":"r1","CapacitySizePrecise":0,"CycleCapacityRemainPrecise":0,"CycleCapacityRemain":3,"DeductionEndTime":"2030-01-01 00:00:00"},
          {"ResourceId":"r2","CapacitySizePrecise":5,"CapacityRemainPrecise":2,"ExpiredTime":"2050000000000"}]}})",
       R"({"code":0,"data":{"Accounts":[{"ResourceId":"r1","CapacitySizePrecise":9,"CapacityRemainPrecise":9}]}})"},
      now);
  ASSERT_TRUE(expiries);
  ASSERT_EQ(expiries->size(), 2u);  // r1 counted once
  EXPECT_EQ((*expiries)[0].credits, 3);
  EXPECT_EQ((*expiries)[0].expires_at, 1893427200000);  // 2030-01-01 00:00 at UTC+08:00
  EXPECT_EQ((*expiries)[1].expires_at, std::nullopt);   // beyond ten years

  EXPECT_TRUE(credit_expiry_requests(R"({"data":{"Packages":[{"PackageCode":"other"}]}})",
                                     "2026-01-01")
                  .empty());
  auto both = credit_expiry_requests(
      R"({"data":{"Packages":[{"PackageCode":"TCACA_code_036_lupO5WgNdG"},{"PackageCode":"EEDUP_pbcw_537_JiivDd5BMF"}]}})",
      "2026-01-02");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].path, kFreePackagesPath);
  EXPECT_EQ(both[0].body["SlicePeriodEndTime"], "2026-01-02 23:59:59");
  EXPECT_EQ(both[1].body["PackageCodes"].size(), 10u);
}

// ---- the local interface ----------------------------------------------------------------------------

// A WorkBuddy stand-in on a Unix socket: runs the handshake with the test's role labels, then
// answers each request through `answer` (id, method, params) -> the message to send back.
class FakeWorkbuddy {
 public:
  struct Script {
    bool blank_lines_first = false;
    bool wrong_proof = false;
    bool stall = false;
    std::function<std::vector<json::Value>(std::int64_t, const std::string&, const json::Value&)>
        answer;
  };
  FakeWorkbuddy(fs::path path, std::string ticket, WbipcRoles roles, Script script)
      : path_(std::move(path)), ticket_(std::move(ticket)), roles_(std::move(roles)),
        script_(std::move(script)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeWorkbuddy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  bool saw_client_proof() const { return saw_proof_; }

 private:
  static bool read_line(int c, std::string& buf, std::string& line) {
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return false;
      }
      buf.append(chunk, n);
    }
  }
  static void send_line(int c, const std::string& text) {
    std::string out = text + "\n";
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      return;
    }
    std::string buf, line;
    if (read_line(c, buf, line)) {
      auto hello = *json::parse(line);
      const std::string client_nonce = hello["client_nonce"];
      if (hello["ticket_id"] == wbipc_ticket_id(ticket_)) {
        if (script_.blank_lines_first) {
          send_line(c, "   ");
          send_line(c, "");
        }
        std::string proof = wbipc_proof(ticket_, roles_.server, path_.string(), client_nonce, "sn");
        if (script_.wrong_proof) {
          proof[0] ^= 1;
        }
        send_line(c, json::dump_compact({{"type", "session_challenge"},
                                          {"server_nonce", "sn"},
                                          {"server_proof", models::base64url_encode(proof)}}));
        if (read_line(c, buf, line)) {
          auto prove = *json::parse(line);
          saw_proof_ = true;
          const std::string expected = models::base64url_encode(
              wbipc_proof(ticket_, roles_.client, path_.string(), client_nonce, "sn"));
          if (prove["client_proof"] == expected) {
            send_line(c, R"({"type":"session_hello_ack"})");
            while (read_line(c, buf, line)) {
              if (script_.stall) {
                std::this_thread::sleep_for(std::chrono::milliseconds(800));
                break;
              }
              auto request = *json::parse(line);
              for (const auto& reply :
                   script_.answer(request["id"], request["method"], request["params"])) {
                send_line(c, json::dump_compact(reply));
              }
            }
          }
        }
      }
    }
    ::close(c);
  }

  fs::path path_;
  std::string ticket_;
  WbipcRoles roles_;
  Script script_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> saw_proof_{false};
};

json::Value fetch_reply(std::int64_t id, int status, const std::string& body) {
  return {{"id", id}, {"result", {{"status", status}, {"body_b64", models::base64_encode(body)}}}};
}

FakeWorkbuddy::Script personal_service(std::function<json::Value(std::int64_t, const std::string&)>
                                           fetch) {
  FakeWorkbuddy::Script s;
  s.answer = [fetch](std::int64_t id, const std::string& method, const json::Value& params) {
    if (method == "broker/GetPipe") {
      return std::vector<json::Value>{
          {{"method", "notify"}},
          {{"id", 99}, {"result", {}}},
          {{"id", "1"}, {"result", {}}},
          {{"id", id}, {"result", {{"channel", "ch"}, {"methods", {"http.fetch"}}}}}};
    }
    return std::vector<json::Value>{fetch(id, params["path"])};
  };
  return s;
}

class WorkbuddyQuota : public WorkbuddyAccounts {
 protected:
  WorkbuddyQuota() {
    state->wbipc_roles = {"test-sv", "test-cl"};
    socket = home.path() / "wb.sock";
    put_file(state->paths.discovery,
        R"({"endpoint":")" + socket.string() + R"(","ticket":" secret-ticket "})");
    sign_in("a", "ta");
    EXPECT_TRUE(import_current_workbuddy_account(*state));
    running = true;
  }
  WorkbuddyQuotaResult quota() {
    auto r = workbuddy_account_quota(*state, "a", true);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : WorkbuddyQuotaResult{};
  }
  fs::path socket;
};

TEST_F(WorkbuddyQuota, ReadsThroughTheInterfaceAndKeepsTheSnapshot) {
  auto script = personal_service([](std::int64_t id, const std::string& path) {
    if (path == kSummaryPath) {
      return fetch_reply(id, 200,
                         R"({"code":0,"data":{"Packages":[{"PackageCode":"TCACA_code_002_AkiJS3ZHF5","CycleTotalCapacity":8}]}})");
    }
    return fetch_reply(id, 500, "");
  });
  script.blank_lines_first = true;
  FakeWorkbuddy fake(socket, "secret-ticket", state->wbipc_roles, script);
  auto r = quota();
  ASSERT_TRUE(r.snapshot);
  EXPECT_EQ(r.unavailable, std::nullopt);
  EXPECT_EQ(r.snapshot->total, 8);
  EXPECT_FALSE(r.snapshot->expiries);  // the failed paid query leaves them out
  EXPECT_EQ(state->store.accounts.at("a").quota, r.snapshot);
}

TEST_F(WorkbuddyQuota, AnEnterpriseAccountShowsItsCycleEndExpiry) {
  put_file(info_file(), info("a", "ta", R"(,"enterpriseId":"ent-1")"));
  const std::int64_t cycle_end = core::now_unix_millis() + 86'400'000;
  std::string asked;
  auto script = personal_service([&](std::int64_t id, const std::string& path) {
    asked = path;
    return fetch_reply(id, 200,
                       R"({"code":0,"data":{"limitNum":100,"credit":30,"cycleEndTime":)" +
                           std::to_string(cycle_end) + "}}");
  });
  FakeWorkbuddy fake(socket, "secret-ticket", state->wbipc_roles, script);
  auto r = quota();
  EXPECT_EQ(asked, kEnterpriseUsagePath);
  ASSERT_TRUE(r.snapshot);
  EXPECT_EQ(r.snapshot->remaining, 70);
  ASSERT_TRUE(r.snapshot->expiries);
  ASSERT_EQ(r.snapshot->expiries->size(), 1u);
  EXPECT_EQ(r.snapshot->expiries->at(0).credits, 70);
  EXPECT_EQ(r.snapshot->expiries->at(0).expires_at, cycle_end);
}

TEST_F(WorkbuddyQuota, OutcomesOfTheInterface) {
  struct Case {
    int status;
    const char* body;
    const char* unavailable;
    const char* error;
  };
  const Case cases[] = {
      {204, "", "failed", "额度接口回了看不懂的数据"},
      {403, "", "not_signed_in", ""},
      {500, "", "failed", "额度接口返回 HTTP 500"},
  };
  for (const auto& c : cases) {
    auto script = personal_service([&c](std::int64_t id, const std::string&) {
      return fetch_reply(id, c.status, c.body);
    });
    fs::remove(socket);
    FakeWorkbuddy fake(socket, "secret-ticket", state->wbipc_roles, script);
    auto r = quota();
    EXPECT_EQ(r.unavailable, c.unavailable) << c.status;
    EXPECT_EQ(r.error.value_or(""), c.error) << c.status;
  }
}

TEST_F(WorkbuddyQuota, RefusesAPeerWithoutProofAndMissingChannels) {
  auto script = personal_service([](std::int64_t id, const std::string&) {
    return fetch_reply(id, 200, "{}");
  });
  script.wrong_proof = true;
  {
    FakeWorkbuddy fake(socket, "secret-ticket", state->wbipc_roles, script);
    auto r = quota();
    EXPECT_EQ(r.error, "WorkBuddy 本地接口没能证明自己，已停止");
    EXPECT_FALSE(fake.saw_client_proof());
  }
  fs::remove(socket);
  FakeWorkbuddy::Script no_fetch;
  no_fetch.answer = [](std::int64_t id, const std::string& method, const json::Value&) {
    if (method == "broker/GetPipe") {
      return std::vector<json::Value>{
          {{"id", id}, {"result", {{"channel", "ch"}, {"methods", {"other"}}}}}};
    }
    return std::vector<json::Value>{{{"id", id}, {"error", {{"code", "E_NOT_CONNECTED"}}}}};
  };
  {
    FakeWorkbuddy fake(socket, "secret-ticket", state->wbipc_roles, no_fetch);
    EXPECT_EQ(quota().unavailable, "not_signed_in");
  }
}

TEST_F(WorkbuddyQuota, NotRunningWithoutSocketAndTimeoutWhenItStalls) {
  EXPECT_EQ(quota().unavailable, "not_running");
  FakeWorkbuddy::Script stall;
  stall.stall = true;
  state->wbipc_limit = std::chrono::milliseconds(300);
  FakeWorkbuddy fake(socket, "secret-ticket", state->wbipc_roles, stall);
  auto r = quota();
  EXPECT_EQ(r.unavailable, "failed");
  EXPECT_EQ(r.error, "WorkBuddy 本地接口超时");

  put_file(socket.string() + ".file", "");
  EXPECT_EQ(query_quota_via_wbipc({socket.string() + ".file", "t"}, false, {},
                                  std::chrono::steady_clock::now() + std::chrono::seconds(1))
                .error()
                .message,
            "WBIPC 端点不是命名管道");
}

}  // namespace
}  // namespace tallowby::services::accounts::workbuddy
