/*
 * Turns Gemini CLI's `.env` text into variables, and a provider's settings into the selection of
 * what goes into the CLI's two files. A provider passes the shape check and, unless it is a Google
 * sign-in, the key check; then its provider-owned variables, model and sign-in type are gathered.
 * That selection feeds the `.env` patch, the settings.json patch and the contract form. One name
 * test decides both which variables are taken from a provider and which lines a patch may clear,
 * so the two stay in step.
 */
#include "tools/gemini/gemini_config.hpp"

#include <array>
#include <system_error>

#include "core/unicode.hpp"
#include "live/engine.hpp"
#include "mode/endpoints.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::tools::gemini {
namespace {

constexpr std::string_view kQuotes = "\"'`";

// Tells whether the character starting at byte i may stand in a name, and sets *len to its byte
// length so that the caller can step over it. ASCII allows letters, digits and "_" only, so "A-B"
// fails at "-".
bool is_key_char(std::string_view key, std::size_t i, std::size_t* len) {
  const char c = key[i];
  *len = 1;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
    return true;
  }
  if (static_cast<unsigned char>(c) < 0x80) {
    return false;
  }
  // Letters and digits of other scripts: any well-formed non-ASCII character that is neither
  // white space nor general or CJK punctuation.
  const core::Utf8Char ch = core::decode_utf8(key, i);
  *len = ch.len;
  const char32_t cp = ch.code_point;
  return ch.valid && !core::is_white_space(cp) && !(cp >= 0x2000 && cp <= 0x2BFF) &&
         !(cp >= 0x3000 && cp <= 0x303F) && !(cp >= 0xFF00 && cp <= 0xFF0F) && cp != 0xFEFF;
}

bool valid_key(std::string_view key) {
  // An empty name, as in the line "=x", is refused here because the loop below would accept it. A
  // leading digit is allowed.
  if (key.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < key.size();) {
    std::size_t len = 1;
    if (!is_key_char(key, i, &len)) {
      return false;
    }
    i += len;
  }
  return true;
}

// A quoted value is unquoted only when the quotes surely delimit it; otherwise it stays as
// written, quotes included.
std::string env_value(std::string_view raw) {
  if (raw.empty()) {
    return {};
  }
  const char q = raw.front();
  if (kQuotes.find(q) != std::string_view::npos) {
    // Looks for the next quote of the same kind, starting after the opening one. Without one, the
    // whole text is returned as it stands, including any "#" part.
    const std::size_t close = raw.find(q, 1);
    if (close != std::string_view::npos) {
      const std::string_view inner = raw.substr(1, close - 1);
      const std::string_view after = core::trim_white_space(raw.substr(close + 1));
      // Each condition rules out text whose meaning depends on the reader. `"a b" # note` gives `a
      // b`, while `"a#b"`, `" a"` and `"a" b` keep their quotes. In double quotes a written \n or
      // \r also keeps the text raw, as a dotenv reader may expand it to a line break.
      const bool ok = inner.find('#') == std::string_view::npos &&
                      core::trim_white_space(inner) == inner &&
                      inner.find_first_of(kQuotes) == std::string_view::npos &&
                      !inner.ends_with('\\') && (after.empty() || after.front() == '#') &&
                      (q != '"' || (inner.find("\\n") == std::string_view::npos &&
                                    inner.find("\\r") == std::string_view::npos));
      if (ok) {
        return std::string(inner);
      }
    }
    return std::string(raw);
  }
  // Unquoted text ends at the first "#", even without a space before it: `abc#d` gives `abc`, and
  // `abc # d` gives `abc` once the white space left before the "#" is dropped. With no "#", find
  // returns npos and substr keeps everything.
  std::string_view cut = raw.substr(0, raw.find('#'));
  while (!cut.empty() && core::white_space_len_back(cut) > 0) {
    cut.remove_suffix(core::white_space_len_back(cut));
  }
  return std::string(cut);
}

// Returns a pointer into `object`, valid only while that object lives unchanged. A non-object and
// a missing key both give nullptr, so lookups can be chained without type checks; a key holding
// JSON null gives a non-null pointer.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Path gemini_config_dir(const Path& home) {
  if (auto dir = settings::config_dir_override(models::AppType::Gemini)) {
    return *dir;
  }
  return home / ".gemini";
}
Path gemini_env_path(const Path& home) { return gemini_config_dir(home) / ".env"; }
Path gemini_settings_path(const Path& home) { return gemini_config_dir(home) / "settings.json"; }

