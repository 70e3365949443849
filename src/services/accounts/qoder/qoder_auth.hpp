#pragma once
// The Qoder accounts as the Qoder CLI reports them: the CLI's `status --output json` run against
// a configuration folder, the account status of the live folder combined with the saved logins
// (the live login's account refreshed and marked active, an unsaved login reported), and the
// commands that save the current login, switch to a saved one and delete one. Every failure is
// one plain message text. Blocking (files and a child process): callers run it on the blocking
// pool while holding the save lock of `QoderAuthState`.

#include <filesystem>
#include <memory>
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

// The managed state of the Qoder account commands: the save lock around every catalogue edit.
class QoderAuthState {
 public:
  QoderAuthState();
  ~QoderAuthState();
  runtime::AsyncMutex& save_lock() { return *save_lock_; }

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

// `qoder status --output json` (or `qodercn`) with the folder as its configuration, 30 s.
Result<QoderAuthStatus> run_qoder_status(const std::filesystem::path& config_dir, bool cn_edition,
                                         bool strip_token_variables);
Result<QoderAuthStatus> collect_qoder_auth_status(bool cn_edition);
Result<QoderAuthStatus> import_current_qoder_account(bool cn_edition);
Result<QoderAuthStatus> use_qoder_account(bool cn_edition, const std::string& account_id);
Result<QoderAuthStatus> delete_qoder_account(AppContext& context, bool cn_edition,
                                             const std::string& account_id);

}  // namespace tallowby::services::accounts::qoder
