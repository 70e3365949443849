#include "tools/dsh/providers.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/yaml_text.hpp"
#include "live/predicates.hpp"
#include "tools/dsh/credentials.hpp"
#include "tools/dsh/mcp.hpp"
#include "tools/dsh/profile.hpp"

namespace tallowby::tools::dsh {

namespace {

constexpr std::string_view kEffortKeys[] = {"off",  "minimal", "low", "medium",
                                            "high", "xhigh",   "max"};

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool nonblank_string(const json::Value* value) {
  return value != nullptr && value->is_string() &&
         !core::trim_white_space(value->get_ref<const std::string&>()).empty();
}

AppError dynamic_yaml(std::string_view id) {
  return AppError::config(
      fmt::format("Provider '{}' contains dynamic YAML; edit it in DeepSeek Harness", id));
}

std::optional<std::string> env_value(const std::string& name) {
  if (name.empty()) {
    return std::nullopt;
  }
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || !core::is_valid_utf8(v)) {
    return std::nullopt;
  }
  return std::string(v);
}

// One profile's providers as settings, in mapping order.
Result<json::Value> read_profile_providers(std::string_view text, const YAML::Node& credentials) {
  YAML::Node entry = TRY(dsh_llm_plugin_providers(text));
  json::Value out = json::Value::object();
  for (const auto& pair : entry["config"]["providers"]) {
    if (!is_yaml_string(pair.first)) {
      return fail(AppError::config("Invalid DeepSeek Harness provider id"));
    }
    const std::string id = pair.first.Scalar();
    auto converted = yaml_text::yaml_to_json_value(pair.second);
    if (!converted) {
      return fail(dynamic_yaml(id));
    }
    json::Value node = std::move(*converted);
    if (!node.is_object()) {
      return fail(AppError::config(fmt::format("Invalid DeepSeek Harness provider '{}'", id)));
    }
    std::string ref;
    if (auto env = member(node, "apiKeyEnv"); env != nullptr && env->is_string()) {
      ref = env->get<std::string>();
    }
    std::string key = dsh_credential_ref(credentials, ref).value_or(env_value(ref).value_or(""));
    json::Value models = json::Value::object();
    if (auto list = member(node, "models"); list != nullptr && list->is_array()) {
      for (const auto& element : *list) {
        auto model_id = member(element, "id");
        if (model_id == nullptr || !model_id->is_string()) {
          continue;
        }
        json::Value model = element;
        json::Value limit = json::Value::object();
        if (auto c = member(element, "contextWindow")) {
          limit["context"] = *c;
        }
        if (auto o = member(element, "maxTokens")) {
          limit["output"] = *o;
        }
        model["limit"] = std::move(limit);
        if (auto efforts = member(element, "reasoningEfforts")) {
          auto normalized = normalize_dsh_reasoning_efforts(*efforts);
          if (!normalized) {
            model.erase("reasoningEfforts");
          } else {
            model["reasoning"] = normalized->is_object();
            model["reasoningEfforts"] = std::move(*normalized);
          }
        }
        if (auto input = member(element, "input")) {
          model["modalities"] = {{"input", *input}, {"output", json::Value::array({"text"})}};
        }
        models[model_id->get<std::string>()] = std::move(model);
      }
    }
    auto display = member(node, "displayName");
    node["name"] = display != nullptr ? *display : json::Value(id);
    json::Value options = json::Value::object();
    auto base = member(node, "baseURL");
    options["baseURL"] = base != nullptr ? *base : json::Value();
    options["apiKey"] = key;
    auto headers = member(node, "headers");
    options["headers"] = headers != nullptr ? *headers : json::Value::object();
    node["options"] = std::move(options);
    node["models"] = std::move(models);
    out[id] = std::move(node);
  }
  return out;
}

AppError key_taken(std::string_view id, std::string_view profile) {
  return AppError::localized(
      "dsh.provider_key_taken",
      fmt::format("供应商 key '{}' 已经在 profile '{}' 里被占用；请改用一个新 key，或先在那个 "
                  "profile 里移除它。",
                  id, profile),
      fmt::format("Provider key '{}' is already used by the '{}' profile; choose another key, "
                  "or remove it from that profile first.",
                  id, profile));
}

// The profile files a provider write covers: web and desktop, headless and acp when present.
std::vector<fs::path> profile_targets(const fs::path& home) { return live::dsh_all_surfaces(home); }

}  // namespace

