#pragma once
// Pi's own prompt files in its agent folder: AGENTS.md (written by the prompt service), the two
// system prompt files SYSTEM.md and APPEND_SYSTEM.md, and the prompt templates under `prompts`.
// Pi and editors change these at any time, so every change presents the revision it was based
// on ("missing", or the SHA-256 of the bytes) and all of them serialise on the Pi prompt lock.
// Callers: the prompt service and the Pi prompt-file commands.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded_write.hpp"
#include "core/result.hpp"
#include "models/record.hpp"

namespace tallowby::services::prompts {

using Path = std::filesystem::path;

inline constexpr std::string_view kMissingRevision = "missing";
inline constexpr std::size_t kPiFileLimit = 1024u * 1024;

inline constexpr std::string_view kLabelAgentsMd = "Pi AGENTS.md";
inline constexpr std::string_view kLabelPromptFile = "Pi prompt file";
inline constexpr std::string_view kLabelTemplate = "Pi prompt template";
inline constexpr std::string_view kLabelInstruction = "Pi instruction";

struct PiFileSnapshot {
  std::string revision;                // "missing" or 64 lower-case hex digits
  std::optional<std::string> content;  // none when the file does not exist
};

// Held for the whole of every operation on Pi's prompt files.
Result<core::fs::FileLockGuard> lock_pi_prompt_files();

// The revision of some bytes.
std::string pi_revision_of(std::string_view bytes);
Result<PiFileSnapshot> read_pi_file_snapshot(const Path& path, std::string_view label);
// Conflict "{label} changed outside Tallowby: {path}" when the file's revision is not `expected`.
Status check_pi_file_revision(const Path& path, std::string_view expected, std::string_view label);
Status write_pi_agents_md(const Path& target, std::string_view expected, std::string_view content);
Status delete_pi_agents_md(const Path& target, std::string_view expected);
// AGENTS.md in Pi's agent folder.
Result<Path> pi_agents_md_path();

// ---- system prompt files and prompt templates ------------------------------------------------

enum class PiPromptFileKind : std::uint8_t { SystemOverride, SystemAppend };
// Read through its enumeration: "system_override" / "system_append", exactly; also
// {"system_override": null}.
const models::EnumDesc<PiPromptFileKind>& enum_desc(models::Tag<PiPromptFileKind>);

struct PiPromptFile {
  bool exists = false;
  std::string revision;
  std::string content;
};
struct PiPromptTemplate {
  std::string slug;
  std::string content;
  std::string revision;
};

// InvalidInput "Pi prompt-template name must be one portable slash-command token".
Status validate_pi_template_slug(std::string_view slug);

Result<PiPromptFile> pi_prompt_file_read(PiPromptFileKind kind);
Result<PiPromptFile> pi_prompt_file_replace(PiPromptFileKind kind, std::string_view expected,
                                            std::string_view content);
Result<bool> pi_prompt_file_delete(PiPromptFileKind kind, std::string_view expected);
Result<std::vector<PiPromptTemplate>> pi_prompt_templates_list();
Result<PiPromptTemplate> pi_prompt_template_upsert(std::string_view slug,
                                                   const std::optional<std::string>& original_slug,
                                                   std::string_view expected,
                                                   std::string_view content);
Result<bool> pi_prompt_template_delete(std::string_view slug, std::string_view expected);

// The same upsert with the final write passed in (tests make it fail to see the rename undone).
using PiTemplateWrite = std::function<Status(const Path&, std::string_view)>;
Result<PiPromptTemplate> pi_prompt_template_upsert_with(
    std::string_view slug, const std::optional<std::string>& original_slug,
    std::string_view expected, std::string_view content, const PiTemplateWrite& write);

}  // namespace tallowby::services::prompts

TALLOWBY_RECORD_EXTERN(::tallowby::services::prompts::PiPromptFileKind);
