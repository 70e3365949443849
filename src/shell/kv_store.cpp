#include "shell/kv_store.hpp"

#include <sys/stat.h>

#include "core/fs.hpp"
#include "platform/atomic_write.hpp"
#include "platform/xdg.hpp"

namespace tallowby::shell {

namespace {

constexpr const char* kIdentifier = "com.quillmark.tallowby";

Status ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) {
    return {};
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return fail(AppError::io(dir.string(), ec));
  }
  ::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace

std::filesystem::path store_dir() { return platform::data_home() / kIdentifier; }

KvStore::KvStore(std::filesystem::path path, json::Value data)
    : path_(std::move(path)), data_(std::move(data)) {}

KvStore::KvStore(KvStore&& other) noexcept : path_(std::move(other.path_)) {
  std::lock_guard lk(other.mu_);
  data_ = std::move(other.data_);
}

KvStore KvStore::empty_at(std::filesystem::path path) {
  return KvStore(std::move(path), json::Value::object());
}

Result<KvStore> KvStore::open(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail(AppError::invalid_input("invalid store name: " + std::string(name)));
  }
  return open_path(store_dir() / std::string(name));
}

Result<KvStore> KvStore::open_path(std::filesystem::path path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) {
      return fail(AppError::io(path.string(), ec));
    }
    return KvStore(std::move(path), json::Value::object());
  }
  // Read as any outside file is: something else at the name is refused, never waited on.
  auto text = core::fs::read_file_bytes(path);
  if (!text) {
    return fail(AppError::io(path.string(), text.error()));
  }
  auto parsed = json::parse(*text);
  if (!parsed) {
    return fail(AppError::json(path.string(), parsed.error().display()));
  }
  if (!parsed->is_object()) {
    return fail(AppError::json(path.string(), "expected a JSON object"));
  }
  return KvStore(std::move(path), std::move(*parsed));
}

std::optional<json::Value> KvStore::get(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(std::string(key));
  if (it == data_.end()) {
    return std::nullopt;
  }
  return *it;
}

void KvStore::set(std::string_view key, json::Value value) {
  std::lock_guard lk(mu_);
  data_[std::string(key)] = std::move(value);
}

bool KvStore::erase(std::string_view key) {
  std::lock_guard lk(mu_);
  return data_.erase(std::string(key)) > 0;
}

Status KvStore::save() const {
  std::string text;
  {
    std::lock_guard lk(mu_);
    text = json::dump_pretty(data_);
  }
  TRY_VOID(ensure_dir(path_.parent_path()));
  return platform::write_file_atomic(path_, text, 0600);
}

}  // namespace tallowby::shell
