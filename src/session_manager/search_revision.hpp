#pragma once
// Cheap fingerprints of a session's source: a file's length and modification time (with the
// companion files some tools keep beside it). The index synchronisation re-reads a session only
// when its revision changed.

#include <cstdint>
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

}  // namespace tallowby::session_manager
