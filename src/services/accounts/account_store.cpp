#include "services/accounts/account_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "models/record_impl.hpp"

namespace tallowby::services::accounts {

namespace fs = std::filesystem;

namespace detail {

RawStoreLoad read_account_store(const fs::path& path, std::string_view tag) {
  auto bytes = core::fs::read_file_bytes(path);
  if (bytes) {
    return {StoreFileState::Loaded, std::move(*bytes)};
  }
  const int err = bytes.error().value();
  if (err == ENOENT || err == ENOTDIR) {
    return {StoreFileState::Missing, {}};
  }
  // A permission or device failure says nothing about the content: the file stays where it is,
  // and saves keep off it.
  TLOG_WARN(kAccountStoreLogTarget, "[{}] {} 读不了（{}），原文件保留不动，按空表继续", tag,
            path.string(), bytes.error().message());
  return {StoreFileState::Kept, {}};
}

void quarantine_account_store(const fs::path& path, std::string_view tag, std::string_view reason,
                              StoreFileState& state) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const fs::path aside(path.native() + ".unreadable-" + std::to_string(millis));
  const std::error_code moved = core::fs::rename_path(path, aside);
  if (!moved) {
    TLOG_WARN(kAccountStoreLogTarget, "[{}] {} 读不了（{}），已改名为 {} 保留，按空表继续", tag,
              path.string(), reason, aside.string());
    state = StoreFileState::MovedAside;
    return;
  }
  TLOG_WARN(kAccountStoreLogTarget, "[{}] {} 读不了（{}），改名保留也失败（{}），按空表继续", tag,
            path.string(), reason, moved.message());
  state = StoreFileState::Kept;
}

}  // namespace detail

Status save_account_store_text(const fs::path& path, StoreFileState loaded_state,
                               std::string_view text) {
  if (loaded_state == StoreFileState::Kept) {
    return fail(AppError::config(
        fmt::format("{} 读不了且未能改名保留，为免丢失其中的账号，不覆盖该文件", path.string())));
  }
  core::fs::WriteOptions options;
  options.secret = true;
  return core::fs::write_file_atomic(path, text, options);
}

namespace claude_account {

bool is_valid_local_id(std::string_view local_id) {
  if (local_id.size() != 32) {
    return false;
  }
  for (char c : local_id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool update_plan(AccountData& account, std::string plan, std::optional<std::string> tier) {
  if (account.plan == plan && account.rate_limit_tier == tier) {
    return false;
  }
  account.plan = std::move(plan);
  account.rate_limit_tier = std::move(tier);
  return true;
}

const models::RecordDesc<AccountData>& record_desc(models::Tag<AccountData>) {
  static const auto d = models::record<AccountData>("AccountData")
                            .field("localId", &AccountData::local_id)
                            .field("email", &AccountData::email)
                            .field("orgName", &AccountData::org_name)
                            .field("plan", &AccountData::plan)
                            .field("rateLimitTier", &AccountData::rate_limit_tier)
                            .field("addedAt", &AccountData::added_at);
  return d;
}

const models::RecordDesc<StoreFile>& record_desc(models::Tag<StoreFile>) {
  static const auto d = models::record<StoreFile>("StoreFile")
                            .field("version", &StoreFile::version, models::UseDefault{})
                            .field("accounts", &StoreFile::accounts, models::UseDefault{});
  return d;
}

}  // namespace claude_account

}  // namespace tallowby::services::accounts

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::claude_account::AccountData);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::claude_account::StoreFile);
