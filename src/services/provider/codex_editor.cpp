#include "services/provider/codex_editor.hpp"

#include <algorithm>

#include "live/engine.hpp"
#include "live/toml_edit.hpp"
#include "mode/codex_readers.hpp"
#include "mode/current.hpp"
#include "services/provider/codex_direct.hpp"
#include "tools/codex/direct_switch.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/projection.hpp"

namespace tallowby::services::provider {

namespace codex = tools::codex;

namespace {

std::string config_text_of(const json::Value* settings) {
  if (settings == nullptr || !settings->is_object()) {
    return {};
  }
  auto it = settings->find("config");
  return it != settings->end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_optional_key(std::string_view key) {
  return std::ranges::find(codex::kCodexExtraKeys, key) != codex::kCodexExtraKeys.end();
}

const json::Value* auth_key(const json::Value& settings) {
  if (!settings.is_object()) {
    return nullptr;
  }
  auto auth = settings.find("auth");
  if (auth == settings.end() || !auth->is_object()) {
    return nullptr;
  }
  auto key = auth->find("OPENAI_API_KEY");
  return key != auth->end() && key->is_string() && !key->get_ref<const std::string&>().empty()
             ? &*key
             : nullptr;
}

std::optional<std::string> item_text(const toml::Document& doc, const live::KeyPath& path) {
  const toml::Item* item = live::toml_item_at(doc, path);
  return item != nullptr ? std::optional(live::toml_item_text(*item)) : std::nullopt;
}

// Exact JSON sameness: integers and floats never equal each other.
bool same_json(const json::Value* a, const json::Value* b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return json::equal(*a, *b);
}

}  // namespace

Result<toml::Document> parse_codex_editor_toml(std::string_view text, std::string_view label) {
  auto doc = toml::parse(text);
  if (!doc) {
    const std::string err = doc.error().display();
    const std::string l(label);
    return fail(AppError::localized(
        "provider.codex.editor.invalid_toml", "Codex 配置不是合法的 TOML（" + l + "）：" + err,
        "The Codex configuration is not valid TOML (" + l + "): " + err));
  }
  return std::move(*doc);
}

std::optional<std::string> toml_model_provider(const toml::Document& doc) {
  const toml::Item* item = doc.root().get("model_provider");
  const std::string* s =
      item != nullptr && item->as_value() != nullptr ? item->as_value()->as_string() : nullptr;
  return s != nullptr ? std::optional(*s) : std::nullopt;
}

std::optional<json::Value> with_pending_editor_key(const json::Value& settings) {
  if (!settings.is_object()) {
    return std::nullopt;
  }
  json::Value copy = settings;
  if (!copy.contains("auth")) {
    copy["auth"] = json::Value::object();
  }
  if (!copy["auth"].is_object()) {
    return std::nullopt;
  }
  copy["auth"]["OPENAI_API_KEY"] = std::string(kCodexEditorPlaceholderKey);
  return copy;
}

std::vector<live::TomlEntry> codex_config_extras(const toml::Document& doc,
                                                 const std::vector<std::string>& skip_ids) {
  std::vector<live::TomlEntry> out;
  const auto& nested = codex::codex_nested_model_keys();
  for (const toml::TableEntry& entry : doc.root().entries()) {
    const std::string& key = entry.key.get();
    if (entry.item.is_none() ||
        std::ranges::find(codex::kCodexManagedTopLevelKeys, key) !=
            codex::kCodexManagedTopLevelKeys.end() ||
        is_optional_key(key)) {
      continue;
    }
    const toml::Table* table = entry.item.as_table_like();
    if (key == "model_providers") {
      if (table == nullptr) {
        continue;
      }
      for (const toml::TableEntry& provider : table->entries()) {
        const std::string& id = provider.key.get();
        if (id == "custom" || id == mode::kCodexOfficialProviderId ||
            std::ranges::find(skip_ids, id) != skip_ids.end()) {
          continue;
        }
        out.push_back({{key, id}, provider.item});
      }
    } else if (table != nullptr) {
      for (const toml::TableEntry& sub : table->entries()) {
        live::KeyPath path{key, sub.key.get()};
        if (std::ranges::find(nested, path) == nested.end()) {
          out.push_back({std::move(path), sub.item});
        }
      }
    } else {
      out.push_back({{key}, entry.item});
    }
  }
  return out;
}

Result<CodexEditorOrigin> codex_editor_origin_from_card(const json::Value& settings) {
  return TRY(parse_codex_editor_toml(config_text_of(&settings), "origin"));
}

CodexEditorOrigin codex_editor_origin_from_live(
    const toml::Document& live,
    const std::vector<std::pair<std::string, toml::Value>>& own_fields) {
  std::vector<live::TomlEntry> out;
  for (std::string_view key : codex::kCodexExtraKeys) {
    const toml::Item* item = live.root().get(key);
    if (item == nullptr || item->is_none()) {
      continue;
    }
    const std::string text = live::toml_item_text(*item);
    const bool own = std::ranges::any_of(own_fields, [&](const auto& field) {
      return field.first == key && live::toml_item_text(toml::Item(field.second)) == text;
    });
    if (!own) {
      out.push_back({{std::string(key)}, *item});
    }
  }
  return out;
}

Result<CodexEditorSave> merge_codex_editor_save(const CodexEditorMergeInput& in) {
  toml::Document edited = TRY(parse_codex_editor_toml(config_text_of(&in.edited), "edited"));
  toml::Document base = TRY(parse_codex_editor_toml(config_text_of(&in.base), "base"));

  // 2. the card's projection (a keyless card is read with the placeholder key once)
  auto projected = codex::codex_live_config(in.edited, in.official, in.managed_login);
  if (!projected && projected.error().key == "provider.codex.config.official_auth_fallback") {
    auto with_key = with_pending_editor_key(in.edited);
    auto retried =
        with_key ? codex::codex_live_config(*with_key, in.official, in.managed_login) : projected;
    if (!retried) {
      return fail(projected.error());
    }
    if (auto* custom = std::get_if<codex::ChoiceCustom>(&retried->choice)) {
      auto token = codex::toml_nonempty_string(custom->table.get("experimental_bearer_token"));
      if (token == kCodexEditorPlaceholderKey) {
        custom->table.remove("experimental_bearer_token");
      }
    }
    projected = std::move(retried);
  }
  if (!projected) {
    return fail(projected.error());
  }
  codex::CodexLiveConfig& p = *projected;

  // 3. global optional values the base view took from the live file
  std::vector<live::TomlEntry> global_optional;
  for (std::string_view key : codex::kCodexExtraKeys) {
    const toml::Item* item = base.root().get(key);
    if (item == nullptr || item->is_none()) {
      continue;
    }
    live::TomlEntry entry{{std::string(key)}, *item};
    bool from_live = false;
    if (const auto* doc = std::get_if<toml::Document>(&in.origin)) {
      from_live = doc->root().get(key) == nullptr;
    } else {
      const auto& list = std::get<std::vector<live::TomlEntry>>(in.origin);
      from_live = std::ranges::any_of(list, [&](const live::TomlEntry& e) {
        return e.path == entry.path && live::toml_item_text(e.item) == live::toml_item_text(*item);
      });
    }
    if (from_live) {
      global_optional.push_back(std::move(entry));
    }
  }
  // 4. an untouched global value is not taken into the card
  std::vector<codex::KeyValue> optional_kept;
  for (const auto& kv : p.extra_keys) {
    const bool global = std::ranges::any_of(
        global_optional, [&](const live::TomlEntry& e) { return e.path.front() == kv.first; });
    if (global && item_text(edited, {kv.first}) == item_text(base, {kv.first})) {
      continue;
    }
    optional_kept.push_back(kv);
  }

  // 5-6. the stored card without the keys a card owns
  toml::Document stored = TRY(parse_codex_editor_toml(config_text_of(in.stored), "stored"));
  toml::Table& root = stored.root();
  const auto stored_provider = toml_model_provider(stored);
  for (std::string_view key : codex::kCodexManagedTopLevelKeys) {
    root.remove(key);
  }
  for (std::string_view key : codex::kCodexExtraKeys) {
    root.remove(key);
  }
  for (const live::KeyPath& path : codex::codex_nested_model_keys()) {
    if (toml::Item* parent = root.get(path.front()); parent != nullptr) {
      if (toml::Table* t = parent->as_table_like()) {
        t->remove(path.back());
      }
    }
  }
  if (toml::Item* providers = root.get("model_providers"); providers != nullptr) {
    if (toml::Table* t = providers->as_table_like()) {
      t->remove("custom");
      if (stored_provider) {
        t->remove(*stored_provider);
      }
      if (t->empty()) {
        root.remove("model_providers");
      }
    }
  }
  // 7. the card's own entries
  for (const auto* list : {&p.model_keys, &optional_kept}) {
    for (const auto& [key, value] : *list) {
      root.insert(key, toml::Item(value));
    }
  }
  for (const auto& [path, value] : p.nested_keys) {
    live::set_toml_path(stored, path, toml::Item(value));
  }
  // 8. the provider table
  if (auto* custom = std::get_if<codex::ChoiceCustom>(&p.choice)) {
    toml::Table table = custom->table;
    const json::Value* key = auth_key(in.edited);
    const toml::Item* raw = table.get("experimental_bearer_token");
    if (key != nullptr && raw != nullptr && raw->as_value() != nullptr &&
        raw->as_value()->as_string() != nullptr &&
        *raw->as_value()->as_string() == key->get_ref<const std::string&>()) {
      table.remove("experimental_bearer_token");
    }
    root.insert("model_provider", toml::Item(toml::Value::string("custom")));
    live::set_toml_path(stored, {"model_providers", "custom"}, toml::Item(std::move(table)));
  } else if (auto* built_in = std::get_if<codex::ChoiceBuiltIn>(&p.choice)) {
    root.insert("model_provider", toml::Item(toml::Value::string(built_in->id)));
    if (built_in->override_table) {
      live::set_toml_path(stored, {"model_providers", built_in->id},
                          toml::Item(*built_in->override_table));
    }
  }

  // 9-10. the new settings
  CodexEditorSave out;
  out.settings = in.edited.is_object() ? in.edited : json::Value::object();
  out.settings["config"] = stored.to_string();
  if (in.official) {
    const json::Value* edited_auth =
        in.edited.is_object() && in.edited.contains("auth") ? &in.edited["auth"] : nullptr;
    const json::Value* base_auth =
        in.base.is_object() && in.base.contains("auth") ? &in.base["auth"] : nullptr;
    if (same_json(edited_auth, base_auth)) {
      const bool stored_has =
          in.stored != nullptr && in.stored->is_object() && in.stored->contains("auth");
      out.settings["auth"] = stored_has ? (*in.stored)["auth"] : json::Value::object();
    }
  }

  // 11. the live edits
  std::vector<std::string> skip;
  for (const toml::Document* doc : {&base, &edited}) {
    if (auto id = toml_model_provider(*doc)) {
      skip.push_back(*id);
    }
  }
  std::vector<live::TomlEntry> base_extras = codex_config_extras(base, skip);
  for (const live::TomlEntry& e : global_optional) {
    if (edited.root().get(e.path.front()) == nullptr) {
      base_extras.push_back(e);
    }
  }
  out.live_edits =
      live::diff_toml_entries(base_extras, codex_config_extras(edited, skip), in.policy);
  return out;
}

namespace {

constexpr std::string_view kOfficialAuthFallback = "provider.codex.config.official_auth_fallback";

// The plan of switching to the card; a keyless card that would fall back to the signed-in login
// is planned once more with the placeholder key.
Result<codex::CodexDirectPlan> editor_plan(const codex::CodexSwitchEnv& env,
                                           const models::Provider* previous,
                                           const models::Provider& card) {
  auto plan = codex::build_codex_direct_config(env.db, previous, {.card = &card}, {}, env.settings);
  if (plan || plan.error().key != kOfficialAuthFallback) {
    return plan;
  }
  auto with_key = with_pending_editor_key(card.settings_config);
  if (!with_key) {
    return plan;
  }
  models::Provider keyed = card;
  keyed.settings_config = std::move(*with_key);
  auto retried =
      codex::build_codex_direct_config(env.db, previous, {.card = &keyed}, {}, env.settings);
  return retried ? std::move(retried) : std::move(plan);
}

}  // namespace

Result<std::optional<models::Provider>> codex_current_selection(
    const database::Database& db, const std::filesystem::path& app_dir) {
  const mode::ModeState state = mode::app_mode_state(app_dir, models::AppType::Codex);
  if (state.attached && state.contract) {
    return std::optional<models::Provider>();
  }
  return mode::current_provider_for_app(db, models::AppType::Codex);
}

Result<CodexEditorView> codex_editor_view(const codex::CodexSwitchEnv& env,
                                          const codex::CodexAccountOps& accounts,
                                          const models::Provider* previous,
                                          const json::Value& settings,
                                          const std::optional<std::string>& category,
                                          const models::ProviderMeta* meta) {
  // 1. the live file as it is (missing: empty)
  const std::filesystem::path config_path = codex::codex_config_path(env.codex_dir);
  const std::string live_text = TRY(codex::read_codex_config_text(env.codex_dir));
  auto doc = live::parse_toml_document(config_path.string(), live_text);
  if (!doc) {
    return fail(live::live_error_to_app_error(std::move(doc.error())));
  }
  // 2-5. the provisional card switched into it
  models::Provider card;
  card.settings_config = settings;
  card.category = category;
  if (meta != nullptr) {
    card.meta = *meta;
  }
  const codex::CodexDirectPlan plan = TRY(editor_plan(env, previous, card));
  if (auto projected = codex::codex_live_projection(plan.config_part, config_path.string(), *doc);
      !projected) {
    return fail(live::live_error_to_app_error(std::move(projected.error())));
  }
  // 6. the card's own key (or the placeholder) is not shown as the table's token
  const json::Value* key = auth_key(settings);
  if (toml::Item* providers = doc->root().get("model_providers")) {
    toml::Table* table = providers->as_table_like();
    toml::Item* custom = table != nullptr ? table->get("custom") : nullptr;
    toml::Table* custom_table = custom != nullptr ? custom->as_table_like() : nullptr;
    if (custom_table != nullptr) {
      auto token = codex::toml_nonempty_string(custom_table->get("experimental_bearer_token"));
      if (token && (*token == kCodexEditorPlaceholderKey ||
                    (key != nullptr && *token == key->get_ref<const std::string&>()))) {
        custom_table->remove("experimental_bearer_token");
      }
    }
  }
  // 7-8.
  CodexEditorView view;
  view.settings = settings.is_object() ? settings : json::Value::object();
  view.settings["config"] = doc->to_string();
  // 9. an official card without a bound account shows the login the switch would bring back
  if ((category == "official" || mode::uses_codex_official_auth(card)) &&
      !codex::codex_bound_account_id(card)) {
    auto auth = TRY(preview_codex_auth_after_switch(env, accounts, previous, {.card = &card}));
    view.settings["auth"] = auth && auth->is_object() ? std::move(*auth) : json::Value::object();
  }
  // 10.
  if (!view.settings.contains("auth")) {
    view.settings["auth"] = json::Value::object();
  }
  // 11. the card's entries that the live file does not get as they are
  auto own = toml::parse(config_text_of(&settings));
  if (own) {
    std::vector<std::string> skip;
    if (auto id = toml_model_provider(*own)) {
      skip.push_back(*id);
    }
    for (live::TomlEntry& extra : codex_config_extras(*own, skip)) {
      if (item_text(*doc, extra.path) == live::toml_item_text(extra.item)) {
        continue;
      }
      // A document of this entry alone; the tables on its way print no header of their own.
      toml::Document alone;
      alone.root().insert_path(extra.path, std::move(extra.item));
      // The blank lines that stood before the entry in the card's text are not part of it.
      std::string text = alone.to_string();
      text.erase(0, std::min(text.find_first_not_of("\r\n"), text.size()));
      view.inactive.emplace_back(std::move(extra.path), json::Value(std::move(text)));
    }
  }
  return view;
}

}  // namespace tallowby::services::provider
