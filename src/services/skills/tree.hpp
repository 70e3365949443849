#pragma once
// Folder-level file work of the skill service: links and entries in a tools' skills folder, the
// recursive copy, the overlap test, random names and fresh temporary folders. Used by the sync,
// backup, zip install and migration steps.

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace tallowby::services::skills {

namespace fs = std::filesystem;

// A path on the WSL network share; Linux has none, so always false.
inline bool is_wsl_unc_path(const fs::path&) { return false; }

// A symbolic link (Linux has no junctions).
bool is_dir_link(const fs::path& p);
// Something is there: it exists with links followed, or it is a (possibly dangling) link.
bool exists_or_link(const fs::path& p);
// A link itself (never its target), a real folder with its tree, anything else as a file; a
// missing path is success.
Status remove_skill_entry(const fs::path& p);

// A link that resolves nowhere fails the copy, unless `on_unresolvable_link` is set: then it is
// left out and handed there (the link's path and why it did not resolve).
struct CopyDirOptions {
  std::function<void(const fs::path& link, const std::error_code& why)> on_unresolvable_link = {};
};

// Copies `from` into `to` (created with its parents). Links to folders are followed, links to
// files give plain copies; a folder met again through a link (a link to its own ancestor inside
// `from`, say) is skipped with a warning, so the copy always ends. A link to a folder that holds
// `from` (its parent, the root) fails the copy ("<link> leads back into a folder it is in;
// nothing was copied"), and so does a FIFO, device or socket ("<path> is not a regular file
// (FIFO); nothing was changed"); a failed copy into a `to` that did not exist removes what it
// made of it.
Status copy_dir_recursive(const fs::path& from, const fs::path& to,
                          const CopyDirOptions& options = {});

// The two paths name the same folder or one lies inside the other: as written, fully resolved,
// or with their parents resolved.
bool paths_overlap(const fs::path& a, const fs::path& b);
// `base` is `p` or one of its leading parts, component by component.
bool path_starts_with(const fs::path& p, const fs::path& base);

// `n` random ASCII letters and digits.
std::string random_alnum(std::size_t n);

// A fresh folder ".tmp" + 6 random characters (mkdtemp) in the private temporary folder, removed with its
// content when the owner goes away.
class TempDir {
 public:
  static Result<TempDir> create();
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const fs::path& path() const { return path_; }
  // Keeps the folder on disk: the caller owns it from now on.
  fs::path release() { return std::exchange(path_, {}); }

 private:
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

}  // namespace tallowby::services::skills
