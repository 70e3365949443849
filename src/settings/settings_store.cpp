/*
 * Keeps one process-wide copy of the application settings, loaded lazily from a JSON file and
 * shared through read and write guards. Loading retries failed reads, salvages valid top-level
 * keys from a damaged file, backs that file up, fills blank secrets from the credential store and
 * normalises the result. Setters copy the shared value under the exclusive guard, change and save
 * the copy, and replace the shared value once the save has succeeded. Saving moves secrets into
 * the credential store before writing the file. An open SettingsStore supplies that credential
 * store; opening or closing one resets the cached copy.
 */
#include "settings/settings_store.hpp"
#include "settings/ui_language.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "core/bom.hpp"
#include "core/fs.hpp"
#include "core/language_tag.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/unicode.hpp"
#include "platform/secret_store.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::settings {

namespace fs = std::filesystem;

namespace {

// Total number of reads, not of retries: with the default 200 ms pause a persistently failing file
// costs four pauses, about 800 ms, before defaults are used.
constexpr int kReadAttempts = 5;
constexpr std::string_view kT = kSettingsLogTarget;

// ---- the process-wide cell -------------------------------------------------------------

struct Cell {
  std::shared_mutex mutex;
  AppSettings value;      // guarded by mutex
  std::mutex init_mutex;  // serialises the first load
  // Read without a mutex on the fast path of ensure_loaded. The release store after value is
  // filled pairs with the acquire load there.
  std::atomic<bool> loaded{false};
  // Set when a holder of the exclusive guard unwound with an exception.
  std::atomic<bool> poisoned{false};
};

// A function-local static is constructed on first use, so code running during static
// initialisation can reach the cell without depending on the order of translation units.
Cell& cell() {
  static Cell c;
  return c;
}

// The file was found damaged and copying it aside failed: copy it before overwriting it.
std::atomic<bool> g_backup_pending{false};
// Pause between read attempts, in milliseconds. Atomic because testing::set_read_retry_pause can
// change it while a load runs on another thread.
std::atomic<std::int64_t> g_read_pause_ms{200};
// Goes up on the first load, on a reset and on each release of a write guard. It tells that the
// value may have changed, not that it did.
std::atomic<std::uint64_t> g_change_count{0};

// Double-checked loading: the first test avoids init_mutex once loaded, the second catches a
// thread that waited while another finished the load. Lock order is init_mutex, then the cell
// mutex, the same as in reset_settings_cell. Must be called before taking the cell mutex, since it
// locks that mutex itself.
void ensure_loaded() {
  Cell& c = cell();
  if (c.loaded.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard init(c.init_mutex);
  if (c.loaded.load(std::memory_order_acquire)) {
    return;
  }
  // Runs before the cell mutex is taken because reading may sleep between attempts; threads that
  // need the first load wait on init_mutex meanwhile.
  AppSettings loaded = load_settings();
  std::unique_lock lock(c.mutex);
  c.value = std::move(loaded);
  c.loaded.store(true, std::memory_order_release);
  g_change_count.fetch_add(1, std::memory_order_acq_rel);
}

// The exchange clears the flag as it tests it, so one poisoning gives one warning even when
// several readers hold the shared lock together. The stored value stays in use.
void recover_poison() {
  if (cell().poisoned.exchange(false, std::memory_order_acq_rel)) {
    TLOG_WARN(kT, "设置锁已毒化，使用恢复值");
  }
}

// ---- credential store ------------------------------------------------------------------

std::mutex g_cred_mutex;
// The credential store of the open `SettingsStore`; none while no store is open.
std::shared_ptr<platform::CredentialStore> g_cred;  // guarded by g_cred_mutex

// Returns a shared pointer by value, so the store stays alive for the caller even if the
// SettingsStore closes during the operation.
std::shared_ptr<platform::CredentialStore> credentials() {
  std::lock_guard lock(g_cred_mutex);
  return g_cred;
}

// One secret member of the sync targets: its entry name and where it sits in the record.
struct SecretSlot {
  std::string_view entry;
  // Gives null when the sync record holding the member is absent. Callers must tell that apart
  // from a present but empty secret.
  std::string* (*locate)(AppSettings&);
};

// Drives filling, saving and redaction alike. A new secret added here also needs its JSON names in
// secrets_for_redaction, which keeps a separate table for the file's side.
const SecretSlot kSecretSlots[] = {
    {kCredWebdavPassword,
     [](AppSettings& s) { return s.webdav_sync ? &s.webdav_sync->password : nullptr; }},
    {kCredWebdavEncryptionKey,
     [](AppSettings& s) { return s.webdav_sync ? &s.webdav_sync->encryption_key : nullptr; }},
    {kCredS3SecretAccessKey,
     [](AppSettings& s) { return s.s3_sync ? &s.s3_sync->secret_access_key : nullptr; }},
    {kCredS3EncryptionKey,
     [](AppSettings& s) { return s.s3_sync ? &s.s3_sync->encryption_key : nullptr; }},
};

// Fills secret members that the file gives as empty text from the credential store.
void fill_secrets_from_store(AppSettings& settings) {
  auto store = credentials();
  if (!store) {
    TLOG_WARN(kT, "设置存储未打开，凭据项按空值使用");
    return;
  }
  for (const auto& slot : kSecretSlots) {
    std::string* member = slot.locate(settings);
    // A secret written out in the file wins over the stored one; the next successful save then
    // moves it into the store.
    if (member == nullptr || !member->empty()) {
      continue;
    }
    auto stored = platform::read_credential(*store, slot.entry);
    // A failing entry is logged and skipped, so one unreadable credential does not keep the other
    // secrets or the settings from loading.
    if (!stored) {
      TLOG_WARN(kT, "读取凭据 {} 失败，该项按空值使用: {}", slot.entry, stored.error().display());
      continue;
    }
    if (*stored) {
      *member = std::move(**stored);
    }
  }
}

// ---- small text helpers ----------------------------------------------------------------

bool is_not_found(std::error_code ec) { return ec == std::errc::no_such_file_or_directory; }

// Replaces every ill-formed byte with U+FFFD; tells whether anything was replaced.
bool utf8_repair(std::string& text) {
  if (core::is_valid_utf8(text)) {
    return false;
  }
  text = core::utf8_lossy(text);
  return true;
}

void trim_in_place(std::string& s) { s = std::string(core::trim_white_space(s)); }

// Text that is blank after trimming becomes unset, so later code need not tell an empty directory
// from a missing one.
void trim_optional(std::optional<std::string>& v) {
  if (!v) {
    return;
  }
  std::string t(core::trim_white_space(*v));
  if (t.empty()) {
    v.reset();
  } else {
    *v = std::move(t);
  }
}

// Matching is exact and case-sensitive after trimming: with "en" allowed, " en " is stored as
// "en", while "EN" resets the value.
void keep_if_allowed(std::optional<std::string>& v, std::initializer_list<std::string_view> ok) {
  if (!v) {
    return;
  }
  std::string t(core::trim_white_space(*v));
  if (std::find(ok.begin(), ok.end(), t) == ok.end()) {
    v.reset();
  } else {
    *v = std::move(t);
  }
}

// ["a", "b"]: the dropped keys as the warning lists them.
std::string quoted_key_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += '"';
    // Keys come from a damaged file, so quotes, backslashes and control characters are escaped to
    // keep the list on one log line and its boundaries readable.
    for (char ch : keys[i]) {
      switch (ch) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (static_cast<unsigned char>(ch) < 0x20) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(ch));
          } else {
            out += ch;
          }
      }
    }
    out += '"';
  }
  out += "]";
  return out;
}

