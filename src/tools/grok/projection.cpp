/*
 * Puts a provider card's model into Grok Build's shared config.toml and takes the previous card's
 * model out. grok_projection_for_switch reduces the new card to one model table and notes which
 * tables count as the program's own; grok_config_live_edit wraps that in an edit, and
 * project_grok_settings carries it out on the parsed document. Model tables that are neither owned
 * nor named like the card's stay, as does a session_summary that points to one of them. A
 * projection without settings, as for an official card, only removes things.
 */
#include "tools/grok/projection.hpp"

#include <algorithm>
#include <system_error>

#include "core/unicode.hpp"
#include "live/toml_edit.hpp"
#include "tools/grok/config.hpp"
#include "tools/grok/editor.hpp"

namespace tallowby::tools::grok {

namespace {

using core::trim_white_space;

// Sets `key` to the string `value`; a plain value keeps the whitespace and comments around it.
void set_string_keep_decor(toml::Table& table, std::string_view key, std::string_view value) {
  toml::Item* item = table.get(key);
  if (item != nullptr && item->is_value()) {
    // The decor is copied out first, because the assignment below replaces the value it belongs
    // to.
    toml::Decor decor = item->as_value()->decor();
    *item = toml::Item(toml::Value::string(std::string(value)));
    item->as_value()->decor() = decor;
    return;
  }
  // A table or other non-value under this key cannot lend its decor to a string, so it is removed
  // and a fresh entry inserted.
  if (item != nullptr) {
    table.remove(key);
  }
  table.insert(key, toml::Item(toml::Value::string(std::string(value))));
}

std::vector<std::string> model_table_names(const toml::Table& root) {
  std::vector<std::string> names;
  const toml::Item* model = root.get("model");
  const toml::Table* t = model != nullptr ? model->as_table_like() : nullptr;
  if (t == nullptr) {
    return names;
  }
  for (const auto& entry : t->entries()) {
    // Plain values directly under model are not model entries and are skipped; inline tables
    // count.
    if (entry.item.is_table_like()) {
      names.push_back(entry.key.get());
    }
  }
  return names;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) {
      out.append(sep);
    }
    out.append(s);
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

bool is_official_card(const models::Provider& provider) {
  return provider.category && *provider.category == "official";
}

// Rebuilds the table from new objects, recursing into subtables and arrays of tables, so header
// comments and positions of the source do not come along. Items of no known kind are dropped.
toml::Table grok_copy_model_table(const toml::Table& source) {
  toml::Table out;
  for (const auto& entry : source.entries()) {
    const toml::Item& item = entry.item;
    if (const toml::Value* v = item.as_value()) {
      toml::Value copy = *v;
      copy.decor().clear();
      out.insert(entry.key.get(), toml::Item(std::move(copy)));
    } else if (const toml::Table* t = item.as_table()) {
      out.insert(entry.key.get(), toml::Item(grok_copy_model_table(*t)));
    } else if (const toml::ArrayOfTables* a = item.as_array_of_tables()) {
      toml::ArrayOfTables copy;
      for (const toml::Table& t2 : a->tables()) {
        copy.push(grok_copy_model_table(t2));
      }
      out.insert(entry.key.get(), toml::Item(std::move(copy)));
    }
  }
  return out;
}

std::string grok_single_model_text(std::string_view name, const toml::Table& table) {
  toml::Document doc;
  toml::Table models;
  models.insert("default", toml::Item(toml::Value::string(std::string(name))));
  doc.root().insert("models", toml::Item(std::move(models)));
  toml::Table model;
  // An implicit parent prints no header of its own, so for the name "a" the text has [models] and
  // [model.a] but no bare [model].
  model.set_implicit(true);
  model.insert(name, toml::Item(toml::Table(table)));
  doc.root().insert("model", toml::Item(std::move(model)));
  return doc.to_string();
}

// Picks one model table from the card. models.default wins if it names an existing table,
// otherwise a single table is taken. With tables a and b, default "b" gives b, and default "x" is
// an ambiguity error; with a alone, default "x" still gives a.
Result<std::optional<GrokLiveSettings>> grok_live_settings(const json::Value& settings_config,
                                                           bool official) {
  if (official) {
    return std::optional<GrokLiveSettings>();
  }
  if (!settings_config.is_object() || !settings_config.contains("config") ||
      !settings_config["config"].is_string()) {
    return fail(AppError::localized("provider.grokbuild.config.missing",
                                    "Grok Build 配置缺少 config 字段",
                                    "Grok Build configuration is missing the config field"));
  }
  auto doc = toml::parse(settings_config["config"].get_ref<const std::string&>());
  if (!doc) {
    return fail(grok_invalid_toml_error(doc.error().display()));
  }
  const toml::Table& root = doc->root();
  const std::vector<std::string> names = model_table_names(root);
  std::optional<std::string> chosen;
  const toml::Item* models = root.get("models");
  if (const toml::Table* m = models != nullptr ? models->as_table_like() : nullptr) {
    if (auto d = toml_non_blank_text(*m, "default"); d && contains(names, *d)) {
      chosen = *d;
    }
  }
  if (!chosen) {
    if (names.empty()) {
      return fail(AppError::localized("provider.grokbuild.model.missing",
                                      "Grok Build 配置缺少 [model.<name>]",
                                      "Grok Build configuration is missing [model.<name>]"));
    }
    if (names.size() > 1) {
      return fail(AppError::localized(
          "provider.grokbuild.default_model.ambiguous",
          "Grok Build 配置的 models.default 指不到模型表，而行里有多张表（" + join(names, "、") +
              "），请在编辑器里把 models.default 设成要用的那张",
          "models.default in this Grok Build configuration does not name a model table and "
          "there are several (" +
              join(names, ", ") + "); set models.default to the one to use in the editor"));
    }
    chosen = names.front();
  }
  // None of these lookups can be null: chosen came from model_table_names, which lists only
  // table-like entries of this same root.
  const toml::Table* source = root.get("model")->as_table_like()->get(*chosen)->as_table_like();
  GrokLiveSettings out{*chosen, grok_copy_model_table(*source)};
  // The check runs on the reduced text, not on the card's full config, so what is validated is the
  // table that will be projected. Only the error matters; the parsed result is discarded.
  TRY_VOID(grok_parse_config(grok_single_model_text(out.name, out.table)));
  return std::optional<GrokLiveSettings>(std::move(out));
}

std::optional<json::Value> grok_live_settings_json(const std::optional<GrokLiveSettings>& s) {
  if (!s) {
    return std::nullopt;
  }
  return json::Value{{"table", s->name}, {"toml", grok_single_model_text(s->name, s->table)}};
}

// Returns a pointer into the document, or null only when the table is missing and create is false.
// An inline table is accepted as it is. Any other kind of item, such as model = "x", is a shape
// error and is not overwritten.
live::LiveResult<toml::Table*> grok_ensure_table(toml::Document& doc, std::string_view path,
                                                 std::string_view key, bool create) {
  toml::Table& root = doc.root();
  toml::Item* item = root.get(key);
  if (item == nullptr || item->is_none()) {
    if (!create) {
      return nullptr;
    }
    toml::Table table;
    // A new model parent holds only subtables and needs no header, while models holds keys of its
    // own and must print one.
    table.set_implicit(key == "model");
    if (item != nullptr) {
      root.remove(key);
    }
    return root.insert(key, toml::Item(std::move(table))).as_table();
  }
  if (toml::Table* t = item->as_table_like()) {
    return t;
  }
  return std::unexpected(
      live::LiveError::shape(std::string(path), {std::string(key)}, live::kExpectedTable));
}

// The step order matters: step 3 needs the names removed in step 2, and the clean-up must come
// last to see which tables ended up empty. A failed step returns at once and leaves doc partly
// changed, so the caller must discard it on error. Example: the previous card owned "a", the new
// one is "b", and session_summary is "a". Default becomes "b", [model.a] goes, session_summary
// becomes "b" and [model.b] is added.
live::LiveResult<void> project_grok_settings(const GrokProjection& projection,
                                             std::string_view path, toml::Document& doc) {
  const auto& settings = projection.settings;
  const std::string name = settings ? settings->name : std::string();
  // 1. models.default
  if (settings) {
    toml::Table* models = TRY(grok_ensure_table(doc, path, "models", true));
    set_string_keep_decor(*models, "default", name);
  } else if (toml::Table* models = TRY(grok_ensure_table(doc, path, "models", false))) {
    // Without settings the default is dropped whatever it names, even a table that stays in the
    // file.
    models->remove("default");
  }
  // 2. the program's earlier model tables
  std::vector<std::string> removed;
  if (toml::Table* model = TRY(grok_ensure_table(doc, path, "model", false))) {
    // Names are collected first and removed afterwards, because removing from the table while
    // iterating over its entries would break the loop.
    std::vector<std::string> doomed;
    for (const auto& entry : model->entries()) {
      const std::string& key = entry.key.get();
      // The card's own table is left for step 4, which replaces it in place and so keeps its
      // position and comments.
      if (settings && key == name) {
        continue;
      }
      // A table is owned by its name, or by carrying exactly the projection's api_key. The key
      // also catches tables whose name is not on the list.
      bool owned = contains(projection.owned_names, key);
      if (!owned && projection.owned_api_key) {
        if (const toml::Table* t = entry.item.as_table_like()) {
          const toml::Item* k = t->get("api_key");
          const toml::Value* v = k != nullptr ? k->as_value() : nullptr;
          owned = v != nullptr && v->as_string() != nullptr &&
                  *v->as_string() == *projection.owned_api_key;
        }
      }
      if (owned) {
        doomed.push_back(key);
      }
    }
    for (const auto& key : doomed) {
      model->remove(key);
      removed.push_back(key);
    }
  }
  // 3. models.session_summary
  {
    // Looked up again without creating it, so a projection without settings does not add a models
    // table just to inspect it.
    toml::Table* models = TRY(grok_ensure_table(doc, path, "models", false));
    std::optional<std::string> current =
        models != nullptr ? toml_non_blank_text(*models, "session_summary") : std::nullopt;
    // With no usable session_summary, the key follows the card; without a card, a leftover blank
    // one is removed.
    if (!current) {
      if (settings) {
        models = TRY(grok_ensure_table(doc, path, "models", true));
        set_string_keep_decor(*models, "session_summary", name);
      } else if (models != nullptr) {
        models->remove("session_summary");
      }
    } else if (settings && *current == name) {
      set_string_keep_decor(*models, "session_summary", name);
    } else if (contains(projection.owned_names, *current) || contains(removed, *current)) {
      if (settings) {
        set_string_keep_decor(*models, "session_summary", name);
      } else {
        models->remove("session_summary");
      }
    }
  }
  // 4. the card's model table
  if (settings) {
    toml::Table* model = TRY(grok_ensure_table(doc, path, "model", true));
    // A copy, because the projection is const and belongs to the caller.
    toml::Table table = settings->table;
    // Forces the [model.<name>] header to print even if the table contains nothing but subtables.
    table.set_implicit(false);
    toml::Item* item = model->get(name);
    if (item != nullptr && item->is_table()) {
      const toml::Table* old = item->as_table();
      // Decor and position must be taken over before the assignment below, which destroys the
      // table that old points to. They keep the entry, with the comments above it, at its place in
      // the file.
      table.decor() = old->decor();
      table.set_position(old->position());
      *item = toml::Item(std::move(table));
    } else {
      if (item != nullptr) {
        model->remove(name);
      }
      model->insert(name, toml::Item(std::move(table)));
    }
  }
  // 5. clean-up
  for (std::string_view key : {"model", "models"}) {
    const toml::Item* item = doc.root().get(key);
    const toml::Table* t = item != nullptr ? item->as_table_like() : nullptr;
    if (t != nullptr && t->empty()) {
      doc.root().remove(key);
    }
  }
  return {};
}

// More lenient than grok_live_settings, which it tries first. If that fails, for example because
// default is "old" but no such table exists beside two others, the bare default "old" is still
// returned, so entries under that name can be recognised as owned.
std::optional<std::string> grok_config_model_name(const json::Value& settings_config) {
  if (auto s = grok_live_settings(settings_config, false); s && *s) {
    return (*s)->name;
  }
  std::string text;
  if (settings_config.is_object() && settings_config.contains("config") &&
      settings_config["config"].is_string()) {
    text = settings_config["config"].get<std::string>();
  }
  auto doc = toml::parse(text);
  if (!doc) {
    return std::nullopt;
  }
  const toml::Item* models = doc->root().get("models");
  const toml::Table* m = models != nullptr ? models->as_table_like() : nullptr;
  const toml::Item* d = m != nullptr ? m->get("default") : nullptr;
  const toml::Value* v = d != nullptr ? d->as_value() : nullptr;
  if (v == nullptr || v->as_string() == nullptr) {
    return std::nullopt;
  }
  return *v->as_string();
}

Result<GrokProjection> grok_projection_for_switch(const models::Provider* previous,
                                                  const models::Provider& provider) {
  GrokProjection projection;
  projection.settings =
      TRY(grok_live_settings(provider.settings_config, is_official_card(provider)));
  if (previous != nullptr) {
    // Only the name from the immediately previous card is listed; other tables can be recognised
    // only by the key set below.
    if (auto owned = grok_config_model_name(previous->settings_config)) {
      projection.owned_names.push_back(*owned);
    }
  }
  projection.owned_api_key = std::string(kProxyManagedKey);
  return projection;
}

live::LiveEdit grok_config_live_edit(const std::filesystem::path& toml_path,
                                     std::optional<GrokProjection> projection,
                                     std::optional<GrokEditorChanges> changes) {
  // The file can carry the card's key: the engine creates it owner-only.
  return live::LiveEdit{
      toml_path, false,
      [projection = std::move(projection), changes = std::move(changes)](
          const live::Path& p, const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
        const std::string name = p.string();
        // This only views the bytes in current; none stands for a file that does not exist yet.
        std::optional<std::string_view> bytes;
        if (current) {
          bytes = *current;
        }
        auto doc = TRY(live::parse_toml_document(name, bytes));
        // Editor changes go in first, so where both touch the same keys the projection has the
        // last word.
        if (changes) {
          TRY(apply_grok_editor_changes(*changes, name, doc));
        }
        if (projection) {
          TRY(project_grok_settings(*projection, name, doc));
        }
        return doc.to_string();
      }};
}

}  // namespace tallowby::tools::grok
