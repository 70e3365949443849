#pragma once
// agy's current sign-in: reading and classifying the credential entry (none, unreadable, or an
// account's), naming the stored account it belongs to, and taking it into the store.

#include <optional>
#include <string>
#include <utility>

#include "core/async.hpp"
#include "core/json.hpp"
#include "services/accounts/agy/state.hpp"

namespace tallowby::services::accounts::agy_account {

struct AgyIdentity {
  std::optional<std::string> sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
};

struct AgyLogin {
  enum class State : std::uint8_t { Absent, Unrecognized, Identified };
  State state = State::Absent;
  std::optional<std::string> raw;  // the entry text exactly as read
  AgyIdentity identity;            // Identified
  json::Value credential;          // Identified
};

std::optional<std::string> agy_token_refresh_token(const json::Value& signin);
// An object without refresh token, access token and with a missing/null/empty `token`.
bool is_empty_agy_login(const json::Value& signin);
// "email:" + the trimmed, ASCII-lower-cased address.
std::string email_account_key(std::string_view email);
// The refresh token of an identified sign-in, the raw text of an unreadable one, else none.
std::optional<std::string> agy_login_fingerprint(const AgyLogin& login);

std::optional<AgyIdentity> identify_agy_login(const StoreFile& store, const json::Value& signin);
AgyLogin classify_agy_login(const StoreFile& store, std::optional<std::string> raw);

// The caller holds the store lock. `alt`: the read of a sign-in about to be replaced.
awaitable<Result<AgyLogin>> read_current_agy_login(AgyAccountState& state, bool alt);

// Takes an identified sign-in into the store (see the rules in the source); the account id and
// whether the store changed. The caller holds the store lock and saves.
std::pair<std::optional<std::string>, bool> upsert_agy_account(StoreFile& store,
                                                               const AgyLogin& login, bool create,
                                                               bool force, std::int64_t now_secs);

// Takes the store lock; records agy's sign-in in the store and answers its account. Never fails.
awaitable<std::optional<std::string>> current_agy_account_id(AgyAccountState& state);
// A copy of the account's last quota. Never fails.
awaitable<std::optional<models::SubscriptionQuota>> agy_last_quota(AgyAccountState& state,
                                                                  std::string account_id);

}  // namespace tallowby::services::accounts::agy_account
