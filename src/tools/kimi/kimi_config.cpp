/*
 * Reads Kimi Code's `config.toml` into JSON, works out a provider or model change on a copy, and
 * writes just the differences back into the TOML text, so comments and unmanaged members stay.
 * Settings and snapshots share one shape, an object with `provider` and `models`, so a snapshot
 * can be fed back as a change. The locking operations take the KimiConfig lock before they read,
 * then hand the file edit and a second step, such as a database save, to the guarded write.
 * `edit_config` and `write_config` take no lock themselves, so callers must hold it.
 */
#include "tools/kimi/kimi_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/toml_doc.hpp"
#include "core/toml_json.hpp"
#include "core/unicode.hpp"
#include "database/dao/shape_checks.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::kimi {

namespace {

constexpr std::array<std::string_view, 6> kProviderTypes = {
    "kimi", "openai", "openai_responses", "anthropic", "google-genai", "vertexai"};
// One of these with text that is not blank in a provider's `env` counts as its credential,
// whatever the provider's type.
constexpr std::array<std::string_view, 5> kKeyVariables = {
    "KIMI_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY", "VERTEXAI_API_KEY"};
// The tables `write_config` compares and edits key by key. Apart from these and `default_model`, a
// change made to the JSON document does not reach the file.
constexpr std::array<std::string_view, 3> kManagedTables = {"providers", "models", "services"};
// Erased from a model before the sign-in's fields are merged in, so an option the service no
// longer reports does not linger from an earlier sign-in.
constexpr std::array<std::string_view, 6> kSigninReplacedOptions = {
    "capabilities", "support_efforts", "default_effort",
    "protocol",     "beta_api",        "adaptive_thinking"};

AppError invalid(std::string text) { return AppError::invalid_input(std::move(text)); }

bool is_blank(std::string_view s) { return core::trim_white_space(s).empty(); }

bool is_text(const json::Value* v) { return v != nullptr && v->is_string(); }
const std::string& text_of(const json::Value& v) { return v.get_ref<const std::string&>(); }

// Returns a pointer into `object`, or null when it is not an object or lacks the key, which lets
// lookups be chained without type checks. Do not hold the pointer across an insert or erase in
// that object.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

json::Value* member(json::Value& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      return true;
    }
    // In UTF-8 the control characters U+0080 to U+009F are the byte C2 followed by 80 to 9F, so
    // the single-byte test above does not catch them.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        return true;
      }
    }
  }
  return false;
}

// The absolute form has no fragment, so an address with a `#` part is refused, as is one with an
// empty host.
bool is_http_url(const json::Value& v) {
  if (!v.is_string()) {
    return false;
  }
  auto url = boost::urls::parse_absolute_uri(text_of(v));
  if (!url) {
    return false;
  }
  return (url->scheme() == "http" || url->scheme() == "https") && url->has_authority() &&
         !url->host().empty();
}

// The upper limit matters because TOML integers are signed 64-bit: 2^63 is refused although JSON
// can hold it. Zero and fractions, even 4096.0, are refused too.
bool is_positive_i64(const json::Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return v.is_number_integer() && v.get<std::int64_t>() > 0;
}

// A model names its owner in its `provider` member; one without that member, or with a value that
// is not text, belongs to no provider.
bool belongs_to(const json::Value& model, std::string_view key) {
  const json::Value* provider = member(model, "provider");
  return is_text(provider) && text_of(*provider) == key;
}

// A sign-in provider: type "kimi" and an oauth table whose key is a text that is not blank.
bool is_signin_provider(const json::Value& entry) {
  const json::Value* type = member(entry, "type");
  const json::Value* oauth = member(entry, "oauth");
  const json::Value* oauth_key = oauth ? member(*oauth, "key") : nullptr;
  return is_text(type) && text_of(*type) == "kimi" && is_text(oauth_key) &&
         !is_blank(text_of(*oauth_key));
}

// Adds `name` as an empty object at the end when it is missing.
json::Value& ensure_table(json::Value& doc, const std::string& name) {
  if (!doc.contains(name)) {
    doc[name] = json::Value::object();
  }
  return doc[name];
}

