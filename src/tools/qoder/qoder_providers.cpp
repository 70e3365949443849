/*
 * Reads, checks and edits the `providers` and `model` members of an edition's settings, and ties
 * those edits to a caller's row step. File reads go through one strict parse, so later code can
 * take both members as absent or objects. The edit functions change a json::Value in memory and
 * touch no file; the transactions run them inside guarded_edit, which locks, parses, edits, saves
 * and then calls the row step. An entry has to be in `providers` before a model of it can be made
 * current, because that check looks the entry up in the same value.
 */
#include "tools/qoder/qoder_providers.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <set>

#include "core/bom.hpp"
#include "core/guarded_write.hpp"
#include "core/unicode.hpp"
#include "live/jsonc_editor.hpp"
#include "tools/env_placeholders.hpp"
#include "tools/qoder/qoder_settings.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::qoder {

namespace {

namespace fs = std::filesystem;

// Stands for no provider choice: the value reported when the settings name no model, and the one
// name set_qoder_current_model accepts without looking at `providers`.
constexpr std::string_view kAuto = "auto";
// Largest accepted limit, itself included. It fits a signed 64-bit integer, so the cast to
// unsigned in valid_token_limit keeps its value.
constexpr std::int64_t kMaxTokenLimit = 9007199254740991;

// The strict document: repeated `providers` / `model` keys and misshapen entries refused.
Result<live::JsoncDocument> parse_strict(const fs::path& path) {
  auto snapshot = TRY(core::fs::read_file_snapshot(path));
  // `text` is a view into `snapshot`, which therefore has to stay alive while the document is
  // parsed.
  const std::string_view text =
      core::strip_utf8_bom(snapshot ? std::string_view(*snapshot) : std::string_view("{}"));
  auto doc = TRY(live::jsonc_parse_document(text));
  // Repeats are counted on the document because the plain value no longer shows them. The object
  // check lets the edits below index into both members: `"model": "auto"` is refused here,
  // `"model": {"name": "auto"}` passes.
  for (std::string_view key : {"providers", "model"}) {
    if (TRY(live::jsonc_count_top_level_key(doc, key)) > 1) {
      return fail(AppError::config(fmt::format("Qoder settings contain duplicate '{}' keys", key)));
    }
    const json::Value* member = json::find_member(doc.value, key);
    if (member != nullptr && !member->is_object()) {
      return fail(AppError::config(fmt::format("Qoder '{}' must be an object", key)));
    }
  }
  if (const json::Value* providers = json::find_member(doc.value, "providers")) {
    for (const auto& [id, entry] : providers->items()) {
      const json::Value* models = json::find_member(entry, "models");
      if (!entry.is_object() || (models != nullptr && !models->is_array())) {
        return fail(
            AppError::config("Qoder providers must be objects with an optional model array"));
      }
      // A provider without `models` is fine: its default can come from the entry's own `model`.
      if (models == nullptr) {
        continue;
      }
      // Looser than validate_models on purpose of reading: an empty or repeated ID passes here and
      // is refused only when the entry itself is validated.
      for (const auto& model : *models) {
        if (json::find_string(model, "model") == nullptr) {
          return fail(AppError::config("Each Qoder model must declare a string model ID"));
        }
      }
    }
  }
  return doc;
}

// One guarded write of the edition's settings: `edit` changes the parsed value (its failure
// writes nothing), then `save_row` runs; its failure puts the file back.
Status guarded_edit(bool cn_edition, const std::function<Status(json::Value& settings)>& edit,
                    const DatabaseStep& save_row) {
  // The parse sits inside the write step, so it runs with the lock held and the edit starts from
  // the content that is about to be replaced.
  return edit_qoder_settings(
      cn_edition,
      [&](const fs::path& path) -> Status {
        auto doc = TRY(parse_strict(path));
        // The edit works on a copy. `doc` keeps what was read, and the save needs both to see
        // which members changed.
        json::Value root = doc.value;
        TRY_VOID(edit(root));
        return save_jsonc_document(path, doc, root, owner_only_new_file());
      },
      [&]() -> Status { return save_row(); });
}

// True for code points 0-31 and 127-159. The text is decoded first because bytes in the upper
// range are also ordinary UTF-8 continuation bytes: "À" is C3 80, so a bytewise test would refuse
// it.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto ch = core::decode_utf8(text, i);
    if (ch.code_point < 32 || (ch.code_point >= 127 && ch.code_point <= 159)) {
      return true;
    }
    i += ch.len;
  }
  return false;
}

