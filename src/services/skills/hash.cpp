/*
 * Computes SHA-256 fingerprints of skill folders in two forms. The tree form covers each entry
 * below the folder, with links hashed as links; the content form follows links, leaves out dot
 * names and hashes only file paths and bytes. Both first gather paths recursively, then sort them
 * and feed one digest, so the order in which the filesystem lists entries does not reach the
 * digest through the feeding order. The local lookup at the end hands back a stored hash when it
 * has one and computes the content form only when it does not.
 */
#include "services/skills/hash.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "services/skills/store.hpp"
#include "services/skills/tree.hpp"
#include "core/fs.hpp"

namespace tallowby::services::skills {

namespace {

// Holds one running digest. hex() finalises the context, so it must be the last call on an object;
// SHA-256 gives 32 bytes, hence 64 lowercase digits.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // The explicit length of 1 matters: a view built from the bare literal would stop at the NUL and
  // be empty, and the separator would vanish.
  void zero() { update(std::string_view("\0", 1)); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
      s += fmt::format("{:02x}", out[i]);
    }
    return s;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Streams the file into the digest; false on a read failure.
bool feed_file(Sha256& sha, const fs::path& file) {
  std::ifstream in;
  if (core::fs::open_regular_stream(file, in)) {
    return false;
  }
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets the fail bit, yet its bytes count. A
    // 70000-byte file arrives as 65536 and then 4464 bytes.
    if (in.gcount() > 0) {
      sha.update(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
    }
  }
  // The loop also ends on a read error; only reaching the end of the file means all bytes were
  // hashed.
  return in.eof();
}

// Paths go into the digest relative to the hashed folder, so moving that folder elsewhere leaves
// its hash unchanged.
std::string relative_text(const fs::path& p, const fs::path& base) {
  std::string s;
  if (path_starts_with(p, base)) {
    s = p.lexically_relative(base).generic_string();
  } else {
    s = p.generic_string();
  }
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Component-wise order, each component by its bytes.
bool path_less(const fs::path& a, const fs::path& b) {
  // Differs from comparing whole strings: "a/b" sorts before "a-b" because component "a" is a
  // prefix of "a-b", while as plain text '-' comes before '/'.
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

enum class Kind { Link, Dir, File };

Status collect_tree(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return fail(AppError::io_context(fmt::format("读取目录失败: {}", path_text(dir)), ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    out.push_back(p);
    std::error_code sec;
    // Does not follow links, so a link to a directory is listed but never entered and cannot cause
    // endless recursion.
    const auto st = fs::symlink_status(p, sec);
    if (!sec && fs::is_directory(st)) {
      TRY_VOID(collect_tree(p, out));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops normally and
  // only ec tells a partial listing from a full one.
  if (ec) {
    return fail(AppError::io_context(fmt::format("读取目录失败: {}", path_text(dir)), ec));
  }
  return {};
}

}  // namespace

// Each entry feeds path, NUL, kind, NUL, payload, NUL. A link "run" to "bin/run" gives
// "run\0link\0bin/run\0"; a directory has an empty payload. The kind keeps a link distinct from a
// file whose text equals the target. Changing this layout changes every hash.
Result<std::string> skill_tree_hash(const fs::path& dir) {
  std::vector<fs::path> entries;
  TRY_VOID(collect_tree(dir, entries));
  std::sort(entries.begin(), entries.end(), path_less);
  Sha256 sha;
  for (const fs::path& p : entries) {
    sha.update(relative_text(p, dir));
    sha.zero();
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec) {
      return fail(AppError::io(path_text(p), ec));
    }
    if (fs::is_symlink(st)) {
      const fs::path target = fs::read_symlink(p, ec);
      if (ec) {
        return fail(AppError::io(path_text(p), ec));
      }
      sha.update("link");
      sha.zero();
      sha.update(target.string());
    } else if (fs::is_directory(st)) {
      sha.update("dir");
      sha.zero();
    } else {
      sha.update("file");
      sha.zero();
      if (!feed_file(sha, p)) {
        return fail(AppError::message(fmt::format("读取文件失败: {}", path_text(p))));
      }
    }
    sha.zero();
  }
  return sha.hex();
}

namespace {

Status collect_hash_files(const fs::path& dir, bool skip_caches, std::vector<fs::path>& out,
                          std::set<fs::path>& visited) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(dir, ec);
  // The set is shared by the whole walk, so a link leading back to a parent directory ends here
  // with a warning instead of recursing forever.
  if (!ec && !visited.insert(canonical).second) {
    TLOG_WARN(kUpdateLogTarget, "跳过重复访问的目录（链接成环）: {}", path_text(dir));
    return {};
  }
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return fail(AppError::io_context(fmt::format("读取目录失败: {}", path_text(dir)), ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (!name.empty() && name.front() == '.') {
      continue;
    }
    std::error_code dec;
    // Follows links, unlike the tree walk, so a linked directory contributes its files under the
    // link's path.
    if (fs::is_directory(p, dec)) {
      if (skip_caches && name == "__pycache__") {
        continue;
      }
      TRY_VOID(collect_hash_files(p, skip_caches, out, visited));
    } else {
      if (skip_caches && name.ends_with(".pyc")) {
        continue;
      }
      out.push_back(p);
    }
  }
  if (ec) {
    return fail(AppError::io(path_text(dir), ec));
  }
  return {};
}

}  // namespace

// Feeds path, NUL, bytes, NUL per file, without a kind, so empty directories leave no trace. One
// unreadable file fails the whole hash.
Result<std::string> compute_skill_content_hash(const fs::path& dir, bool skip_python_caches) {
  std::vector<fs::path> files;
  std::set<fs::path> visited;
  TRY_VOID(collect_hash_files(dir, skip_python_caches, files, visited));
  std::sort(files.begin(), files.end(), path_less);
  Sha256 sha;
  for (const fs::path& p : files) {
    sha.update(relative_text(p, dir));
    sha.zero();
    if (!feed_file(sha, p)) {
      return fail(AppError::message(fmt::format("读取文件失败: {}", path_text(p))));
    }
    sha.zero();
  }
  return sha.hex();
}

bool matches_legacy_content_hash(std::string_view stored, const fs::path& dir) {
  // The older form counts "__pycache__" and ".pyc" files too; a folder that cannot be hashed
  // counts as no match.
  auto h = compute_skill_content_hash(dir, false);
  return h && *h == stored;
}

// The flag in the result is true only for a hash computed here, and false for the stored one
// passed back.
std::optional<LocalContentHash> local_skill_content_hash(const fs::path& store,
                                                         std::string_view directory,
                                                         const std::optional<std::string>& stored) {
  auto checked = validate_skill_directory(directory);
  if (!checked) {
    TLOG_WARN(kUpdateLogTarget, "Skill directory 非法，跳过本地目录检查: {}",
              checked.error().display());
    if (stored) {
      return LocalContentHash{*stored, false};
    }
    return std::nullopt;
  }
  std::error_code ec;
  const fs::path dir = store / *checked;
  // Checked before the stored hash is used: a missing folder yields nothing even when a hash is
  // stored.
  if (!fs::exists(dir, ec)) {
    return std::nullopt;
  }
  if (stored) {
    return LocalContentHash{*stored, false};
  }
  auto h = compute_skill_content_hash(dir, true);
  if (!h) {
    return std::nullopt;
  }
  return LocalContentHash{std::move(*h), true};
}

}  // namespace tallowby::services::skills
