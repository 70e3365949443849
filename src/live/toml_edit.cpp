#include "live/toml_edit.hpp"

#include <algorithm>

namespace tallowby::live {

namespace {

bool is_protected(const TomlPatchSet& patches, const KeyPath& kp) {
  return std::any_of(patches.sets.begin(), patches.sets.end(),
                     [&](const TomlSet& s) { return s.path == kp; });
}

LiveResult<toml::Table*> walk(std::string_view path, toml::Table& root, const KeyPath& key_path,
                              bool create) {
  toml::Table* cur = &root;
  for (std::size_t i = 0; i < key_path.size(); ++i) {
    toml::Item* item = cur->get(key_path[i]);
    if (item == nullptr) {
      if (!create) {
        return nullptr;
      }
      toml::Table fresh;
      fresh.set_implicit(true);
      item = &cur->insert(key_path[i], toml::Item(std::move(fresh)));
    }
    toml::Table* next = item->as_table_like();
    if (next == nullptr) {
      return std::unexpected(LiveError::shape(
          std::string(path), KeyPath(key_path.begin(), key_path.begin() + i + 1), kExpectedTable));
    }
    cur = next;
  }
  return cur;
}

// Puts `item` under `key`, keeping what the old item's layout says about its place.
void set_keeping_decor(toml::Table& parent, const std::string& key, toml::Item item) {
  toml::Item* old = parent.get(key);
  if (old != nullptr) {
    if (old->is_value() && item.is_value()) {
      item.as_value()->decor() = old->as_value()->decor();
    } else if (old->is_table() && item.is_table()) {
      toml::Table& fresh = *item.as_table();
      const toml::Table& prev = *old->as_table();
      fresh.decor() = prev.decor();
      fresh.set_position(prev.position());
      fresh.header_text() = prev.header_text();
    }
  }
  parent.insert(key, std::move(item));
}

}  // namespace

LiveResult<toml::Document> parse_toml_document(std::string_view path,
                                               std::optional<std::string_view> bytes) {
  if (!bytes) {
    return toml::Document();
  }
  auto text = live_text_utf8(path, *bytes);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  auto doc = toml::parse(*text);
  if (!doc) {
    return std::unexpected(LiveError::parse(std::string(path), doc.error().line, doc.error().column,
                                            std::move(doc.error().message)));
  }
  return std::move(*doc);
}

LiveResult<toml::Table*> find_toml_table(std::string_view path, toml::Table& root,
                                         const KeyPath& key_path) {
  return walk(path, root, key_path, false);
}

LiveResult<toml::Table*> ensure_toml_table(std::string_view path, toml::Table& root,
                                           const KeyPath& key_path) {
  return walk(path, root, key_path, true);
}

LiveResult<void> apply_toml_patches(const TomlPatchSet& patches, std::string_view path,
                                    toml::Document& doc) {
  toml::Table& root = doc.root();
  for (const TomlClear& op : patches.clears) {
    auto table = find_toml_table(path, root, op.path);
    if (!table) {
      return std::unexpected(std::move(table.error()));
    }
    if (*table == nullptr || !op.keys) {
      continue;
    }
    std::vector<std::string> victims;
    for (const toml::TableEntry& e : (*table)->entries()) {
      if (op.keys(e.key.get()) && !is_protected(patches, key_path_child(op.path, e.key.get()))) {
        victims.push_back(e.key.get());
      }
    }
    for (const std::string& k : victims) {
      (*table)->remove(k);
    }
  }
  for (const KeyPath& kp : patches.removes) {
    auto split = split_patch_path(path, kp);
    if (!split) {
      return std::unexpected(std::move(split.error()));
    }
    if (is_protected(patches, kp)) {
      continue;
    }
    auto parent = find_toml_table(path, root, split->first);
    if (!parent) {
      return std::unexpected(std::move(parent.error()));
    }
    if (*parent != nullptr) {
      (*parent)->remove(split->second);
    }
  }
  for (const TomlSet& op : patches.sets) {
    auto split = split_patch_path(path, op.path);
    if (!split) {
      return std::unexpected(std::move(split.error()));
    }
    auto parent = ensure_toml_table(path, root, split->first);
    if (!parent) {
      return std::unexpected(std::move(parent.error()));
    }
    set_keeping_decor(**parent, split->second, op.item);
  }
  for (const TomlSet& op : patches.defaults) {
    auto split = split_patch_path(path, op.path);
    if (!split) {
      return std::unexpected(std::move(split.error()));
    }
    auto parent = ensure_toml_table(path, root, split->first);
    if (!parent) {
      return std::unexpected(std::move(parent.error()));
    }
    if (!(*parent)->contains(split->second)) {
      (*parent)->insert(split->second, op.item);
    }
  }
  for (const TomlRemoveIfEqual& op : patches.remove_if_equal) {
    auto split = split_patch_path(path, op.path);
    if (!split) {
      return std::unexpected(std::move(split.error()));
    }
    if (is_protected(patches, op.path)) {
      continue;
    }
    auto parent = find_toml_table(path, root, split->first);
    if (!parent) {
      return std::unexpected(std::move(parent.error()));
    }
    if (*parent == nullptr) {
      continue;
    }
    const toml::Item* item = (*parent)->get(split->second);
    const toml::Value* current = item != nullptr ? item->as_value() : nullptr;
    if (current == nullptr) {
      continue;
    }
    std::string text = toml_value_text(*current);
    if (std::any_of(op.values.begin(), op.values.end(),
                    [&](const toml::Value& v) { return toml_value_text(v) == text; })) {
      (*parent)->remove(split->second);
    }
  }
  return {};
}

LiveResult<std::string> patch_toml_text(const TomlPatchSet& patches, std::string_view path,
                                        std::optional<std::string_view> bytes) {
  auto doc = parse_toml_document(path, bytes);
  if (!doc) {
    return std::unexpected(std::move(doc.error()));
  }
  if (auto r = apply_toml_patches(patches, path, *doc); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return doc->to_string();
}

namespace {

// An item as it may stand inside an inline table: sub-tables become inline tables.
toml::Item as_inline_item(const toml::Item& item) {
  if (const toml::Table* t = item.as_table()) {
    toml::Table inner;
    for (const toml::TableEntry& e : t->entries()) {
      inner.insert(e.key.get(), as_inline_item(e.item));
    }
    return toml::Item(toml::Value::inline_table(std::move(inner)));
  }
  return item;
}

}  // namespace

void merge_toml_table_in_place(toml::Table& existing, const toml::Table& wanted,
                               bool inline_container) {
  std::vector<std::string> gone;
  for (const toml::TableEntry& e : existing.entries()) {
    if (!wanted.contains(e.key.get())) {
      gone.push_back(e.key.get());
    }
  }
  for (const std::string& key : gone) {
    existing.remove(key);
  }
  for (const toml::TableEntry& w : wanted.entries()) {
    const std::string& key = w.key.get();
    toml::Item* old = existing.get(key);
    if (old == nullptr) {
      existing.insert(key, inline_container ? as_inline_item(w.item) : w.item);
      continue;
    }
    const toml::Table* wanted_table = w.item.as_table_like();
    toml::Table* old_table = old->as_table_like();
    if (wanted_table != nullptr && old_table != nullptr && !old->is_array_of_tables()) {
      merge_toml_table_in_place(*old_table, *wanted_table, inline_container || old->is_value());
      continue;
    }
    const toml::Value* old_value = old->as_value();
    const toml::Value* wanted_value = w.item.as_value();
    if (old_value != nullptr && wanted_value != nullptr) {
      if (toml_values_equal(*old_value, *wanted_value)) {
        continue;
      }
      toml::Item next = w.item;
      next.as_value()->decor() = old_value->decor();
      existing.insert(key, std::move(next));
      continue;
    }
    existing.insert(key, inline_container ? as_inline_item(w.item) : w.item);
  }
}

std::string toml_value_text(const toml::Value& value) { return value.to_text(); }

bool toml_values_equal(const toml::Value& a, const toml::Value& b) {
  return toml_value_text(a) == toml_value_text(b);
}

}  // namespace tallowby::live