// Surrounding white space is refused rather than trimmed, since IDs are later compared exactly. A
// "/" is allowed, because current models are split at the first slash only.
bool valid_model_id(const json::Value* model) {
  if (model == nullptr || !model->is_string()) {
    return false;
  }
  const auto& text = model->get_ref<const std::string&>();
  return !text.empty() && core::trim_white_space(text) == text && !has_control(text);
}

// Keeps "/" out of provider IDs, so "<id>/<model>" always splits at the right place. "acme.v2"
// passes; "_acme" fails on its first character and "a/b" on the slash.
bool valid_id(std::string_view id) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (id.empty() || !alnum(id.front()) || id == "constructor" || id == "prototype" ||
      id == "qoder") {
    return false;
  }
  for (char c : id) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

bool valid_base_url(const json::Value* value) {
  if (value == nullptr || !value->is_string()) {
    return false;
  }
  auto url = boost::urls::parse_uri(value->get_ref<const std::string&>());
  if (!url) {
    return false;
  }
  const auto scheme = url->scheme();
  return (scheme == "http" || scheme == "https") && url->has_authority() &&
         !url->encoded_host().empty() && url->encoded_user().empty() && !url->has_password() &&
         !url->has_query() && !url->has_fragment();
}

bool valid_token_limit(const json::Value& v) {
  // The unsigned case comes first because is_number_integer is also true for unsigned values, and
  // a huge one read as signed could turn negative. Zero, negative numbers and floating-point
  // values such as 4096.0 are refused.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n >= 1 && n <= static_cast<std::uint64_t>(kMaxTokenLimit);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= 1 && n <= kMaxTokenLimit;
  }
  return false;
}

// Absent switches are accepted and unknown members are ignored; only the members named here are
// checked.
Status validate_capabilities(const json::Value& caps) {
  if (!caps.is_object()) {
    return fail(qoder_invalid_input("Model capabilities must be an object"));
  }
  for (std::string_view key : {"tools", "vision", "cacheControl"}) {
    const json::Value* v = json::find_member(caps, key);
    if (v != nullptr && !v->is_boolean()) {
      return fail(qoder_invalid_input("Model capability switches must be boolean"));
    }
  }
  if (const json::Value* thinking = json::find_member(caps, "thinking")) {
    if (!thinking->is_object()) {
      return fail(qoder_invalid_input("Thinking capabilities must be an object"));
    }
    // `modes` is required once `thinking` is present, so an empty `thinking` object fails.
    const json::Value* modes = json::find_member(*thinking, "modes");
    bool ok = modes != nullptr && modes->is_array();
    if (ok) {
      for (const auto& mode : *modes) {
        // Testing `ok` first makes a failure stick: a valid mode after a bad one cannot turn the
        // result back to true.
        ok = ok && mode.is_string() && (mode == "enabled" || mode == "adaptive");
      }
    }
    if (!ok) {
      return fail(qoder_invalid_input("Choose valid thinking modes: enabled or adaptive"));
    }
  }
  return {};
}

Status validate_models(const json::Value& models) {
  if (!models.is_array()) {
    return fail(qoder_invalid_input("Qoder models must be an array"));
  }
  // These are refused by presence, whatever value they hold.
  static constexpr std::array<std::string_view, 11> kModelKeys = {
      "maxTokens",       "temperature",
      "top_p",           "topP",
      "top_k",           "topK",
      "thinking",        "reasoning",
      "generation",      "preserve_thinking",
      "preserveThinking"};
  std::set<std::string> seen;
  for (const auto& model : models) {
    if (!model.is_object()) {
      return fail(qoder_invalid_input("Each Qoder model must be an object"));
    }
    const json::Value* id = json::find_member(model, "model");
    if (!valid_model_id(id)) {
      return fail(qoder_invalid_input("Enter a model ID"));
    }
    // insert reports false for an ID already in the set, so "a", "b", "a" fails at the third
    // element. The comparison is exact, including case.
    if (!seen.insert(id->get<std::string>()).second) {
      return fail(qoder_invalid_input("Model IDs must be unique within a provider"));
    }
    for (std::string_view key : {"contextWindow", "maxOutputTokens"}) {
      const json::Value* limit = json::find_member(model, key);
      if (limit != nullptr && !valid_token_limit(*limit)) {
        return fail(qoder_invalid_input("Model token limits must be positive integers"));
      }
    }
    for (std::string_view key : kModelKeys) {
      if (model.contains(std::string(key))) {
        return fail(qoder_invalid_input(fmt::format(
            "Qoder does not support model-level '{}'; use maxOutputTokens and capabilities "
            "instead",
            key)));
      }
    }
    if (const json::Value* caps = json::find_member(model, "capabilities")) {
      TRY_VOID(validate_capabilities(*caps));
    }
  }
  return {};
}

}  // namespace