std::optional<json::Value> normalize_dsh_reasoning_efforts(const json::Value& value) {
  if (value.is_boolean() && !value.get<bool>()) {
    return value;
  }
  if (!value.is_object()) {
    return std::nullopt;
  }
  json::Value out = json::Value::object();
  std::optional<json::Value> false_entry;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const bool usable = it.value().is_null() || it.value().is_string();
    if (!usable) {
      continue;
    }
    if (it.key() == "false") {
      false_entry = it.value();
    } else if (std::find(std::begin(kEffortKeys), std::end(kEffortKeys), it.key()) !=
               std::end(kEffortKeys)) {
      out[it.key()] = it.value();
    }
  }
  if (false_entry && !out.contains("off")) {
    out["off"] = *false_entry;
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

std::string dsh_credential_ref_name(std::string_view provider_id) {
  std::string name = "TALLOWBY_DSH_";
  for (char c : provider_id) {
    name += c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return name;
}

Status validate_dsh_provider(std::string_view id, const json::Value& settings) {
  const bool id_ok = !id.empty() && id != "deepseek-official" && id.front() != '-' &&
                     id.back() != '-' && id.find("--") == std::string_view::npos &&
                     std::all_of(id.begin(), id.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                     });
  if (!id_ok) {
    return fail(AppError::invalid_input(
        "DeepSeek Harness provider ids must be lowercase hyphenated identifiers; "
        "deepseek-official is reserved"));
  }
  auto api = member(settings, "api");
  if (api == nullptr || !api->is_string() ||
      (*api != "openai-responses" && *api != "openai-completions" &&
       *api != "anthropic-messages")) {
    return fail(AppError::invalid_input("Select a supported DeepSeek Harness API protocol"));
  }
  const json::Value* options = member(settings, "options");
  const json::Value* base = options != nullptr ? member(*options, "baseURL") : nullptr;
  bool url_ok = false;
  if (base != nullptr && base->is_string()) {
    std::string_view url = base->get_ref<const std::string&>();
    std::string scheme(url.substr(0, url.find("://")));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    url_ok = url.find("://") != std::string_view::npos && (scheme == "http" || scheme == "https") &&
             !live::url_host(url).empty() && url.find_first_of(" \t\r\n") == std::string_view::npos;
  }
  if (!url_ok) {
    return fail(AppError::invalid_input("Enter a valid DeepSeek Harness endpoint URL"));
  }
  const json::Value* key = options != nullptr ? member(*options, "apiKey") : nullptr;
  const json::Value* env = member(settings, "apiKeyEnv");
  if (!nonblank_string(key) &&
      !(env != nullptr && env->is_string() && !env->get_ref<const std::string&>().empty())) {
    return fail(
        AppError::invalid_input("Enter an API key or retain a native credential reference"));
  }
  const json::Value* models = member(settings, "models");
  if (models == nullptr || !models->is_object() || models->empty()) {
    return fail(AppError::invalid_input("Add at least one DeepSeek Harness model"));
  }
  for (auto it = models->begin(); it != models->end(); ++it) {
    if (core::trim_white_space(it.key()).empty() || !it.value().is_object()) {
      return fail(AppError::invalid_input("Invalid DeepSeek Harness model"));
    }
    if (auto limit = member(it.value(), "limit")) {
      for (const char* k : {"context", "output"}) {
        auto v = member(*limit, k);
        if (v == nullptr || v->is_null()) {
          continue;
        }
        const bool positive = (v->is_number_unsigned() && v->get<std::uint64_t>() >= 1) ||
                              (v->is_number_integer() && v->get<std::int64_t>() >= 1);
        if (!positive) {
          return fail(AppError::invalid_input("Model capacities must be positive integers"));
        }
      }
    }
  }
  return {};
}

Result<json::Value> read_dsh_live_providers(const fs::path& home) {
  const auto credentials_path = dsh_credentials_path(home);
  json::Value result = json::Value::object();
  TRY_VOID(for_each_dsh_profile(home, [&](const fs::path& path) -> Status {
    const std::string text = TRY(read_text_file_or_empty(path));
    YAML::Node credentials =
        TRY(parse_dsh_credentials(TRY(read_text_file_or_empty(credentials_path))));
    json::Value profile = TRY(read_profile_providers(text, credentials));
    for (auto it = profile.begin(); it != profile.end(); ++it) {
      if (!result.contains(it.key())) {
        result[it.key()] = it.value();
      }
    }
    return {};
  }));
  return result;
}

Result<DshProviderEntry> build_dsh_provider_entry(std::string_view id, const json::Value& settings,
                                                  std::string_view credentials_text) {
  TRY_VOID(validate_dsh_provider(id, settings));
  json::Value node = settings;
  for (const char* key : {"name", "options", "kind", "enabled", "headers"}) {
    node.erase(key);
  }
  auto name = member(settings, "name");
  node["displayName"] = name != nullptr ? *name : json::Value(std::string(id));
  const json::Value& options = settings.at("options");
  auto base = member(options, "baseURL");
  node["baseURL"] = base != nullptr ? *base : json::Value();
  // An empty `headers` that the profile never had is not written into it.
  if (auto headers = member(options, "headers");
      headers != nullptr &&
      (settings.contains("headers") || !headers->is_object() || !headers->empty())) {
    node["headers"] = *headers;
  }
  json::Value models = json::Value::array();
  for (auto it = settings.at("models").begin(); it != settings.at("models").end(); ++it) {
    json::Value model = it.value();
    model["id"] = it.key();
    if (auto limit = member(it.value(), "limit")) {
      for (auto [from, to] : {std::pair{"context", "contextWindow"}, {"output", "maxTokens"}}) {
        if (auto v = member(*limit, from); v != nullptr && !v->is_null()) {
          model[to] = *v;
        }
      }
    }
    model.erase("limit");
    const json::Value* modalities = member(it.value(), "modalities");
    const json::Value* input = modalities != nullptr ? member(*modalities, "input") : nullptr;
    if (input == nullptr) {
      input = member(it.value(), "input");
    }
    json::Value kept = json::Value::array();
    if (input != nullptr && input->is_array()) {
      for (const auto& v : *input) {
        if (v == "text" || v == "image") {
          kept.push_back(v);
        }
      }
    }
    model.erase("input");
    if (!kept.empty()) {
      model["input"] = std::move(kept);
    }
    model.erase("modalities");
    auto reasoning = member(it.value(), "reasoning");
    if (reasoning != nullptr && reasoning->is_boolean() && !reasoning->get<bool>()) {
      model["reasoningEfforts"] = false;
    } else {
      if (auto efforts = member(model, "reasoningEfforts")) {
        auto normalized = normalize_dsh_reasoning_efforts(*efforts);
        if (normalized) {
          model["reasoningEfforts"] = std::move(*normalized);
        } else {
          model.erase("reasoningEfforts");
        }
      }
      if (reasoning != nullptr && reasoning->is_boolean() && reasoning->get<bool>() &&
          !model.contains("reasoningEfforts")) {
        model["reasoningEfforts"] = {
            {"off", nullptr}, {"low", "low"}, {"medium", "medium"}, {"high", "high"}};
      }
    }
    model.erase("reasoning");
    models.push_back(std::move(model));
  }
  node["models"] = std::move(models);
  DshProviderEntry entry{std::string(credentials_text), std::move(node)};
  auto key = member(options, "apiKey");
  if (!nonblank_string(key)) {
    return entry;
  }
  const std::string& api_key = key->get_ref<const std::string&>();
  YAML::Node document = TRY(parse_dsh_credentials(credentials_text));
  if (auto env = member(settings, "apiKeyEnv"); env != nullptr && env->is_string()) {
    const std::string& name = env->get_ref<const std::string&>();
    if (dsh_credential_ref(document, name) == api_key || env_value(name) == api_key) {
      return entry;
    }
  }
  const std::string ref = dsh_credential_ref_name(id);
  if (!document["refs"].IsMap()) {
    document["refs"] = YAML::Node(YAML::NodeType::Map);
  }
  document["refs"][ref] = api_key;
  entry.credentials_text = TRY(dsh_credentials_text(document));
  entry.node["apiKeyEnv"] = ref;
  return entry;
}

// ---- checks -----------------------------------------------------------------------------------

Status check_dsh_provider_key_free(const std::vector<fs::path>& paths,
                                   const std::vector<std::string>& texts, std::string_view id) {
  for (std::size_t i = 0; i < texts.size() && i < paths.size(); ++i) {
    if (TRY(read_dsh_profile_provider(texts[i], id))) {
      return fail(key_taken(id, dsh_profile_name(paths[i])));
    }
  }
  return {};
}

Status check_dsh_provider_divergence(const std::vector<fs::path>& paths, std::size_t preferred,
                                     const std::vector<std::string>& texts, std::string_view id) {
  if (preferred >= texts.size()) {
    return {};
  }
  auto base = TRY(read_dsh_profile_provider(texts[preferred], id));
  if (!base) {
    return {};
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i == preferred) {
      continue;
    }
    auto other = TRY(read_dsh_profile_provider(texts[i], id));
    if (other && !yaml_values_equal(*other, *base)) {
      const std::string a = dsh_profile_name(paths[i]);
      const std::string b = dsh_profile_name(paths[preferred]);
      return fail(AppError::localized(
          "dsh.provider_diverged",
          fmt::format(
              "供应商 '{0}' 在 profile '{1}' 里的内容与 '{2}' 不同；Tallowby 只认得 '{2}' "
              "的那份，改写会覆盖你在 DeepSeek Harness 里对 '{1}' 做的修改。请先在 "
              "DeepSeek Harness 里把两者改成一致，或手动编辑 profiles/{1}/cordis.patch.yml。",
              id, a, b),
          fmt::format("Provider '{0}' differs between the '{1}' and '{2}' profiles; Tallowby only "
                      "knows the '{2}' copy, so writing would discard your changes in '{1}'. Make "
                      "them identical in DeepSeek Harness, or edit profiles/{1}/cordis.patch.yml "
                      "directly.",
                      id, a, b)));
    }
  }
  return {};
}

