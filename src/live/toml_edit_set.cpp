#include "live/toml_edit_set.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "live/toml_edit.hpp"

namespace tallowby::live {

namespace {

void clear_own_decor(toml::Item& item) {
  if (toml::Value* v = item.as_value()) {
    v->decor().clear();
  } else if (toml::Table* t = item.as_table()) {
    t->decor().clear();
  }
}

}  // namespace

void set_toml_path(toml::Document& doc, const KeyPath& path, toml::Item item) {
  if (path.empty()) {
    return;
  }
  toml::Table* container = &doc.root();
  bool inside_inline = false;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    toml::Item* step = container->get(path[i]);
    if (step == nullptr || !step->is_table_like()) {
      container->insert(path[i], inside_inline ? toml::Item(toml::Value::inline_table())
                                               : toml::Item(toml::Table()));
      step = container->get(path[i]);
    }
    inside_inline = inside_inline || step->is_value();
    container = step->as_table_like();
  }
  const std::string& key = path.back();
  if (inside_inline && item.as_table() != nullptr) {
    item = toml::Item(toml::Value::inline_table(*item.as_table()));
  }
  if (const toml::Item* old = container->get(key);
      old != nullptr && old->as_value() != nullptr && item.as_value() != nullptr) {
    item.as_value()->decor() = old->as_value()->decor();
  }
  container->insert(key, std::move(item));
}

const toml::Item* toml_item_at(const toml::Document& doc, const KeyPath& path) {
  if (path.empty()) {
    return nullptr;
  }
  const toml::Table* container = &doc.root();
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const toml::Item* step = container->get(path[i]);
    container = step != nullptr ? step->as_table_like() : nullptr;
    if (container == nullptr) {
      return nullptr;
    }
  }
  const toml::Item* item = container->get(path.back());
  return item != nullptr && !item->is_none() ? item : nullptr;
}

std::string toml_item_text(const toml::Item& item) {
  toml::Item copy = item;
  clear_own_decor(copy);
  toml::Document doc;
  doc.root().insert("v", std::move(copy));
  return std::string(core::trim_white_space(doc.to_string()));
}

namespace {

std::optional<std::string> text_of(const toml::Item* item) {
  return item != nullptr ? std::optional(toml_item_text(*item)) : std::nullopt;
}

const TomlEntry* first_with(const std::vector<TomlEntry>& list, const KeyPath& path) {
  auto it = std::ranges::find(list, path, &TomlEntry::path);
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

TomlLiveEditSet diff_toml_entries(const std::vector<TomlEntry>& base,
                                  const std::vector<TomlEntry>& edited, ConflictPolicy policy) {
  std::vector<KeyPath> paths;
  for (const auto* list : {&base, &edited}) {
    for (const TomlEntry& e : *list) {
      if (std::ranges::find(paths, e.path) == paths.end()) {
        paths.push_back(e.path);
      }
    }
  }
  TomlLiveEditSet set{{}, policy};
  for (const KeyPath& path : paths) {
    const TomlEntry* before = first_with(base, path);
    const TomlEntry* after = first_with(edited, path);
    auto before_text = text_of(before != nullptr ? &before->item : nullptr);
    auto after_text = text_of(after != nullptr ? &after->item : nullptr);
    if (before_text == after_text) {
      continue;
    }
    set.edits.push_back({path, std::move(before_text),
                         after != nullptr ? std::optional(after->item) : std::nullopt});
  }
  return set;
}

LiveResult<std::vector<const TomlLiveEdit*>> check_live_edits(const Path& path,
                                                              const toml::Document& doc,
                                                              const TomlLiveEditSet& set) {
  return check_edit_changes<TomlLiveEdit>(
      path, set.edits, set.policy, [&](const TomlLiveEdit& edit) -> std::optional<std::string> {
        auto current = text_of(toml_item_at(doc, edit.path));
        auto wanted = edit.item ? std::optional(toml_item_text(*edit.item)) : std::nullopt;
        if (current == edit.expected || current == wanted) {
          return std::nullopt;
        }
        return key_path_display(edit.path);
      });
}

LiveResult<void> apply_live_edits(const Path& path, toml::Document& doc,
                                  const TomlLiveEditSet& set) {
  auto accepted = check_live_edits(path, doc, set);
  if (!accepted) {
    return std::unexpected(std::move(accepted.error()));
  }
  for (const TomlLiveEdit* edit : *accepted) {
    if (edit->item) {
      set_toml_path(doc, edit->path, *edit->item);
      continue;
    }
    toml::Table* container = &doc.root();
    for (std::size_t i = 0; container != nullptr && i + 1 < edit->path.size(); ++i) {
      toml::Item* step = container->get(edit->path[i]);
      container = step != nullptr ? step->as_table_like() : nullptr;
    }
    if (container != nullptr) {
      container->remove(edit->path.back());
    }
  }
  return {};
}

LiveResult<std::string> apply_live_edits_to_text(const Path& path, const OptBytes& current,
                                                 const TomlLiveEditSet& set) {
  auto doc = parse_toml_document(
      path.string(), current ? std::optional<std::string_view>(*current) : std::nullopt);
  if (!doc) {
    return std::unexpected(std::move(doc.error()));
  }
  if (auto applied = apply_live_edits(path, *doc, set); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return doc->to_string();
}

}  // namespace tallowby::live