AppError read_io_error(const fs::path& path, std::error_code ec) {
  return AppError::io(path.string(), ec);
}

// The file's text: "" only when it does not exist.
Result<std::string> read_text(const fs::path& path) {
  auto bytes = TRY(core::fs::read_file_snapshot(path));
  if (!bytes) {
    return std::string();
  }
  // Broken bytes are stopped here with an I/O error naming the path, before they reach the TOML
  // parser and could be written back.
  if (!core::is_valid_utf8(*bytes)) {
    return fail(read_io_error(path, std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return std::move(*bytes);
}

// Positions taken over from the rendered text count the tables of that other document and would
// misplace the entry in the edited one. They are cleared at every depth, through arrays of tables
// as well.
void clear_positions(toml::Table& table) {
  table.set_position(std::nullopt);
  for (toml::TableEntry& entry : table.entries()) {
    if (toml::Table* sub = entry.item.as_table()) {
      clear_positions(*sub);
    } else if (toml::ArrayOfTables* list = entry.item.as_array_of_tables()) {
      for (toml::Table& element : list->tables()) {
        clear_positions(element);
      }
    }
  }
}

// A copy of a rendered entry ready to stand in the edited document: new tables render after the
// table before them; a replaced table keeps the lines above its header.
toml::Item adopt_item(const toml::Item& rendered, const toml::Item* replaced, bool inline_parent) {
  toml::Item item = rendered;
  if (toml::Table* table = item.as_table()) {
    clear_positions(*table);
    // A parent written as `providers = { ... }` cannot contain a `[header]` table, so the entry
    // becomes an inline table too. It is reformatted on a copy first, because the block layout
    // does not fit between braces.
    if (inline_parent) {
      toml::Table body = *table;
      body.fmt();
      return toml::Item(toml::Value::inline_table(std::move(body)));
    }
    if (replaced != nullptr && replaced->as_table() != nullptr) {
      table->decor() = replaced->as_table()->decor();
    }
  }
  return item;
}

}  // namespace

// ---- files ----------------------------------------------------------------------------------

fs::path kimi_code_home(const fs::path& home, const std::optional<fs::path>& dir_override) {
  // An explicit override beats the environment variable, which beats the default folder under
  // `home`. A variable set to an empty text counts as unset.
  if (dir_override) {
    return *dir_override;
  }
  if (const char* env = std::getenv("KIMI_CODE_HOME"); env != nullptr && *env != '\0') {
    return fs::path(env);
  }
  return home / ".kimi-code";
}

fs::path config_path(const fs::path& kimi_home) { return kimi_home / "config.toml"; }

// A missing file reads as empty text and so gives an empty object. After this check `providers`
// and `models` are objects wherever they are present, which `read_live_providers` relies on when
// it iterates.
Result<json::Value> read_config(const fs::path& path) {
  std::string text = TRY(read_text(path));
  auto doc = toml::parse(text);
  if (!doc) {
    return fail(AppError::config("Invalid Kimi Code TOML configuration"));
  }
  json::Value out = toml::to_json(*doc);
  for (const char* name : {"providers", "models"}) {
    if (const json::Value* table = member(out, name); table && !table->is_object()) {
      return fail(AppError::config("Kimi Code providers and models must be objects"));
    }
  }
  return out;
}

// ---- validation -----------------------------------------------------------------------------

bool env_lacks_api_key(const json::Value* env) {
  if (env == nullptr || !env->is_object()) {
    return true;
  }
  for (std::string_view name : kKeyVariables) {
    const json::Value* value = member(*env, name);
    if (is_text(value) && !is_blank(text_of(*value))) {
      return false;
    }
  }
  return true;
}

// Checks run from the key to the provider to its models, and the first broken rule decides the
// message. `provider` and `models` are both required, with at least one model. The document is not
// consulted, so clashes with other providers are left to `update_provider_document`.
Status validate_provider_settings(std::string_view key, const json::Value& settings) {
  if (is_blank(key) || has_control_character(key)) {
    return fail(invalid("Enter a Kimi Code provider key"));
  }
  const json::Value* provider = member(settings, "provider");
  const json::Value* type = provider ? member(*provider, "type") : nullptr;
  if (!provider || !provider->is_object() || !is_text(type) ||
      std::find(kProviderTypes.begin(), kProviderTypes.end(), text_of(*type)) ==
          kProviderTypes.end()) {
    return fail(invalid("Select a supported Kimi Code provider type"));
  }
  // The endpoint is optional, but once the member is there it must be a valid address; an empty
  // text is refused.
  if (const json::Value* base_url = member(*provider, "base_url");
      base_url && !is_http_url(*base_url)) {
    return fail(invalid("Enter a valid Kimi Code endpoint URL"));
  }
  const json::Value* api_key = member(*provider, "api_key");
  const json::Value* oauth = member(*provider, "oauth");
  const json::Value* oauth_key = oauth ? member(*oauth, "key") : nullptr;
  const json::Value* api_key_env = member(*provider, "api_key_env");
  const json::Value* env = member(*provider, "env");
  // Any one of four sources will do: a literal key, an OAuth key, the name of a variable, or a
  // known variable in `env`. A sign-in provider has an empty `api_key` and passes through its
  // OAuth key.
  bool has_credential = (is_text(api_key) && !is_blank(text_of(*api_key))) ||
                        (is_text(oauth_key) && !text_of(*oauth_key).empty()) ||
                        (is_text(api_key_env) && !is_blank(text_of(*api_key_env))) ||
                        !env_lacks_api_key(env);
  if (!has_credential) {
    return fail(invalid("Enter an API key or keep the existing Kimi OAuth reference"));
  }
  // An empty `api_key` beside `api_key_env` is allowed, while an `oauth` member of any form is
  // not. Variables in `env` may be combined with it.
  if (api_key_env && (oauth || (is_text(api_key) && !text_of(*api_key).empty()))) {
    return fail(invalid("api_key_env cannot be combined with api_key or OAuth"));
  }
  const json::Value* models = member(settings, "models");
  if (!models || !models->is_object() || models->empty()) {
    return fail(invalid("Add at least one Kimi Code model"));
  }
  // A model may leave out `provider`, since the owner is filled in when the change is applied; if
  // it is given, it must equal `key`.
  for (const auto& [model_key, entry] : models->items()) {
    const json::Value* model = member(entry, "model");
    const json::Value* size = member(entry, "max_context_size");
    const json::Value* owner = member(entry, "provider");
    if (is_blank(model_key) || !entry.is_object() || !is_text(model) || is_blank(text_of(*model)) ||
        !size || !is_positive_i64(*size) ||
        (owner && !(is_text(owner) && text_of(*owner) == key))) {
      return fail(
          invalid("Kimi Code models need a key, model ID, positive context size and "
                  "matching provider"));
    }
    const json::Value* caps = member(entry, "capabilities");
    const json::Value* overrides = member(entry, "overrides");
    const json::Value* override_caps =
        overrides && overrides->is_object() ? member(*overrides, "capabilities") : nullptr;
    // Capabilities may be absent, but where present, in the entry or under its `overrides`, they
    // must be arrays of strings.
    if ((caps && !database::dao::is_string_array(*caps)) ||
        (override_caps && !database::dao::is_string_array(*override_caps))) {
      return fail(invalid("Invalid Kimi Code model capabilities"));
    }
  }
  return {};
}

// ---- the pure provider change ---------------------------------------------------------------

void remove_models_of_provider(json::Value& models, std::string_view key) {
  if (!models.is_object()) {
    return;
  }
  // The remaining models are moved into a new object, which avoids erasing from the one being
  // iterated.
  json::Value kept = json::Value::object();
  for (auto& [model_key, entry] : models.items()) {
    if (!belongs_to(entry, key)) {
      kept[model_key] = std::move(entry);
    }
  }
  models = std::move(kept);
}

// Null `settings` removes the provider with its models; otherwise its entry and its whole model
// list are replaced. `doc` is not touched: the result is a changed copy, and all refusals come
// before the first change to that copy. `add_only` turns an existing key into an error.
Result<json::Value> update_provider_document(const json::Value& doc, const std::string& key,
                                             const json::Value* settings, bool add_only) {
  if (settings) {
    TRY_VOID(validate_provider_settings(key, *settings));
  }
  json::Value work = doc;
  const json::Value* providers = member(work, "providers");
  bool exists = providers && member(*providers, key) != nullptr;
  // Removing a provider that is not there is no error: the document comes back unchanged, so
  // `edit_config` writes nothing.
  if (!settings && !exists) {
    return work;
  }
  if (add_only && exists) {
    return fail(invalid(fmt::format("Kimi Code provider key '{}' already exists", key)));
  }
  const json::Value* new_models = settings ? member(*settings, "models") : nullptr;
  // True for a model key the new settings list again. Such a model is replaced, not removed, so a
  // selection that names it stays valid.
  auto kept_by_settings = [&](const std::string& model_key) {
    return new_models && new_models->is_object() && new_models->contains(model_key);
  };
  const json::Value* models = member(work, "models");
  if (models && models->is_object()) {
    const json::Value* default_model = member(work, "default_model");
    std::string d = is_text(default_model) ? text_of(*default_model) : std::string();
    // Keeps `default_model` from pointing at a model this change drops. If the default is "m1" of
    // this provider and the settings list just "m2", the change is refused; with "m1" still listed
    // it goes through.
    if (const json::Value* entry = member(*models, d);
        entry && belongs_to(*entry, key) && !kept_by_settings(d)) {
      return fail(invalid(
          "Select another default model in Kimi Code before removing this model or provider"));
    }
    // The secondary selection can name models in two places, its own `default_model` and the keys
    // of its `models`. Each name found there gets the same test as the main default.
    std::vector<std::string> candidates;
    if (const json::Value* secondary = member(work, "secondary_model")) {
      if (const json::Value* sd = member(*secondary, "default_model"); is_text(sd)) {
        candidates.push_back(text_of(*sd));
      }
      if (const json::Value* sm = member(*secondary, "models"); sm && sm->is_object()) {
        for (const auto& [name, unused] : sm->items()) {
          candidates.push_back(name);
        }
      }
    }
    for (const auto& s : candidates) {
      if (const json::Value* entry = member(*models, s);
          entry && belongs_to(*entry, key) && !kept_by_settings(s)) {
        return fail(
            invalid("Update the secondary model selection in Kimi Code before removing "
                    "this model or provider"));
      }
    }
    // Without this check the insertion below would overwrite another provider's model under the
    // same key. An existing entry that names no owner is refused as well.
    if (new_models && new_models->is_object()) {
      for (const auto& [model_key, unused] : new_models->items()) {
        if (const json::Value* entry = member(*models, model_key);
            entry && !(entry->is_object() && belongs_to(*entry, key))) {
          return fail(invalid(
              fmt::format("Kimi Code model key '{}' belongs to another provider", model_key)));
        }
      }
    }
  }
  // From here on the copy is changed, and pointers taken into it earlier must not be used again.
  ensure_table(work, "providers");
  ensure_table(work, "models");
  // All old models go first and the new ones are added afterwards, so a model missing from the
  // settings disappears. The reverse order would delete the new ones as well.
  remove_models_of_provider(work["models"], key);
  if (!settings) {
    work["providers"].erase(key);
    return work;
  }
  const json::Value* provider = member(*settings, "provider");
  work["providers"][key] = provider ? *provider : json::Value();
  if (new_models && new_models->is_object()) {
    for (const auto& [model_key, entry] : new_models->items()) {
      // The owner is stamped on each model because validation lets it be left out, and without it
      // `belongs_to` would not find the model again.
      json::Value copy = entry;
      copy["provider"] = key;
      work["models"][model_key] = std::move(copy);
    }
    const json::Value* default_model = member(work, "default_model");
    // Fills in a default just when there is none; a default already chosen, for instance a model
    // of another provider, is left alone.
    if ((!is_text(default_model) || text_of(*default_model).empty()) && !new_models->empty()) {
      work["default_model"] = new_models->begin().key();
    }
  }
  return work;
}

// After a sign-in provider is removed, services that used its login are moved to the login of the
// managed provider. The logins are looked up in the old document because the removed entry is
// already gone from the new one.
void repoint_services_oauth(const json::Value& old_doc, json::Value& new_doc,
                            const std::string& key) {
  const json::Value* providers = member(old_doc, "providers");
  const json::Value* entry = providers ? member(*providers, key) : nullptr;
  const json::Value* oauth = entry ? member(*entry, "oauth") : nullptr;
  const json::Value* token_key = oauth ? member(*oauth, "key") : nullptr;
  // With no login on the removed entry there is nothing to move, and the managed provider cannot
  // serve as its own replacement.
  if (!is_text(token_key) || key == kManagedProvider) {
    return;
  }
  const json::Value* managed = member(*providers, kManagedProvider);
  const json::Value* fallback = managed ? member(*managed, "oauth") : nullptr;
  // If the managed provider has no OAuth table, the services keep the reference they have.
  if (!fallback || !fallback->is_object()) {
    return;
  }
  json::Value* services = member(new_doc, "services");
  if (!services || !services->is_object()) {
    return;
  }
  for (auto& [name, service] : services->items()) {
    json::Value* service_oauth = member(service, "oauth");
    const json::Value* service_key = service_oauth ? member(*service_oauth, "key") : nullptr;
    // Services are matched by the OAuth key text, so one that uses a different login is left as it
    // is.
    if (is_text(service_key) && text_of(*service_key) == text_of(*token_key)) {
      *service_oauth = *fallback;
    }
  }
}

// The provider change with sign-in entries protected. When the file already holds a sign-in
// provider under `key`, its entry replaces the one in the settings, so an edit can change the
// models but not the login, endpoint or type.
Result<json::Value> apply_provider_change(const json::Value& doc, const std::string& key,
                                          const json::Value* settings, bool add_only) {
  const json::Value* providers = member(doc, "providers");
  const json::Value* existing = providers ? member(*providers, key) : nullptr;
  std::optional<json::Value> protected_entry;
  if (existing && is_signin_provider(*existing)) {
    protected_entry = *existing;
  }
  // Declared outside the block because `settings` is pointed at it and is still read by the call
  // below.
  std::optional<json::Value> adjusted;
  if (settings && protected_entry && settings->is_object()) {
    adjusted = *settings;
    (*adjusted)["provider"] = *protected_entry;
    settings = &*adjusted;
  }
  json::Value next = TRY(update_provider_document(doc, key, settings, add_only));
  // Just for removals: while the provider stays, its login is kept and the services can go on
  // using it.
  if (!settings && protected_entry) {
    repoint_services_oauth(doc, next, key);
  }
  return next;
}

// ---- writer ---------------------------------------------------------------------------------

Status write_config(const fs::path& path, const json::Value& old_doc, const json::Value& next) {
  // The file is parsed again as a TOML document that keeps its layout, and the difference between
  // `old_doc` and `next` is applied to it. For providers {a, b} becoming {a, c} with `a` changed,
  // `b` is removed, `a` replaced and `c` inserted, while the text around them stays.
  std::string text = TRY(read_text(path));
  auto parsed = toml::parse(text);
  if (!parsed) {
    return fail(AppError::config("Invalid Kimi Code TOML configuration"));
  }
  toml::Document doc = std::move(*parsed);
  // The whole new document is rendered and parsed once, so that each changed entry can be picked
  // from it as a ready TOML item.
  auto rendered_text = toml::json_to_toml_text(next);
  if (!rendered_text) {
    return fail(AppError::config(rendered_text.error()));
  }
  // Rendered lines end in a bare line feed. In a file with CRLF endings they are converted first,
  // otherwise the adopted entries would leave it with mixed endings.
  if (doc.newline() == "\r\n") {
    std::string crlf;
    for (char c : *rendered_text) {
      crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    *rendered_text = std::move(crlf);
  }
  auto rendered = toml::parse(*rendered_text);
  if (!rendered) {
    return fail(AppError::config(rendered.error().display()));
  }
  for (std::string_view name : kManagedTables) {
    const json::Value* o = member(old_doc, name);
    const json::Value* n = member(next, name);
    // A value that is not an object is treated as absent from here on. A table absent on both
    // sides, or equal on both, is skipped without touching the document.
    o = o && o->is_object() ? o : nullptr;
    n = n && n->is_object() ? n : nullptr;
    if ((!o && !n) || (o && n && json::equal(*o, *n))) {
      continue;
    }
    toml::Item* item = doc.root().get(name);
    if (item == nullptr || item->is_none()) {
      toml::Table fresh;
      // An implicit table gets no header line of its own: a new provider appears as
      // `[providers.x]` without an empty `[providers]` above it.
      fresh.set_implicit(true);
      item = &doc.root().insert(name, toml::Item(std::move(fresh)));
    }
    // Accepts a table with a header as well as an inline one; a plain value under this name is an
    // error.
    toml::Table* table = item->as_table_like();
    if (table == nullptr) {
      return fail(AppError::config("Invalid Kimi Code table"));
    }
    // In TOML an inline table is a value while a table with a header is not, which tells the two
    // spellings apart for `adopt_item`.
    const bool inline_parent = item->is_value();
    // Removal goes by the keys of `old_doc`, so a key that stands in the file but was not in
    // `old_doc` is left there.
    if (o) {
      for (const auto& [key, unused] : o->items()) {
        if (!n || !n->contains(key)) {
          table->remove(key);
        }
      }
    }
    if (n) {
      const toml::Item* rendered_table = rendered->root().get(name);
      for (const auto& [key, value] : n->items()) {
        const json::Value* before = o ? member(*o, key) : nullptr;
        // An unchanged entry is not rewritten, which keeps its comments, key order and quoting.
        if (before && json::equal(*before, value)) {
          continue;
        }
        const toml::Table* source = rendered_table ? rendered_table->as_table_like() : nullptr;
        const toml::Item* entry = source ? source->get(key) : nullptr;
        if (entry == nullptr) {
          continue;
        }
        toml::Item adopted = adopt_item(*entry, table->get(key), inline_parent);
        table->insert(key, std::move(adopted));
      }
    }
  }
  // `default_model` sits at the root outside the managed tables, so it is compared and written
  // separately.
  const json::Value* old_default = member(old_doc, "default_model");
  const json::Value* new_default = member(next, "default_model");
  bool default_same = (!old_default && !new_default) ||
                      (old_default && new_default && json::equal(*old_default, *new_default));
  if (!default_same) {
    if (const toml::Item* value = rendered->root().get("default_model")) {
      toml::Item item = *value;
      // The comment after the old value stays on the line.
      const toml::Item* before = doc.root().get("default_model");
      if (before && before->as_value() && item.as_value()) {
        item.as_value()->decor() = before->as_value()->decor();
      }
      doc.root().insert("default_model", std::move(item));
    } else {
      // `next` has no default model, so the old line goes as well.
      doc.root().remove("default_model");
    }
  }
  return core::fs::write_file_atomic(path, doc.to_string(), owner_only_new_file());
}

// ---- operations -----------------------------------------------------------------------------

json::Value models_of_provider(const json::Value* models, std::string_view key) {
  json::Value out = json::Value::object();
  if (models && models->is_object()) {
    for (const auto& [model_key, entry] : models->items()) {
      if (belongs_to(entry, key)) {
        out[model_key] = entry;
      }
    }
  }
  return out;
}

// Gives the same shape that validation and `apply_provider_change` take as settings. A provider
// without models gets an empty `models` object, which validation would refuse.
json::Value provider_snapshot(const json::Value* models, std::string_view key,
                              const json::Value& entry) {
  json::Value out = json::Value::object();
  out["provider"] = entry;
  out["models"] = models_of_provider(models, key);
  return out;
}

Result<json::Value> read_live_providers(const fs::path& path) {
  json::Value doc = TRY(read_config(path));
  json::Value out = json::Value::object();
  const json::Value* models = member(doc, "models");
  if (const json::Value* providers = member(doc, "providers")) {
    for (const auto& [key, entry] : providers->items()) {
      out[key] = provider_snapshot(models, key, entry);
    }
  }
  return out;
}

// Follows `default_model` to its model, then to that model's owner, and requires the owner to
// exist under `providers`. A break anywhere in the chain gives none, so a returned key can be
// looked up directly.
std::optional<std::string> default_model_provider(const json::Value& doc) {
  const json::Value* d = member(doc, "default_model");
  const json::Value* models = member(doc, "models");
  const json::Value* model = is_text(d) && models ? member(*models, text_of(*d)) : nullptr;
  const json::Value* provider = model ? member(*model, "provider") : nullptr;
  const json::Value* providers = member(doc, "providers");
  if (is_text(provider) && providers && member(*providers, text_of(*provider))) {
    return text_of(*provider);
  }
  return std::nullopt;
}

// Makes sure the default model belongs to `key`. A default that already does is kept, which
// preserves the user's choice among its models; otherwise the provider's first model in document
// order is taken. On failure `doc` is unchanged.
Status select_default_model(json::Value& doc, std::string_view key) {
  json::Value* models = member(doc, "models");
  if (models && models->is_object()) {
    const json::Value* d = member(doc, "default_model");
    if (is_text(d)) {
      if (const json::Value* current = member(*models, text_of(*d));
          current && belongs_to(*current, key)) {
        return {};
      }
    }
    for (const auto& [model_key, entry] : models->items()) {
      if (belongs_to(entry, key)) {
        doc["default_model"] = model_key;
        return {};
      }
    }
  }
  return fail(invalid("The Kimi Code provider has no models"));
}

Status edit_config(const fs::path& path, const std::string& key, const json::Value* settings,
                   bool add_only) {
  json::Value doc = TRY(read_config(path));
  json::Value next = TRY(apply_provider_change(doc, key, settings, add_only));
  // Nothing is written when the change has no effect, so the file keeps its exact text.
  if (json::equal(doc, next)) {
    return {};
  }
  return write_config(path, doc, next);
}

Status guarded_edit(const fs::path& path, const std::string& key, const json::Value* settings,
                    bool add_only, const DatabaseStep& database_step) {
  // The lock is held until return. The configuration is read inside the edit callback, and
  // therefore under the lock, so the change is computed from the file as it stands then.
  auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::KimiConfig));
  return core::fs::guarded_config_write(
      path, [&] { return edit_config(path, key, settings, add_only); },
      [&]() -> Status { return database_step ? database_step() : Status{}; });
}

namespace {

// The document with the card written in, unless the file already has the key: then the file's
// entry wins and the card's settings are not applied.
Result<json::Value> with_card(const json::Value& doc, const std::string& key,
                              const json::Value& settings) {
  const json::Value* providers = member(doc, "providers");
  if (providers && member(*providers, key)) {
    return doc;
  }
  return apply_provider_change(doc, key, &settings, false);
}

}  // namespace

// The new document is worked out before the guarded write starts, so an invalid card is refused
// before any file is touched. If the file already has the key, the edit writes nothing, but the
// database step is still handed over.
Status add_provider_to_live(const fs::path& path, const std::string& key,
                            const json::Value& settings, const DatabaseStep& database_step) {
  auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::KimiConfig));
  json::Value doc = TRY(read_config(path));
  json::Value next = TRY(with_card(doc, key, settings));
  return core::fs::guarded_config_write(
      path,
      [&]() -> Status { return json::equal(doc, next) ? Status{} : write_config(path, doc, next); },
      [&]() -> Status { return database_step ? database_step() : Status{}; });
}