// Values that reading errors may quote and that must not reach the log: the secret members
// as the file holds them, and the stored secrets.
std::vector<std::string> secrets_for_redaction(const json::Value* doc) {
  // Takes the raw document rather than parsed settings because it is needed when parsing into
  // settings has failed. With a null doc, just the stored secrets are collected.
  std::vector<std::string> out;
  auto add = [&](const json::Value& v) {
    if (v.is_string()) {
      // Strings are taken without their JSON quotes. Numbers and booleans are added as JSON text,
      // because an error about a wrongly typed password could quote that value; null carries
      // nothing to hide.
      out.push_back(v.get<std::string>());
    } else if (v.is_primitive() && !v.is_null()) {
      out.push_back(json::dump_compact(v));
    }
  };
  if (doc != nullptr && doc->is_object()) {
    const std::pair<const char*, const char*> members[] = {{"webdavSync", "password"},
                                                           {"webdavSync", "encryptionKey"},
                                                           {"s3Sync", "secretAccessKey"},
                                                           {"s3Sync", "encryptionKey"}};
    for (const auto& [rec, key] : members) {
      auto r = doc->find(rec);
      if (r != doc->end() && r->is_object()) {
        auto m = r->find(key);
        if (m != r->end()) {
          add(*m);
        }
      }
    }
  }
  auto store = credentials();
  for (const auto& slot : kSecretSlots) {
    if (!store) {
      break;
    }
    if (auto v = platform::read_credential(*store, slot.entry); v && *v) {
      out.push_back(**v);
    }
  }
  return out;
}

std::string redact(std::string_view text, const json::Value* doc) {
  auto secrets = secrets_for_redaction(doc);
  return core::redact_secrets(text, secrets, 1);
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's buffer, unlike localtime, whose shared static result could be
  // overwritten by another thread.
  localtime_r(&now, &tm);
  char buf[32];
  // The format yields 15 characters plus the terminator, which fits the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Copies the raw bytes to a sibling named like settings.json.broken-YYYYMMDD-HHMMSS.bak. The plain
// error code is kept in the result so that save_settings_file can tell a missing original from a
// real failure.
std::expected<fs::path, std::error_code> backup_impl(const fs::path& path) {
  std::string name = path.has_filename() ? path.filename().string() : std::string();
  utf8_repair(name);
  if (name.empty()) {
    name = "settings.json";
  }
  fs::path target = path.parent_path() / fmt::format("{}.broken-{}.bak", name, local_stamp());
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  core::fs::WriteOptions options;
  // The raw bytes may include secrets that the file held in plain text, so the copy is written
  // with the same secret option as the settings file.
  options.secret = true;
  auto written = core::fs::write_file_atomic(target, *bytes, options);
  if (!written) {
    std::error_code ec = written.error().code;
    // A write error can carry an empty code, which would read as success to anyone testing it;
    // io_error stands in.
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::io_error));
  }
  return target;
}

