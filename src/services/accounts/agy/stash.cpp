#include "services/accounts/agy/stash.hpp"

#include <system_error>

#include "core/json_expiry.hpp"
#include "core/log.hpp"
#include "models/signin_records.hpp"

namespace tallowby::services::accounts::agy_account {

namespace stash = models::agy;

Status put_stashed_login(const AgyAccountState& state, std::string_view key,
                         std::string_view raw) {
  const auto path = agy_stash_path(state);
  auto loaded = TRY(stash::load_login_stash(path));
  loaded.logins[std::string(key)] =
      stash::StashedLogin{std::string(raw), core::now_unix_millis()};
  return stash::save_login_stash(path, std::move(loaded));
}

Status stash_unrecognized_login(const AgyAccountState& state, std::string_view raw) {
  return put_stashed_login(state, stash::kUnrecognizedLogin, raw);
}

Result<std::pair<std::optional<std::string>, bool>> stash_agy_login(AgyAccountState& state,
                                                                    const AgyLogin& login,
                                                                    std::string_view raw) {
  switch (login.state) {
    case AgyLogin::State::Absent:
      break;
    case AgyLogin::State::Identified: {
      const auto& sub = login.identity.sub;
      if (!sub) {
        TRY_VOID(stash_unrecognized_login(state, raw));
      } else if (!state.store.accounts.contains(*sub)) {
        TRY_VOID(put_stashed_login(state, *sub, raw));
      }
      break;
    }
    case AgyLogin::State::Unrecognized:
      TRY_VOID(stash_unrecognized_login(state, raw));
      break;
  }
  return upsert_agy_account(state.store, login, false, false, core::now_unix_seconds());
}

void drop_stashed_login(const AgyAccountState& state, std::string_view account_id) {
  const auto path = agy_stash_path(state);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) {
    return;
  }
  auto loaded = stash::load_login_stash(path);
  Status st;
  if (!loaded) {
    st = fail(std::move(loaded.error()));
  } else if (loaded->logins.erase(std::string(account_id)) > 0) {
    st = stash::save_login_stash(path, std::move(*loaded));
  }
  if (!st) {
    TLOG_WARN(kServiceTarget, "[AgyAccount] 清理已收录账号的登录暂存失败: {}",
              st.error().display());
  }
}

}  // namespace tallowby::services::accounts::agy_account
