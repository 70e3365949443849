/*
 * Turns the local database and skills folder into three in-memory artifacts, and puts a downloaded
 * pair of them back. Building exports the SQL, walks the skills folder into a reproducible archive
 * and then derives the manifest and its hash from the plain bytes. Applying checks the SQL text,
 * extracts the archive into a temporary folder beside the store, swaps it in by renames and then
 * imports the SQL. The old skills tree waits in that temporary folder's "previous" until the
 * import has succeeded, so the database step must come last. The skills lock is held for reading
 * during a build and for writing during an apply.
 */
#include "services/sync/snapshot.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/sql_export.hpp"
#include "database/sql_import.hpp"
#include "platform/zip_archive.hpp"
#include "services/skills/archive.hpp"
#include "services/skills/store.hpp"
#include "services/skills/tree.hpp"
#include "services/sync/crypto.hpp"

namespace tallowby::services::sync {

namespace {

// Bytes read from an archive entry at a time. The extraction limit is tested once per piece, so at
// most this much decompressed data is held beyond what was already accepted.
constexpr std::size_t kCopyChunk = 16 * 1024;

std::string path_text(const fs::path& p) { return p.string(); }

AppError snapshot_localized(std::string key, std::string zh, std::string en) {
  return AppError::localized(std::move(key), std::move(zh), std::move(en));
}

// For failures with no system error text of their own: the path and code are kept, but the source
// text becomes the given sentence.
AppError io_with_text(const fs::path& p, std::errc code, std::string_view text) {
  AppError e = AppError::io(path_text(p), std::make_error_code(code));
  e.source = std::string(text);
  return e;
}

// An empty `env.skills_dir` function falls back to the skill store's own folder, so an environment
// can point the sync elsewhere. A failed lookup is wrapped in a localized error that carries the
// original text.
Result<fs::path> find_skills_dir(const SnapshotEnv& env) {
  auto dir = env.skills_dir ? env.skills_dir() : skills::skills_store_dir();
  if (!dir) {
    const std::string why = dir.error().display();
    return fail(snapshot_localized("webdav.sync.skills_ssot_dir_failed",
                          fmt::format("获取 Skills SSOT 目录失败: {}", why),
                          fmt::format("Failed to resolve Skills SSOT directory: {}", why)));
  }
  return std::move(*dir);
}

// ---- skills.zip --------------------------------------------------------------------------

struct ZipWalk {
  // Canonical form of the skills folder. Children are resolved to canonical paths too, so a prefix
  // comparison tells whether a link leads outside.
  fs::path root;
  // Canonical folders already entered. A link back to a parent finds its target here, which is
  // what ends the recursion.
  std::set<fs::path> visited;
  // Archive names with their contents, in the order they are written. A folder has a trailing "/"
  // and empty contents; all file bytes stay in memory until the archive is built.
  std::vector<std::pair<std::string, std::string>> entries;
};

// Whether the folder's canonical form was new to `visited`.
Result<bool> mark_visited(const fs::path& dir, std::set<fs::path>& visited) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) {
    return fail(AppError::io(path_text(dir), ec));
  }
  return visited.insert(std::move(canonical)).second;
}

