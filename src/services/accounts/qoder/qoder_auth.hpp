#pragma once
// The Qoder accounts as the Qoder CLI reports them: the CLI's `status --output json` run against
// a configuration folder, the account status of the live folder combined with the saved logins
// (the live login's account refreshed and marked active, an unsaved login reported), and the
// commands that save the current login, switch to a saved one and delete one. Every failure is
// one plain message text. Blocking (files and a child process): callers run it on the blocking
// pool while holding the save lock of `QoderAuthState`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::runtime {
class AsyncMutex;
}
namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::accounts::qoder {

struct QoderLoginProgress {
  std::optional<std::string> auth_url;
  bool complete = false;
  std::optional<std::string> error;
  std::optional<std::string> account_id;
};
json::Value to_json(const QoderLoginProgress& progress);

// What a sign-in task and its flow share: the cancel flag, the latest progress and whether the
// task has ended.
struct QoderLoginShared {
  std::atomic<bool> cancel{false};
  std::mutex mu;  // guards the three below
  std::condition_variable ended_cv;
  QoderLoginProgress progress;
  bool ended = false;
};

struct QoderLoginFlow {
  bool cn_edition = false;
  std::shared_ptr<QoderLoginShared> shared;
  std::chrono::steady_clock::time_point deadline;
};

// The managed state of the Qoder account commands: the save lock around every catalogue edit,
// and the sign-ins under way.
class QoderAuthState {
 public:
  QoderAuthState();
  ~QoderAuthState();
  runtime::AsyncMutex& save_lock() { return *save_lock_; }

  std::mutex flows_mu;  // guards `flows`; never held across a suspension
  std::map<std::string, QoderLoginFlow> flows;

 private:
  std::unique_ptr<runtime::AsyncMutex> save_lock_;
};

struct QoderAccountView {
  std::string id;
  std::optional<std::string> username, email, plan, organization_id;
  bool is_current = false;
};

struct QoderAuthStatus {
  bool installed = false;
  bool logged_in = false;
  std::optional<std::string> username, email, plan, auth_source, organization_id;
  std::vector<QoderAccountView> accounts;
  std::optional<std::string> current_account_id;
  std::optional<std::string> uncollected_login;
};
json::Value to_json(const QoderAuthStatus& status);

// The Qoder CLI child's environment: variables it must not inherit, and those set over the rest.
struct QoderCliEnvironment {
  std::vector<std::string> unset;
  std::vector<std::pair<std::string, std::string>> set;
};
QoderCliEnvironment qoder_cli_environment(const std::filesystem::path& config_dir, bool cn_edition,
                                          bool strip_token_variables);

// `qoder status --output json` (or `qodercn`) with the folder as its configuration, 30 s.
Result<QoderAuthStatus> run_qoder_status(const std::filesystem::path& config_dir, bool cn_edition,
                                         bool strip_token_variables);
Result<QoderAuthStatus> collect_qoder_auth_status(bool cn_edition);
Result<QoderAuthStatus> import_current_qoder_account(bool cn_edition);
Result<QoderAuthStatus> use_qoder_account(bool cn_edition, const std::string& account_id);
Result<QoderAuthStatus> delete_qoder_account(AppContext& context, bool cn_edition,
                                             const std::string& account_id);

// ---- sign-in
// --------------------------------------------------------------------------------------

struct QoderLoginOptions {
  std::chrono::milliseconds cli_timeout{600'000};
  std::chrono::milliseconds flow_life{660'000};
  std::string domain, domain_alt;  // the edition's two service domains
};
// The trimmed line re-serialised when it is an https URL on port 443 without user information
// whose host is one of the domains or below one.
std::optional<std::string> validate_qoder_auth_url(std::string_view line, std::string_view domain,
                                                   std::string_view domain_alt);

}  // namespace tallowby::services::accounts::qoder
