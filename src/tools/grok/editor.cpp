#include "tools/grok/editor.hpp"

#include <algorithm>

#include "live/engine.hpp"
#include "live/toml_edit.hpp"
#include "mode/current.hpp"

namespace tallowby::tools::grok {

namespace {

// The item with its formatting dropped, so that equal entries render equally.
toml::Item plain_copy(const toml::Item& item) {
  if (const toml::Value* v = item.as_value()) {
    toml::Value copy = *v;
    copy.decor().clear();
    return toml::Item(std::move(copy));
  }
  if (const toml::Table* t = item.as_table()) {
    return toml::Item(grok_copy_model_table(*t));
  }
  if (const toml::ArrayOfTables* a = item.as_array_of_tables()) {
    toml::ArrayOfTables copy;
    for (const auto& t : a->tables()) {
      copy.push(grok_copy_model_table(t));
    }
    return toml::Item(std::move(copy));
  }
  return toml::Item();
}

// A minimal document holding the item at `path`.
std::string render_at(const live::KeyPath& path, const toml::Item& item) {
  toml::Document doc;
  toml::Table* table = &doc.root();
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    toml::Table child;
    table = table->insert(path[i], toml::Item(std::move(child))).as_table();
  }
  table->insert(path.back(), plain_copy(item));
  return doc.to_string();
}

const toml::Item* item_at(const toml::Document& doc, const live::KeyPath& path) {
  const toml::Table* table = &doc.root();
  for (std::size_t i = 0; i < path.size(); ++i) {
    const toml::Item* item = table->get(path[i]);
    if (item == nullptr || item->is_none()) {
      return nullptr;
    }
    if (i + 1 == path.size()) {
      return item;
    }
    table = item->as_table_like();
    if (table == nullptr) {
      return nullptr;
    }
  }
  return nullptr;
}

AppError editor_toml_error(std::string_view label, std::string_view message) {
  return AppError::localized(
      "provider.grokbuild.editor.invalid_toml",
      "Grok Build 配置不是合法的 TOML（" + std::string(label) + "）：" + std::string(message),
      "The Grok Build configuration is not valid TOML (" + std::string(label) +
          "): " + std::string(message));
}

std::string config_text(const json::Value& settings) {
  if (settings.is_object() && settings.contains("config") && settings["config"].is_string()) {
    return settings["config"].get<std::string>();
  }
  return {};
}

Result<toml::Document> parse_editor_toml(const std::string& text, std::string_view label) {
  auto doc = toml::parse(text);
  if (!doc) {
    return fail(editor_toml_error(label, doc.error().display()));
  }
  return std::move(*doc);
}

}  // namespace

std::vector<std::pair<live::KeyPath, std::string>> flatten_grok_entries(
    const toml::Document& doc, const std::vector<std::string>& exclude) {
  std::vector<std::pair<live::KeyPath, std::string>> out;
  for (const auto& entry : doc.root().entries()) {
    const std::string& key = entry.key.get();
    const toml::Table* table = entry.item.as_table_like();
    if (table == nullptr) {
      if (!entry.item.is_none()) {
        out.emplace_back(live::KeyPath{key}, render_at({key}, entry.item));
      }
      continue;
    }
    for (const auto& child : table->entries()) {
      const std::string& name = child.key.get();
      if (child.item.is_none() || (key == "models" && name == "default") ||
          (key == "model" && std::find(exclude.begin(), exclude.end(), name) != exclude.end())) {
        continue;
      }
      out.emplace_back(live::KeyPath{key, name}, render_at({key, name}, child.item));
    }
  }
  return out;
}

live::LiveResult<void> apply_grok_editor_changes(const GrokEditorChanges& changes,
                                                 std::string_view path, toml::Document& doc) {
  std::vector<const GrokEditorChange*> accepted;
  std::vector<std::string> notes;
  for (const auto& change : changes.changes) {
    const toml::Item* current = item_at(doc, change.path);
    std::optional<std::string> now;
    if (current != nullptr) {
      now = render_at(change.path, *current);
    }
    std::optional<std::string> edited;
    if (change.edited) {
      edited = render_at(change.path, *change.edited);
    }
    if (now == change.base || now == edited) {
      accepted.push_back(&change);
      continue;
    }
    if (changes.policy == live::ConflictPolicy::KeepMine) {
      accepted.push_back(&change);
    } else if (changes.policy == live::ConflictPolicy::Refuse) {
      notes.push_back(live::key_path_display(change.path));
    }
  }
  if (!notes.empty()) {
    return std::unexpected(live::LiveError::edit_conflict(std::string(path), std::move(notes)));
  }
  for (const GrokEditorChange* change : accepted) {
    const auto& p = change->path;
    if (change->edited) {
      toml::Table* table = &doc.root();
      for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        table = TRY(live::ensure_toml_table(path, *table, {p[i]}));
      }
      table->remove(p.back());
      table->insert(p.back(), *change->edited);
    } else {
      toml::Table* table = &doc.root();
      for (std::size_t i = 0; i + 1 < p.size() && table != nullptr; ++i) {
        toml::Item* item = table->get(p[i]);
        table = item != nullptr ? item->as_table_like() : nullptr;
      }
      if (table != nullptr) {
        table->remove(p.back());
      }
    }
  }
  return {};
}