// Purely lexical: with root "/s", the path "/s/a/b.md" gives "a/b.md". A path that does not start
// with `root` is an error, because the name would otherwise climb out with "..".
Result<std::string> relative_entry_name(const fs::path& root, const fs::path& p) {
  if (!skills::path_starts_with(p, root)) {
    const std::string why = path_text(p);
    return fail(snapshot_localized("webdav.sync.zip_relative_path_failed",
                          fmt::format("生成 ZIP 相对路径失败: {}", why),
                          fmt::format("Failed to build relative ZIP path: {}", why)));
  }
  std::string name = core::utf8_lossy(p.lexically_relative(root).generic_string());
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// Goes depth first and adds each folder's entry before its contents. `dir` has to be the root or
// an already resolved folder below it, and the caller has to have marked it as visited.
Status walk_skills_dir(ZipWalk& walk, const fs::path& dir) {
  // Collected before anything is handled, because a directory iterator gives no defined order and
  // the archive needs a fixed one.
  std::vector<fs::directory_entry> children;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    children.push_back(*it);
  }
  // An error while listing also ends the loop above, so it is tested here: a partly read folder
  // fails the backup instead of producing an archive that silently lacks files.
  if (ec) {
    return fail(AppError::io(path_text(dir), ec));
  }
  // Compares the raw bytes of the names, independent of locale: "B.md" comes before "a.md".
  std::stable_sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& child : children) {
    const fs::path& own = child.path();
    // Applies at every depth, and a hidden folder is left out with everything below it.
    if (own.filename().string().starts_with('.')) {
      continue;
    }
    std::error_code cec;
    fs::path resolved = fs::canonical(own, cec);
    // Two cases share this failure. A link that leads nowhere is skipped with a warning; anything
    // else keeps its own path, so that the read or listing further down reports the real error.
    if (cec) {
      std::error_code lec;
      if (fs::is_symlink(own, lec)) {
        TLOG_WARN(kArchiveLogTarget, "[WebDAV] Skipping unresolvable link in skills: {}: {}",
                  path_text(own), cec.message());
        continue;
      }
      // Without this `resolved` would be empty, and the later error would name no path.
      resolved = own;
    } else if (!skills::path_starts_with(resolved, walk.root)) {
      TLOG_WARN(kArchiveLogTarget, "[WebDAV] Skipping symlink outside skills root: {}",
                path_text(own));
      continue;
    }
    std::error_code dec;
    // A failed query also gives false, so the item is then read as a file and that read decides
    // whether the walk fails.
    const bool is_dir = fs::is_directory(resolved, dec);
    if (!is_dir) {
      // A file is stored under the name it was found by, with the bytes of the file it resolves
      // to. Two links to one file therefore give two full entries.
      std::string name = TRY(relative_entry_name(walk.root, own));
      auto bytes = core::fs::read_file_bytes(resolved);
      if (!bytes) {
        return fail(AppError::io(path_text(resolved), bytes.error()));
      }
      walk.entries.emplace_back(std::move(name), std::move(*bytes));
      continue;
    }
    // Marked before descending, so a cycle is cut at the second encounter instead of after another
    // round.
    if (!TRY(mark_visited(resolved, walk.visited))) {
      TLOG_WARN(kArchiveLogTarget, "[WebDAV] Skipping already visited directory: {}",
                path_text(resolved));
      continue;
    }
    // Unlike a file, a folder is named by its resolved place. If "a" links to the sibling "z",
    // sorting reaches "a" first and stores "z/" with its contents; the real "z" is then skipped as
    // visited.
    std::string name = TRY(relative_entry_name(walk.root, resolved));
    // The explicit folder entry keeps a folder that has no files in it.
    walk.entries.emplace_back(name + "/", std::string());
    TRY_VOID(walk_skills_dir(walk, resolved));
  }
  return {};
}

// ---- restore -----------------------------------------------------------------------------

AppError rename_error(const fs::path& from, const fs::path& to, std::error_code ec) {
  return AppError::io_context(
      fmt::format("移动 Skills 目录失败（{} → {}） (Failed to move skills directory ({} -> {}))",
                  path_text(from), path_text(to), path_text(from), path_text(to)),
      ec);
}

// A failed cleanup is only logged: by the time this is called the outcome of the restore is
// settled, and a leftover folder must not change it.
void remove_restore_temp_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    TLOG_WARN(kArchiveLogTarget, "[Sync] Skills restore cleanup failed at {}: {}", path_text(dir),
              ec.message());
  }
}

// The skills' recursive copy, leaving out (with a warning) a link that resolves nowhere: a
// dangling link in the skills folder never stops a backup or a restore.
Status copy_dir_tree(const fs::path& from, const fs::path& to) {
  return skills::copy_dir_recursive(
      from, to,
      {.on_unresolvable_link = [](const fs::path& link, const std::error_code& why) {
        TLOG_WARN(kArchiveLogTarget, "[WebDAV] Skipping unresolvable link in skills: {}: {}",
                  path_text(link), why.message());
      }});
}

// Tries up to 16 random names and gives up with `file_exists` when all of them are taken. Any
// other error ends the attempts at once.
Result<fs::path> make_replacement_dir(const fs::path& parent) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = parent / (".skills-restore-" + skills::random_alnum(6));
    std::error_code ec;
    // `create_directory` answers false without an error when the folder already exists. That case
    // has to be retried like a name clash, since a folder made by someone else must not be used.
    if (fs::create_directory(dir, ec)) {
      return dir;
    }
    if (ec && ec != std::errc::file_exists) {
      return fail(AppError::io(path_text(parent), ec));
    }
  }
  return fail(AppError::io(path_text(parent), std::make_error_code(std::errc::file_exists)));
}

