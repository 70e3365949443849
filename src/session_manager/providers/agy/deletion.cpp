/*
 * Deletes a conversation in stages, with the steps that can refuse placed before the first change.
 * The id and the two paths are checked as text, then the presence lock is taken and the new
 * summary file is worked out in memory. Only then are the index rows deleted, the summary file
 * replaced and the conversation's own files removed. Nothing is rolled back when a later stage
 * fails, but absent files and rows count as done, so the same call can be repeated to finish the
 * job.
 */
#include "session_manager/providers/agy/deletion.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.hpp"
#include "database/sqlite.hpp"
#include "session_manager/providers/utils.hpp"
#include "tools/antigravity/protobuf.hpp"
#include "tools/antigravity/sessions.hpp"

namespace tallowby::session_manager::providers::agy {

namespace fs = std::filesystem;
namespace ag = tools::antigravity;

namespace {

AppError text_error(std::string text) { return AppError::message(std::move(text)); }

constexpr std::string_view kOpenInAgy =
    "This conversation is open in agy. Close it there before deleting";

// The conversation's presence lock, held from the check until the lock file is removed.
class PresenceLock {
 public:
  PresenceLock() = default;
  PresenceLock(const PresenceLock&) = delete;
  PresenceLock& operator=(const PresenceLock&) = delete;
  ~PresenceLock() { release(); }

  // Opens without O_CREAT, so a missing lock file means nobody is present: the call succeeds and
  // holds nothing. Any other open error refuses the deletion, because presence could not be
  // checked.
  Status take(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      if (errno == ENOENT) {
        return {};
      }
      return check_failure(errno);
    }
    // agy may lock with flock or with a record lock: both are tried, neither waits.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      return refusal(errno);
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // An open-file-description lock belongs to fd_ rather than to the process, so closing another
    // descriptor of the same file does not drop it. The zeroed start and length cover the whole
    // file.
    if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
      return refusal(errno);
    }
    return {};
  }
  // Closing the descriptor drops both locks at once. Resetting fd_ lets the destructor run after
  // an explicit release without closing a reused descriptor number.
  void release() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  // Takes errno by value, since the close in release() may overwrite it. The three codes are the
  // ways flock and fcntl report a lock held elsewhere; others mean that the check itself failed.
  Status refusal(int err) {
    release();
    if (err == EWOULDBLOCK || err == EAGAIN || err == EACCES) {
      return fail(text_error(std::string(kOpenInAgy)));
    }
    return check_failure(err);
  }
  static Status check_failure(int err) {
    return fail(text_error(fmt::format("Cannot check whether agy is using this session: {}",
                                       std::error_code(err, std::generic_category()).message())));
  }
  int fd_ = -1;
};

Status remove_checked(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (auto text = describe_delete_failure(p, ec)) {
    return fail(text_error(*text));
  }
  return {};
}

// The summary file without the conversation's entries; none when nothing is to change.
Result<std::optional<std::string>> rewritten_summaries(const fs::path& pb, std::string_view id) {
  auto bytes = core::fs::read_file_bytes(pb);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::optional<std::string>{};
    }
    return fail(text_error(
        fmt::format("Cannot read Antigravity conversation index: {}", bytes.error().message())));
  }
  const std::string_view data = *bytes;
  std::string kept;
  bool dropped = false;
  for (std::size_t pos = 0; pos < data.size();) {
    const auto f = ag::read_protobuf_field(data, pos);
    const auto inner = f && f->number == 1 && f->wire_type == 2
                           ? ag::read_protobuf_field(f->payload, 0)
                           : std::nullopt;
    // One entry of another shape stops the whole deletion, because copying or skipping bytes that
    // were not understood could damage other conversations' entries.
    if (!inner || inner->number != 1 || inner->wire_type != 2) {
      return fail(
          text_error("Unrecognized Antigravity conversation index; delete this session in agy"));
    }
    if (inner->payload == id) {
      dropped = true;
    } else {
      // Copies from the entry's tag up to the next entry, so kept entries are not re-encoded.
      kept.append(data.substr(pos, f->next - pos));
    }
    pos = f->next;
  }
  return dropped ? std::optional<std::string>(std::move(kept)) : std::nullopt;
}

