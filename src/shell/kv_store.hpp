#pragma once
// The shell's key-value store files: one JSON object per file, kept in the shell's
// own data folder (never inside the application directory, so that moving that
// directory cannot move them). Used for "app_paths.json" by the app store.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::shell {

// <data_home>/com.quillmark.tallowby, derived from the home directory only.
std::filesystem::path store_dir();

// One store file. Changes stay in memory until `save`. Thread-safe.
class KvStore {
 public:
  // Opens the store `name` (a plain file name) in `store_dir()`. A missing file is an
  // empty store; a file that cannot be read, is not JSON or is not an object fails.
  static Result<KvStore> open(std::string_view name);
  static Result<KvStore> open_path(std::filesystem::path path);
  // An empty store that `save` writes to `path` (replacing whatever is there).
  static KvStore empty_at(std::filesystem::path path);

  KvStore(KvStore&& other) noexcept;
  KvStore& operator=(KvStore&&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::optional<json::Value> get(std::string_view key) const;
  void set(std::string_view key, json::Value value);
  // Removes the key; returns whether it was there.
  bool erase(std::string_view key);
  // Writes the whole object (pretty JSON) by an atomic replace, creating the folder.
  Status save() const;

 private:
  KvStore(std::filesystem::path path, json::Value data);
  std::filesystem::path path_;
  mutable std::mutex mu_;  // guards data_
  json::Value data_;
};

}  // namespace tallowby::shell