AppError zip_entry_read_failed(std::string_view why) {
  return snapshot_localized("webdav.sync.skills_zip_entry_read_failed",
                   fmt::format("读取 ZIP 项失败: {}", why),
                   fmt::format("Failed to read ZIP entry: {}", why));
}

AppError zip_too_large(const RestoreLimits& limits) {
  const auto mb = whole_mib(limits.max_extracted_bytes);
  return snapshot_localized("webdav.sync.skills_zip_too_large",
                   fmt::format("skills.zip 解压后体积超过上限（{} MB）", mb),
                   fmt::format("skills.zip extracted size exceeds limit ({} MB)", mb));
}

// Copies one entry in pieces, charging `total` against the limit before a piece is written.
Status extract_file(zip_t* za, zip_uint64_t index, const fs::path& out_path,
                    const RestoreLimits& limits, std::uint64_t& total) {
  // From here each exit has to close the entry: the one early return does so itself, and the loop
  // leaves through `break` to the shared close below.
  zip_file_t* file = zip_fopen_index(za, index, 0);
  if (file == nullptr) {
    return fail(zip_entry_read_failed(zip_strerror(za)));
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) {
    zip_fclose(file);
    return fail(AppError::io(path_text(out_path), std::make_error_code(std::errc::io_error)));
  }
  char buf[kCopyChunk];
  Status result;
  for (;;) {
    // Negative means a read or decompression error, zero the end of the entry.
    const zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      result = fail(AppError::io(path_text(out_path), std::make_error_code(std::errc::io_error)));
      break;
    }
    if (n == 0) {
      break;
    }
    const auto piece = static_cast<std::uint64_t>(n);
    // Compares with the room left instead of adding, so the sum cannot overflow. With a limit of
    // 100 and 90 already written, a piece of 20 exceeds the remaining 10 and is refused. What
    // counts are the bytes really decompressed, not the size an entry declares.
    if (piece > limits.max_extracted_bytes - std::min(total, limits.max_extracted_bytes) ||
        total > limits.max_extracted_bytes) {
      result = fail(zip_too_large(limits));
      break;
    }
    // Belongs to the caller and runs on across entries, which makes the limit one for the whole
    // archive.
    total += piece;
    out.write(buf, static_cast<std::streamsize>(n));
    if (!out) {
      result = fail(AppError::io(path_text(out_path), std::make_error_code(std::errc::io_error)));
      break;
    }
  }
  zip_fclose(file);
  return result;
}

// Writes into `dest` as it goes and leaves partial output behind on failure; the caller removes
// the temporary folder. Only the number of entries is checked up front, while the size limit is
// enforced during the copying.
Status extract_archive_to(std::string_view archive, const fs::path& dest,
                          const RestoreLimits& limits) {
  zip_error_t err;
  zip_error_init(&err);
  // The zero means libzip neither copies nor frees the buffer, so `archive` has to stay alive for
  // as long as the handle is open.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  zip_t* za = src == nullptr ? nullptr : zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    const std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    // A successful open takes over the source; after a failed one it is still ours to free. The
    // error text is copied beforehand because `zip_error_fini` releases it.
    zip_source_free(src);
    return fail(snapshot_localized("webdav.sync.skills_zip_parse_failed",
                          fmt::format("解析 skills.zip 失败: {}", why),
                          fmt::format("Failed to parse skills.zip: {}", why)));
  }
  zip_error_fini(&err);
  // Discarding closes the handle without trying to write, which is all a read-only archive needs,
  // and it covers every return below.
  std::unique_ptr<zip_t, decltype(&zip_discard)> owner(za, zip_discard);
  // Created even for an archive without entries: the swap renames this folder into place and would
  // fail if it did not exist.
  TRY_VOID(core::fs::create_dir_all_checked(dest));
  const auto count = static_cast<std::uint64_t>(zip_get_num_entries(za, 0));
  if (count > limits.max_entries) {
    return fail(snapshot_localized(
        "webdav.sync.skills_zip_too_many_entries",
        fmt::format("skills.zip 条目数过多（{}），上限 {}", count, limits.max_entries),
        fmt::format("skills.zip has too many entries ({}), limit is {}", count,
                    limits.max_entries)));
  }
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The flag is tested as well because `st.name` may only be used when libzip marks it as filled
    // in.
    if (zip_stat_index(za, i, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return fail(zip_entry_read_failed(zip_strerror(za)));
    }
    const std::string_view name(st.name);
    // A name that `safe_entry_name` gives no path for is passed over without an error, and the
    // remaining entries are still extracted.
    const auto safe = skills::safe_entry_name(name);
    if (!safe) {
      continue;
    }
    const fs::path out_path = dest / *safe;
    // Both separators mark a folder, so an entry named "a\\" is not opened as a file.
    if (name.ends_with('/') || name.ends_with('\\')) {
      TRY_VOID(core::fs::create_dir_all_checked(out_path));
      continue;
    }
    // An archive may list "a/b.md" without an entry for "a/", so the parent cannot be assumed to
    // exist.
    TRY_VOID(core::fs::create_dir_all_checked(out_path.parent_path()));
    TRY_VOID(extract_file(za, i, out_path, limits, total));
  }
  return {};
}

}  // namespace