// ---- the settings document ------------------------------------------------------------------

Result<json::Value> qoder_parse_settings(const fs::path& path) {
  return TRY(parse_strict(path)).value;
}

Result<json::Value> qoder_settings_providers(bool cn_edition) {
  // The guard has to live until the return: under the lock no guarded write is halfway, so the
  // read cannot pick up an entry that is about to be rolled back.
  auto guard = TRY(core::fs::lock_file(qoder_settings_lock_target(cn_edition)));
  const json::Value settings = TRY(qoder_parse_settings(qoder_settings_path(cn_edition)));
  const json::Value* providers = json::find_member(settings, "providers");
  return providers != nullptr && providers->is_object() ? *providers : json::Value::object();
}

std::string qoder_current_model(const json::Value& settings) {
  const json::Value* model = json::find_member(settings, "model");
  const std::string* name = model != nullptr ? json::find_string(*model, "name") : nullptr;
  return name == nullptr || name->empty() ? std::string(kAuto) : *name;
}

Result<std::string> read_qoder_current_model(bool cn_edition) {
  // Takes the same lock that guarded_edit holds, and that lock is not re-entrant, so this must not
  // be called from a row step of the same edition.
  auto guard = TRY(core::fs::lock_file(qoder_settings_lock_target(cn_edition)));
  return qoder_current_model(TRY(qoder_parse_settings(qoder_settings_path(cn_edition))));
}

std::optional<std::string> qoder_model_provider(std::string_view model) {
  // Splits at the first slash: "acme/org/m1" gives "acme", and "org/m1" remains the model ID.
  const std::size_t slash = model.find('/');
  if (model == kAuto || slash == std::string_view::npos || slash == 0) {
    return std::nullopt;
  }
  return std::string(model.substr(0, slash));
}

// ---- entries --------------------------------------------------------------------------------

Status validate_qoder_provider_config(std::string_view id, const json::Value& entry) {
  if (!valid_id(id)) {
    return fail(qoder_invalid_input(
        "Provider ID must start with a letter or digit and contain only letters, digits, '.', "
        "'_' or '-'; reserved IDs are not allowed"));
  }
  if (!entry.is_object()) {
    return fail(qoder_invalid_input("Qoder provider must be an object"));
  }
  // Each row needs three values to share one array type, so `authType` repeats "api-key" to fill
  // its row. An absent member passes; a present one must be a string from its row.
  const std::array<std::pair<std::string_view, std::array<std::string_view, 3>>, 3> choices = {{
      {"type", {"openai-compatible", "alibaba", "aliyun-bailian"}},
      {"protocol", {"openai", "openai-responses", "anthropic"}},
      {"authType", {"bearer", "api-key", "api-key"}},
  }};
  for (const auto& [key, allowed] : choices) {
    const json::Value* v = json::find_member(entry, key);
    if (v == nullptr) {
      continue;
    }
    if (!v->is_string() ||
        std::ranges::find(allowed, v->get_ref<const std::string&>()) == allowed.end()) {
      return fail(qoder_invalid_input(fmt::format("Select a supported Qoder {}", key)));
    }
  }
  if (!valid_base_url(json::find_member(entry, "baseUrl"))) {
    return fail(qoder_invalid_input(
        "Enter an HTTP(S) base URL without credentials, query parameters or a fragment"));
  }
  // The member must exist even when no key is needed; an empty string is how an entry says so.
  const std::string* key = json::find_string(entry, "apiKey");
  if (key == nullptr) {
    return fail(qoder_invalid_input(
        "Enter an API key, an environment reference, or an empty key for a local service"));
  }
  const std::string* type = json::find_string(entry, "type");
  // For these two types a blank key is refused below; with another type, or none, an empty key
  // passes.
  const bool keyed_vendor = type != nullptr && (*type == "alibaba" || *type == "aliyun-bailian");
  if (has_control(*key) || (keyed_vendor && core::trim_white_space(*key).empty())) {
    return fail(qoder_invalid_input("Enter a valid API key"));
  }
  // `contextWindow` and `maxOutputTokens` are refused at this level but accepted on each element
  // of `models`, where validate_models checks their range.
  static constexpr std::array<std::string_view, 13> kProviderKeys = {
      "image",           "contextWindow", "maxOutputTokens", "temperature",
      "top_p",           "topP",          "top_k",           "topK",
      "thinking",        "reasoning",     "generation",      "preserve_thinking",
      "preserveThinking"};
  for (std::string_view k : kProviderKeys) {
    if (entry.contains(std::string(k))) {
      return fail(qoder_invalid_input(fmt::format(
          "Qoder does not support provider-level '{}'; configure model capabilities and token "
          "limits on each model",
          k)));
    }
  }
  if (const json::Value* models = json::find_member(entry, "models")) {
    TRY_VOID(validate_models(*models));
  }
  // Runs after validate_models, so an ID taken from the list is already valid. What is left to
  // catch is an entry with no model at all, or control characters in its own `model`.
  auto model = qoder_provider_default_model(entry);
  if (!model || core::trim_white_space(*model).empty() || has_control(*model)) {
    return fail(qoder_invalid_input("Add at least one model or specify a default model ID"));
  }
  return {};
}