// Deletes from the three tables in one transaction, committed after the last of them, so the list
// and its companion tables do not end up disagreeing. A table absent from this database is
// skipped.
Status delete_index_rows(const fs::path& db, const std::string& id) {
  auto error = [](const AppError& e) {
    return fail(
        text_error(fmt::format("Cannot update Antigravity conversation list: {}", e.display())));
  };
  auto conn = database::Connection::open(db, {.create = false, .busy_timeout_ms = 5000});
  if (!conn) {
    return error(conn.error());
  }
  auto tx = database::Transaction::begin(*conn);
  if (!tx) {
    return error(tx.error());
  }
  for (const char* table :
       {"conversation_summaries", "conversations_fts", "conversation_parents"}) {
    auto exists =
        conn->query_i64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = ?1)", {table});
    if (!exists) {
      return error(exists.error());
    }
    if (*exists != 0) {
      // The table names come from the list above.
      auto n = conn->execute(fmt::format("DELETE FROM {} WHERE conversation_id = ?1", table), {id});
      if (!n) {
        return error(n.error());
      }
    }
  }
  if (auto st = tx->commit(); !st) {
    return error(st.error());
  }
  return {};
}

// Resolves links in the longest part of the path that exists and appends the remainder. For
// /a/b/c.db where only /a exists and links to /x, rest grows from c.db to b/c.db and the result is
// /x/b/c.db. If no parent resolves, the path comes back as given.
fs::path canonicalize_existing_prefix(const fs::path& p) {
  if (auto c = ag::canonical_or_none(p)) {
    return *c;
  }
  fs::path rest;
  for (auto cur = p; cur.has_parent_path() && cur != cur.parent_path(); cur = cur.parent_path()) {
    rest = rest.empty() ? cur.filename() : cur.filename() / rest;
    if (auto c = ag::canonical_or_none(cur.parent_path())) {
      return *c / rest;
    }
  }
  return p;
}

}  // namespace

std::optional<std::string> describe_delete_failure(const fs::path& path, std::error_code ec) {
  if (!ec || ec == std::errc::no_such_file_or_directory) {
    return std::nullopt;
  }
  return fmt::format("Failed to delete {}: {}", path.string(), ec.message());
}

Result<bool> delete_agy_session(const fs::path& brain, const fs::path& source,
                                const std::string& id) {
  if (!ag::is_valid_agy_id(id)) {
    return fail(text_error("Invalid Antigravity session ID"));
  }
  const auto expected = brain / id / ".system_generated" / "logs" / "transcript_full.jsonl";
  // The caller's source must be the very transcript that brain and id imply. The comparison is on
  // normalized text and does not touch the disk.
  if (source.lexically_normal() != expected.lexically_normal()) {
    return fail(
        text_error(fmt::format("Unexpected Antigravity session source: {}", source.string())));
  }
  // Only a folder ending in antigravity-cli/brain passes. A trailing slash makes filename() empty
  // and is refused too.
  if (brain.filename() != "brain" || brain.parent_path().filename() != "antigravity-cli") {
    return fail(text_error(
        "Delete this session in Antigravity to keep its index and summaries consistent"));
  }
  const auto cli = brain.parent_path();
  const auto lock_path = cli / "presence" / (id + ".lock");
  PresenceLock lock;
  TRY_VOID(lock.take(lock_path));
  const auto pb = cli / "jetbox_summaries_proto.pb";
  // Runs before anything is modified, so an unreadable or unrecognized summary file leaves the
  // conversation whole.
  const auto new_summaries = TRY(rewritten_summaries(pb, id));
  const auto index_db = cli / "conversation_summaries.db";
  std::error_code ec;
  if (fs::exists(index_db, ec)) {
    TRY_VOID(delete_index_rows(index_db, id));
  }
  if (new_summaries) {
    if (auto st = core::fs::write_file_atomic(pb, *new_summaries); !st) {
      return fail(text_error(
          fmt::format("Cannot update Antigravity conversation index: {}", st.error().display())));
    }
  }
  const auto db = cli / "conversations" / (id + ".db");
  // Computed while the database still exists: if the file is itself a link, its target can no
  // longer be resolved after the removal below, and the key would differ.
  const auto cache_key = canonicalize_existing_prefix(db);
  TRY_VOID(remove_checked(db));
  ag::forget_trajectory(cache_key);
  auto shm = db;
  shm.replace_extension("db-shm");
  for (const auto& p : {ag::sqlite_wal_path(db), shm, cli / "annotations" / (id + ".pbtxt")}) {
    TRY_VOID(remove_checked(p));
  }
  if (auto e = remove_path_no_follow(brain / id)) {
    if (auto text = describe_delete_failure(brain / id, e)) {
      return fail(text_error(*text));
    }
  }
  // The lock file goes last. An earlier failure returns before this point and leaves it on disk,
  // while the destructor drops the lock.
  lock.release();
  TRY_VOID(remove_checked(lock_path));
  return true;
}

}  // namespace tallowby::session_manager::providers::agy
