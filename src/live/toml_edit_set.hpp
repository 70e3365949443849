#pragma once
// The TOML side of a provider editor's save: entries compared by their written text, the edits
// between what the editor showed and what the user saved, and their application to the live
// document under a conflict policy (three-way: the editor's base is checked against the file
// as it is at write time).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/toml_doc.hpp"
#include "live/engine.hpp"
#include "live/live_error.hpp"
#include "live/live_patch.hpp"

namespace tallowby::live {

struct TomlEntry {
  KeyPath path;
  toml::Item item;
};

struct TomlLiveEdit {
  KeyPath path;
  std::optional<std::string> expected;  // the entry's text when the editor opened; none: absent
  std::optional<toml::Item> item;       // none: remove the entry
};

struct TomlLiveEditSet {
  std::vector<TomlLiveEdit> edits;
  ConflictPolicy policy = ConflictPolicy::Refuse;
};

// Puts `item` at `path`, making tables on the way (a non-table there is replaced). A value
// replacing a value keeps the old one's comments; under an inline table a table goes inline.
void set_toml_path(toml::Document& doc, const KeyPath& path, toml::Item item);
const toml::Item* toml_item_at(const toml::Document& doc, const KeyPath& path);
// The comparison text of an item: the item without its own decor, rendered under the key "v".
std::string toml_item_text(const toml::Item& item);

TomlLiveEditSet diff_toml_entries(const std::vector<TomlEntry>& base,
                                  const std::vector<TomlEntry>& edited, ConflictPolicy policy);
// The edits that go on under the set's policy (EditConflict under "refuse").
LiveResult<std::vector<const TomlLiveEdit*>> check_live_edits(const Path& path,
                                                              const toml::Document& doc,
                                                              const TomlLiveEditSet& set);
LiveResult<void> apply_live_edits(const Path& path, toml::Document& doc,
                                  const TomlLiveEditSet& set);
LiveResult<std::string> apply_live_edits_to_text(const Path& path, const OptBytes& current,
                                                 const TomlLiveEditSet& set);

}  // namespace tallowby::live
