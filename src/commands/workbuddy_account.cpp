#include "commands/workbuddy_account.hpp"

#include "commands/frame.hpp"
#include "core/unicode.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/spawn.hpp"
#include "services/accounts/workbuddy/account.hpp"
#include "services/accounts/workbuddy/quota.hpp"
#include "tools/workbuddy/workbuddy_config.hpp"

namespace tallowby::commands {

namespace wb = services::accounts::workbuddy;

namespace {

constexpr std::string_view kWorkerFailure = "WorkBuddy 账号任务失败: {}";

// The program of a desktop entry's Exec line: its first word, without field codes.
std::optional<std::filesystem::path> exec_program(const std::string& exec) {
  std::string_view text = core::trim_white_space(exec);
  std::string word;
  if (!text.empty() && text.front() == '"') {
    auto end = text.find('"', 1);
    word = std::string(text.substr(1, end == std::string_view::npos ? text.npos : end - 1));
  } else {
    word = std::string(text.substr(0, text.find(' ')));
  }
  if (word.empty()) {
    return std::nullopt;
  }
  if (word.front() != '/') {
    return platform::find_program(word);
  }
  std::error_code ec;
  if (std::filesystem::is_regular_file(word, ec)) {
    return std::filesystem::path(word);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> find_workbuddy_app() {
  if (auto found = platform::find_program("WorkBuddy")) {
    return found;
  }
  for (const auto& entry : platform::read_desktop_entries(platform::desktop_application_dirs())) {
    if (entry.name && core::trim_white_space(*entry.name) == "WorkBuddy" && entry.exec) {
      if (auto program = exec_program(*entry.exec)) {
        return program;
      }
    }
  }
  return std::nullopt;
}

Result<json::Value> collect_workbuddy_model_owners(const std::filesystem::path& models_file) {
  const json::Value document = TRY(tools::workbuddy::read_workbuddy_models_file(models_file));
  const json::Value models = TRY(tools::workbuddy::workbuddy_models_array(document));
  json::Value out = json::Value::array();
  for (const auto& entry : models) {
    auto id = entry.is_object() ? tools::workbuddy::json_entry_id(entry) : std::nullopt;
    if (!id) {
      continue;
    }
    auto owner = tools::workbuddy::json_entry_owner(entry);
    json::Value row = json::Value::object();
    row["id"] = *id;
    row["owner"] = owner ? json::Value(*owner) : json::Value(nullptr);
    out.push_back(std::move(row));
  }
  return out;
}

awaitable<Result<json::Value>> workbuddy_account_live_state(
    std::shared_ptr<WorkbuddyAccountState> state) {
  auto body = runtime::erased_job([state]() -> Result<json::Value> {
    return wb::to_json(wb::read_workbuddy_live_state(*state));
  });
  co_return co_await worker_body(kWorkerFailure, std::move(body));
}

awaitable<Result<json::Value>> workbuddy_account_open_app() {
  auto body = runtime::erased_job([]() -> Result<json::Value> {
    auto program = find_workbuddy_app();
    if (!program || !platform::start_detached(*program, {program->string()})) {
      return fail(wb::workbuddy_error("workbuddy.account.open_failed"));
    }
    return json::Value(nullptr);
  });
  co_return co_await worker_body(kWorkerFailure, std::move(body));
}

awaitable<Result<json::Value>> workbuddy_account_import_current(
    std::shared_ptr<WorkbuddyAccountState> state) {
  auto body = runtime::erased_job([state]() -> Result<json::Value> {
    auto imported = TRY(wb::import_workbuddy_auth_account(*state));
    json::Value out = json::Value::object();
    out["account"] = models::to_value(imported.account);
    out["created"] = imported.created;
    return out;
  });
  co_return co_await worker_body(kWorkerFailure, std::move(body));
}

awaitable<Result<json::Value>> workbuddy_account_prepare_new_login(
    std::shared_ptr<WorkbuddyAccountState> state, std::optional<std::string> reauth_account_id) {
  auto body = runtime::erased_job([state, reauth_account_id]() -> Result<json::Value> {
    auto kept = TRY(wb::prepare_workbuddy_auth_login(*state, reauth_account_id));
    return kept ? models::to_value(*kept) : json::Value(nullptr);
  });
  co_return co_await worker_body(kWorkerFailure, std::move(body));
}

awaitable<Result<json::Value>> workbuddy_account_quota(std::shared_ptr<WorkbuddyAccountState> state,
                                                       std::string account_id,
                                                       std::optional<bool> force) {
  auto body = runtime::erased_job([state, account_id, force]() -> Result<json::Value> {
    auto result = TRY(wb::workbuddy_account_quota(*state, account_id, force.value_or(false)));
    return wb::to_json(result);
  });
  co_return co_await worker_body(kWorkerFailure, std::move(body));
}

awaitable<Result<json::Value>> workbuddy_model_owners() {
  auto body = runtime::erased_job([]() -> Result<json::Value> {
    return collect_workbuddy_model_owners(tools::workbuddy::workbuddy_models_path());
  });
  co_return co_await worker_body(kWorkerFailure, std::move(body));
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::workbuddy_account_live_state, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::workbuddy_account_open_app);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::workbuddy_account_import_current, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::workbuddy_account_prepare_new_login, "state",
                                 "reauthAccountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::workbuddy_account_quota, "state",
                                 "accountId", "force");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::workbuddy_model_owners);
