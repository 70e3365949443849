/*
 * Tracks in small JSON files which catalogue and login state Codex's folder has had and since
 * when, along with the state last acknowledged. Each recording reads a history, appends the
 * current fingerprint if it changed, trims the oldest entries and writes the file back, all under
 * one mutex. Trouble with these files is logged or read as "nothing there" instead of being
 * returned as an error.
 */
#include "tools/codex/client_generations.hpp"

#include <chrono>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/toml_doc.hpp"
#include "live/engine.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/login.hpp"
#include "tools/codex/projection.hpp"

namespace tallowby::tools::codex {

namespace {

constexpr const char* kClientGenerationsLog = "tallowby_lib::services::provider::codex_client_catalog";

// All or nothing: a single bad entry rejects the whole history. A negative or fractional sinceMs
// is bad too, since just unsigned integers pass.
std::expected<std::vector<Generation>, std::string> parse_history(const json::Value& v) {
  if (!v.is_array()) {
    return std::unexpected("invalid type: expected a sequence");
  }
  std::vector<Generation> out;
  for (const json::Value& e : v) {
    auto fp = e.is_object() ? e.find("fingerprint") : e.end();
    auto since = e.is_object() ? e.find("sinceMs") : e.end();
    if (!e.is_object() || fp == e.end() || !fp->is_string() || since == e.end() ||
        !since->is_number_unsigned()) {
      return std::unexpected("invalid generation entry");
    }
    out.push_back({fp->get<std::string>(), since->get<std::uint64_t>()});
  }
  return out;
}

Status write_sorted(const std::filesystem::path& path, const json::Value& value) {
  TRY_VOID(core::fs::create_dir_all_checked(path.parent_path()));
  return core::fs::write_json_file(path, value);
}

}  // namespace

// The mutex is created on first use, which the language makes thread-safe. It is not recursive, so
// code holding it must not call the record functions below, which lock it themselves.
std::mutex& client_files_mutex() {
  static std::mutex m;
  return m;
}

// An unreadable config, one that does not refer to the program's catalogue, and a catalogue that
// cannot be read all give "none", so moving between these states does not register as a change.
// Otherwise the text itself is hashed, and even a whitespace edit counts.
std::string codex_catalog_fingerprint(const std::filesystem::path& codex_dir) {
  auto text = read_codex_config_text(codex_dir);
  if (!text || !config_references_program_catalog(*text)) {
    return "none";
  }
  auto bytes = live::read_live_text(codex_catalog_path(codex_dir));
  if (!bytes || !*bytes) {
    return "none";
  }
  return core::fs::sha256_hex(**bytes);
}

std::vector<Generation> record_codex_client_generation(const std::filesystem::path& history_file,
                                                       std::string_view fingerprint,
                                                       std::uint64_t now_ms) {
  std::lock_guard lock(client_files_mutex());
  std::vector<Generation> history;
  auto text = live::read_live_text(history_file);
  // Two layers are tested: a failed read is logged further down, whereas a file with no content to
  // return silently starts an empty history.
  if (text && *text) {
    auto parsed = json::parse(**text);
    auto read = parsed ? parse_history(*parsed)
                       : std::expected<std::vector<Generation>, std::string>(
                             std::unexpected(parsed.error().display()));
    if (read) {
      history = std::move(*read);
    } else {
      TLOG_WARN(kClientGenerationsLog, "Codex 客户端状态的变化记录 {} 无法解析，当作空的: {}",
                history_file.string(), read.error());
    }
  } else if (!text) {
    TLOG_WARN(kClientGenerationsLog, "Codex 客户端状态的变化记录 {} 无法解析，当作空的: {}",
              history_file.string(), text.error().display());
  }
  // Just the newest entry is compared. An unchanged state keeps its original time and causes no
  // write, while going from A to B and back to A records three entries.
  if (!history.empty() && history.back().fingerprint == fingerprint) {
    return history;
  }
  history.push_back({std::string(fingerprint), now_ms});
  if (history.size() > kMaxGenerations) {
    // Drops from the front, where the oldest entries are. A file with three entries too many loses
    // its first three.
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - kMaxGenerations));
  }
  json::Value out = json::Value::array();
  for (const Generation& g : history) {
    out.push_back(json::Value{{"fingerprint", g.fingerprint}, {"sinceMs", g.since_ms}});
  }
  // After a failed write the caller still gets the updated history, although it was not stored.
  if (auto st = write_sorted(history_file, out); !st) {
    TLOG_WARN(kClientGenerationsLog, "记录 Codex 客户端状态的变化失败: {}", st.error().display());
  }
  return history;
}

void record_codex_client_generations(const std::filesystem::path& app_dir,
                                     const std::filesystem::path& codex_dir, std::uint64_t now_ms) {
  record_codex_client_generation(app_dir / kCatalogHistoryFile,
                                 codex_catalog_fingerprint(codex_dir), now_ms);
  // Without an account fingerprint the login history is left as it is; no "none" entry is added,
  // unlike for the catalogue.
  if (auto account = codex_client_account_fingerprint(codex_dir)) {
    record_codex_client_generation(app_dir / kLoginHistoryFile, *account, now_ms);
  }
}

std::optional<ClientAck> read_codex_client_ack(const std::filesystem::path& app_dir) {
  auto value = core::fs::read_json_file(app_dir / kClientAckFile);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  auto catalog = value->find("catalog");
  if (catalog == value->end() || !catalog->is_string()) {
    return std::nullopt;
  }
  ClientAck ack{catalog->get<std::string>(), std::nullopt};
  // A missing or null login is a valid acknowledgement without one, which is the form the writer
  // produces by omitting the key. A login of another type discards the whole acknowledgement.
  if (auto login = value->find("login"); login != value->end() && !login->is_null()) {
    if (!login->is_string()) {
      return std::nullopt;
    }
    ack.login = login->get<std::string>();
  }
  return ack;
}

void write_codex_client_ack(const std::filesystem::path& app_dir, const ClientAck& ack) {
  json::Value out{{"catalog", ack.catalog}};
  if (ack.login) {
    out["login"] = *ack.login;
  }
  if (auto st = write_sorted(app_dir / kClientAckFile, out); !st) {
    TLOG_WARN(kClientGenerationsLog, "记录 Codex 客户端提示的确认失败: {}", st.error().display());
  }
}

std::uint64_t system_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time; it
  // becomes 0 instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tallowby::tools::codex