// Switches the protection on once. Without the marker, an enabled value of false becomes true and
// the marker is set; with the marker, a later choice of false is kept. The change stays in memory
// until some later save writes it.
void apply_quota_marker(AppSettings& s) {
  if (!s.local_migrations) {
    s.local_migrations = LocalMigrations{};
  }
  if (!s.local_migrations->codex_quota_protection_default_on_v1) {
    s.local_migrations->codex_quota_protection_default_on_v1 = true;
    s.codex_quota_protection.enabled = true;
  }
}

// The writer pattern: exclusive guard, copy, change, normalise, save, replace on success.
template <class F>
Status modify_settings(F&& change) {
  // The guard is held through the file write, so writers run one after another and none loses
  // another's change. The change callback must not call read_settings or write_settings: the mutex
  // is not recursive and the thread would block itself.
  auto guard = write_settings();
  AppSettings copy = *guard;
  change(copy);
  normalize_settings(copy);
  // A failed save returns here and leaves the shared value as it was. The guard still raises the
  // change count on release.
  TRY_VOID(save_settings_file(copy));
  *guard = std::move(copy);
  return {};
}

// Maps an id to its member through pointers to members. The returned pointer refers into s, so it
// is valid only while s lives and, for the shared value, while its guard is held. Unknown ids give
// null.
std::optional<std::string>* current_provider_slot(AppSettings& s, std::string_view app_id) {
  struct Entry {
    std::string_view id;
    std::optional<std::string> AppSettings::*member;
  };
  static constexpr Entry kEntries[] = {
      {"claude", &AppSettings::current_provider_claude},
      {"claude-desktop", &AppSettings::current_provider_claude_desktop},
      {"codex", &AppSettings::current_provider_codex},
      {"gemini", &AppSettings::current_provider_gemini},
      {"grokbuild", &AppSettings::current_provider_grokbuild},
      {"opencode", &AppSettings::current_provider_opencode},
      {"openclaw", &AppSettings::current_provider_openclaw},
      {"hermes", &AppSettings::current_provider_hermes},
      {"agy", &AppSettings::current_provider_agy},
      {"copilot", &AppSettings::current_provider_copilot},
      {"zcode", &AppSettings::current_provider_zcode},
  };
  for (const auto& e : kEntries) {
    if (e.id == app_id) {
      return &(s.*(e.member));
    }
  }
  return nullptr;
}

std::optional<fs::path> expand_dir(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  return core::fs::expand_tilde_path(*text);
}

std::string system_language() {
  // Follows the POSIX precedence for message locales. A variable set to an empty string counts as
  // unset and the next one is tried.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      return v;
    }
  }
  return {};
}

}  // namespace

// ---- file ------------------------------------------------------------------------------

fs::path settings_file_path() {
  return core::get_home_dir() / ".quillmark-tallowby" / "settings.json";
}

std::string default_sync_remote_root() { return std::string(kDefaultSyncRemoteRoot); }
std::string default_sync_profile() { return std::string(kDefaultSyncProfile); }

Result<fs::path> backup_broken_settings_file(const fs::path& path) {
  auto r = backup_impl(path);
  if (!r) {
    return fail(AppError::io(path.string(), r.error()));
  }
  return *r;
}

