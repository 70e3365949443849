#pragma once
// The one table of the tools that keep sessions: for each provider id its scanner, loader and
// session roots. Lists every tool's sessions at once (one thread per tool, merged newest
// first), keeps the last list for a few seconds for the index synchronisation, and loads one
// session after checking that its source lies in the tool's roots. The session commands and
// the search synchronisation call it on blocking workers.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager {

using Path = std::filesystem::path;
using MessageList = std::vector<SessionMessage>;

// Where the tools keep their sessions, read afresh from the settings for every call.
struct SessionDirs {
  Path home;
  std::optional<std::string> copilot_config_dir;  // the settings' folder overrides
  std::optional<std::string> grok_config_dir;
  std::optional<Path> codex_config_dir;  // the settings' override, tilde expanded
  // The Qoder CLI editions' folders as `qoder_config_dir` answers; none: the default folder.
  std::optional<Path> qoder_config_dir;
  std::optional<Path> qoder_cn_config_dir;
  std::optional<Path> openclaw_config_dir;  // the settings' overrides
  std::optional<Path> kimi_config_dir;
  // Antigravity's normalised folder override and the program's folder (private profiles).
  std::optional<Path> agy_config_dir;
  Path app_dir;
};
using SessionDirsFn = std::function<SessionDirs()>;

struct ProviderEntry {
  std::string id;
  // Lists the tool's sessions; sets the flag when something could not be read.
  std::function<std::vector<SessionMeta>(bool& incomplete)> scan;
  std::function<Result<MessageList>(const std::string& source)> load;
  // The directories a session source must lie in; empty function: the tool has none.
  std::function<std::vector<Path>()> roots;
  // Deletes a session given its canonical source, the canonical root holding it and the
  // session id; true when it was deleted. Empty: the tool's deleter has not joined yet.
  std::function<Result<bool>(const Path& source, const Path& root, const std::string& session_id)>
      remove;
  // The tool's own session database, for sources beginning "sqlite:"; empty: none.
  std::function<Path()> own_database;
  // Deletes a session of that database given its source (checked to name it) and id; true
  // when a session row was deleted. Empty: the tool's database deleter has not joined yet.
  std::function<Result<bool>(const std::string& source, const std::string& session_id)>
      remove_database;
  // Folders of the tool itself whose images a session may show (Codex's "visualizations");
  // empty function: none.
  std::function<std::vector<Path>()> image_dirs;
};

// The 18 provider ids in listing order.
const std::vector<std::string_view>& session_provider_ids();

struct SessionScanResult {
  std::vector<SessionMeta> sessions;
  std::set<std::string> complete_providers;
};

class SessionRegistry {
 public:
  explicit SessionRegistry(std::vector<ProviderEntry> table);

  SessionScanResult scan_all_sessions() const;
  // A fresh scan, stored for `cached_session_list`.
  std::vector<SessionMeta> list_sessions_refresh();
  // The stored scan when at most 5 s old (it serves one caller), else a fresh unstored one.
  SessionScanResult cached_session_list();
  // Loads a session whose source was checked against the tool's roots first.
  Result<MessageList> load_session_messages(std::string_view provider_id,
                                            const std::string& source) const;
  // Loads without the root check (the caller resolved the source).
  Result<MessageList> load_resolved(std::string_view provider_id, const std::string& source) const;
  Result<std::vector<Path>> resolve_session_source(std::string_view provider_id) const;

  const std::vector<ProviderEntry>& table() const { return table_; }

 private:
  const ProviderEntry* find(std::string_view id) const;

  std::vector<ProviderEntry> table_;
  std::mutex cache_mutex_;  // guards `cache_`
  std::optional<std::pair<SessionScanResult, std::chrono::steady_clock::time_point>> cache_;
};

// The program's table: each tool's row lists, loads and (where the tool allows) deletes its
// sessions; the rows of tools whose readers have not joined yet list nothing and load
// "Unsupported provider: {}".
std::vector<ProviderEntry> default_provider_table(SessionDirsFn dirs);

Result<Path> canonicalize_existing(const Path& path, std::string_view label);
AppError unsupported_provider(std::string_view id);

}  // namespace tallowby::session_manager
