#pragma once
// What the managers of signed-in accounts (ChatGPT, Copilot, xAI) do alike with their maps of
// accounts by id: the newest sign-in as the default's fallback, the store file's text, the
// sign-in centre's order of the account views, the effective default, choosing a default and
// moving it off a removed account under the managers' locks, and the entries made once per
// account (the refresh mutexes). Each kind keeps its own records and errors; these work over any
// record with `authenticated_at` and any view with `id`, `login` and `authenticated_at`.
// Include only in .cpp files (it pulls in the runtime).

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "models/record.hpp"

namespace tallowby::services::accounts {

// Every account counts.
struct AnyAccount {
  template <class Account>
  bool operator()(const Account&) const {
    return true;
  }
};

// The id of the newest sign-in among the accounts `counts` admits: the largest
// `authenticated_at`, the first in byte order among equal times; none when none is admitted.
template <class Accounts, class Counts = AnyAccount>
std::optional<std::string> newest_account_id(const Accounts& accounts, Counts counts = {}) {
  const std::string* best_id = nullptr;
  decltype(accounts.begin()->second.authenticated_at) best_time{};
  for (const auto& [id, a] : accounts) {  // byte order: the first of equal times wins
    if (!counts(a)) {
      continue;
    }
    if (best_id == nullptr || a.authenticated_at > best_time) {
      best_id = &id;
      best_time = a.authenticated_at;
    }
  }
  if (best_id == nullptr) {
    return std::nullopt;
  }
  return *best_id;
}

// A store file's text: `version`, the accounts and the default when there is one, as two-space
// pretty JSON (for the files that include models/record_impl.hpp).
template <class Store, class Accounts>
std::string signin_store_text(decltype(Store::version) version, const Accounts& accounts,
                              const std::optional<std::string>& default_account_id) {
  Store store;
  store.version = version;
  store.accounts = accounts;
  store.default_account_id = default_account_id;
  return models::to_pretty(store);
}

// The sign-in centre's order: the default first, then newer sign-ins, then logins in byte order;
// views equal in all three keep their order.
template <class View>
void sort_account_views(std::vector<View>& views, const std::optional<std::string>& default_id) {
  std::stable_sort(views.begin(), views.end(), [&](const View& x, const View& y) {
    const bool dx = default_id && x.id == *default_id;
    const bool dy = default_id && y.id == *default_id;
    if (dx != dy) {
      return dx;
    }
    if (x.authenticated_at != y.authenticated_at) {
      return x.authenticated_at > y.authenticated_at;
    }
    return x.login < y.login;
  });
}

// The stored default while the accounts still hold it, else the newest account. The default is
// read under `default_lock`, then the accounts under `accounts_lock` (never both held).
template <class Accounts>
awaitable<std::optional<std::string>> effective_default_account_id(
    runtime::AsyncSharedMutex& default_lock, const std::optional<std::string>& stored_default,
    runtime::AsyncSharedMutex& accounts_lock, const Accounts& accounts) {
  std::optional<std::string> stored;
  {
    auto guard = co_await default_lock.lock_shared();
    stored = stored_default;
  }
  auto guard = co_await accounts_lock.lock_shared();
  if (stored && accounts.contains(*stored)) {
    co_return stored;
  }
  co_return newest_account_id(accounts);
}

// Makes `account_id` the default when the accounts hold it (read under `accounts_lock`, then
// the default written under `default_lock`); false, and nothing changed, when they do not.
template <class Accounts>
awaitable<bool> set_default_if_held(runtime::AsyncSharedMutex& accounts_lock,
                                    const Accounts& accounts,
                                    runtime::AsyncSharedMutex& default_lock,
                                    std::optional<std::string>& default_id,
                                    const std::string& account_id) {
  {
    auto guard = co_await accounts_lock.lock_shared();
    if (!accounts.contains(account_id)) {
      co_return false;
    }
  }
  auto guard = co_await default_lock.lock();
  default_id = account_id;
  co_return true;
}

// After `removed_id` left the accounts: a default that named it moves to the newest remaining
// account. The accounts are read under `accounts_lock` while `default_lock` is held exclusively.
template <class Accounts>
awaitable<void> move_default_off_removed(runtime::AsyncSharedMutex& accounts_lock,
                                         const Accounts& accounts,
                                         runtime::AsyncSharedMutex& default_lock,
                                         std::optional<std::string>& default_id,
                                         const std::string& removed_id) {
  auto accounts_guard = co_await accounts_lock.lock_shared();
  auto default_guard = co_await default_lock.lock();
  if (default_id == removed_id) {
    default_id = newest_account_id(accounts);
  }
}

// Erases `key` from a map under the exclusive side of its lock.
template <class Map, class Key>
awaitable<void> erase_locked(runtime::AsyncSharedMutex& map_lock, Map& map, const Key& key) {
  auto guard = co_await map_lock.lock();
  map.erase(key);
}

// The entry of `key` in a map of shared entries guarded by `map_lock`, made on first use: looked
// up under the shared lock, inserted under the exclusive one; the entry outlives its removal
// from the map for those who hold it.
template <class Entry, class Key>
awaitable<std::shared_ptr<Entry>> shared_entry_for(runtime::AsyncSharedMutex& map_lock,
                                                   std::map<Key, std::shared_ptr<Entry>>& map,
                                                   const Key& key) {
  {
    auto guard = co_await map_lock.lock_shared();
    if (auto it = map.find(key); it != map.end()) {
      co_return it->second;
    }
  }
  auto guard = co_await map_lock.lock();
  auto& entry = map[key];
  if (!entry) {
    entry = std::make_shared<Entry>();
  }
  co_return entry;
}

}  // namespace tallowby::services::accounts
