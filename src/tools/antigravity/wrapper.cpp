/*
 * Removes what the agy shell wrapper left behind: its script, its env file and the PATH block in
 * shell startup files. Script and env file are deleted when a marker near their start identifies
 * them, so a user's own file of the same name stays. The PATH block is rebuilt from the same
 * folder and cut out wherever it matches byte for byte.
 */
#include "tools/antigravity/wrapper.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace tallowby::tools::antigravity {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kStartupFiles[] = {".zshenv", ".zprofile",     ".zshrc",      ".zlogin",
                                         ".bashrc", ".bash_profile", ".bash_login", ".profile"};

bool wrapper_is_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// A file that is already gone counts as removed.
Status remove_file(const stdfs::path& p) {
  std::error_code ec;
  if (!stdfs::remove(p, ec) && ec) {
    return fail(AppError::io(p.string(), ec));
  }
  return {};
}

}  // namespace

// Searches the first 256 bytes at most; an unreadable file counts as not containing the text.
bool file_head_contains(const stdfs::path& path, std::string_view text) {
  auto opened = core::fs::open_regular_file(path);
  if (!opened || !*opened) {
    return false;
  }
  char buf[256];
  auto got = (*opened)->read_at(buf, sizeof buf, 0);
  if (!got) {
    return false;
  }
  std::string head = core::utf8_lossy(std::string_view(buf, *got));
  return head.find(text) != std::string::npos;
}

std::string agy_wrapper_block(const stdfs::path& bin_dir) {
  std::string quoted;
  for (char c : core::utf8_lossy(bin_dir.string())) {
    // A single quote cannot appear inside single quotes, so it closes, escapes and reopens them:
    // /a'b becomes '/a'\''b'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return "\n" + std::string(kWrapperComment) + "\nexport PATH='" + quoted + "':\"$PATH\"\n";
}

// The result tells whether the env file was removed, not whether anything else changed.
Result<bool> remove_agy_shell_wrapper(const stdfs::path& cli_dir, const stdfs::path& home) {
  const stdfs::path bin = cli_dir / "bin";
  const stdfs::path script = bin / "agy";
  if (wrapper_is_regular(script) && file_head_contains(script, kWrapperMarker)) {
    TRY_VOID(remove_file(script));
  }
  {
    std::error_code ignored;
    stdfs::remove(bin, ignored);  // only an empty folder goes
  }
  bool env_removed = false;
  const stdfs::path env = cli_dir / "env";
  if (wrapper_is_regular(env) && file_head_contains(env, kWrapperComment)) {
    TRY_VOID(remove_file(env));
    env_removed = true;
  }
  const std::string block = agy_wrapper_block(bin);
  for (const char* name : kStartupFiles) {
    const stdfs::path rc = home / name;
    if (!wrapper_is_regular(rc)) {
      continue;
    }
    auto text = core::fs::read_file_bytes(rc);
    // Stops at the first unreadable or non-UTF-8 startup file; files handled before it stay
    // edited.
    if (!text || !core::is_valid_utf8(*text)) {
      return fail(
          AppError::io(rc.string(), text ? std::make_error_code(std::errc::illegal_byte_sequence)
                                         : text.error()));
    }
    if (text->find(block) == std::string::npos) {
      continue;
    }
    std::string rest;
    // Copies the text between blocks: with a 40-byte block at offset 10 of 60 bytes, bytes 0-9 and
    // 50-59 remain.
    for (std::size_t from = 0;;) {
      std::size_t at = text->find(block, from);
      rest.append(*text, from, at == std::string::npos ? std::string::npos : at - from);
      if (at == std::string::npos) {
        break;
      }
      from = at + block.size();
    }
    // A startup file that held nothing but the block is deleted.
    if (rest.empty()) {
      TRY_VOID(remove_file(rc));
    } else {
      TRY_VOID(core::fs::write_file_atomic(rc, rest));
    }
  }
  return env_removed;
}

}  // namespace tallowby::tools::antigravity