// A missing folder is no error: the walk is skipped and the archive is built from an empty list,
// so a device without skills can still make a snapshot.
Result<std::string> zip_skills_dir(const fs::path& skills_dir) {
  ZipWalk walk;
  std::error_code ec;
  (void)fs::status(skills_dir, ec);
  if (!ec && fs::exists(skills_dir, ec)) {
    std::error_code cec;
    walk.root = fs::canonical(skills_dir, cec);
    if (cec) {
      walk.root = skills_dir;
    }
    // The root is registered first, so that a link inside it pointing back to the root is skipped
    // rather than packed again.
    TRY(mark_visited(walk.root, walk.visited));
    TRY_VOID(walk_skills_dir(walk, walk.root));
  }
  // Fixed entry times together with the sorted walk make unchanged skills give the same bytes, and
  // so the same artifact metadata.
  auto zip = platform::build_zip(walk.entries, {.fixed_time = true});
  if (!zip) {
    const std::string why = zip.error().display();
    return fail(snapshot_localized("webdav.sync.skills_zip_write_failed",
                          fmt::format("写入 skills.zip 失败: {}", why),
                          fmt::format("Failed to write skills.zip: {}", why)));
  }
  return std::move(*zip);
}

namespace {

// A replacement folder beside `target`, so that every move is a rename on one volume.
Result<fs::path> replacement_dir_for(const fs::path& target) {
  // A bare relative name such as "skills" has an empty parent and is refused, since there is no
  // folder named in which to place the replacement.
  const fs::path parent = target.parent_path();
  if (parent.empty()) {
    return fail(io_with_text(target, std::errc::invalid_argument, "Skills path has no parent"));
  }
  return make_replacement_dir(parent);
}

// Moves `temp`/new in place of `target`, the old tree (when there is one) to `temp`/previous,
// and answers whether there was one; `temp` is then the caller's. On failure `target` is as it
// was and `temp` removed, except when the old tree cannot be moved back either: `temp` stays,
// with the old tree in "previous".
Result<bool> swap_in_new_tree(const fs::path& temp, const fs::path& target) {
  const fs::path incoming = temp / "new";
  const fs::path previous = temp / "previous";
  std::error_code lec;
  // Looks at the path itself without following a link, so a dangling link in the target's place
  // still counts as something to move aside.
  const bool had_old = fs::exists(fs::symlink_status(target, lec));
  if (had_old) {
    if (auto ec = core::fs::rename_path(target, previous)) {
      remove_restore_temp_dir(temp);
      return fail(rename_error(target, previous, ec));
    }
  }
  const auto moved = core::fs::rename_path(incoming, target);
  // `rename_path` gives an error code, so a false value here means the rename succeeded.
  if (!moved) {
    return had_old;
  }
  AppError first = rename_error(incoming, target, moved);
  if (had_old) {
    // The target is empty at this moment, so the old tree is moved back. If that fails as well,
    // this return deliberately skips the cleanup below, which would delete the tree that the
    // message points to.
    if (auto back = core::fs::rename_path(previous, target)) {
      const std::string kept = path_text(previous);
      const std::string why = first.display();
      const std::string back_why = rename_error(previous, target, back).display();
      return fail(snapshot_localized(
          "webdav.sync.skills_replace_and_rollback_failed",
          fmt::format("替换 Skills 失败: {}; 回滚也失败: {}; 原 Skills 保留在 {}", why, back_why,
                      kept),
          fmt::format("Skills replacement failed: {}; rollback also failed: {}; original skills "
                      "retained at {}",
                      why, back_why, kept)));
    }
  }
  remove_restore_temp_dir(temp);
  return fail(std::move(first));
}

// The archive extracted straight into a replacement folder beside `skills_dir` and swapped in.
struct SwappedSkills {
  fs::path temp;  // holds the old tree in "previous" when `had_old`
  bool had_old = false;
};

// Extraction finishes completely before the store is touched, so a damaged or oversized archive
// costs nothing but the temporary folder. On success the caller owns `temp` and decides when the
// old tree may go.
Result<SwappedSkills> swap_in_archive(std::string_view archive, const fs::path& skills_dir,
                                      const RestoreLimits& limits) {
  const fs::path temp = TRY(replacement_dir_for(skills_dir));
  if (auto extracted = extract_archive_to(archive, temp / "new", limits); !extracted) {
    remove_restore_temp_dir(temp);
    return fail(std::move(extracted.error()));
  }
  // No cleanup is needed when this fails, because `swap_in_new_tree` has already removed `temp` or
  // kept it on purpose.
  const bool had_old = TRY(swap_in_new_tree(temp, skills_dir));
  return SwappedSkills{.temp = temp, .had_old = had_old};
}

// After a failed import: the restored tree out of the way, the old one (if any) back in place.
Status put_back_previous_skills(const SwappedSkills& swapped, const fs::path& skills_dir) {
  // The restored tree goes into the temporary folder instead of being deleted, so it can still be
  // moved back if the old one does not return. Without an old tree the store path ends up absent,
  // as it was before.
  const fs::path restored = swapped.temp / "restored";
  if (auto ec = core::fs::rename_path(skills_dir, restored)) {
    return fail(rename_error(skills_dir, restored, ec));
  }
  if (swapped.had_old) {
    const fs::path previous = swapped.temp / "previous";
    if (auto ec = core::fs::rename_path(previous, skills_dir)) {
      // Leave the store with the restored skills rather than none.
      (void)core::fs::rename_path(restored, skills_dir);
      return fail(rename_error(previous, skills_dir, ec));
    }
  }
  return {};
}

}  // namespace

