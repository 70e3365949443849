#include "models/editor_save.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const EnumDesc<ConflictPolicy>& enum_desc(Tag<ConflictPolicy>) {
  static const auto d =
      enumeration<ConflictPolicy>("ConflictPolicy", {{ConflictPolicy::Refuse, "refuse"},
                                                     {ConflictPolicy::KeepMine, "keepMine"},
                                                     {ConflictPolicy::KeepTheirs, "keepTheirs"}});
  return d;
}

const RecordDesc<QuillmarkMigration>& record_desc(Tag<QuillmarkMigration>) {
  using Q = QuillmarkMigration;
  static const auto d = record<Q>("QuillmarkMigration")
                            .field("savedOnly", &Q::saved_only, UseDefault{})
                            .field("expected", &Q::expected)
                            .field("renames", &Q::renames);
  return d;
}

const RecordDesc<EditorSave>& record_desc(Tag<EditorSave>) {
  using E = EditorSave;
  static const auto d = record<E>("EditorSave")
                            .field("base", &E::base)
                            .field("draft", &E::draft, DefaultNone{})
                            .field("onConflict", &E::on_conflict, UseDefault{})
                            .field("quillmarkMigration", &E::quillmark_migration, DefaultNone{});
  return d;
}

ReadResult<std::optional<EditorSave>> read_editor_save(const json::Value* argument) {
  if (argument == nullptr || argument->is_null()) {
    return std::optional<EditorSave>{};
  }
  auto read = from_value<EditorSave>(*argument);
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return std::optional<EditorSave>(std::move(*read));
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ConflictPolicy);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::QuillmarkMigration);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::EditorSave);
