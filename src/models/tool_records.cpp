/*
 * Maps tool, backup, catalog and notice records to JSON, and holds the filters that decide which
 * of the loaded data is usable. The descriptors only define the shape; a catalog or feed that
 * reads well can still hold entries that must not be offered. usable_codex_groups therefore reads
 * and checks catalog groups one at a time, while feed_is_current judges a feed as a whole and
 * shown_notices picks from it. Instants pass through their own codec, which turns RFC 3339 text
 * into time points that these filters can compare.
 */
#include "models/tool_records.hpp"

#include <fmt/format.h>

#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"

namespace tallowby::models {

namespace {

// Compares explicit ranges instead of calling std::isalnum, so the answer does not depend on the
// locale and a negative char, such as a byte of UTF-8 text, is simply refused.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

const RecordDesc<NodeRequirement>& record_desc(Tag<NodeRequirement>) {
  static const auto d = record<NodeRequirement>("NodeRequirement")
                            .field("required", &NodeRequirement::required)
                            .field("current", &NodeRequirement::current);
  return d;
}

const RecordDesc<ToolVersion>& record_desc(Tag<ToolVersion>) {
  using T = ToolVersion;
  // WriteAlways marks the optional members whose key is written even when they are empty, as null,
  // so a consumer finds the same keys for a tool with no version as for one with it.
  static const auto d =
      record<T>("ToolVersion")
          .field("name", &T::name)
          .field("version", &T::version, WriteAlways{})
          .field("latest_version", &T::latest_version, WriteAlways{})
          .field("error", &T::error, WriteAlways{})
          .field("installed_but_broken", &T::installed_but_broken)
          .field("env_type", &T::env_type)
          .field("wsl_distro", &T::wsl_distro, WriteAlways{})
          .field("update_blocked_by_node", &T::update_blocked_by_node, WriteAlways{});
  return d;
}

const RecordDesc<ToolInstallEntry>& record_desc(Tag<ToolInstallEntry>) {
  using E = ToolInstallEntry;
  static const auto d = record<E>("ToolInstallEntry")
                            .field("path", &E::path)
                            .field("source", &E::source)
                            .field("is_path_default", &E::is_path_default);
  return d;
}

const RecordDesc<ToolInstallations>& record_desc(Tag<ToolInstallations>) {
  using I = ToolInstallations;
  static const auto d = record<I>("ToolInstallations")
                            .field("tool", &I::tool)
                            .field("installs", &I::installs)
                            .field("is_wsl", &I::is_wsl);
  return d;
}

const RecordDesc<ToolInstallation>& record_desc(Tag<ToolInstallation>) {
  using T = ToolInstallation;
  static const auto d = record<T>("ToolInstallation")
                            .field("path", &T::path)
                            .field("version", &T::version, WriteAlways{})
                            .field("runnable", &T::runnable)
                            .field("error", &T::error, WriteAlways{})
                            .field("source", &T::source)
                            .field("is_path_default", &T::is_path_default);
  return d;
}

const RecordDesc<ToolInstallProbe>& record_desc(Tag<ToolInstallProbe>) {
  using T = ToolInstallProbe;
  static const auto d = record<T>("ToolInstallProbe")
                            .field("tool", &T::tool)
                            .field("installs", &T::installs)
                            .field("is_conflict", &T::is_conflict)
                            .field("needs_confirmation", &T::needs_confirmation)
                            .field("command", &T::command)
                            .field("anchored", &T::anchored)
                            .field("unmanaged", &T::unmanaged);
  return d;
}

const RecordDesc<ToolUninstallPreview>& record_desc(Tag<ToolUninstallPreview>) {
  using T = ToolUninstallPreview;
  // The first six fields repeat those of ToolInstallation in name, order and options; a change to
  // one table needs the same change in the other to keep the shared keys alike.
  static const auto d = record<T>("ToolUninstallPreview")
                            .field("path", &T::path)
                            .field("version", &T::version, WriteAlways{})
                            .field("runnable", &T::runnable)
                            .field("error", &T::error, WriteAlways{})
                            .field("source", &T::source)
                            .field("is_path_default", &T::is_path_default)
                            .field("plan", &T::plan, WriteAlways{})
                            .field("unavailable_reason", &T::unavailable_reason, WriteAlways{})
                            .field("reinstalled_by_updater", &T::reinstalled_by_updater);
  return d;
}

const RecordDesc<DbBackupEntry>& record_desc(Tag<DbBackupEntry>) {
  using B = DbBackupEntry;
  // These keys are camelCase, unlike those of the tool records above, so they cannot be derived
  // from the member names.
  static const auto d = record<B>("DbBackupEntry")
                            .field("filename", &B::filename)
                            .field("sizeBytes", &B::size_bytes)
                            .field("createdAt", &B::created_at);
  return d;
}

const RecordDesc<VsCodeSyncStatus>& record_desc(Tag<VsCodeSyncStatus>) {
  static const auto d = record<VsCodeSyncStatus>("VsCodeSyncStatus")
                            .field("pending", &VsCodeSyncStatus::pending)
                            .field("error", &VsCodeSyncStatus::error, WriteAlways{});
  return d;
}

const RecordDesc<Catalog>& record_desc(Tag<Catalog>) {
  static const auto d = record<Catalog>("Catalog")
                            .field("schema_version", &Catalog::schema_version)
                            .field("expires_at", &Catalog::expires_at)
                            .field("groups", &Catalog::groups);
  return d;
}

const EnumDesc<CatalogSite>& enum_desc(Tag<CatalogSite>) {
  static const auto d = enumeration<CatalogSite>(
      "CatalogSite", {{CatalogSite::Main, "main"}, {CatalogSite::Backup, "backup"}});
  return d;
}

const RecordDesc<Notice>& record_desc(Tag<Notice>) {
  // Field order is part of the format here: a notice may also arrive as an array matched by
  // position, so a field inserted in the middle would shift every value after it.
  static const auto d = record<Notice>("Notice")
                            .field("id", &Notice::id)
                            .field("title", &Notice::title)
                            .field("content", &Notice::content)
                            .field("updated_at", &Notice::updated_at)
                            .field("ends_at", &Notice::ends_at, WriteAlways{});
  return d;
}

const RecordDesc<Feed>& record_desc(Tag<Feed>) {
  static const auto d = record<Feed>("Feed")
                            .field("schema_version", &Feed::schema_version)
                            .field("valid_until", &Feed::valid_until)
                            .field("notices", &Feed::notices);
  return d;
}

bool feed_is_current(const Feed& feed, std::chrono::system_clock::time_point now) {
  // An oversized feed is refused whole, not cut short: 30 notices pass, 31 do not. The end is
  // exclusive, so at exactly valid_until the feed is already out of date.
  return feed.schema_version == 1 && feed.notices.size() <= 30 && now < feed.valid_until.value;
}

// Looks only at the notices themselves; the feed's schema, size and validity are left to
// feed_is_current, which the caller has to ask separately.
std::vector<Notice> shown_notices(const Feed& feed, std::chrono::system_clock::time_point now) {
  std::vector<Notice> out;
  for (const Notice& n : feed.notices) {
    // The ends_at test must come before the dereference. A notice without an end never expires,
    // and one with an end is hidden from that very instant on.
    if (n.id > 0 && !core::trim_white_space(n.title).empty() &&
        !core::trim_white_space(n.content).empty() && (!n.ends_at || now < n.ends_at->value)) {
      out.push_back(n);
    }
  }
  return out;
}

bool is_valid_codex_model_id(std::string_view id) {
  // The empty test has to precede front(), which is undefined on an empty view. The first
  // character is held to a stricter rule than the rest: "gpt-5.1" passes, ".gpt" does not.
  if (id.empty() || id.size() > 120 || !is_ascii_alnum(id.front())) {
    return false;
  }
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

std::vector<UsableGroup> usable_codex_groups(const Catalog& catalog) {
  std::vector<UsableGroup> out;
  for (const auto& element : catalog.groups) {
    // Each raw element is converted on its own, so one malformed group costs only itself and not
    // the whole catalog. The result is a local copy, which is why its strings can be moved out
    // later although the catalog is const.
    auto group = from_value<Group>(element);
    if (!group) {
      continue;
    }
    // The comparisons are exact and case-sensitive, so "Active" is dropped. An empty model list is
    // caught here because the loop below would otherwise leave it valid.
    if (group->status != "active" || group->platform != "openai" || !group->has_upstream ||
        core::trim_white_space(group->name).empty() || group->codex_models.empty()) {
      continue;
    }
    bool valid = true;
    for (const auto& m : group->codex_models) {
      valid = valid && is_valid_codex_model_id(m);
    }
    if (valid) {
      // The name is moved on as it was read; trimming above serves only the blank test, so
      // surrounding spaces survive.
      out.push_back({group->id, std::move(group->name), std::move(group->codex_models)});
    }
  }
  return out;
}

// Takes the results by value so that each listing can be moved into the output. Empty input gives
// an empty list, not an error.
Result<std::vector<ToolInstallations>> collect_installation_listings(
    std::vector<std::expected<ToolInstallations, std::string>> results) {
  std::vector<ToolInstallations> out;
  out.reserve(results.size());
  for (auto& r : results) {
    if (!r) {
      // Returning here destroys what was gathered so far; with results ok, failed, ok, the third
      // is never looked at.
      return fail(
          AppError::message(fmt::format("installation listing task join error: {}", r.error())));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

std::string Codec<Rfc3339Instant>::expected() { return "an RFC 3339 date-time"; }

// Reads a string first, then parses it. A value of the wrong kind is reported by the string codec,
// bad date text by the parser's own error, and `out` is assigned only after both steps succeed.
bool Codec<Rfc3339Instant>::read(json::Reader& rd, Rfc3339Instant& out) {
  std::string text;
  if (!Codec<std::string>::read(rd, text)) {
    return false;
  }
  auto when = core::parse_rfc3339(text);
  if (!when) {
    return rd.fail(when.error());
  }
  out.value = *when;
  return true;
}

// The same two steps for an already parsed value, reporting through the context instead of the
// reader; keep it in line with read() so both routes accept the same text.
bool Codec<Rfc3339Instant>::from(const json::Value& v, Rfc3339Instant& out, ValueCtx& c) {
  std::string text;
  if (!Codec<std::string>::from(v, text, c)) {
    return false;
  }
  auto when = core::parse_rfc3339(text);
  if (!when) {
    return c.fail(when.error());
  }
  out.value = *when;
  return true;
}

// Only the instant is kept, not the offset it was written with: 02:00 at +02:00 is written back as
// 00:00 UTC.
json::Value Codec<Rfc3339Instant>::write(const Rfc3339Instant& v) {
  return core::format_rfc3339_utc(v.value);
}

}  // namespace tallowby::models

// Rfc3339Instant is not listed because its codec is written by hand above. A record added to the
// header's matching list needs its line here too.
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::NodeRequirement);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ToolVersion);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ToolInstallEntry);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ToolInstallations);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ToolInstallation);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ToolInstallProbe);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ToolUninstallPreview);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::DbBackupEntry);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::VsCodeSyncStatus);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Catalog);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::CatalogSite);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Notice);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Feed);
