#pragma once
// The Codex official model list: the models the ChatGPT backend lists for the user's own login
// and the installed Codex version, cached per login in "codex-official-models.json" with its ETag,
// refreshed in the background once an hour, and the built-in list of the local Codex CLI when
// the official one cannot be had. Keeps which list is in use and why, and raises a flag when the
// official list changed so that the mode controller rewrites the clients' catalogues. Blocking:
// callers run it on a blocking worker or a thread of their own.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "tools/codex/official_login.hpp"

namespace tallowby::services::provider {

using tools::codex::CodexOfficialModelsLogin;
using tools::codex::OfficialLoginOrReason;
using tools::codex::OfficialModelsUnavailable;

inline constexpr std::string_view kOfficialModelsCacheFile = "codex-official-models.json";
inline constexpr std::uint64_t kOfficialModelsMaxBody = 16'777'216;  // 16 MiB
inline constexpr std::int64_t kOfficialModelsFreshSeconds = 3'599;

enum class BuiltinModelsUnavailable : std::uint8_t { NoCli = 0, NoList = 1, NoUsableModel = 2 };
std::string_view builtin_unavailable_text(BuiltinModelsUnavailable reason);

struct FetchedModels {
  std::vector<json::Value> models;  // as the backend sent them
  std::optional<std::string> etag;
};
struct NotModified {};
using FetchOutcome = std::variant<FetchedModels, NotModified>;

// The outside world of the official list; every member replaceable (tests pass fakes).
struct CodexOfficialModelsDeps {
  std::function<std::optional<std::string>()> client_version;
  std::function<std::expected<FetchOutcome, std::string>(const CodexOfficialModelsLogin& login,
                                                         std::string_view client_version,
                                                         const std::optional<std::string>& etag)>
      fetch;
  // The local CLI's models, or the failure: empty text when no Codex program was found.
  std::function<std::expected<std::vector<json::Value>, std::string>()> builtin;
  std::function<std::int64_t()> now_seconds;
  // Runs a background refresh (default: a detached thread).
  std::function<void(std::function<void()>)> spawn;
  // Called when a background refresh changed the list (the mode controller's refresh step,
  // once the program records its application handle); empty: nothing more to do.
  std::function<void()> refreshed_changed;
  // A value the Codex direct switch takes in place of the live auth.json value (tests stand in
  // a login with it); the program's operations supply none.
  std::function<std::optional<json::Value>()> replacement_auth;
};

// GET <origin>/backend-api/codex/models?client_version=... with the login's headers and a 10 s
// time-out, never following a redirect to another host. Errors: "网络错误: {}", "被重定向到 {}",
// "读取响应失败: {}", "响应过大", "响应里没有 models", "HTTP {}", "拉取线程异常退出".
// `proxy` is the global outbound proxy; none: a direct connection.
std::expected<FetchOutcome, std::string> fetch_codex_official_models(
    std::string_view origin, const CodexOfficialModelsLogin& login, std::string_view client_version,
    const std::optional<std::string>& etag, const std::optional<std::string>& proxy = std::nullopt);

// The program's operations: the installed CLI's version (and the other candidates), the
// ChatGPT backend at `origin` through the outbound proxy `proxy` answers at each fetch, the
// CLI's bundled list, the system clock.
CodexOfficialModelsDeps default_codex_official_models_deps(
    std::filesystem::path codex_dir, std::string origin,
    std::function<std::optional<std::string>()> proxy = {});

// The installed Codex version: the CLI's, the state databases', the desktop copies' and
// models_cache.json's; the greatest valid one (the later of two equal ones).
std::optional<std::string> codex_client_version(const std::filesystem::path& codex_dir);
// The recent client versions recorded in one Codex state database, newest first (at most 20).
std::vector<std::string> read_codex_thread_client_versions(const std::filesystem::path& db_path);

// Which list is in use and why (kind, detail); see the state table of the official list.
struct OfficialModelsState {
  std::uint8_t kind = 7;
  std::uint8_t detail = 0;
  friend bool operator==(const OfficialModelsState&, const OfficialModelsState&) = default;
};

struct ResolvedOfficial {
  std::vector<json::Value> models;
  std::string cache_key;
};
struct ResolvedBuiltin {
  std::vector<json::Value> models;
};
using ResolvedModels = std::variant<std::monostate, ResolvedOfficial, ResolvedBuiltin>;

class CodexOfficialModels {
 public:
  CodexOfficialModels(std::filesystem::path app_dir, CodexOfficialModelsDeps deps);

  ResolvedModels resolve(const OfficialLoginOrReason& login);
  OfficialModelsState state() const;
  // The client version when the login's list is missing, for another version or older than an
  // hour.
  std::optional<std::string> refresh_due(const CodexOfficialModelsLogin& login);
  // Fetches with the cached ETag and stores; whether the list changed, or the error text.
  std::expected<bool, std::string> store(const CodexOfficialModelsLogin& login,
                                         std::string_view client_version);
  void note_cache_ready(const CodexOfficialModelsLogin& login);
  // The operations' stand-in for the live auth.json value, if they supply one.
  std::optional<json::Value> replacement_auth() const {
    return deps_.replacement_auth ? deps_.replacement_auth() : std::nullopt;
  }
  // `official_models_changed`: raised when the list changed, taken by the mode controller.
  bool take_changed() { return changed_.exchange(false); }
  bool changed() const { return changed_.load(); }

  std::filesystem::path cache_path() const { return app_dir_ / kOfficialModelsCacheFile; }

 private:
  struct Entry {
    std::string client_version;
    std::optional<std::string> etag;
    std::uint64_t fetched_at = 0;
    std::vector<json::Value> models;
  };
  std::optional<Entry> entry_for(const std::string& key, std::string_view version) const;
  void put_entry(const std::string& key, const Entry& entry);
  std::expected<std::vector<json::Value>, BuiltinModelsUnavailable> load_builtin();
  ResolvedModels fall_back(OfficialModelsUnavailable reason);
  void set_state(std::uint8_t kind, std::uint8_t detail);
  void raise_unless_official_in_use();
  std::int64_t now() const;

  std::filesystem::path app_dir_;
  CodexOfficialModelsDeps deps_;
  // Serialises read-modify-write of the cache file; reads take no lock.
  std::mutex cache_write_mutex_;
  // Guards state_.
  mutable std::mutex state_mutex_;
  OfficialModelsState state_;
  std::atomic<bool> changed_{false};
};

// The program's one list, created on first use with the first caller's folders and backend
// origin (the home application folder, Codex's folder, `ServiceEndpoints::chatgpt_backend`).
CodexOfficialModels& process_codex_official_models(
    const std::filesystem::path& app_dir, const std::filesystem::path& codex_dir,
    const std::string& origin, std::function<std::optional<std::string>()> proxy = {});

// The list is selectable: one model has "visibility" "list".
bool official_models_selectable(const std::vector<json::Value>& models);

}  // namespace tallowby::services::provider