std::vector<std::pair<live::KeyPath, std::string>> grok_stored_entries_differing(
    std::string_view stored_text, const toml::Document& live_doc,
    const std::optional<std::string>& stored_name,
    const std::optional<std::string>& selected_name) {
  std::vector<std::pair<live::KeyPath, std::string>> out;
  auto stored = toml::parse(stored_text);
  if (!stored) {
    return out;
  }
  std::vector<std::string> exclude;
  for (const auto& n : {stored_name, selected_name}) {
    if (n) {
      exclude.push_back(*n);
    }
  }
  for (auto& [path, text] : flatten_grok_entries(*stored, exclude)) {
    const toml::Item* live_item = item_at(live_doc, path);
    if (live_item == nullptr || render_at(path, *live_item) != text) {
      out.emplace_back(path, text);
    }
  }
  return out;
}

Result<std::pair<std::vector<std::pair<live::KeyPath, std::string>>, json::Value>> grok_editor_view(
    const database::Database& db, const std::filesystem::path& toml_path,
    const json::Value& settings_config, std::string_view category) {
  auto settings = grok_live_settings(settings_config, category == "official");
  if (!settings) {
    return std::pair{std::vector<std::pair<live::KeyPath, std::string>>{}, settings_config};
  }
  auto bytes = live::read_live_text(toml_path);
  if (!bytes) {
    return fail(live::live_error_to_app_error(std::move(bytes.error())));
  }
  std::optional<std::string_view> text;
  if (*bytes) {
    text = **bytes;
  }
  auto doc = live::parse_toml_document(toml_path.string(), text);
  if (!doc) {
    return fail(live::live_error_to_app_error(std::move(doc.error())));
  }
  auto current = TRY(mode::current_provider_for_app(db, models::AppType::GrokBuild));
  GrokProjection projection;
  projection.settings = *settings;
  if (current) {
    if (auto owned = grok_config_model_name(current->settings_config)) {
      projection.owned_names.push_back(*owned);
    }
  }
  projection.owned_api_key = std::string(kProxyManagedKey);
  if (auto r = project_grok_settings(projection, toml_path.string(), *doc); !r) {
    return fail(live::live_error_to_app_error(std::move(r.error())));
  }
  json::Value view = settings_config.is_object() ? settings_config : json::Value::object();
  view["config"] = doc->to_string();
  auto differing = grok_stored_entries_differing(
      config_text(settings_config), *doc, grok_config_model_name(settings_config),
      *settings ? std::optional((*settings)->name) : std::nullopt);
  return std::pair{std::move(differing), std::move(view)};
}

Result<std::pair<GrokEditorChanges, json::Value>> grok_editor_merge(
    const std::optional<json::Value>& stored, const json::Value& edited, const json::Value& base,
    bool official, live::ConflictPolicy policy) {
  auto edited_doc = TRY(parse_editor_toml(config_text(edited), "edited"));
  auto base_doc = TRY(parse_editor_toml(config_text(base), "base"));
  auto edited_settings = TRY(grok_live_settings(edited, official));
  auto base_settings = grok_live_settings(base, official);
  std::vector<std::string> exclude;
  if (edited_settings) {
    exclude.push_back(edited_settings->name);
  }
  if (base_settings && *base_settings) {
    exclude.push_back((*base_settings)->name);
  }
  const auto base_entries = flatten_grok_entries(base_doc, exclude);
  const auto edited_entries = flatten_grok_entries(edited_doc, exclude);
  auto find = [](const auto& entries, const live::KeyPath& p) -> const std::string* {
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == p; });
    return it == entries.end() ? nullptr : &it->second;
  };
  GrokEditorChanges changes;
  changes.policy = policy;
  auto consider = [&](const live::KeyPath& p) {
    const std::string* b = find(base_entries, p);
    const std::string* e = find(edited_entries, p);
    if (b != nullptr && e != nullptr && *b == *e) {
      return;
    }
    GrokEditorChange change;
    change.path = p;
    if (b != nullptr) {
      change.base = *b;
    }
    if (e != nullptr) {
      change.edited = *item_at(edited_doc, p);
    }
    changes.changes.push_back(std::move(change));
  };
  for (const auto& [p, text] : base_entries) {
    consider(p);
  }
  for (const auto& [p, text] : edited_entries) {
    if (find(base_entries, p) == nullptr) {
      consider(p);
    }
  }
  json::Value merged = edited.is_null() ? json::Value::object() : edited;
  const std::string stored_text = stored ? config_text(*stored) : std::string();
  if (official) {
    if (merged.is_object()) {
      merged["config"] = stored_text;
    }
    return std::pair{std::move(changes), std::move(merged)};
  }
  auto stored_doc = TRY(parse_editor_toml(stored_text, "stored"));
  GrokProjection projection;
  projection.settings = std::move(edited_settings);
  if (stored) {
    if (auto owned = grok_config_model_name(*stored)) {
      projection.owned_names.push_back(*owned);
    }
  }
  if (auto r = project_grok_settings(projection, "config.toml", stored_doc); !r) {
    return fail(live::live_error_to_app_error(std::move(r.error())));
  }
  merged["config"] = stored_doc.to_string();
  return std::pair{std::move(changes), std::move(merged)};
}

}  // namespace tallowby::tools::grok