// Does not fail: whatever goes wrong, some usable settings come back. It must not take the cell
// mutex, because reload_settings calls it while holding that mutex exclusively.
AppSettings load_settings() {
  const fs::path path = settings_file_path();
  AppSettings settings;
  // Set when what was loaded may differ from what the file holds. The original must then be copied
  // aside before a later save replaces it.
  bool mark = false;

  std::optional<std::string> text;
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    auto bytes = core::fs::read_file_bytes(path);
    if (bytes) {
      text = std::move(*bytes);
      break;
    }
    // A missing file is the normal first run: no retry, no backup, just defaults.
    if (is_not_found(bytes.error())) {
      break;
    }
    std::string err = os_error_text(bytes.error());
    if (attempt < kReadAttempts) {
      TLOG_WARN(kT, "读取设置文件失败（第 {} 次），稍后重试: {}: {}", attempt, path.string(), err);
      std::this_thread::sleep_for(std::chrono::milliseconds(g_read_pause_ms.load()));
    } else {
      TLOG_ERROR(kT, "读取设置文件失败，本次使用默认设置。路径: {}, 错误: {}", path.string(), err);
      mark = true;
    }
  }

  if (text) {
    // Repair changes the content, so it asks for a backup even if the repaired text then parses
    // without error.
    if (utf8_repair(*text)) {
      mark = true;
    }
    const std::string_view body = core::strip_utf8_bom(*text);
    auto direct = app_settings_from_text(body);
    if (direct) {
      settings = std::move(*direct);
    } else {
      const std::string first_error = direct.error().display();
      auto doc = json::parse(body);
      if (!doc || !doc->is_object()) {
        TLOG_WARN(kT, "设置文件不是合法的 JSON 对象，本次使用默认设置: {}",
                  redact(first_error, doc ? &*doc : nullptr));
      } else {
        json::Value kept = json::Value::object();
        std::vector<std::string> dropped;
        // Tests each top-level key alone in a one-member object, so a bad value costs just its own
        // key: with three keys of which one is rejected, the other two still load.
        for (auto it = doc->begin(); it != doc->end(); ++it) {
          json::Value one = json::Value::object();
          one[it.key()] = it.value();
          if (app_settings_from_value(one)) {
            kept[it.key()] = it.value();
          } else {
            dropped.push_back(it.key());
          }
        }
        // The parse error may quote values from the file, so it passes through redact before it is
        // logged.
        TLOG_WARN(kT, "设置文件有无效字段，已丢弃 {}，其余设置照常读取: {}",
                  quoted_key_list(dropped), redact(first_error, &*doc));
        // Keys that pass singly are parsed once more together. Should that combination be
        // rejected, settings keeps its defaults.
        if (auto salvaged = app_settings_from_value(kept)) {
          settings = std::move(*salvaged);
        }
      }
      mark = true;
    }
  }

  if (mark) {
    auto copy = backup_impl(path);
    if (copy) {
      TLOG_WARN(kT, "设置文件未能完整读取，原文件已备份到 {}", copy->string());
    } else {
      TLOG_ERROR(kT, "设置文件未能完整读取，备份原文件也失败，保存前会再试: {}: {}", path.string(),
                 os_error_text(copy.error()));
      // Makes save_settings_file retry the copy and refuse to overwrite the file until the copy
      // succeeds or the file is gone.
      g_backup_pending.store(true);
    }
  }

  // Secrets must be filled before normalising. A WebDAV record with a password but blank address
  // and user name is kept; with the password still missing it would be dropped as empty.
  fill_secrets_from_store(settings);
  normalize_settings(settings);
  apply_quota_marker(settings);
  return settings;
}

// Runs on load, before a setter saves and again inside the save, so applying it twice must give
// the same result as once. Passwords and encryption keys are not trimmed, since spaces may belong
// to them.
void normalize_settings(AppSettings& s) {
  for (auto* dir : {&s.claude_config_dir,    &s.claude_desktop_config_dir,
                    &s.codex_config_dir,     &s.gemini_config_dir,
                    &s.grok_config_dir,      &s.opencode_config_dir,
                    &s.openclaw_config_dir,  &s.hermes_config_dir,
                    &s.pi_config_dir,        &s.mcode_config_dir,
                    &s.kimi_config_dir,      &s.omp_config_dir,
                    &s.dsh_config_dir,       &s.agy_config_dir,
                    &s.copilot_config_dir,   &s.workbuddy_config_dir,
                    &s.codebuddy_config_dir, &s.zcode_config_dir,
                    &s.qoder_config_dir,     &s.qoder_cn_config_dir}) {
    trim_optional(*dir);
  }
  keep_if_allowed(s.language, {"zh", "zh-TW", "en", "de", "ja", "ko", "ru", "tr"});
  keep_if_allowed(s.quota_display, {"left", "used"});

  // Shared by both sync records; a blank remote root or profile gets its default. These two fields
  // therefore cannot show whether a record is in use, and the emptiness tests below leave them
  // out.
  auto settle_common = [](std::string& remote_root, std::string& profile) {
    trim_in_place(remote_root);
    trim_in_place(profile);
    if (remote_root.empty()) {
      remote_root = default_sync_remote_root();
    }
    if (profile.empty()) {
      profile = default_sync_profile();
    }
  };
  if (s.webdav_sync) {
    auto& w = *s.webdav_sync;
    trim_in_place(w.base_url);
    trim_in_place(w.username);
    settle_common(w.remote_root, w.profile);
    // An encryption key alone does not keep the record. Once the record is gone, its secret slots
    // count as absent and a save deletes their credentials.
    if (w.base_url.empty() && w.username.empty() && w.password.empty()) {
      s.webdav_sync.reset();
    }
  }
  if (s.s3_sync) {
    auto& r = *s.s3_sync;
    trim_in_place(r.region);
    trim_in_place(r.bucket);
    trim_in_place(r.access_key_id);
    trim_in_place(r.endpoint);
    trim_in_place(r.preset);
    settle_common(r.remote_root, r.profile);
    // The endpoint and preset do not count here: a record holding nothing but those is dropped.
    if (r.region.empty() && r.bucket.empty() && r.access_key_id.empty() &&
        r.secret_access_key.empty()) {
      s.s3_sync.reset();
    }
  }
}

