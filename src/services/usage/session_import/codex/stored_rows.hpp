#pragma once
// What the Codex importer's writer knows of the rows already stored, so that its two checks
// against earlier rows are answered from memory instead of one query per row: the request ids
// that begin "codex_session:" (only such a row can carry a Codex session row's id), and the
// imported Codex rows by their counts (the suspected-duplicate check). A run that writes only a
// few rows asks the queries (reading every stored row would cost more); once a run has made
// `load_after_checks` checks, the sets are read at the start of the next file and kept in step
// with every row the writer inserts, savepoints and commits included. Nothing else writes such
// rows while an import runs (the import lock).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.hpp"
#include "services/usage/session_import/rows.hpp"

namespace tallowby::database {
class Connection;
}

namespace tallowby::services::usage::session_import::codex {

class CodexStoredRows {
 public:
  explicit CodexStoredRows(std::size_t load_after_checks = 2000)
      : load_after_checks_(load_after_checks), want_load_(load_after_checks == 0) {}

  // `request_log_exists`, for a Codex session request id.
  Result<bool> request_id_stored(database::Connection& conn, std::string_view request_id);
  // `find_suspected_codex_duplicate`.
  Result<bool> suspected_duplicate(database::Connection& conn, std::string_view request_id,
                                   const ImportedUsageKey& key);

  // Whether both checks of this row are answered from memory (else they ask the table, which
  // must then hold every row written before).
  bool answers_from_memory(std::string_view request_id, const ImportedUsageKey& key) const;
  // The writer is about to make `checks` checks: when that reaches `load_after_checks`, the
  // sets are read at the start of the next file.
  void expect_checks(std::size_t checks);

  // A row the writer inserted in the open transaction.
  void add(const std::string& request_id, const ImportedUsageKey& key);
  // Savepoint of one file: what `add` gathers after `begin_file` goes with `forget_file`.
  void begin_file();
  void forget_file();
  // The transaction committed, or rolled back (then everything is read again on next use).
  void commit();
  void forget_uncommitted();

 private:
  struct Stored {
    std::int64_t created_at = 0;
    std::string model_lower;  // ASCII lower case, as SQLite's LOWER folds it
    std::string request_id;
  };
  using Counts = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  struct CountsHash {
    std::size_t operator()(const Counts& c) const noexcept;
  };

  Status load(database::Connection& conn);
  // Reads the sets when they are wanted and not read yet; whether they answer.
  bool ready(database::Connection& conn);
  void insert(const std::string& request_id, const ImportedUsageKey& key);
  void erase(const std::string& request_id, const ImportedUsageKey& key);

  std::size_t load_after_checks_;
  std::size_t checks_ = 0;
  bool want_load_;
  bool loaded_ = false;
  bool usable_ = false;  // false when the stored rows could not be read: every check asks SQL
  std::unordered_set<std::string> ids_;
  std::unordered_map<Counts, std::vector<Stored>, CountsHash> by_counts_;
  struct Added {
    std::string request_id;
    ImportedUsageKey key;
  };
  std::vector<Added> file_added_;
  std::size_t uncommitted_ = 0;
};

}  // namespace tallowby::services::usage::session_import::codex