Status check_dsh_home_patch_shadowing(const fs::path& home_patch) {
  const std::string text = TRY(read_text_file_or_empty(home_patch));
  if (core::trim_white_space(text).empty()) {
    return {};
  }
  auto items = parse_dsh_profile_items(text);
  if (!items) {
    return fail(attach_dsh_profile_path(home_patch, std::move(items.error())));
  }
  for (const auto& item : *items) {
    if (text_of(item, "id") != kLlmPlugin || !item.IsMap()) {
      continue;
    }
    const YAML::Node& entry = item;
    YAML::Node config = entry["config"];
    if (config.IsDefined() && !config.IsNull()) {
      const std::string path = home_patch.string();
      return fail(AppError::localized(
          "dsh.providers_shadowed_by_home",
          fmt::format("供应商被 home 级补丁覆盖，请先在该文件里移除 llm-pi-ai 的 config：{}", path),
          fmt::format("Providers are overridden by the home-level patch; remove the llm-pi-ai "
                      "config from that file first: {}",
                      path)));
    }
  }
  return {};
}

Result<std::string> ensure_dsh_credentials_plugin(const fs::path& profile, std::string_view text,
                                                  const json::Value& entry,
                                                  std::string_view credentials_text) {
  if (dsh_profile_name(profile) != "headless") {
    return std::string(text);
  }
  auto env = member(entry, "apiKeyEnv");
  auto document = parse_dsh_credentials(credentials_text);
  if (env == nullptr || !env->is_string() || !document ||
      !dsh_credential_ref(*document, env->get_ref<const std::string&>())) {
    return std::string(text);
  }
  auto items = TRY(parse_dsh_profile_items(text));
  if (std::any_of(items.begin(), items.end(),
                  [](const YAML::Node& item) { return text_of(item, "id") == "credentials"; })) {
    return std::string(text);
  }
  YAML::Node credentials(YAML::NodeType::Map);
  credentials["id"] = "credentials";
  credentials["disabled"] = false;
  return put_dsh_profile_item(text, "credentials", credentials);
}