// Works on its own copy and leaves the shared value to the caller. An empty secret or absent
// record means removal of the stored entry, so callers must pass the full secrets they want kept.
Status save_settings_file(const AppSettings& settings) {
  const fs::path path = settings_file_path();
  if (g_backup_pending.load()) {
    auto copy = backup_impl(path);
    if (copy) {
      TLOG_WARN(kT, "保存设置前已备份未能读取的原文件到 {}", copy->string());
      g_backup_pending.store(false);
    } else if (is_not_found(copy.error())) {
      g_backup_pending.store(false);
    } else {
      return fail(AppError::config(fmt::format(
          "设置文件之前没能读取，备份原文件也失败，为免覆盖已取消保存 (The settings file could "
          "not be read earlier and backing it up failed; saving was cancelled to avoid "
          "overwriting it): {}: {}",
          path.string(), os_error_text(copy.error()))));
    }
  }

  AppSettings copy = settings;
  // Must come before the secrets are blanked below; afterwards a record identified by its password
  // alone would look empty and be dropped.
  normalize_settings(copy);

  // Secrets go into the credential store first; the file blanks a secret only once it is
  // stored there. Entries changed here are put back when a later step fails.
  auto store = credentials();
  if (!store) {
    // Nothing to keep elsewhere is fine; a secret with no home is refused, never dropped.
    for (const auto& slot : kSecretSlots) {
      if (const std::string* member = slot.locate(copy); member != nullptr && !member->empty()) {
        return fail(AppError::message("settings store is not open: no credential store for " +
                                      std::string(slot.entry)));
      }
    }
    core::fs::WriteOptions options;
    options.secret = true;
    return core::fs::write_file_atomic(path, app_settings_to_pretty(copy), options);
  }
  struct Undo {
    std::string_view entry;
    // Empty when the entry did not exist before, in which case rolling back deletes it instead of
    // writing an old value.
    std::optional<std::string> previous;
  };
  std::vector<Undo> undo;
  std::vector<std::string_view> to_remove;
  // Restores entries in reverse order of change. A failing restore is logged and the remaining
  // ones are still tried; the caller gets the error that started the rollback.
  auto roll_back = [&] {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      Status r = it->previous ? platform::write_credential(*store, it->entry, "", *it->previous)
                              : platform::delete_credential(*store, it->entry);
      if (!r) {
        TLOG_ERROR(kT, "恢复凭据 {} 失败: {}", it->entry, r.error().display());
      }
    }
  };
  for (const auto& slot : kSecretSlots) {
    std::string* member = slot.locate(copy);
    if (member == nullptr || member->empty()) {
      // Deletion waits until the file is written, so a failed save leaves these stored credentials
      // untouched.
      to_remove.push_back(slot.entry);
      continue;
    }
    auto previous = platform::read_credential(*store, slot.entry);
    if (!previous) {
      roll_back();
      return fail(std::move(previous.error()));
    }
    // An unchanged secret is just blanked for the file, with no store write and no undo entry.
    // Saving an unrelated setting thus leaves the credentials alone.
    if (*previous == *member) {
      member->clear();
      continue;
    }
    if (Status set = platform::write_credential(*store, slot.entry, "", *member); !set) {
      roll_back();
      return fail(std::move(set.error()));
    }
    // Recorded after the write succeeded, so rolling back touches just the entries that were
    // really changed.
    undo.push_back({slot.entry, std::move(*previous)});
    member->clear();
  }

  std::string text = app_settings_to_pretty(copy);
  core::fs::WriteOptions options;
  options.secret = true;
  if (Status written = core::fs::write_file_atomic(path, text, options); !written) {
    roll_back();
    return written;
  }
  // Removed only now that the file no longer needs them.
  for (std::string_view entry : to_remove) {
    // The file is already in place, so a failed deletion is a warning and the save still counts as
    // successful.
    if (Status r = platform::delete_credential(*store, entry); !r) {
      TLOG_WARN(kT, "删除凭据 {} 失败: {}", entry, r.error().display());
    }
  }
  return {};
}

// ---- the process-wide copy -------------------------------------------------------------

SettingsWriteGuard::SettingsWriteGuard(std::unique_lock<std::shared_mutex> lock, AppSettings* value)
    : lock_(std::move(lock)), value_(value), uncaught_(std::uncaught_exceptions()) {}

// The body runs before lock_ is destroyed, so poisoning and the change count are visible to
// whoever takes the lock next. A moved-from guard owns no lock and does neither.
SettingsWriteGuard::~SettingsWriteGuard() {
  if (lock_.owns_lock()) {
    // Compared with the count taken at construction, so a guard created while another exception
    // was already unwinding does not report poisoning by mistake.
    if (std::uncaught_exceptions() > uncaught_) {
      cell().poisoned.store(true, std::memory_order_release);
    }
    g_change_count.fetch_add(1, std::memory_order_acq_rel);
  }
}

