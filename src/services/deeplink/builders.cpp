/*
 * Turns an import link into the provider configuration of each supported tool, one builder per
 * tool or tool family. The builders read the same request, keep no state between calls and only
 * return JSON; storing it is left to the caller. They share helpers for the primary endpoint, the
 * tool's name for the wire format and the model that some tools require. The Claude, Grok, Copilot
 * and Antigravity builders also read a configuration embedded in the link and combine it with the
 * link's own fields. Builders that can refuse a link return a Result, and the first failing step
 * ends them.
 */
#include "services/deeplink/builders.hpp"

#include <fmt/format.h>

#include "core/env_text.hpp"
#include "core/toml_doc.hpp"
#include "core/unicode.hpp"
#include "services/deeplink/merge.hpp"
#include "services/deeplink/parse.hpp"
#include "tools/antigravity/gateway.hpp"
#include "tools/grok/linked_model.hpp"

namespace tallowby::services::deeplink {

namespace {

// A default-constructed value would be null; this makes sections without entries come out as {}.
json::Value object() { return json::Value::object(); }

// With id "m1", key "id" and a name, the result is [{"id":"m1","name":"m1"}]. The key is a
// parameter because Qoder lists its models under "model".
json::Value one_model_list(const std::string& id, const char* id_key, bool with_name) {
  json::Value m = object();
  m[id_key] = id;
  if (with_name) {
    m["name"] = id;
  }
  return json::Value::array({m});
}

std::string value_or_empty(const std::optional<std::string>& v) { return v.value_or(""); }

// {"baseURL": the primary endpoint when not empty, "apiKey": the key when the link has one}.
json::Value endpoint_options(const DeepLinkImportRequest& r) {
  json::Value options = object();
  if (const std::string e = primary_link_endpoint(r); !e.empty()) {
    options["baseURL"] = e;
  }
  // A key that is present but empty is still written, unlike an empty endpoint.
  if (r.api_key) {
    options["apiKey"] = *r.api_key;
  }
  return options;
}

// The "env" object of a JSON configuration, or nothing when any step fails.
std::optional<json::Value> claude_config_env(const DeepLinkImportRequest& r) {
  // A link that does not state its format is taken to hold JSON.
  if (!r.config || (r.config_format && *r.config_format != "json")) {
    return std::nullopt;
  }
  auto bytes = decode_link_base64("config", *r.config);
  // The decoded bytes can be anything, so they are checked as UTF-8 before the parser sees them.
  if (!bytes || !core::is_valid_utf8(*bytes)) {
    return std::nullopt;
  }
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const json::Value* env = json::find_member(*parsed, "env");
  if (env == nullptr || !env->is_object()) {
    return std::nullopt;
  }
  return *env;
}

}  // namespace

// Looks at names only, never at values, and stops at the first refused one so that the message can
// name it. A value that is not an object has no names to check and passes.
Status reject_claude_link_env(const json::Value& env) {
  if (!env.is_object()) {
    return {};
  }
  for (const auto& [name, value] : env.items()) {
    if (env_text::is_startup_hijack_env_name(name)) {
      return fail(AppError::invalid_input(fmt::format(
          "The link's env '{}' would change how Claude Code or the commands it runs start; it "
          "cannot be imported from a link. Add the provider manually instead.",
          name)));
    }
  }
  return {};
}

// Starts from the environment embedded in the link and lays the link's own fields over it. An
// unreadable embedded configuration is not an error here: the builder then starts from an empty
// object.
Result<json::Value> build_claude_settings(const DeepLinkImportRequest& r) {
  json::Value env = claude_config_env(r).value_or(object());
  // Must come before anything is built from the embedded environment, since its variable names are
  // chosen by whoever wrote the link. The names added below are fixed.
  TRY_VOID(reject_claude_link_env(env));
  // Token and base URL are always overwritten, so an embedded token does not survive: a link
  // without a key leaves an empty string.
  env["ANTHROPIC_AUTH_TOKEN"] = value_or_empty(r.api_key);
  env["ANTHROPIC_BASE_URL"] = primary_link_endpoint(r);
  const std::pair<const std::optional<std::string>*, const char*> models[] = {
      {&r.model, "ANTHROPIC_MODEL"},
      {&r.haiku_model, "ANTHROPIC_DEFAULT_HAIKU_MODEL"},
      {&r.sonnet_model, "ANTHROPIC_DEFAULT_SONNET_MODEL"},
      {&r.opus_model, "ANTHROPIC_DEFAULT_OPUS_MODEL"},
  };
  // Models are overwritten only where the link names one; otherwise an embedded value stays.
  for (const auto& [value, key] : models) {
    if (*value) {
      env[key] = **value;
    }
  }
  json::Value out = object();
  out["env"] = std::move(env);
  return out;
}

// Serves more than one tool with the same layout; `tool` only affects the model check and the wire
// format name.
Result<json::Value> build_mcode_dsh_provider_config(AppType tool, const DeepLinkImportRequest& r,
                                                    Format format) {
  const std::string model = TRY(require_link_model(tool, r));
  json::Value out = object();
  out["name"] = value_or_empty(r.name);
  out["kind"] = "custom";
  out["enabled"] = true;
  out["api"] = link_wire_format(tool, format);
  json::Value options = object();
  options["baseURL"] = primary_link_endpoint(r);
  options["apiKey"] = value_or_empty(r.api_key);
  out["options"] = std::move(options);
  json::Value models = object();
  json::Value entry = object();
  entry["name"] = model;
  // The model id is both the key of the entry and its display name.
  models[model] = std::move(entry);
  out["models"] = std::move(models);
  return out;
}

// The model is optional here, so this builder cannot fail; without one "models" is still written,
// as an empty object.
json::Value build_opencode_provider_config(const DeepLinkImportRequest& r, Format format) {
  json::Value out = object();
  out["npm"] = link_wire_format(AppType::OpenCode, format);
  out["options"] = endpoint_options(r);
  json::Value models = object();
  if (r.model) {
    json::Value entry = object();
    entry["name"] = *r.model;
    models[*r.model] = std::move(entry);
  }
  out["models"] = std::move(models);
  return out;
}

// Endpoint, key and model are left out when the link lacks them, rather than written as empty
// values.
json::Value build_openclaw_provider_config(const DeepLinkImportRequest& r, Format format) {
  json::Value out = object();
  if (const std::string e = primary_link_endpoint(r); !e.empty()) {
    out["baseUrl"] = e;
  }
  if (r.api_key) {
    out["apiKey"] = *r.api_key;
  }
  out["api"] = link_wire_format(AppType::OpenClaw, format);
  if (r.model) {
    out["models"] = one_model_list(*r.model, "id", true);
  }
  return out;
}

// Produces TOML text wrapped in a JSON object. Without an embedded configuration the text is
// written from scratch; with one, the model table found in it is the base and the link's name,
// model, endpoint and key are passed along with it.
Result<json::Value> build_grokbuild_settings(const DeepLinkImportRequest& r) {
  // Trims before testing, so a model of only spaces falls back just as a missing one does.
  auto trimmed_or = [](const std::optional<std::string>& v, const char* fallback) {
    const std::string t = trimmed_copy(value_or_empty(v));
    return t.empty() ? std::string(fallback) : t;
  };
  const std::string model = trimmed_or(r.model, "grok-4.7");
  const std::string name = trimmed_or(r.name, "custom");
  const std::string endpoint = primary_link_endpoint(r);
  const std::string key = trimmed_copy(value_or_empty(r.api_key));
  const auto cfg = TRY(decode_link_config(r));
  std::string text;
  if (!cfg) {
    using toml::basic_string_repr;
    text = "[models]\n";
    text += "default = " + basic_string_repr(model) + "\n\n";
    // The model name is quoted because a bare dot in a TOML header separates tables: "grok-4.7"
    // must stay one key. It has to match the "default" value above, which refers to this table.
    text += "[model." + basic_string_repr(model) + "]\n";
    text += "model = " + basic_string_repr(model) + "\n";
    text += "base_url = " + basic_string_repr(endpoint) + "\n";
    text += "name = " + basic_string_repr(name) + "\n";
    text += "api_key = " + basic_string_repr(key) + "\n";
    text += "api_backend = \"responses\"\n";
    text += "context_window = 500000\n";
  } else {
    // Either step may refuse the embedded configuration, and the import then fails instead of
    // falling back to the text above.
    const std::string link_text = TRY(grok_config_text_from_link(*cfg));
    const auto table = TRY(tools::grok::grok_model_from_config_text(link_text));
    text = tools::grok::build_grok_model_config(table.name, table.settings, name, model, endpoint,
                                                key);
  }
  json::Value out = object();
  out["config"] = std::move(text);
  return out;
}

// Needs a model and one usable credential. The embedded configuration can supply a bearer token
// and further models, but an API key in the link takes precedence.
Result<json::Value> build_copilot_provider_config(const DeepLinkImportRequest& r, Format format) {
  const std::string model = TRY(require_link_model(AppType::Copilot, r));
  const std::string wire = link_wire_format(AppType::Copilot, format);
  json::Value provider = object();
  // Every format other than Anthropic's is an "openai" provider, with the exact wire API in a
  // separate member.
  if (wire == "anthropic") {
    provider["type"] = "anthropic";
  } else {
    provider["type"] = "openai";
    provider["wireApi"] = wire;
  }
  provider["baseUrl"] = primary_link_endpoint(r);
  const auto cfg = TRY(decode_link_config(r));
  std::optional<CopilotLinkConfig> linked;
  if (cfg) {
    linked = TRY(read_copilot_link_config(*cfg));
  }
  std::string credential_key;
  std::string credential;
  // Presence decides, not content: an API key of only spaces still wins over the embedded bearer
  // token, is trimmed to nothing and is refused below.
  if (r.api_key) {
    credential_key = "apiKey";
    credential = trimmed_copy(*r.api_key);
  } else if (linked && linked->bearer_token) {
    credential_key = "bearerToken";
    credential = *linked->bearer_token;
  } else {
    return fail(AppError::invalid_input("Copilot CLI needs an API key or bearer token"));
  }
  // Checked after the choice, so the same rule covers both kinds of credential.
  if (credential.empty() || has_expandable_syntax(credential, false)) {
    return fail(AppError::invalid_input("Invalid Copilot CLI credential in link"));
  }
  provider[credential_key] = credential;
  json::Value models = json::Value::array();
  json::Value first = object();
  first["id"] = model;
  // The link's own model goes first, ahead of the models taken from the embedded configuration.
  models.push_back(std::move(first));
  // Extra models are added only when the embedded configuration has a "provider" member; other
  // shapes can still have supplied the token.
  if (cfg && cfg->is_object() && cfg->contains("provider") && linked) {
    for (auto& extra : copilot_extra_model_entries(linked->models, model)) {
      models.push_back(std::move(extra));
    }
  }
  json::Value out = object();
  out["provider"] = std::move(provider);
  out["models"] = std::move(models);
  return out;
}

// Name, endpoint and key become empty strings when missing; only the model is required. Tool calls
// are declared supported for whatever model the link names.
Result<json::Value> build_workbuddy_provider_config(const DeepLinkImportRequest& r) {
  const std::string model = TRY(require_link_model(AppType::WorkBuddy, r));
  json::Value out = object();
  out["vendor"] = value_or_empty(r.name);
  out["url"] = primary_link_endpoint(r);
  out["apiKey"] = trimmed_copy(value_or_empty(r.api_key));
  json::Value entry = object();
  entry["id"] = model;
  entry["supportsToolCall"] = true;
  out["models"] = json::Value::array({entry});
  return out;
}

json::Value build_gemini_settings(const DeepLinkImportRequest& r) {
  json::Value env = object();
  // A missing key is stored as null, which keeps it apart from a key that is present but empty.
  // The Antigravity builder inherits this.
  env["GEMINI_API_KEY"] = r.api_key ? json::Value(*r.api_key) : json::Value(nullptr);
  env["GOOGLE_GEMINI_BASE_URL"] = primary_link_endpoint(r);
  if (r.model) {
    env["GEMINI_MODEL"] = *r.model;
  }
  json::Value out = object();
  out["env"] = std::move(env);
  return out;
}

// Builds the model list, the default model and the options per model. The default is the first
// entry of the list: the link's model, else the gateway's own default, else its first listed
// model. Only these three members are returned; others in `gateway` are not carried over.
Result<json::Value> build_agy_gateway_models(const json::Value* gateway,
                                             const std::optional<std::string>& link_model) {
  // An explicit null is the same as having no gateway, while any other non-object is an error.
  if (gateway != nullptr && gateway->is_null()) {
    gateway = nullptr;
  }
  if (gateway != nullptr && !gateway->is_object()) {
    return fail(AppError::invalid_input("Antigravity config/gateway must be an object"));
  }
  if (gateway != nullptr) {
    // Validation gets a copy with just the three members used here, absent ones as null, so other
    // members cannot make the import fail. The code below reads `gateway` itself, not this copy.
    json::Value checked = object();
    for (const char* key : {"models", "defaultModel", "modelOptions"}) {
      const json::Value* v = json::find_member(*gateway, key);
      checked[key] = v != nullptr ? *v : json::Value(nullptr);
    }
    TRY_VOID(tools::antigravity::validate_agy_gateway_settings(&checked, true));
  }
  auto member = [gateway](const char* key) -> const json::Value* {
    return gateway == nullptr ? nullptr : json::find_member(*gateway, key);
  };
  std::vector<std::string> list;
  // Skips empty ids and repeats; the first occurrence keeps its place, which is what keeps the
  // default in front.
  auto add = [&list](std::string_view id) {
    if (!id.empty() && std::find(list.begin(), list.end(), id) == list.end()) {
      list.emplace_back(id);
    }
  };
  // With link model "b" and models ["a", "b", " a "], the list becomes ["b", "a"] and the default
  // "b". The gateway's "defaultModel" is then ignored unless "models" also lists it.
  if (link_model && !core::trim_white_space(*link_model).empty()) {
    add(core::trim_white_space(*link_model));
  } else if (const json::Value* d = member("defaultModel"); d != nullptr && d->is_string()) {
    add(core::trim_white_space(d->get_ref<const std::string&>()));
  }
  if (const json::Value* models = member("models"); models != nullptr && models->is_array()) {
    for (const auto& m : *models) {
      if (m.is_string()) {
        add(core::trim_white_space(m.get_ref<const std::string&>()));
      }
    }
  }
  json::Value out = object();
  // No model from any source gives an empty object, which lets the caller leave the gateway out;
  // any model options are dropped with it.
  if (list.empty()) {
    return out;
  }
  const json::Value* user_options = member("modelOptions");
  json::Value model_options = object();
  for (const auto& id : list) {
    json::Value merged = object();
    const json::Value* user = user_options != nullptr && user_options->is_object()
                                  ? json::find_member(*user_options, id)
                                  : nullptr;
    if (user != nullptr && !user->is_object()) {
      user = nullptr;
    }
    // The user's options go in first so that the built-in ones only fill gaps.
    if (user != nullptr) {
      for (const auto& [k, v] : user->items()) {
        merged[k] = v;
      }
    }
    // The two token limits are treated as a pair. If the user sets only "maxTokens" to 1000, a
    // built-in "maxOutputTokens" is not added, since it was chosen to go with a different total.
    const bool user_limits =
        user != nullptr && (user->contains("maxTokens") || user->contains("maxOutputTokens"));
    if (auto builtin = tools::antigravity::agy_known_model_options(id)) {
      for (const auto& [k, v] : builtin->items()) {
        if (merged.contains(k)) {
          continue;
        }
        if (user_limits && (k == "maxTokens" || k == "maxOutputTokens")) {
          continue;
        }
        merged[k] = v;
      }
    }
    // Models with neither user nor built-in options get no entry, and "modelOptions" itself is
    // omitted when none has any.
    if (!merged.empty()) {
      model_options[id] = std::move(merged);
    }
  }
  out["models"] = list;
  out["defaultModel"] = list.front();
  if (!model_options.empty()) {
    out["modelOptions"] = std::move(model_options);
  }
  return out;
}

// Takes the Gemini environment for key and endpoint and adds a "gateway" section for the wire
// protocol and the models.
Result<json::Value> build_agy_settings(const DeepLinkImportRequest& r, Format format) {
  json::Value settings = build_gemini_settings(r);
  // The model belongs in the gateway section here, so the variable set by the Gemini builder is
  // removed.
  settings["env"].erase("GEMINI_MODEL");
  json::Value gateway = object();
  // Only the OpenAI format sets a wire protocol, and only then is an endpoint compulsory.
  if (format && api_format_wire_name(*format, AppType::Agy) == "openai") {
    if (primary_link_endpoint(r).empty()) {
      return fail(
          AppError::invalid_input("Antigravity OpenAI-compatible gateways need an 'endpoint'"));
    }
    gateway["wireProtocol"] = "openai";
  }
  const auto cfg = TRY(decode_link_config(r));
  const json::Value* g = cfg && cfg->is_object() ? json::find_member(*cfg, "gateway") : nullptr;
  // Called even without an embedded gateway, because the link's model alone is enough to make a
  // list.
  const json::Value models = TRY(build_agy_gateway_models(g, r.model));
  // The returned members never include "wireProtocol", so the merge cannot overwrite the value set
  // above.
  for (const auto& [k, v] : models.items()) {
    gateway[k] = v;
  }
  if (!gateway.empty()) {
    settings["gateway"] = std::move(gateway);
  }
  return settings;
}

// The model is required, but name, endpoint and key are omitted when missing; an empty name counts
// as missing, an empty key does not.
Result<json::Value> build_pi_provider_config(const DeepLinkImportRequest& r, Format format) {
  const std::string model = TRY(require_link_model(AppType::Pi, r));
  json::Value out = object();
  if (r.name && !r.name->empty()) {
    out["name"] = *r.name;
  }
  if (const std::string e = primary_link_endpoint(r); !e.empty()) {
    out["baseUrl"] = e;
  }
  if (r.api_key) {
    out["apiKey"] = *r.api_key;
  }
  out["api"] = link_wire_format(AppType::Pi, format);
  out["models"] = one_model_list(model, "id", true);
  return out;
}

// Unlike the Pi builder, endpoint and key are always written, as empty strings if need be.
Result<json::Value> build_omp_provider_config(const DeepLinkImportRequest& r, Format format) {
  const std::string model = TRY(require_link_model(AppType::Omp, r));
  json::Value out = object();
  out["baseUrl"] = primary_link_endpoint(r);
  out["apiKey"] = value_or_empty(r.api_key);
  out["api"] = link_wire_format(AppType::Omp, format);
  out["models"] = one_model_list(model, "id", true);
  return out;
}

// Returns provider and models as two separate sections. The context size and the tool-use
// capability are fixed values, the same for every model a link may name.
Result<json::Value> build_kimi_provider_config(const DeepLinkImportRequest& r, Format format) {
  const std::string model = TRY(require_link_model(AppType::Kimi, r));
  json::Value provider = object();
  provider["type"] = link_wire_format(AppType::Kimi, format);
  provider["base_url"] = primary_link_endpoint(r);
  provider["api_key"] = value_or_empty(r.api_key);
  json::Value entry = object();
  entry["model"] = model;
  entry["max_context_size"] = 131072;
  entry["capabilities"] = json::Value::array({"tool_use"});
  json::Value models = object();
  models[model] = std::move(entry);
  json::Value out = object();
  out["provider"] = std::move(provider);
  out["models"] = std::move(models);
  return out;
}

Result<json::Value> build_qoder_provider_config(const DeepLinkImportRequest& r, Format format) {
  const std::string model = TRY(require_link_model(AppType::Qoder, r));
  json::Value out = object();
  out["displayName"] = value_or_empty(r.name);
  out["protocol"] = link_wire_format(AppType::Qoder, format);
  out["baseUrl"] = primary_link_endpoint(r);
  out["apiKey"] = value_or_empty(r.api_key);
  out["model"] = model;
  // The list repeats the selected model, with "model" as its key and no display name.
  out["models"] = one_model_list(model, "model", false);
  return out;
}

Result<json::Value> build_zcode_provider_config(const DeepLinkImportRequest& r, Format format) {
  const std::string model = TRY(require_link_model(AppType::ZCode, r));
  json::Value out = object();
  out["name"] = value_or_empty(r.name);
  out["kind"] = link_wire_format(AppType::ZCode, format);
  out["options"] = endpoint_options(r);
  json::Value models = object();
  // The id alone declares the model; its entry is an empty object with no settings.
  models[model] = object();
  out["models"] = std::move(models);
  return out;
}

// Missing fields are left out and no model is required, so every link yields a configuration and
// there is no failure to report.
json::Value build_hermes_provider_config(const DeepLinkImportRequest& r, Format format) {
  json::Value out = object();
  if (r.name && !r.name->empty()) {
    out["name"] = *r.name;
  }
  if (const std::string e = primary_link_endpoint(r); !e.empty()) {
    out["base_url"] = e;
  }
  if (r.api_key) {
    out["api_key"] = *r.api_key;
  }
  out["api_mode"] = link_wire_format(AppType::Hermes, format);
  if (r.model) {
    out["models"] = one_model_list(*r.model, "id", true);
  }
  return out;
}

}  // namespace tallowby::services::deeplink
