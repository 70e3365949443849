/*
 * Reads, replaces and deletes Pi's prompt files under an optimistic check: a reader receives the
 * content with its revision, and a later change goes through only while the file still has that
 * revision. The operations on system prompts and templates validate a slug or content first, then
 * take the lock, work out the path, compare the revision and only then touch the file, holding the
 * guard until they return. The AGENTS.md functions take no lock themselves, so their caller must
 * hold it across the call. Reading and comparing share one capped read, which turns a missing file
 * into an empty optional rather than an error.
 */
#include "services/prompts/pi_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "tools/pi/pi_config.hpp"

namespace tallowby::services::prompts {
namespace {

namespace cfs = core::fs;
namespace sfs = std::filesystem;

AppError conflict_changed(std::string_view label, const Path& path) {
  return AppError::conflict(fmt::format("{} changed outside Tallowby: {}", label, path.string()));
}

// The result is a runtime format string, so each variant must keep exactly two placeholders, first
// the path and then the detail; fmt throws when a placeholder has no argument.
std::string_view utf8_message_label(std::string_view label) {
  if (label == kLabelAgentsMd) {
    return "Pi AGENTS.md must be UTF-8 ({}): {}";
  }
  if (label == kLabelTemplate) {
    return "Pi prompt template must be UTF-8 ({}): {}";
  }
  return "Pi prompt file must be UTF-8 ({}): {}";
}

// The file's bytes, none when missing; refused at 1 MiB + 1 byte whether the size was seen
// before or during the read.
Result<std::optional<std::string>> read_capped(const Path& path, std::string_view label) {
  auto bytes = cfs::read_file_bytes(path, kPiFileLimit);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::optional<std::string>{};
    }
    if (bytes.error() == std::errc::file_too_large) {
      return fail(AppError::invalid_input(
          fmt::format("{} exceeds the 1 MiB limit: {}", label, path.string())));
    }
    return fail(AppError::io(path.string(), bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

// The same limit as for reading, so that what is written can be read back: 1,048,576 bytes pass,
// 1,048,577 are refused.
Status check_content_size(std::string_view content, std::string_view label) {
  if (content.size() > kPiFileLimit) {
    return fail(AppError::invalid_input(fmt::format("{} exceeds the 1 MiB limit", label)));
  }
  return {};
}

// Removes the file; false when it was already gone.
Result<bool> remove_if_present(const Path& path) {
  std::error_code ec;
  if (sfs::remove(path, ec)) {
    return true;
  }
  // std::filesystem::remove reports a missing file as false with a clear error code, so false
  // alone is not a failure.
  if (!ec || ec == std::errc::no_such_file_or_directory) {
    return false;
  }
  return fail(AppError::io(path.string(), ec));
}

Result<Path> prompt_file_of(PiPromptFileKind kind) {
  const Path dir = TRY(tools::pi::pi_agent_dir());
  return dir / (kind == PiPromptFileKind::SystemOverride ? "SYSTEM.md" : "APPEND_SYSTEM.md");
}

Result<Path> templates_dir() { return TRY(tools::pi::pi_agent_dir()) / "prompts"; }

// Windows device names, compared without regard to ASCII case: "COM1" and "lpt9" match, while
// "com0" and "com10" do not.
bool is_reserved_device_name(std::string_view stem) {
  std::string lower;
  for (char c : stem) {
    lower += core::ascii_lower(c);
  }
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") {
    return true;
  }
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '1' && lower[3] <= '9';
}

// Refuses control characters (C0, DEL, C1), Unicode white space, and the characters Windows
// forbids in file names. Both slashes are among them, so a slug stays a single path component.
bool is_forbidden_char(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
    return true;
  }
  if (core::is_white_space(c)) {
    return true;
  }
  return c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '\\' || c == '|';
}

// The code points of valid UTF-8 text.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the sequence length, which holds only for valid UTF-8; a stray
    // continuation byte would count as a two-byte lead. For C3 A9, n is 2, the lead gives 3, and
    // (3 << 6) | 0x29 is 0xE9.
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// A missing file and an empty one both give empty content; `exists` and the revision tell them
// apart.
Result<PiPromptFile> snapshot_as_file(const Path& path) {
  PiFileSnapshot snap = TRY(read_pi_file_snapshot(path, kLabelPromptFile));
  PiPromptFile out;
  out.exists = snap.content.has_value();
  out.revision = std::move(snap.revision);
  out.content = snap.content.value_or("");
  return out;
}

Status write_atomic(const Path& path, std::string_view content) {
  return cfs::write_file_atomic(path, content);
}

}  // namespace

Result<cfs::FileLockGuard> lock_pi_prompt_files() {
  return cfs::lock_file_operations(cfs::FileTarget::PiPrompts);
}

std::string pi_revision_of(std::string_view bytes) { return cfs::sha256_hex(bytes); }

Result<PiFileSnapshot> read_pi_file_snapshot(const Path& path, std::string_view label) {
  auto bytes = TRY(read_capped(path, label));
  if (!bytes) {
    return PiFileSnapshot{std::string(kMissingRevision), std::nullopt};
  }
  if (std::size_t bad = core::first_invalid_utf8(*bytes); bad != std::string_view::npos) {
    return fail(AppError::invalid_input(
        fmt::format(fmt::runtime(utf8_message_label(label)), path.string(),
                    fmt::format("invalid utf-8 sequence from index {}", bad))));
  }
  // Braced initialisers are evaluated left to right, so the hash is taken before the bytes are
  // moved out.
  return PiFileSnapshot{pi_revision_of(*bytes), std::move(*bytes)};
}

// Compares raw bytes without a UTF-8 check, so a file that cannot be shown as text still has a
// comparable revision. Expecting "missing" means the file must not exist: a hash is never equal to
// that word.
Status check_pi_file_revision(const Path& path, std::string_view expected, std::string_view label) {
  auto bytes = TRY(read_capped(path, label));
  const std::string current = bytes ? pi_revision_of(*bytes) : std::string(kMissingRevision);
  if (current != expected) {
    return fail(conflict_changed(label, path));
  }
  return {};
}

// The comparison and the write are separate steps, and only the prompt lock held by the caller
// keeps other lock holders from getting between them.
Status write_pi_agents_md(const Path& target, std::string_view expected, std::string_view content) {
  TRY(check_content_size(content, kLabelAgentsMd));
  TRY(check_pi_file_revision(target, expected, kLabelAgentsMd));
  return write_atomic(target, content);
}

Status delete_pi_agents_md(const Path& target, std::string_view expected) {
  TRY(check_pi_file_revision(target, expected, kLabelAgentsMd));
  TRY(remove_if_present(target));
  return {};
}

Result<Path> pi_agents_md_path() { return TRY(tools::pi::pi_agent_dir()) / "AGENTS.md"; }

const models::EnumDesc<PiPromptFileKind>& enum_desc(models::Tag<PiPromptFileKind>) {
  static const auto d = models::enumeration<PiPromptFileKind>(
      "PiPromptFileKind", {{PiPromptFileKind::SystemOverride, "system_override"},
                           {PiPromptFileKind::SystemAppend, "system_append"}});
  return d;
}

// The limit of 128 counts bytes, not characters. UTF-8 validity is tested here because the
// decoding further down relies on it.
Status validate_pi_template_slug(std::string_view slug) {
  const auto refuse = [] {
    return fail(AppError::invalid_input(
        "Pi prompt-template name must be one portable slash-command token"));
  };
  if (slug.empty() || slug.size() > 128 || !core::is_valid_utf8(slug)) {
    return refuse();
  }
  if (slug.front() == '.' || slug.back() == '.') {
    return refuse();
  }
  // Only the part before the first dot counts, as Windows reserves a device name even with an
  // extension: "con.notes" is refused, "notes.con" passes. Without a dot the whole slug is tested.
  if (is_reserved_device_name(slug.substr(0, slug.find('.')))) {
    return refuse();
  }
  for (char32_t c : code_points(slug)) {
    if (is_forbidden_char(c)) {
      return refuse();
    }
  }
  return {};
}

Result<PiPromptFile> pi_prompt_file_read(PiPromptFileKind kind) {
  auto guard = TRY(lock_pi_prompt_files());
  return snapshot_as_file(TRY(prompt_file_of(kind)));
}

Result<PiPromptFile> pi_prompt_file_replace(PiPromptFileKind kind, std::string_view expected,
                                            std::string_view content) {
  if (core::trim_white_space(content).empty()) {
    return fail(AppError::invalid_input(
        "Pi instruction cannot be blank; remove the file to deactivate it"));
  }
  TRY(check_content_size(content, kLabelInstruction));
  auto guard = TRY(lock_pi_prompt_files());
  const Path path = TRY(prompt_file_of(kind));
  TRY(check_pi_file_revision(path, expected, kLabelPromptFile));
  TRY(write_atomic(path, content));
  // Read back under the same lock, so the answer describes what is on disk.
  return snapshot_as_file(path);
}

// Expecting "missing" for a file that does not exist passes the check and yields false, not an
// error.
Result<bool> pi_prompt_file_delete(PiPromptFileKind kind, std::string_view expected) {
  auto guard = TRY(lock_pi_prompt_files());
  const Path path = TRY(prompt_file_of(kind));
  TRY(check_pi_file_revision(path, expected, kLabelPromptFile));
  return remove_if_present(path);
}

Result<std::vector<PiPromptTemplate>> pi_prompt_templates_list() {
  auto guard = TRY(lock_pi_prompt_files());
  const Path dir = TRY(templates_dir());
  std::vector<PiPromptTemplate> out;
  std::error_code ec;
  sfs::directory_iterator it(dir, ec);
  // Without a templates folder there are simply no templates.
  if (ec == std::errc::no_such_file_or_directory) {
    return out;
  }
  if (ec) {
    return fail(AppError::io(dir.string(), ec));
  }
  for (; it != sfs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return fail(AppError::io(dir.string(), ec));
    }
    const Path& entry = it->path();
    if (entry.extension() != ".md") {
      continue;
    }
    const std::string slug = entry.stem().string();
    // Files whose names could not be addressed by the other template functions are left out of the
    // list, whereas an oversized or non-UTF-8 template fails the whole call.
    if (!validate_pi_template_slug(slug)) {
      continue;
    }
    PiFileSnapshot snap = TRY(read_pi_file_snapshot(entry, kLabelTemplate));
    if (!snap.content) {
      return fail(AppError::io(entry.string(), std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    out.push_back({slug, std::move(*snap.content), std::move(snap.revision)});
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop, so the error
  // has to be picked up here.
  if (ec) {
    return fail(AppError::io(dir.string(), ec));
  }
  // Directory order is unspecified; sorting by the slug's bytes makes the list repeatable.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.slug < b.slug; });
  return out;
}

Result<PiPromptTemplate> pi_prompt_template_upsert(std::string_view slug,
                                                   const std::optional<std::string>& original_slug,
                                                   std::string_view expected,
                                                   std::string_view content) {
  return pi_prompt_template_upsert_with(slug, original_slug, expected, content, write_atomic);
}

Result<PiPromptTemplate> pi_prompt_template_upsert_with(
    std::string_view slug, const std::optional<std::string>& original_slug,
    std::string_view expected, std::string_view content, const PiTemplateWrite& write) {
  TRY(validate_pi_template_slug(slug));
  if (original_slug) {
    TRY(validate_pi_template_slug(*original_slug));
  }
  TRY(check_content_size(content, kLabelTemplate));
  auto guard = TRY(lock_pi_prompt_files());
  const Path dir = TRY(templates_dir());
  const Path target = dir / (std::string(slug) + ".md");
  // Creation or an edit in place: `expected` belongs to the target itself, and is "missing" for a
  // new template.
  if (!original_slug || *original_slug == slug) {
    TRY(check_pi_file_revision(target, expected, kLabelTemplate));
    TRY(write(target, content));
  } else {
    const Path source = dir / (*original_slug + ".md");
    // In a rename `expected` describes the old file, while the new name must be free, since a
    // rename could otherwise replace another template.
    TRY(check_pi_file_revision(source, expected, kLabelTemplate));
    TRY(check_pi_file_revision(target, kMissingRevision, kLabelTemplate));
    // The old file moves first and is then overwritten, so the two names never exist side by side;
    // in return, every failure of the write has to move it back.
    if (std::error_code ec = cfs::rename_path(source, target)) {
      return fail(AppError::io(source.string(), ec));
    }
    Status written;
    // The writer is passed in and may throw, so the old name is restored on that path too before
    // the exception travels on.
    try {
      written = write(target, content);
    } catch (...) {
      cfs::rename_back_after_panic(target, source);
      throw;
    }
    if (!written) {
      // When the way back fails as well, the template may be left under its new name, so the
      // message carries both errors.
      if (auto back = cfs::rename_back(target, source); !back) {
        return fail(AppError::message(
            fmt::format("Pi prompt template save failed ({}); rename rollback also failed: {}",
                        written.error().display(), back.error().display())));
      }
      return fail(std::move(written.error()));
    }
  }
  // The revision comes from the given content without reading the file again, so it relies on
  // `write` storing exactly these bytes.
  return PiPromptTemplate{std::string(slug), std::string(content), pi_revision_of(content)};
}

Result<bool> pi_prompt_template_delete(std::string_view slug, std::string_view expected) {
  TRY(validate_pi_template_slug(slug));
  auto guard = TRY(lock_pi_prompt_files());
  const Path path = TRY(templates_dir()) / (std::string(slug) + ".md");
  TRY(check_pi_file_revision(path, expected, kLabelTemplate));
  return remove_if_present(path);
}

}  // namespace tallowby::services::prompts

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::prompts::PiPromptFileKind);