std::uint64_t settings_change_count() { return g_change_count.load(std::memory_order_acquire); }

// The returned guard carries the shared lock, and the reference it gives is valid only while the
// guard lives. Calling write_settings on the same thread while holding it would block.
SettingsReadGuard read_settings() {
  ensure_loaded();
  std::shared_lock lock(cell().mutex);
  recover_poison();
  return SettingsReadGuard(std::move(lock), &cell().value);
}

SettingsWriteGuard write_settings() {
  ensure_loaded();
  std::unique_lock lock(cell().mutex);
  recover_poison();
  return SettingsWriteGuard(std::move(lock), &cell().value);
}

// Copies the whole value so the caller can go on without the lock.
AppSettings settings_snapshot() {
  auto guard = read_settings();
  return *guard;
}

// Holds the exclusive guard across the file read, so no setter can save in between and have its
// change replaced by older content. An unreadable file is not reported here, because load_settings
// falls back to defaults.
Status reload_settings() {
  auto guard = write_settings();
  *guard = load_settings();
  return {};
}

Status update_settings(AppSettings settings) {
  // Validation sees the caller's values before normalising, and a rejection returns before any
  // lock is taken.
  TRY_VOID(validate_settings(settings));
  normalize_settings(settings);
  auto guard = write_settings();
  TRY_VOID(save_settings_file(settings));
  *guard = std::move(settings);
  return {};
}

// Blanks the four secrets in a private copy; the shared value keeps them. Passing the result
// straight to update_settings would be read as a request to delete the stored secrets.
AppSettings settings_for_interface() {
  AppSettings s = settings_snapshot();
  if (s.webdav_sync) {
    s.webdav_sync->password.clear();
    s.webdav_sync->encryption_key.clear();
  }
  if (s.s3_sync) {
    s.s3_sync->secret_access_key.clear();
    s.s3_sync->encryption_key.clear();
  }
  return s;
}

std::string system_ui_language() {
  // POSIX names ("zh_TW.UTF-8@x") read as language tags ("zh-tw").
  std::string tag = core::ascii_lower(system_language());
  // Cuts the encoding and modifier: "zh_tw.utf-8" becomes "zh_tw". With neither present,
  // find_first_of gives npos and the whole text is kept.
  tag = tag.substr(0, tag.find_first_of(".@"));
  std::ranges::replace(tag, '_', '-');
  // No locale at all gives "zh", whereas a locale the tag lookup does not recognise gives "en".
  if (tag.empty()) {
    return "zh";
  }
  return std::string(core::interface_language_of_tag(tag).value_or("en"));
}

std::string effective_ui_language() {
  std::optional<std::string> language = settings_snapshot().language;
  return language ? *language : system_ui_language();
}

// An explicit edition decides; otherwise the language setting, then the raw system locale. Both
// "zh-TW" and "zh_CN.UTF-8" match the prefix, and an empty locale gives false.
bool qoder_edition_is_cn(const AppSettings& settings) {
  if (settings.qoder_edition) {
    return *settings.qoder_edition == QoderEdition::Cn;
  }
  const std::string lang =
      core::ascii_lower(settings.language ? *settings.language : system_language());
  return lang.starts_with("zh");
}

// ---- accessors -----------------------------------------------------------------------------

std::optional<std::string> current_provider_setting(std::string_view app_id) {
  auto guard = read_settings();
  // The const_cast lets the reader share the lookup with the setters. Under a shared lock the slot
  // may only be read, and it is copied out before the guard is released.
  auto* slot = current_provider_slot(const_cast<AppSettings&>(*guard), app_id);
  return slot == nullptr ? std::nullopt : *slot;
}

Status set_current_provider(std::string_view app_id, std::optional<std::string> provider_id) {
  return modify_settings([&](AppSettings& s) {
    // An unknown id changes nothing, yet the settings are still saved and success is returned.
    if (auto* slot = current_provider_slot(s, app_id)) {
      *slot = std::move(provider_id);
    }
  });
}

std::optional<std::string> current_provider_setting(models::AppType app) {
  return current_provider_setting(models::app_type_id(app));
}

Status set_current_provider(models::AppType app, std::optional<std::string> provider_id) {
  return set_current_provider(models::app_type_id(app), std::move(provider_id));
}

// The temporary guard lives until the end of the full expression, so the record is copied under
// the lock. Unlike settings_for_interface, the copy includes the secrets.
std::optional<S3SyncSettings> get_s3_sync_settings() { return read_settings()->s3_sync; }

std::optional<WebDavSyncSettings> get_webdav_sync_settings() {
  return read_settings()->webdav_sync;
}

// Passing no record removes the target, and the save then deletes its stored credentials as well.
Status set_s3_sync_settings(std::optional<S3SyncSettings> settings) {
  return modify_settings([&](AppSettings& s) { s.s3_sync = std::move(settings); });
}

Status set_webdav_sync_settings(std::optional<WebDavSyncSettings> settings) {
  return modify_settings([&](AppSettings& s) { s.webdav_sync = std::move(settings); });
}

