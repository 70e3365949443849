/*
 * Keeps named secrets either in one JSON file or, for the fake, in memory. The file store caches
 * nothing: get, set and remove take the mutex and load the whole file, and a change writes the
 * whole map back through store(). load() and store() do not lock, so their callers must already
 * hold the mutex. The fake keeps its map and failure switches under a mutex of its own.
 */
#include "platform/credential_store.hpp"

#include <sys/stat.h>

#include <utility>

#include "core/fs.hpp"
#include "core/json.hpp"

namespace tallowby::platform {

namespace {

AppError damaged(const std::filesystem::path& file, std::string why) {
  // The parser's message never quotes string content, so no secret reaches this text.
  return AppError::json(file.string(), std::move(why));
}

}  // namespace

FileCredentialStore::FileCredentialStore(std::filesystem::path file) : file_(std::move(file)) {}

Result<std::map<std::string, std::string>> FileCredentialStore::load() const {
  std::map<std::string, std::string> entries;
  auto text = core::fs::read_file_bytes(file_);
  if (!text) {
    // A missing file counts as an empty store, which lets the first set() create it. Other read
    // errors must fail: taken as empty, they would let the next set() replace the file with a
    // single entry.
    if (text.error() == std::errc::no_such_file_or_directory) {
      return entries;
    }
    return fail(AppError::io(file_.string(), text.error()));
  }
  auto parsed = json::parse(*text);
  if (!parsed) {
    return fail(damaged(file_, parsed.error().display()));
  }
  if (!parsed->is_object()) {
    return fail(damaged(file_, "not a JSON object"));
  }
  for (const auto& [name, value] : parsed->items()) {
    // One entry of another type fails the whole load. Skipping it would drop it from the file at
    // the next store().
    if (!value.is_string()) {
      return fail(damaged(file_, "entry is not a string"));
    }
    entries.emplace(name, value.get<std::string>());
  }
  return entries;
}

Status FileCredentialStore::store(const std::map<std::string, std::string>& entries) const {
  json::Value doc = json::Value::object();
  for (const auto& [name, secret] : entries) {
    doc[name] = secret;
  }
  core::fs::WriteOptions options;
  options.secret = true;
  return core::fs::write_file_atomic(file_, json::dump_pretty(doc), options);
}

Result<std::optional<std::string>> FileCredentialStore::get(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto entries = TRY(load());
  auto it = entries.find(std::string(name));
  if (it == entries.end()) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(it->second);
}

Status FileCredentialStore::set(std::string_view name, std::string_view secret) {
  // Held across load and store so that two concurrent changes cannot lose one another. std::mutex
  // is not recursive, so get() must not be called from here.
  std::lock_guard lock(mutex_);
  // TRY returns on a failed load, before store() can run; this is what keeps a damaged file from
  // being overwritten.
  auto entries = TRY(load());
  // try_emplace leaves an existing entry untouched and reports it, so an unchanged secret returns
  // without rewriting the file.
  auto [it, inserted] = entries.try_emplace(std::string(name), secret);
  if (!inserted) {
    if (it->second == secret) {
      return {};
    }
    it->second = std::string(secret);
  }
  return store(entries);
}

Status FileCredentialStore::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto entries = TRY(load());
  // Nothing erased means nothing to write, so removing from a store whose file is missing does not
  // create one.
  if (entries.erase(std::string(name)) == 0) {
    return {};
  }
  return store(entries);
}

// ---- fake ----

Result<std::optional<std::string>> FakeCredentialStore::get(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (fail_reads_) {
    return fail(AppError::message("credential store unavailable"));
  }
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(it->second);
}

Status FakeCredentialStore::set(std::string_view name, std::string_view secret) {
  std::lock_guard lock(mutex_);
  // Tested before the map is touched, so a failed set leaves the earlier value in place, as a test
  // may want to verify.
  if (fail_writes_) {
    return fail(AppError::message("credential store unavailable"));
  }
  entries_[std::string(name)] = std::string(secret);
  return {};
}

Status FakeCredentialStore::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Removal counts as a write and obeys the same switch as set().
  if (fail_writes_) {
    return fail(AppError::message("credential store unavailable"));
  }
  entries_.erase(std::string(name));
  return {};
}

void FakeCredentialStore::fail_reads(bool on) {
  std::lock_guard lock(mutex_);
  fail_reads_ = on;
}

void FakeCredentialStore::fail_writes(bool on) {
  std::lock_guard lock(mutex_);
  fail_writes_ = on;
}

// Returns a copy, which the caller can inspect after the lock is released.
std::map<std::string, std::string> FakeCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Ignores `fail_writes_`, so a test can seed entries even while set() is made to fail.
void FakeCredentialStore::put(std::string name, std::string secret) {
  std::lock_guard lock(mutex_);
  entries_[std::move(name)] = std::move(secret);
}

}  // namespace tallowby::platform