// The source is checked before a temporary folder is made, so a bad source changes nothing on
// disk. Its status follows links, so a link to a folder is accepted.
Status replace_skills_dir(const std::optional<fs::path>& source, const fs::path& target) {
  if (source) {
    std::error_code ec;
    const auto st = fs::status(*source, ec);
    if (ec) {
      return fail(AppError::io(path_text(*source), ec));
    }
    if (!fs::is_directory(st)) {
      return fail(io_with_text(*source, std::errc::not_a_directory,
                               "Skills source is not a directory"));
    }
  }
  const fs::path temp = TRY(replacement_dir_for(target));
  // With no source the target is to disappear. It is renamed away first, so it vanishes in one
  // step and not file by file; a target that does not exist counts as success.
  if (!source) {
    const fs::path previous = temp / "previous";
    std::error_code lec;
    if (fs::exists(fs::symlink_status(target, lec))) {
      if (auto ec = core::fs::rename_path(target, previous)) {
        remove_restore_temp_dir(temp);
        return fail(rename_error(target, previous, ec));
      }
    }
    remove_restore_temp_dir(temp);
    return {};
  }
  // The slow copy happens while the target is still in place; only the renames afterwards touch
  // it.
  if (auto copied = copy_dir_tree(*source, temp / "new"); !copied) {
    remove_restore_temp_dir(temp);
    return copied;
  }
  // Whether there was an old tree does not matter here, since the temporary folder is deleted
  // either way.
  TRY(swap_in_new_tree(temp, target));
  remove_restore_temp_dir(temp);
  return {};
}

// There is no later step that could fail, so the old tree is dropped right after the swap.
// `apply_snapshot` keeps it longer for its import.
Status restore_skills_from_zip(std::string_view archive, const fs::path& skills_dir,
                               const RestoreLimits& limits) {
  const SwappedSkills swapped = TRY(swap_in_archive(archive, skills_dir, limits));
  remove_restore_temp_dir(swapped.temp);
  return {};
}

// The limit itself is allowed: with 536,870,912 as limit, that many bytes pass and one more is
// refused.
Status check_sql_backup_size(std::uint64_t size, std::uint64_t limit) {
  if (size > limit) {
    const auto mb = whole_mib(limit);
    return fail(snapshot_localized("backup.sql.too_large", fmt::format("SQL 文件过大，超过 {} MB 上限", mb),
                          fmt::format("SQL import exceeds the {} MB size limit", mb)));
  }
  return {};
}