Status set_s3_sync_status(WebDavSyncStatus status) {
  return modify_settings([&](AppSettings& s) {
    // A status is not stored without a record, so a sync that ends after its target was removed
    // does not bring the target back.
    if (s.s3_sync) {
      s.s3_sync->status = std::move(status);
    }
  });
}

Status set_webdav_sync_status(WebDavSyncStatus status) {
  return modify_settings([&](AppSettings& s) {
    if (s.webdav_sync) {
      s.webdav_sync->status = std::move(status);
    }
  });
}

Status set_proxy_client_host_setting(std::string_view host) {
  std::string_view trimmed = core::trim_white_space(host);
  return modify_settings([&](AppSettings& s) {
    // trimmed views the caller's text, which stays valid because modify_settings runs the callback
    // before returning. Blank text clears the setting.
    s.proxy_client_host =
        trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));
  });
}

std::optional<std::string> proxy_client_host_setting() {
  AppSettings s = settings_snapshot();
  if (!s.proxy_client_host) {
    return std::nullopt;
  }
  // Trimmed on reading as well, because normalize_settings does not touch this field and the file
  // may hold a padded or blank host.
  std::string host(core::trim_white_space(*s.proxy_client_host));
  return host.empty() ? std::nullopt : std::optional<std::string>(std::move(host));
}

SyncMethod skill_sync_method_setting() { return read_settings()->skill_sync_method; }

bool unify_codex_session_history_enabled() { return read_settings()->unify_codex_session_history; }

std::uint32_t backup_retain_count() {
  auto v = read_settings()->backup_retain_count;
  if (!v) {
    return 10;
  }
  // Zero is raised to one, so at least one backup is retained: unset gives 10, 0 gives 1 and 5
  // gives 5.
  return *v == 0 ? 1 : *v;
}

std::optional<std::string> preferred_terminal_setting() {
  return read_settings()->preferred_terminal;
}

std::optional<fs::path> qoder_config_dir_override(bool cn_edition) {
  std::optional<std::string> text;
  {
    auto guard = read_settings();
    text = cn_edition ? guard->qoder_cn_config_dir : guard->qoder_config_dir;
  }
  return expand_dir(text);
}

std::optional<fs::path> zcode_config_dir_override() {
  return config_dir_override(models::AppType::ZCode);
}

// The table position must equal the numeric value of AppType, and its order differs from the list
// in normalize_settings. A new app type needs its field at the matching place; a table left too
// short would end in null member pointers.
std::optional<fs::path> config_dir_override(models::AppType app) {
  using models::AppType;
  using Field = std::optional<std::string> AppSettings::*;
  // Indexed by AppType; Qoder's entry is replaced by the edition's field below.
  static constexpr std::array<Field, models::kAppTypeCount> kFields = {
      &AppSettings::claude_config_dir,    &AppSettings::claude_desktop_config_dir,
      &AppSettings::codex_config_dir,     &AppSettings::gemini_config_dir,
      &AppSettings::grok_config_dir,      &AppSettings::opencode_config_dir,
      &AppSettings::openclaw_config_dir,  &AppSettings::hermes_config_dir,
      &AppSettings::pi_config_dir,        &AppSettings::mcode_config_dir,
      &AppSettings::kimi_config_dir,      &AppSettings::dsh_config_dir,
      &AppSettings::agy_config_dir,       &AppSettings::omp_config_dir,
      &AppSettings::copilot_config_dir,   &AppSettings::workbuddy_config_dir,
      &AppSettings::codebuddy_config_dir, &AppSettings::zcode_config_dir,
      &AppSettings::qoder_config_dir,
  };
  // Copied inside the guard and expanded after its release, so path handling does not hold up
  // writers.
  std::optional<std::string> text;
  {
    auto guard = read_settings();
    const AppSettings& s = *guard;
    if (app == AppType::Qoder) {
      text = qoder_edition_is_cn(s) ? s.qoder_cn_config_dir : s.qoder_config_dir;
    } else {
      text = s.*kFields[static_cast<std::size_t>(app)];
    }
  }
  return expand_dir(text);
}

// Compares the directory text exactly as recorded; another spelling of the same directory counts
// as not recorded.
bool codex_official_history_unify_recorded(std::string_view codex_config_dir) {
  AppSettings s = settings_snapshot();
  return s.local_migrations && s.local_migrations->codex_official_history_unify_v1 &&
         s.local_migrations->codex_official_history_unify_v1->codex_config_dir == codex_config_dir;
}

bool codex_legacy_official_history_bucket_recorded(std::string_view codex_config_dir) {
  AppSettings s = settings_snapshot();
  return s.local_migrations && s.local_migrations->codex_legacy_official_history_bucket_v1 &&
         s.local_migrations->codex_legacy_official_history_bucket_v1->codex_config_dir ==
             codex_config_dir;
}

