#pragma once
// Cheap fingerprints of a session's source: a file's length and modification time (with the
// companion files some tools keep beside it). The index synchronisation re-reads a session only
// when its revision changed.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/result.hpp"
#include "session_manager/content.hpp"

namespace tallowby::session_manager {

// The stored form: nanoseconds since 1970 (absent when unknown) and a length.
struct SourceRevision {
  std::optional<std::int64_t> stamp;
  std::int64_t len = 0;
  friend bool operator==(const SourceRevision&, const SourceRevision&) = default;
};

Result<SourceRevision> source_revision(const ContentSource& source);

// The state of one synchronisation pass for database sources: read-only connections and the
// revisions computed per database. Dropping it hands the revisions to the process-wide cache,
// where they are reused while the database file and its write-ahead log are unchanged.
class SearchRevisionContext {
 public:
  SearchRevisionContext();
  ~SearchRevisionContext();
  SearchRevisionContext(const SearchRevisionContext&) = delete;
  SearchRevisionContext& operator=(const SearchRevisionContext&) = delete;
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// A digest over one session's rows of the tool's database; its stamp is always negative.
Result<SourceRevision> session_search_revision(SearchRevisionContext& context,
                                               const ContentSource& source);

}  // namespace tallowby::session_manager