// The entry's own `model` wins even when `models` does not list it. Otherwise only the first
// element is looked at; later ones are not searched.
std::optional<std::string> qoder_provider_default_model(const json::Value& entry) {
  if (const std::string* model = json::find_string(entry, "model");
      model != nullptr && !core::trim_white_space(*model).empty()) {
    return *model;
  }
  const json::Value* models = json::find_member(entry, "models");
  if (models != nullptr && models->is_array() && !models->empty()) {
    if (const std::string* first = json::find_string((*models)[0], "model")) {
      return *first;
    }
  }
  return std::nullopt;
}

// Counts the entry's own `model` as well as the listed ones, so whatever
// qoder_provider_default_model returns for an object entry is found here. The re-pointing in
// upsert_qoder_provider relies on that.
bool qoder_provider_has_model(const json::Value& entry, std::string_view model) {
  if (!entry.is_object()) {
    return false;
  }
  if (const std::string* own = json::find_string(entry, "model"); own != nullptr && *own == model) {
    return true;
  }
  const json::Value* models = json::find_member(entry, "models");
  if (models == nullptr || !models->is_array()) {
    return false;
  }
  for (const auto& element : *models) {
    if (const std::string* id = json::find_string(element, "model");
        id != nullptr && *id == model) {
      return true;
    }
  }
  return false;
}

// ---- edits of a settings value --------------------------------------------------------------

Status set_qoder_current_model(json::Value& settings, std::string_view model) {
  // "auto" and the model already current skip the checks, so saving an unchanged choice does not
  // fail because its provider entry has since gone or become invalid.
  if (model != kAuto && model != qoder_current_model(settings)) {
    const std::size_t slash = model.find('/');
    if (slash == std::string_view::npos) {
      return fail(qoder_invalid_input("Select an available Qoder model"));
    }
    const std::string_view provider = model.substr(0, slash);
    const json::Value* providers = json::find_member(settings, "providers");
    const json::Value* entry =
        providers != nullptr ? json::find_member(*providers, provider) : nullptr;
    if (entry == nullptr) {
      return fail(qoder_invalid_input("Add this provider to Qoder before using its model"));
    }
    // The entry comes from the file, which may have been edited by hand, so the full rules run
    // before one of its models becomes current.
    TRY_VOID(validate_qoder_provider_config(provider, *entry));
    // Everything after the first slash is the model ID: "acme/org/m1" looks for "org/m1" in
    // "acme".
    if (!qoder_provider_has_model(*entry, model.substr(slash + 1))) {
      return fail(
          qoder_invalid_input("Qoder model is no longer configured; refresh the provider list"));
    }
  }
  if (!settings.contains("model")) {
    settings["model"] = json::Value::object();
  }
  // Sets only `name`, so other members of `model` stay. Indexing needs `model` to be an object,
  // which the strict parse ensures.
  settings["model"]["name"] = std::string(model);
  return {};
}