EnvVars parse_gemini_env(std::string_view text) {
  EnvVars vars;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline empties the text, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = core::trim_white_space(line);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    // The trim above means that something always follows "export " here: "export A=1" becomes
    // "A=1". A bare "export" has no "=" and is skipped below.
    if (line.size() > 6 && line.starts_with("export ")) {
      line.remove_prefix(7);
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view key = core::trim_white_space(line.substr(0, eq));
    // A line with an unusable name is passed over and the rest is still read, so parsing itself
    // cannot fail.
    if (!valid_key(key)) {
      continue;
    }
    std::string value = env_value(core::trim_white_space(line.substr(eq + 1)));
    // A repeated name keeps its first position but takes the last value: A=1, B=2, A=3 gives A=3,
    // B=2.
    auto same = std::ranges::find_if(vars, [&](const auto& kv) { return kv.first == key; });
    if (same != vars.end()) {
      same->second = std::move(value);
    } else {
      vars.emplace_back(std::string(key), std::move(value));
    }
  }
  return vars;
}

Result<EnvVars> read_gemini_env(const Path& path) {
  auto bytes = live::read_live_text(path);
  // Two layers are tested: the outer result tells whether reading failed, the inner optional
  // whether the file exists. Testing only one would confuse an unreadable file with an absent one.
  if (!bytes) {
    return fail(AppError::io(path.string(), bytes.error().code));
  }
  if (!*bytes) {
    return EnvVars{};
  }
  if (!core::is_valid_utf8(**bytes)) {
    return fail(
        AppError::io(path.string(), std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return parse_gemini_env(**bytes);
}

json::Value gemini_env_to_json(const EnvVars& vars) {
  json::Value env = json::Value::object();
  for (const auto& [name, value] : vars) {
    env[name] = value;
  }
  json::Value out = json::Value::object();
  out["env"] = std::move(env);
  return out;
}

bool is_gemini_provider_env_key(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {"GEMINI_MODEL",
                                                             "GEMINI_API_KEY",
                                                             "CODE_ASSIST_ENDPOINT",
                                                             "CODE_ASSIST_API_VERSION",
                                                             "GEMINI_DEFAULT_AUTH_TYPE",
                                                             "GEMINI_CLI_CUSTOM_HEADERS",
                                                             "GEMINI_CLI_USE_COMPUTE_ADC",
                                                             "GEMINI_API_KEY_AUTH_MECHANISM"};
  // The names are compared with case, so "google_api_key" is not provider-owned. Adding a name
  // here widens both what gemini_auth_mode picks up and what gemini_env_plan clears.
  return name.starts_with("GOOGLE_") || std::ranges::find(kNames, name) != kNames.end();
}

Status require_gemini_api_key(const json::Value& settings_config) {
  TRY_VOID(mode::validate_gemini_env_config(settings_config));
  const json::Value* env = member(settings_config, "env");
  if (env == nullptr || !env->is_object()) {
    return {};
  }
  // Tells an env without text entries, which passes, from one that has text but none of the
  // accepted names, which fails. {"GEMINI_MODEL": "m"} fails; {} and {"X": 1} pass.
  bool any_text = false;
  for (auto it = env->begin(); it != env->end(); ++it) {
    if (!it->is_string()) {
      continue;
    }
    any_text = true;
    if (it.key() == "GEMINI_API_KEY" || it.key() == "GOOGLE_API_KEY" ||
        it.key() == "GOOGLE_GENAI_USE_VERTEXAI") {
      return {};
    }
  }
  if (!any_text) {
    return {};
  }
  return fail(AppError::localized("gemini.validation.missing_api_key",
                                  "Gemini 配置缺少必需字段: GEMINI_API_KEY",
                                  "Gemini config missing required field: GEMINI_API_KEY"));
}

bool is_google_official_gemini(const models::Provider& provider) {
  // The metadata marker is looked at before the name and can settle the answer either way. A
  // marker with another value falls through to the name test.
  if (provider.meta && provider.meta->partner_promotion_key) {
    const std::string& key = *provider.meta->partner_promotion_key;
    if (core::ascii_iequals(key, "google-official")) {
      return true;
    }
    // A partner's relay keeps a Google-like name without being Google's own login.
    if (core::ascii_iequals(key, "packycode")) {
      return false;
    }
  }
  const std::string name = core::ascii_lower(provider.name);
  // The space in the prefix matters: "Google Login" matches, "Googleplex" does not.
  return name == "google" || name.starts_with("google ");
}

GeminiAuthSelection gemini_auth_mode(const json::Value& settings_config, bool official) {
  GeminiAuthSelection selection;
  if (const json::Value* env = member(settings_config, "env"); env && env->is_object()) {
    for (auto it = env->begin(); it != env->end(); ++it) {
      // Variables outside the provider's own names and non-text values are left out, so a card
      // cannot set unrelated lines through its selection.
      if (is_gemini_provider_env_key(it.key()) && it->is_string()) {
        selection.env.emplace_back(it.key(), it->get<std::string>());
      }
    }
  }
  const json::Value* config = member(settings_config, "config");
  const json::Value* model = config ? member(*config, "model") : nullptr;
  const json::Value* name = model ? member(*model, "name") : nullptr;
  // A JSON null leaves the model unset, which gemini_settings_plan turns into removing
  // `model.name`. Other values are kept with their JSON type.
  if (name != nullptr && !name->is_null()) {
    selection.model = *name;
  }
  selection.selected_type = std::string(official ? kGeminiOauthPersonal : kGeminiApiKeyAuth);
  return selection;
}

Result<GeminiAuthSelection> validated_gemini_auth_selection(const models::Provider& provider) {
  TRY_VOID(mode::validate_gemini_env_config(provider.settings_config));
  // Sign-in cards skip the key check because they log in through OAuth and need no API key. Either
  // the category or the marker and name test is enough.
  if (provider.category == "official" || is_google_official_gemini(provider)) {
    return gemini_auth_mode(provider.settings_config, true);
  }
  TRY_VOID(require_gemini_api_key(provider.settings_config));
  return gemini_auth_mode(provider.settings_config, false);
}

std::optional<std::pair<std::string, std::string>> find_gemini_model_entry(
    const std::vector<std::pair<std::string, std::string>>& env) {
  for (const auto& entry : env) {
    if (entry.first == "GEMINI_MODEL") {
      return entry;
    }
  }
  return std::nullopt;
}

GeminiAuthSelection gemini_base_url_env(const GeminiAuthSelection& selection,
                                        std::string_view base_url, std::string_view api_key) {
  GeminiAuthSelection out;
  // Starts from an empty selection, so of the old variables only the model survives; an old
  // GOOGLE_API_KEY is not carried over.
  if (auto model = find_gemini_model_entry(selection.env)) {
    out.env.push_back(std::move(*model));
  }
  out.env.emplace_back("GOOGLE_GEMINI_BASE_URL", std::string(base_url));
  out.env.emplace_back("GEMINI_API_KEY", std::string(api_key));
  out.model = selection.model;
  // Set whatever the incoming selection says, because the key placed above is used only with
  // API-key sign-in.
  out.selected_type = std::string(kGeminiApiKeyAuth);
  return out;
}

live::EnvPatch gemini_env_plan(const GeminiAuthSelection& selection) {
  live::EnvPatch plan;
  plan.sets = selection.env;
  // Passes the function itself as the test for which lines may go. This is how the previous
  // provider's variables disappear on a switch while the user's own lines stay.
  plan.clear = is_gemini_provider_env_key;
  return plan;
}

live::JsonPatchSet gemini_settings_plan(const GeminiAuthSelection& selection) {
  live::JsonPatchSet plan;
  const live::KeyPath selected{"security", "auth", "selectedType"};
  const live::KeyPath model{"model", "name"};
  // An absent part becomes a removal rather than being left alone, so a value from the previous
  // provider cannot linger under the new one.
  if (selection.selected_type) {
    plan.sets.push_back({selected, *selection.selected_type});
  } else {
    plan.removes.push_back(selected);
  }
  if (selection.model) {
    plan.sets.push_back({model, *selection.model});
  } else {
    plan.removes.push_back(model);
  }
  return plan;
}

json::Value gemini_selection_contract(const GeminiAuthSelection& selection) {
  json::Value env = json::Value::object();
  for (const auto& [name, value] : selection.env) {
    env[name] = value;
  }
  json::Value out = json::Value::object();
  out["env"] = std::move(env);
  // Absent parts are written as null, so both keys are always present and two contracts can be
  // compared field by field.
  out["selectedType"] =
      selection.selected_type ? json::Value(*selection.selected_type) : json::Value(nullptr);
  out["modelName"] = selection.model ? *selection.model : json::Value(nullptr);
  return out;
}

}  // namespace tallowby::tools::gemini