// ---- operations -------------------------------------------------------------------------------

Status write_dsh_provider(const fs::path& home, std::string_view id,
                          const std::optional<json::Value>& settings, bool require_new,
                          const FollowUp& database_step) {
  const std::string key(id);
  if (!settings) {
    std::vector<fs::path> profiles;
    for (auto& path : profile_targets(home)) {
      std::error_code ec;
      if (fs::exists(path, ec)) {
        profiles.push_back(std::move(path));
      }
    }
    if (profiles.empty()) {
      return database_step ? database_step() : Status{};
    }
    const std::size_t preferred = dsh_primary_profile_index(home, profiles);
    return run_dsh_write_plan(
        profiles,
        [&](const std::vector<std::string>& old) -> Result<std::vector<std::string>> {
          TRY_VOID(check_dsh_provider_divergence(profiles, preferred, old, key));
          std::vector<std::string> out;
          for (const auto& text : old) {
            out.push_back(TRY(set_dsh_profile_provider(text, key, std::nullopt, false)));
          }
          return out;
        },
        database_step);
  }
  TRY_VOID(check_dsh_home_patch_shadowing(dsh_home_patch_path(home)));
  const std::vector<fs::path> profiles = profile_targets(home);
  std::vector<fs::path> targets{dsh_credentials_path(home)};
  targets.insert(targets.end(), profiles.begin(), profiles.end());
  const std::size_t preferred = dsh_primary_profile_index(home, profiles);
  return run_dsh_write_plan(
      targets,
      [&](const std::vector<std::string>& old) -> Result<std::vector<std::string>> {
        const std::vector<std::string> profile_texts(old.begin() + 1, old.end());
        if (require_new) {
          TRY_VOID(check_dsh_provider_key_free(profiles, profile_texts, key));
        } else {
          TRY_VOID(check_dsh_provider_divergence(profiles, preferred, profile_texts, key));
        }
        DshProviderEntry entry = TRY(build_dsh_provider_entry(key, *settings, old.front()));
        std::vector<std::string> out{entry.credentials_text};
        for (std::size_t i = 0; i < profiles.size(); ++i) {
          std::string text =
              TRY(set_dsh_profile_provider(profile_texts[i], key, entry.node, require_new));
          out.push_back(TRY(ensure_dsh_credentials_plugin(profiles[i], text, entry.node,
                                                          entry.credentials_text)));
        }
        return out;
      },
      database_step);
}

