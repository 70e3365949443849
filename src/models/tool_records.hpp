#pragma once
// Small records of the tool-installation and maintenance commands: tool versions and
// installation listings, database backup entries, the Copilot VS Code sync state, and the
// maker's catalog of Codex provider groups with the filter that picks the usable groups.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/maintenance_records.hpp"
#include "models/record.hpp"
#include "models/wsl_shell.hpp"

namespace tallowby::models {

struct NodeRequirement {
  std::string required;
  std::string current;
  friend bool operator==(const NodeRequirement&, const NodeRequirement&) = default;
};
const RecordDesc<NodeRequirement>& record_desc(Tag<NodeRequirement>);

struct ToolVersion {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> latest_version;
  std::optional<std::string> error;
  bool installed_but_broken = false;
  std::string env_type;
  std::optional<std::string> wsl_distro;
  std::optional<NodeRequirement> update_blocked_by_node;
  friend bool operator==(const ToolVersion&, const ToolVersion&) = default;
};
const RecordDesc<ToolVersion>& record_desc(Tag<ToolVersion>);

struct ToolInstallEntry {
  std::string path;
  std::string source;
  bool is_path_default = false;
  friend bool operator==(const ToolInstallEntry&, const ToolInstallEntry&) = default;
};
const RecordDesc<ToolInstallEntry>& record_desc(Tag<ToolInstallEntry>);

struct ToolInstallations {
  std::string tool;
  std::vector<ToolInstallEntry> installs;
  bool is_wsl = false;
  friend bool operator==(const ToolInstallations&, const ToolInstallations&) = default;
};
const RecordDesc<ToolInstallations>& record_desc(Tag<ToolInstallations>);

// One installed copy of a tool with the outcome of its `--version` run; "version" is null when
// the run did not exit with 0, "error" null after 0 and when a failed run printed nothing.
struct ToolInstallation {
  std::string path;
  std::optional<std::string> version;
  bool runnable = false;
  std::optional<std::string> error;
  std::string source;
  bool is_path_default = false;
  friend bool operator==(const ToolInstallation&, const ToolInstallation&) = default;
};
const RecordDesc<ToolInstallation>& record_desc(Tag<ToolInstallation>);

// The per-tool installation report of `probe_tool_installations`.
struct ToolInstallProbe {
  std::string tool;
  std::vector<ToolInstallation> installs;
  bool is_conflict = false;
  bool needs_confirmation = false;
  std::string command;
  bool anchored = false;
  bool unmanaged = false;
  friend bool operator==(const ToolInstallProbe&, const ToolInstallProbe&) = default;
};
const RecordDesc<ToolInstallProbe>& record_desc(Tag<ToolInstallProbe>);

// One item of the uninstall preview: the copy's six installation keys, then its plan or the
// reason why none is offered.
struct ToolUninstallPreview {
  std::string path;
  std::optional<std::string> version;
  bool runnable = false;
  std::optional<std::string> error;
  std::string source;
  bool is_path_default = false;
  std::optional<ToolUninstallPlan> plan;
  std::optional<std::string> unavailable_reason;
  bool reinstalled_by_updater = false;
  friend bool operator==(const ToolUninstallPreview&, const ToolUninstallPreview&) = default;
};
const RecordDesc<ToolUninstallPreview>& record_desc(Tag<ToolUninstallPreview>);

struct DbBackupEntry {
  std::string filename;
  std::uint64_t size_bytes = 0;
  std::string created_at;
  friend bool operator==(const DbBackupEntry&, const DbBackupEntry&) = default;
};
const RecordDesc<DbBackupEntry>& record_desc(Tag<DbBackupEntry>);

struct VsCodeSyncStatus {
  bool pending = false;
  std::optional<std::string> error;
  friend bool operator==(const VsCodeSyncStatus&, const VsCodeSyncStatus&) = default;
};
const RecordDesc<VsCodeSyncStatus>& record_desc(Tag<VsCodeSyncStatus>);

// An instant read from and written as RFC 3339 text (written in UTC with "Z").
struct Rfc3339Instant {
  std::chrono::system_clock::time_point value;
  friend bool operator==(const Rfc3339Instant&, const Rfc3339Instant&) = default;
};

// The maker's catalog of Codex provider groups. `groups` stays raw: each element is read as a
// `Group` on its own, and one that does not read is skipped.
struct Catalog {
  std::uint32_t schema_version = 0;
  Rfc3339Instant expires_at;
  std::vector<json::Value> groups;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};
const RecordDesc<Catalog>& record_desc(Tag<Catalog>);

struct UsableGroup {
  std::uint32_t id = 0;
  std::string name;
  std::vector<std::string> models;
  friend bool operator==(const UsableGroup&, const UsableGroup&) = default;
};

// Whether a model id can be offered: 1 to 120 bytes, starting with an ASCII letter or digit,
// made of ASCII letters, digits, ".", "_" and "-".
bool is_valid_codex_model_id(std::string_view id);

// The groups, in catalog order, that are "active", on "openai", have an upstream, a name that is
// not blank and a non-empty list of valid model ids (one invalid id drops the group).
std::vector<UsableGroup> usable_codex_groups(const Catalog& catalog);

// Which documentation site serves the connector catalogue: "main" or "backup".
enum class CatalogSite : std::uint8_t { Main, Backup };
const EnumDesc<CatalogSite>& enum_desc(Tag<CatalogSite>);

// One of the maker's notices. Read from an object (any key order, unknown keys ignored) or an
// array of the values in this order; written with every key, `ends_at` null when absent.
struct Notice {
  std::int64_t id = 0;
  std::string title;
  std::string content;
  Rfc3339Instant updated_at;
  std::optional<Rfc3339Instant> ends_at;
  friend bool operator==(const Notice&, const Notice&) = default;
};
const RecordDesc<Notice>& record_desc(Tag<Notice>);

// The notices document.
struct Feed {
  std::uint32_t schema_version = 0;
  Rfc3339Instant valid_until;
  std::vector<Notice> notices;
  friend bool operator==(const Feed&, const Feed&) = default;
};
const RecordDesc<Feed>& record_desc(Tag<Feed>);

// A document that may be shown at `now`: schema 1, at most 30 notices, `now` before
// `valid_until`.
bool feed_is_current(const Feed& feed, std::chrono::system_clock::time_point now);
// The notices to show at `now`, in order: id above 0, title and content not blank, `now` before
// `ends_at` when there is one.
std::vector<Notice> shown_notices(const Feed& feed, std::chrono::system_clock::time_point now);

// Gathers the per-tool listing tasks' results in order. The first task that did not finish
// normally (its error text) ends the gathering with "installation listing task join error: {}";
// what was gathered is dropped.
Result<std::vector<ToolInstallations>> collect_installation_listings(
    std::vector<std::expected<ToolInstallations, std::string>> results);

}  // namespace tallowby::models

template <>
struct tallowby::models::Codec<tallowby::models::Rfc3339Instant> {
  static std::string expected();
  static bool read(json::Reader& rd, tallowby::models::Rfc3339Instant& out);
  static bool from(const json::Value& v, tallowby::models::Rfc3339Instant& out, ValueCtx& c);
  static json::Value write(const tallowby::models::Rfc3339Instant& v);
};

TALLOWBY_RECORD_EXTERN(::tallowby::models::NodeRequirement);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ToolVersion);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ToolInstallEntry);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ToolInstallations);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ToolInstallation);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ToolInstallProbe);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ToolUninstallPreview);
TALLOWBY_RECORD_EXTERN(::tallowby::models::DbBackupEntry);
TALLOWBY_RECORD_EXTERN(::tallowby::models::VsCodeSyncStatus);
TALLOWBY_RECORD_EXTERN(::tallowby::models::Catalog);
TALLOWBY_RECORD_EXTERN(::tallowby::models::CatalogSite);
TALLOWBY_RECORD_EXTERN(::tallowby::models::Notice);
TALLOWBY_RECORD_EXTERN(::tallowby::models::Feed);