// The read lock spans both the database export and the skills archive, so a holder of the write
// lock cannot change the skills between the two.
Result<SnapshotArtifacts> build_snapshot(const SnapshotEnv& env, std::string_view passphrase) {
  auto guard = env.skills_lock.read();
  SnapshotArtifacts out;
  out.db_sql = TRY(database::export_sql_for_sync(env.db));
  const fs::path skills_dir = TRY(find_skills_dir(env));
  out.skills_zip = TRY(zip_skills_dir(skills_dir));

  SyncManifest manifest;
  manifest.format = std::string(kSyncFormat);
  manifest.version = kSyncProtocolVersion;
  manifest.db_compat_version = kDbCompatVersion;
  // Both metadata entries describe the plain bytes. Encryption comes later in the upload and does
  // not alter them.
  manifest.artifacts.emplace(std::string(kDbArtifact), artifact_meta_of(out.db_sql));
  manifest.artifacts.emplace(std::string(kSkillsArtifact), artifact_meta_of(out.skills_zip));
  // A passphrase that is empty after trimming counts as none, and the manifest then gets no
  // encryption block.
  const std::string pass = trim_passphrase(passphrase);
  if (!pass.empty()) {
    auto block = make_sync_key_check(pass);
    if (!block) {
      return fail(
          AppError::config(fmt::format("Failed to compute encryption key check: {}", block.error())));
    }
    manifest.encryption = std::move(*block);
  }
  // Derived from the artifacts alone, so the device name and time set below do not influence it.
  manifest.snapshot_id = snapshot_id_of(manifest.artifacts);
  manifest.device_name = resolve_device_name(env.device);
  manifest.created_at = manifest_created_at(std::chrono::system_clock::now());
  // Serialized once, and the hash is taken over exactly these bytes. They have to be uploaded
  // unchanged, because a download hashes the manifest as it arrives.
  out.manifest_bytes = write_manifest(manifest);
  out.manifest_hash = core::crypto::hex_lower(core::crypto::sha256(out.manifest_bytes));
  return out;
}

// Text and size are checked before the lock is taken and before any file moves. After that the
// order is swap, import, then deletion of the old tree, so each failure can still be undone.
Status apply_snapshot(const SnapshotEnv& env, std::string_view db_sql, std::string_view skills_zip,
                      const RestoreLimits& limits) {
  if (const auto bad = core::first_invalid_utf8(db_sql); bad != std::string_view::npos) {
    const std::string why = fmt::format("invalid utf-8 sequence at byte {}", bad);
    return fail(snapshot_localized("sync.sql_not_utf8", fmt::format("SQL 非 UTF-8: {}", why),
                          fmt::format("SQL is not valid UTF-8: {}", why)));
  }
  TRY_VOID(check_sql_backup_size(db_sql.size(), kMaxSqlImportBytes));
  auto guard = env.skills_lock.write();
  const fs::path skills_dir = TRY(find_skills_dir(env));

  // The old tree is kept, moved aside beside the store, until the import has succeeded.
  const SwappedSkills swapped = TRY(swap_in_archive(skills_zip, skills_dir, limits));

  auto imported = database::import_sql_backup(env.db, db_sql, database::kSyncKeptTables);
  // Success is the first point at which the old skills may be deleted.
  if (imported) {
    remove_restore_temp_dir(swapped.temp);
    return {};
  }
  // Saved before the rollback, so that the caller learns why the import failed even when the
  // skills go back without trouble.
  AppError import_error = std::move(imported.error());
  auto rolled_back = put_back_previous_skills(swapped, skills_dir);
  if (rolled_back) {
    remove_restore_temp_dir(swapped.temp);
    return fail(std::move(import_error));
  }
  const std::string why = import_error.display();
  const std::string back_why = rolled_back.error().display();
  // On this path the temporary folder is not removed, since the previous tree may still lie in it
  // and its location is part of the message.
  const std::string kept = path_text(swapped.temp / "previous");
  return fail(snapshot_localized(
      "sync.db_import_and_rollback_failed",
      fmt::format("导入数据库失败: {}; 同时回滚 Skills 失败: {}; 导入前的 Skills 快照保留在 {}", why,
                  back_why, kept),
      fmt::format("Database import failed: {}; skills rollback also failed: {}; pre-import skills "
                  "snapshot retained at {}",
                  why, back_why, kept)));
}

}  // namespace tallowby::services::sync