Result<bool> dsh_live_has_provider(const fs::path& home, std::string_view id) {
  for (std::string_view surface : {"web", "desktop", "headless", "acp"}) {
    const fs::path path = dsh_profile_patch_path(home, surface);
    const std::string text = TRY(read_text_file_or_empty(path));
    auto found = read_dsh_profile_provider(text, id);
    if (!found) {
      return fail(attach_dsh_profile_path(path, std::move(found.error())));
    }
    if (*found) {
      return true;
    }
  }
  return false;
}

Status init_dsh_profiles(const fs::path& home, const json::Value& managed_providers,
                         const json::Value& enabled_mcp_servers) {
  const bool no_providers = !managed_providers.is_object() || managed_providers.empty();
  const bool no_servers = !enabled_mcp_servers.is_object() || enabled_mcp_servers.empty();
  if (no_providers && no_servers) {
    return {};
  }
  const std::vector<fs::path> profiles = live::dsh_all_surfaces(home);
  const fs::path receipt_path = dsh_receipt_path(home);
  {
    auto names = TRY(parse_dsh_profile_sync_receipt(TRY(read_text_file_or_empty(receipt_path))));
    if (std::all_of(profiles.begin(), profiles.end(), [&](const fs::path& p) {
          return std::find(names.begin(), names.end(), dsh_profile_name(p)) != names.end();
        })) {
      return {};
    }
  }
  std::vector<fs::path> targets{dsh_credentials_path(home)};
  targets.insert(targets.end(), profiles.begin(), profiles.end());
  targets.push_back(receipt_path);
  const json::Value providers = no_providers ? json::Value::object() : managed_providers;
  const json::Value servers = no_servers ? json::Value::object() : enabled_mcp_servers;
  return run_dsh_write_plan(
      targets, [&](const std::vector<std::string>& old) -> Result<std::vector<std::string>> {
        const std::size_t n = profiles.size();
        auto receipt = TRY(parse_dsh_profile_sync_receipt(old.back()));
        std::vector<std::string> out = old;
        std::string& credentials = out.front();
        const auto old_profile = [&](std::size_t i) -> const std::string& { return old[i + 1]; };
        for (std::size_t p = 0; p < n; ++p) {
          const std::string name = dsh_profile_name(profiles[p]);
          if (std::find(receipt.begin(), receipt.end(), name) != receipt.end()) {
            continue;
          }
          std::string& text = out[p + 1];
          bool holds_provider = false;
          for (auto it = providers.begin(); it != providers.end() && !holds_provider; ++it) {
            holds_provider = TRY(read_dsh_profile_provider(old_profile(p), it.key())).has_value();
          }
          if (!holds_provider) {
            for (auto it = providers.begin(); it != providers.end(); ++it) {
              std::optional<json::Value> node;
              for (std::size_t q = 0; q < n && !node; ++q) {
                auto found = TRY(read_dsh_profile_provider(old_profile(q), it.key()));
                if (!found) {
                  continue;
                }
                auto converted = yaml_text::yaml_to_json_value(*found);
                if (!converted) {
                  return fail(dynamic_yaml(it.key()));
                }
                TRY(set_dsh_profile_provider(old_profile(q), it.key(), *converted, false));
                node = std::move(*converted);
              }
              if (!node) {
                DshProviderEntry built =
                    TRY(build_dsh_provider_entry(it.key(), it.value(), credentials));
                credentials = std::move(built.credentials_text);
                node = std::move(built.node);
              }
              text = TRY(set_dsh_profile_provider(text, it.key(), *node, true));
              text = TRY(ensure_dsh_credentials_plugin(profiles[p], text, *node, credentials));
            }
          }
          bool holds_server = false;
          for (auto it = servers.begin(); it != servers.end() && !holds_server; ++it) {
            holds_server = TRY(find_dsh_mcp_entry(old_profile(p), it.key())).has_value();
          }
          if (!holds_server) {
            for (auto it = servers.begin(); it != servers.end(); ++it) {
              TRY_VOID(validate_dsh_mcp_server(it.key(), it.value()));
              std::optional<YAML::Node> found;
              for (std::size_t q = 0; q < n && !found; ++q) {
                found = TRY(find_dsh_mcp_entry(old_profile(q), it.key()));
                if (found) {
                  TRY(edit_dsh_mcp_entry(old_profile(q), it.key(), it.value()));
                }
              }
              text = found ? TRY(add_dsh_mcp_entry(text, *found))
                           : TRY(edit_dsh_mcp_entry(text, it.key(), it.value()));
            }
          }
          receipt.push_back(name);
        }
        json::Value list = json::Value::array();
        for (const auto& name : receipt) {
          list.push_back(name);
        }
        out.back() = json::dump_compact(list);
        return out;
      });
}

}  // namespace tallowby::tools::dsh
