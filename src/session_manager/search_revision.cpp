#include "session_manager/search_revision.hpp"

#include <chrono>

namespace tallowby::session_manager {

namespace fs = std::filesystem;

namespace {

struct Signature {
  std::uint64_t len = 0;
  std::optional<fs::file_time_type> time;
  void add(std::uint64_t n, std::optional<fs::file_time_type> t) {
    len = n > UINT64_MAX - len ? UINT64_MAX : len + n;
    if (t && (!time || *t > *time)) {
      time = t;
    }
  }
};

std::optional<fs::file_time_type> mtime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  return ec ? std::nullopt : std::optional(t);
}

Result<Signature> source_signature(const ContentSource& source) {
  Signature sig;
  std::error_code ec;
  if (const auto* db = std::get_if<DatabaseSource>(&source.kind)) {
    const auto len = fs::file_size(db->database, ec);
    if (ec) {
      return fail(AppError::io(db->database.string(), ec));
    }
    sig.add(len, mtime(db->database));
    auto wal = db->database;
    wal += "-wal";
    const auto wal_len = fs::file_size(wal, ec);
    if (!ec) {
      sig.add(wal_len, mtime(wal));
    }
    return sig;
  }
  const auto& path = std::get<FileSource>(source.kind).path;
  const auto st = fs::symlink_status(path, ec);
  if (ec) {
    return fail(AppError::io(path.string(), ec));
  }
  const auto t = fs::last_write_time(path, ec);
  if (ec) {
    return fail(AppError::io(path.string(), ec));
  }
  if (fs::is_directory(st)) {
    sig.add(0, t);
    fs::directory_iterator it(path, ec);
    if (ec) {
      return fail(AppError::io(path.string(), ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        break;
      }
      std::error_code e2;
      const auto n = it->is_regular_file(e2) ? it->file_size(e2) : 0;
      sig.add(n + 1, mtime(it->path()));
    }
    return sig;
  }
  const auto len = fs::file_size(path, ec);
  if (ec) {
    return fail(AppError::io(path.string(), ec));
  }
  sig.add(len, t);
  return sig;
}

}  // namespace

Result<SourceRevision> source_revision(const ContentSource& source) {
  auto sig = TRY(source_signature(source));
  if (source.provider_id == "grokbuild") {
    if (const auto* f = std::get_if<FileSource>(&source.kind)) {
      const auto chat = f->path.parent_path() / "chat_history.jsonl";
      std::error_code ec;
      const auto n = fs::file_size(chat, ec);
      if (!ec) {
        sig.add(n, mtime(chat));
      }
    }
  }
  SourceRevision rev;
  rev.len = sig.len > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                            : static_cast<std::int64_t>(sig.len);
  if (sig.time) {
    const auto sys = std::chrono::file_clock::to_sys(*sig.time);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch());
    if (ns.count() >= 0) {
      rev.stamp = ns.count();
    }
  }
  return rev;
}

}  // namespace tallowby::session_manager
