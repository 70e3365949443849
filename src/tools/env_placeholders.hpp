#pragma once
// Two helpers shared by the configuration writers and the provider code:
// - saving an edited JSONC file so that only the changed values' text moves (comments and
//   layout elsewhere stay) and an edit that changes nothing writes nothing;
// - provider fields written as "${NAME}" that stand for an environment variable's value.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "live/jsonc_editor.hpp"

namespace tallowby::tools {

// Gives `doc` the new root value and, when that changed the document, writes its text to `path`
// atomically. The new root must be of the document root's kind (Config "JSONC config root must
// be a JSON object" / "... a JSON array"). Every check runs before the write, so a failure
// leaves the file as it was.
Status save_jsonc_document(const std::filesystem::path& path, live::JsoncDocument& doc,
                           const json::Value& new_root, const core::fs::WriteOptions& options = {});

using core::resolve_env_placeholder;

}  // namespace tallowby::tools
