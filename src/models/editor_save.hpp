#pragma once
// What the provider editor sends beside a saved provider (`editorSave` of `add_provider` and
// `update_provider`): the configuration it started from, how keys changed on both sides are
// settled, and an optional move of the provider's endpoints to new addresses. Read only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "models/provider.hpp"
#include "models/record.hpp"

namespace tallowby::models {

enum class ConflictPolicy : std::uint8_t { Refuse, KeepMine, KeepTheirs };
const EnumDesc<ConflictPolicy>& enum_desc(Tag<ConflictPolicy>);

struct QuillmarkMigration {
  bool saved_only = false;
  Provider expected;
  std::map<std::string, std::string> renames;  // old address -> new address
};
const RecordDesc<QuillmarkMigration>& record_desc(Tag<QuillmarkMigration>);

struct EditorSave {
  json::Value base;
  std::optional<json::Value> draft;
  ConflictPolicy on_conflict = ConflictPolicy::Refuse;
  std::optional<QuillmarkMigration> quillmark_migration;
};
const RecordDesc<EditorSave>& record_desc(Tag<EditorSave>);

// The optional `editorSave` argument: absent or null is none (an ordinary save).
ReadResult<std::optional<EditorSave>> read_editor_save(const json::Value* argument);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::ConflictPolicy);
TALLOWBY_RECORD_EXTERN(::tallowby::models::QuillmarkMigration);
TALLOWBY_RECORD_EXTERN(::tallowby::models::EditorSave);