Status set_codex_third_party_history_bucket_migration(
    CodexThirdPartyHistoryProviderBucketMigration record) {
  return modify_settings([&](AppSettings& s) {
    // value_or copies the existing record, or a fresh one, before emplace destroys the old object,
    // so markers of other migrations survive.
    s.local_migrations.emplace(s.local_migrations.value_or(LocalMigrations{}));
    s.local_migrations->codex_third_party_history_provider_bucket_v1 = std::move(record);
  });
}

Status set_codex_provider_template_migration(CodexProviderTemplateMigration record) {
  return modify_settings([&](AppSettings& s) {
    s.local_migrations.emplace(s.local_migrations.value_or(LocalMigrations{}));
    s.local_migrations->codex_provider_template_v1 = std::move(record);
  });
}

Status set_codex_legacy_official_history_bucket_migration(
    CodexLegacyOfficialHistoryBucketMigration record) {
  return modify_settings([&](AppSettings& s) {
    s.local_migrations.emplace(s.local_migrations.value_or(LocalMigrations{}));
    s.local_migrations->codex_legacy_official_history_bucket_v1 = std::move(record);
  });
}

// Tests both switches under the same guard that writes the record, so they cannot be turned off
// between test and write. Gives false when a switch is off, true once the record is saved, and the
// error if saving fails.
Result<bool> set_codex_official_history_unify_migration_if_enabled(
    CodexOfficialHistoryUnifyMigration record) {
  bool stored = false;
  TRY_VOID(modify_settings([&](AppSettings& s) {
    if (s.unify_codex_session_history && s.unify_codex_migrate_existing.value_or(false)) {
      s.local_migrations.emplace(s.local_migrations.value_or(LocalMigrations{}));
      s.local_migrations->codex_official_history_unify_v1 = std::move(record);
      stored = true;
    }
  }));
  return stored;
}

Status clear_codex_official_history_unify_migration() {
  return modify_settings([](AppSettings& s) {
    if (s.local_migrations) {
      s.local_migrations->codex_official_history_unify_v1.reset();
    }
  });
}

Status clear_codex_unify_migrate_existing() {
  return modify_settings([](AppSettings& s) { s.unify_codex_migrate_existing.reset(); });
}

// Prefers the local id if the database still knows it; otherwise the database's own current
// provider is used. A failing lookup returns its error and leaves the local id alone, since the id
// is not proven stale.
Result<std::optional<std::string>> get_effective_current_provider(const ProviderLookup& db,
                                                                  std::string_view app_id) {
  if (auto id = current_provider_setting(app_id)) {
    bool exists = TRY(db.exists(app_id, *id));
    if (exists) {
      return id;
    }
    TLOG_WARN(kT, "本地 settings 中的供应商 {} ({}) 在数据库中不存在，将清理并 fallback 到数据库",
              *id, app_id);
    // Cleared only while the key still names the stale id, so an id set meanwhile survives.
    (void)modify_settings([&](AppSettings& s) {
      // The lock was not held during the database lookup, so the slot is compared again here. The
      // result of this cleanup is ignored: if saving fails, the stale id stays and the next call
      // tries again.
      if (auto* slot = current_provider_slot(s, app_id); slot != nullptr && *slot == id) {
        slot->reset();
      }
    });
  }
  return db.current(app_id);
}

Result<std::optional<std::string>> get_effective_current_provider(const ProviderLookup& db,
                                                                  models::AppType app) {
  return get_effective_current_provider(db, models::app_type_id(app));
}

// ---- wiring and test seams --------------------------------------------------------------

SettingsStore::SettingsStore(std::shared_ptr<platform::CredentialStore> credentials)
    : credentials_(std::move(credentials)) {
  {
    // This lock must be released before the reset. Loading takes g_cred_mutex while holding the
    // cell's locks, so resetting with it held would reverse the order and could deadlock.
    std::lock_guard lock(g_cred_mutex);
    g_cred = credentials_;
  }
  // Discards anything cached earlier, so the next access loads again and fills the secrets from
  // this credential store.
  testing::reset_settings_cell();
}

SettingsStore::~SettingsStore() {
  {
    std::lock_guard lock(g_cred_mutex);
    // A store opened later may have replaced the shared pointer; closing the older one must not
    // take away the newer one's credentials.
    if (g_cred == credentials_) {
      g_cred.reset();
    }
  }
  testing::reset_settings_cell();
}

namespace testing {

// Returns the cell to its unloaded state without touching the file. Takes init_mutex first, as
// ensure_loaded does, and waits for open guards, so a thread must not call it while holding one.
void reset_settings_cell() {
  Cell& c = cell();
  std::lock_guard init(c.init_mutex);
  std::unique_lock lock(c.mutex);
  c.value = AppSettings{};
  c.loaded.store(false);
  g_change_count.fetch_add(1, std::memory_order_acq_rel);
  c.poisoned.store(false);
  g_backup_pending.store(false);
}

bool settings_backup_pending() { return g_backup_pending.load(); }

void set_read_retry_pause(std::chrono::milliseconds pause) { g_read_pause_ms.store(pause.count()); }

}  // namespace testing

}  // namespace tallowby::settings