Status upsert_qoder_provider(json::Value& settings, std::string_view id, const json::Value& entry) {
  if (!settings.contains("providers")) {
    settings["providers"] = json::Value::object();
  }
  const std::string current = qoder_current_model(settings);
  auto fallback = qoder_provider_default_model(entry);
  if (!fallback) {
    return fail(qoder_invalid_input("Add a Qoder model first"));
  }
  // The slash is part of the prefix so that "acme" does not claim a current model "acme2/m1".
  const std::string prefix = std::string(id) + "/";
  // With current "acme/m1", a new entry holding only "m2" moves the current model to "acme/m2";
  // one that still has "m1" leaves it alone.
  const bool repoint =
      current.starts_with(prefix) &&
      !qoder_provider_has_model(entry, std::string_view(current).substr(prefix.size()));
  // Must come before the re-pointing, which looks the new entry up in `settings` and validates it.
  settings["providers"][std::string(id)] = entry;
  if (repoint) {
    return set_qoder_current_model(settings, prefix + *fallback);
  }
  return {};
}

// Both checks and removes: on success the entry is gone from `settings`. An ID that is not there
// also succeeds, with nothing erased.
Status qoder_guard_default_model(json::Value& settings, std::string_view id) {
  // "auto" yields no provider, and an empty optional equals no ID, so it never blocks a removal.
  if (qoder_model_provider(qoder_current_model(settings)) == id) {
    return fail(AppError::localized(
        "qoder.provider.defaultCannotRemove", "这家是 Qoder 的默认模型，先把别的设为默认再移除",
        "This provider holds Qoder's default model. Set another default before removing it"));
  }
  if (settings.is_object() && settings.contains("providers") && settings["providers"].is_object()) {
    settings["providers"].erase(std::string(id));
  }
  return {};
}

// ---- transactions ---------------------------------------------------------------------------

Status commit_qoder_provider(bool cn_edition, std::string_view id, const json::Value& entry,
                             const DatabaseStep& save_row) {
  // The upsert itself only needs the entry to yield a default model; the full entry rules run only
  // if the current model has to move.
  return guarded_edit(
      cn_edition, [&](json::Value& settings) { return upsert_qoder_provider(settings, id, entry); },
      save_row);
}

Status detach_qoder_provider(
    bool cn_edition, std::string_view id,
    const std::function<Status(const std::optional<json::Value>& removed)>& save_row) {
  // Filled by the write step and read by the row step, which runs after it.
  std::optional<json::Value> removed;
  return guarded_edit(
      cn_edition,
      [&](json::Value& settings) -> Status {
        const json::Value* providers = json::find_member(settings, "providers");
        if (const json::Value* entry =
                providers != nullptr ? json::find_member(*providers, id) : nullptr) {
          // Copied before the call below erases the entry and leaves `entry` dangling.
          removed = *entry;
        }
        return qoder_guard_default_model(settings, id);
      },
      [&]() { return save_row(removed); });
}

Status commit_qoder_switch(bool cn_edition, std::string_view id, const json::Value& entry,
                           bool entry_present, std::string_view model,
                           const DatabaseStep& save_row) {
  return guarded_edit(
      cn_edition,
      [&](json::Value& settings) -> Status {
        // With `entry_present` the file's own entry is kept and `entry` is ignored; if the file
        // lacks it after all, the next step refuses unless that model is already current.
        if (!entry_present) {
          TRY_VOID(upsert_qoder_provider(settings, id, entry));
        }
        // Runs after the upsert so that the requested model wins over a default the upsert may
        // have re-pointed to.
        return set_qoder_current_model(settings, std::string(id) + "/" + std::string(model));
      },
      save_row);
}

Status set_qoder_current_model_locked(bool cn_edition, std::string_view model) {
  return guarded_edit(
      cn_edition,
      [model](json::Value& settings) -> Status {
        // The strict read leaves `model` absent or an object.
        json::Value& slot = settings["model"];
        // Indexing a missing `model` creates it as null, which is turned into an object before
        // `name` is set.
        if (slot.is_null()) {
          slot = json::Value::object();
        }
        slot["name"] = std::string(model);
        return {};
      },
      [] { return Status(); });
}

}  // namespace tallowby::tools::qoder