// Makes `key` the provider of the default model, adding the card's entry first if the file lacks
// it. `settings` therefore matters just for a missing provider.
Status switch_provider(const fs::path& path, const std::string& key, const json::Value& settings,
                       const std::function<Status(const json::Value& snapshot)>& save_card) {
  auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::KimiConfig));
  json::Value doc = TRY(read_config(path));
  json::Value work = TRY(with_card(doc, key, settings));
  TRY_VOID(select_default_model(work, key));
  const json::Value* entry = member(work["providers"], key);
  // Taken from the changed document, not from `settings`, so when the file's entry won over the
  // card, `save_card` receives what the file holds.
  json::Value snapshot =
      provider_snapshot(member(work, "models"), key, entry ? *entry : json::Value());
  // Unlike `add_provider_to_live`, this calls `write_config` even when the two documents are
  // equal.
  return core::fs::guarded_config_write(
      path, [&] { return write_config(path, doc, work); },
      [&]() -> Status { return save_card ? save_card(snapshot) : Status{}; });
}

// ---- sign-in provider -----------------------------------------------------------------------

Status upsert_signin_provider(const fs::path& kimi_home, const SigninProvider& signin) {
  // Locked before the read, and held until both the configuration and the credentials file are
  // dealt with.
  auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::KimiConfig));
  const fs::path path = config_path(kimi_home);
  json::Value doc = TRY(read_config(path));
  json::Value work = doc;
  // All three tables are created or checked up front, so the code below can index into them
  // without testing their type again.
  for (std::string_view name : kManagedTables) {
    json::Value& table = ensure_table(work, std::string(name));
    if (!table.is_object()) {
      return fail(AppError::config(fmt::format("Invalid Kimi Code {} table", name)));
    }
  }
  json::Value new_models = json::Value::object();
  for (const auto& [model_key, fields] : signin.models) {
    const json::Value* existing = member(work["models"], model_key);
    // An existing model is the starting point, so members the sign-in does not mention survive.
    // Then the replaced options are erased and the new fields laid over the rest; merging first
    // would erase the fresh options too.
    json::Value entry = existing ? *existing : json::Value::object();
    if (entry.is_object()) {
      const json::Value* owner = member(entry, "provider");
      // A model of another provider is refused, while one without an owner may be taken over.
      if (owner && !(is_text(owner) && text_of(*owner) == signin.key)) {
        return fail(invalid(
            fmt::format("Kimi Code model key '{}' belongs to another provider", model_key)));
      }
    } else {
      return fail(AppError::config(fmt::format("Invalid Kimi Code model '{}'", model_key)));
    }
    for (std::string_view option : kSigninReplacedOptions) {
      entry.erase(std::string(option));
    }
    if (fields.is_object()) {
      for (const auto& [name, value] : fields.items()) {
        entry[name] = value;
      }
    }
    new_models[model_key] = std::move(entry);
  }
  const json::Value* existing = member(work["providers"], signin.key);
  // The same merge for the provider: the four members set below are overwritten and any others in
  // the file's entry stay. The empty `api_key` leaves the OAuth reference as the credential.
  json::Value provider = existing && existing->is_object() ? *existing : json::Value::object();
  provider["type"] = "kimi";
  provider["base_url"] = signin.base_url;
  provider["api_key"] = "";
  provider["oauth"] = signin.oauth;
  json::Value settings = json::Value::object();
  settings["provider"] = provider;
  settings["models"] = new_models;
  // The merged entries are checked, not just the sign-in's own parts, so members kept from the
  // file count too: an `api_key_env` beside the OAuth reference is refused here.
  TRY_VOID(validate_provider_settings(signin.key, settings));

  work["providers"][signin.key] = std::move(provider);
  // Models are added or replaced one by one. Those of this provider that the sign-in does not list
  // stay, unlike in `update_provider_document`.
  for (const auto& [model_key, entry] : new_models.items()) {
    work["models"][model_key] = entry;
  }
  const json::Value* d = member(work, "default_model");
  // A default naming a model that exists, whoever owns it, is kept. A missing or dangling one
  // becomes the first model of the sign-in list.
  if (!(is_text(d) && member(work["models"], text_of(*d))) && !signin.models.empty()) {
    work["default_model"] = signin.models.front().first;
  }
  for (auto [service, suffix] :
       {std::pair{"moonshot_search", "search"}, std::pair{"moonshot_fetch", "fetch"}}) {
    // A service entry already in the file keeps its own address and login. A new one uses the
    // provider's address with "/search" or "/fetch" appended and shares its OAuth reference.
    if (!work["services"].contains(service)) {
      json::Value entry = json::Value::object();
      entry["base_url"] = signin.base_url + "/" + suffix;
      entry["api_key"] = "";
      entry["oauth"] = signin.oauth;
      work["services"][service] = std::move(entry);
    }
  }
  // The credentials file takes the place of the database step, so the configuration that refers to
  // it and the tokens are written under one guarded write.
  return core::fs::guarded_config_write(
      path, [&] { return write_config(path, doc, work); },
      [&]() -> Status {
        return core::fs::write_file_atomic(signin.credential_path, signin.credential_bytes,
                                           secret_file());
      });
}

}  // namespace tallowby::tools::kimi
