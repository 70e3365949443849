#pragma once
// Which edition of the Qoder CLI the user means (international or CN), where that edition keeps
// its configuration, and the one entry through which its `settings.json` is edited: under the
// edition's own lock, as a guarded write that puts the file back when the follow-up step fails.
// Callers: the Qoder provider, account and sign-in code, the Qoder MCP writer, skills, the tray,
// prompt files and configuration status.

#include <filesystem>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/guarded_write.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "settings/settings.hpp"

namespace tallowby::tools::qoder {

// The process settings' answer of `qoder_edition_is_cn` (settings_store.hpp).
bool is_qoder_cn();

// The edition's configuration folder: the settings override for it (`qoderConfigDir` /
// `qoderCnConfigDir`), else QODER_CONFIG_DIR / QODERCN_CONFIG_DIR when set and not empty, else
// ".qoder" / ".qoder-cn" in the home directory. The path may be relative. Never fails.
std::filesystem::path qoder_config_dir(bool cn_edition);
// `settings.json` in that folder.
std::filesystem::path qoder_settings_path(bool cn_edition);

// The lock every writer of an edition's `settings.json` takes. A lock whose holder threw stays
// refused ("poisoned lock: another task failed inside").
core::fs::FileTarget qoder_settings_lock_target(bool cn_edition);

// A common write step: reads `path` as a JSONC document (a missing file reads as `{}`), lets
// `change` edit the plain value, and saves it with `save_jsonc_document`, so comments survive
// and an edit that changes nothing writes nothing.
Status edit_jsonc_file(const std::filesystem::path& path,
                       const std::function<Status(json::Value& root)>& change);
// The same for a change that must also see the text: `count(key)` is how often `key` occurs at
// the top level of the document (a repeated key is lost in the plain value).
using TopLevelKeyCount = std::function<Result<std::size_t>(std::string_view key)>;
Status edit_jsonc_file(
    const std::filesystem::path& path,
    const std::function<Status(json::Value& root, const TopLevelKeyCount& count)>& change);

// Edits the edition's `settings.json`: holds the edition's lock for the whole guarded write.
// `write_step(path)` edits and writes the file (usually through `edit_jsonc_file`);
// `follow_up()` returns Status or Result<T>; when it fails the file is put back unless it was
// changed meanwhile. The lock is not re-entrant: `follow_up` must not edit the same edition.
template <class WriteStep, class FollowUp>
auto edit_qoder_settings(bool cn_edition, WriteStep&& write_step, FollowUp&& follow_up) ->
    typename core::fs::detail::CommitResult<std::invoke_result_t<FollowUp>>::type {
  auto guard = core::fs::lock_file(qoder_settings_lock_target(cn_edition));
  if (!guard) {
    return fail(std::move(guard.error()));
  }
  const std::filesystem::path path = qoder_settings_path(cn_edition);
  return core::fs::write_with_rollback(
      path, [&]() -> Status { return std::forward<WriteStep>(write_step)(path); },
      std::forward<FollowUp>(follow_up));
}

// The refusal of the Qoder provider checks: InvalidInput carrying `text`.
AppError qoder_invalid_input(std::string_view text);

}  // namespace tallowby::tools::qoder
