/*
 * Turns a confirmed provider link into a stored provider. The import first gates the usage script,
 * then merges the inline config into the request and checks key, endpoint, homepage and name on
 * the merged result. A builder chosen by tool makes the settings, `attach_link_meta` adds usage
 * query and API format, and an id is assigned before the record is written. Further endpoints and
 * the switch to the new provider come last because both refer to the stored record by its id. A
 * failure at those late steps does not take the record back.
 */
#include "services/deeplink/provider.hpp"

#include <fmt/format.h>

#include "core/json_expiry.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode.hpp"
#include "core/unicode_case.hpp"
#include "core/url_text.hpp"
#include "core/uuid.hpp"
#include "database/dao/providers.hpp"
#include "services/app_context.hpp"
#include "services/deeplink/builders.hpp"
#include "services/deeplink/codex_link.hpp"
#include "services/deeplink/merge.hpp"
#include "services/deeplink/parse.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service.hpp"
#include "tools/claude_desktop/routes.hpp"

namespace tallowby::services::deeplink {

namespace {

constexpr std::string_view kTarget = kProviderLogTarget;

AppError provider_invalid(std::string text) { return AppError::invalid_input(std::move(text)); }

// Compares byte ranges and so does not depend on the locale; the bytes of a non-ASCII character do
// not match.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Treats a blank value like an absent one, so callers have a single empty case to handle.
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& v) {
  if (!v) {
    return std::nullopt;
  }
  const std::string_view t = core::trim_white_space(*v);
  if (t.empty()) {
    return std::nullopt;
  }
  return std::string(t);
}

// Picks the tools whose provider id is a slug plus random digits. Copilot has its own scheme, and
// the rest get a name key plus the time; `import_provider_from_deeplink` makes the choice.
bool slug_id_tool(AppType tool) {
  switch (tool) {
    case AppType::OpenCode:
    case AppType::Mcode:
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Omp:
    case AppType::ZCode:
    case AppType::Qoder:
      return true;
    default:
      return false;
  }
}

Result<json::Value> build_settings(AppType tool, const DeepLinkImportRequest& r, Format format) {
  switch (tool) {
    case AppType::Claude:
    // Both tools share one settings builder; what sets Claude Desktop apart is its model routes,
    // added in `attach_link_meta`.
    case AppType::ClaudeDesktop:
      return build_claude_settings(r);
    case AppType::Codex:
      return build_codex_settings(r);
    case AppType::Gemini:
      return build_gemini_settings(r);
    case AppType::GrokBuild:
      return build_grokbuild_settings(r);
    case AppType::OpenCode:
      return build_opencode_provider_config(r, format);
    case AppType::OpenClaw:
      return build_openclaw_provider_config(r, format);
    case AppType::Hermes:
      return build_hermes_provider_config(r, format);
    case AppType::Pi:
      return build_pi_provider_config(r, format);
    case AppType::Mcode:
    case AppType::Dsh:
      return build_mcode_dsh_provider_config(tool, r, format);
    case AppType::Kimi:
      return build_kimi_provider_config(r, format);
    case AppType::Agy:
      return build_agy_settings(r, format);
    case AppType::Omp:
      return build_omp_provider_config(r, format);
    case AppType::Copilot:
      return build_copilot_provider_config(r, format);
    case AppType::WorkBuddy:
      return build_workbuddy_provider_config(r);
    case AppType::Codebuddy:
      return fail(provider_invalid("Add CodeBuddy models from the CodeBuddy page"));
    case AppType::ZCode:
      return build_zcode_provider_config(r, format);
    case AppType::Qoder:
      return build_qoder_provider_config(r, format);
  }
  // Reached only with a value outside the enumerators. The switch has no default label, which lets
  // a compiler warn when a new tool is not handled.
  return fail(provider_invalid("Invalid app type"));
}

}  // namespace

// Returns the usage key only when it differs from the provider's own key after trimming, so " k1 "
// beside "k1" gives nothing. The same secret is then not stored a second time in the usage script.
std::optional<std::string> link_usage_api_key(const DeepLinkImportRequest& r) {
  auto usage = trimmed_non_empty(r.usage_api_key);
  if (!usage) {
    return std::nullopt;
  }
  if (auto key = trimmed_non_empty(r.api_key); key && *key == *usage) {
    return std::nullopt;
  }
  return usage;
}

std::optional<std::string> link_usage_base_url(const DeepLinkImportRequest& r) {
  if (!r.usage_base_url) {
    return std::nullopt;
  }
  // Both addresses are normalized before they are compared, so a difference in spelling alone does
  // not count as a separate usage address.
  std::string usage = normalize_link_url(*r.usage_base_url);
  if (usage.empty()) {
    return std::nullopt;
  }
  const std::string endpoint = normalize_link_url(primary_link_endpoint(r));
  if (!endpoint.empty() && endpoint == usage) {
    return std::nullopt;
  }
  return usage;
}

// Has three outcomes: no script when the link has neither a known plan nor any usage field, a
// disabled script for a link's own code or loose usage fields, and a plan query that may start
// enabled.
Result<std::optional<models::UsageScript>> link_usage_script(const core::ServiceEndpoints& endpoints,
                                                             AppType tool,
                                                             const DeepLinkImportRequest& r) {
  auto plan = coding_plan_provider_id(endpoints, primary_link_endpoint(r));
  // This plan is honoured for Claude only; for other tools the link is handled as if its endpoint
  // matched no plan.
  if (plan && *plan == "zenmux" && tool != AppType::Claude) {
    plan.reset();
  }
  const bool any_usage = r.usage_script || r.usage_enabled || r.usage_api_key ||
                         r.usage_base_url || r.usage_access_token || r.usage_user_id ||
                         r.usage_auto_interval;
  if (!plan && !any_usage) {
    return std::optional<models::UsageScript>();
  }
  std::string code;
  if (r.usage_script) {
    code = TRY(decode_link_base64("usage_script", *r.usage_script));
    // The decoder returns raw bytes, and the code is stored as text, so ill-formed UTF-8 is
    // refused with the position of the bad byte.
    if (auto bad = core::first_invalid_utf8(code); bad != std::string::npos) {
      return fail(provider_invalid(fmt::format(
          "Invalid UTF-8 in usage_script: invalid utf-8 sequence of 1 bytes from index {}", bad)));
    }
  }
  models::UsageScript s;
  s.language = "javascript";
  s.code = code;
  s.timeout = 10;
  s.api_key = link_usage_api_key(r);
  s.base_url = link_usage_base_url(r);
  // Code from the link outweighs a recognized plan. A script that decodes to nothing does not
  // count as code, so with a plan it takes the other branch.
  if (!plan || !code.empty()) {
    // A script from outside never runs before the user has reviewed and enabled it in the
    // usage-query editor, whatever the link says.
    s.enabled = false;
    s.access_token = r.usage_access_token;
    s.user_id = r.usage_user_id;
    s.auto_query_interval = r.usage_auto_interval;
  } else {
    // No code from the link is involved here, so its flag is followed. Without one the query
    // starts enabled, except for the one plan named here.
    s.enabled = r.usage_enabled.value_or(*plan != "volcengine");
    s.template_type = "token_plan";
    s.coding_plan_provider = *plan;
    s.auto_query_interval = r.usage_auto_interval.value_or(5);
  }
  return std::optional<models::UsageScript>(std::move(s));
}

std::map<std::string, models::ClaudeDesktopModelRoute> claude_desktop_fixed_routes(
    const DeepLinkImportRequest& r, const std::string& first_model) {
  std::map<std::string, models::ClaudeDesktopModelRoute> out;
  // Points at the request's fields instead of copying them; a null pointer marks the route that
  // has no field of its own and takes `first_model`.
  const std::pair<const char*, const std::optional<std::string>*> routes[] = {
      {"claude-sonnet-5", &r.sonnet_model},
      {"claude-opus-5", &r.opus_model},
      {"claude-haiku-4-5", &r.haiku_model},
      {"claude-fable-5", nullptr},
  };
  for (const auto& [id, field] : routes) {
    // The fallback is set first and replaced only by a non-blank own model. With "m1" as first
    // model and "m2" as `opus_model`, the opus route gets "m2" and the other three get "m1".
    std::string model = first_model;
    if (field != nullptr) {
      if (auto own = trimmed_non_empty(*field)) {
        model = std::move(*own);
      }
    }
    out.try_emplace(id, models::ClaudeDesktopModelRoute{model, model, std::nullopt});
  }
  return out;
}

Status attach_link_meta(const core::ServiceEndpoints& endpoints, AppType tool,
                        const DeepLinkImportRequest& r, std::optional<LinkApiFormat> format,
                        models::Provider& record) {
  auto usage = TRY(link_usage_script(endpoints, tool, r));
  // The metadata is created when something needs it, so a link without usage data leaves it unset
  // at this point.
  if (usage) {
    record.meta = models::ProviderMeta{};
    record.meta->usage_script = std::move(usage);
  }
  if (tool == AppType::Claude || tool == AppType::Codex || tool == AppType::GrokBuild) {
    if (format) {
      if (!record.meta) {
        record.meta = models::ProviderMeta{};
      }
      if (auto name = api_format_wire_name(*format, tool)) {
        record.meta->api_format = std::string(*name);
      }
    }
    return {};
  }
  if (tool != AppType::ClaudeDesktop) {
    return {};
  }
  if (!record.meta) {
    record.meta = models::ProviderMeta{};
  }
  std::vector<std::string> models;
  // The order decides the fallback: `models.front()` is the main model if given, otherwise the
  // first tier that has one. A link with just an opus model thus uses it for all four fixed
  // routes.
  for (const auto* field : {&r.model, &r.sonnet_model, &r.opus_model, &r.haiku_model}) {
    if (auto m = trimmed_non_empty(*field)) {
      models.push_back(std::move(*m));
    }
  }
  const LinkApiFormat f = format.value_or(LinkApiFormat::Anthropic);
  // True for an empty list as well, so an Anthropic link that names no model takes the branch
  // below and is not refused.
  const bool all_claude = std::all_of(models.begin(), models.end(),
                                      [](const std::string& m) { return tools::claude_desktop::is_claude_desktop_model_id(m); });
  if (f == LinkApiFormat::Anthropic && all_claude) {
    record.meta->api_format = "anthropic";
    record.meta->claude_desktop_model_routes = claude_desktop_routes_for_models(models);
    return {};
  }
  // Can be true only for another format, because an Anthropic link without models has already
  // returned. The check also guards `models.front()` below.
  if (models.empty()) {
    return fail(provider_invalid(
        "Claude Desktop links that use a non-Anthropic apiFormat need a model; add 'model' to the "
        "link"));
  }
  record.meta->api_format = std::string(api_format_wire_name(f, tool).value_or(""));
  record.meta->claude_desktop_model_routes = claude_desktop_fixed_routes(r, models.front());
  return {};
}

Result<models::Provider> build_provider_from_deeplink(const core::ServiceEndpoints& endpoints,
                                                      AppType tool,
                                                      const DeepLinkImportRequest& r) {
  std::optional<LinkApiFormat> format;
  if (r.api_format) {
    // Repeats checks of the link reader, because the request can come back from the interface and
    // need not be the one that was parsed. The format is settled first since the settings builders
    // take it as an argument.
    TRY_VOID(validate_link_api_format(models::app_type_id(tool), *r.api_format));
    format = TRY(parse_api_format(*r.api_format));
  }
  TRY_VOID(reject_expandable_link_values(tool, r));
  models::Provider p;
  p.settings_config = TRY(build_settings(tool, r, format));
  p.name = r.name.value_or("");
  p.website_url = r.homepage;
  p.notes = r.notes;
  p.icon = r.icon;
  TRY_VOID(attach_link_meta(endpoints, tool, r, format, p));
  return p;
}

// Joins runs of ASCII letters and digits with single dashes: "My API (v2)" becomes "my-api-v2". A
// non-ASCII character separates runs like a blank does, and a name without any run gives
// "provider", so the result is not empty.
std::string link_slug(std::string_view name) {
  std::string out;
  std::string run;
  auto flush = [&] {
    if (!run.empty()) {
      // A dash is written only between two runs, which keeps it off both ends.
      if (!out.empty()) {
        out.push_back('-');
      }
      out += core::ascii_lower(run);
      run.clear();
    }
  };
  for (char c : name) {
    if (ascii_alnum(c)) {
      run.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  return out.empty() ? std::string("provider") : out;
}

// Differs from `link_slug` in keeping letters of any script and in dropping separators instead of
// writing a dash: "My API" becomes "myapi". The result may be empty.
std::string link_name_key(std::string_view name) {
  std::string kept;
  for (std::size_t i = 0; i < name.size();) {
    const core::Utf8Char c = core::decode_utf8(name, i);
    if (c.valid && (c.code_point == '-' || c.code_point == '_' ||
                    core::is_alphanumeric(c.code_point))) {
      kept.append(name.substr(i, c.len));
    }
    i += c.len;
  }
  return core::unicode_lower(kept);
}

std::string random_hex32() {
  std::string id = core::random_uuid_v4();
  // The textual UUID has 36 characters, four of them dashes, which leaves 32 hexadecimal digits.
  std::erase(id, '-');
  return id;
}

Result<std::string> copilot_link_provider_id(
    std::string_view name, const std::function<Result<bool>(const std::string&)>& taken) {
  std::string base = link_slug(name);
  // Leaves room for a counter: with "-999" a full base reaches 60 characters. Cutting by bytes
  // cannot split a character, since the slug is ASCII.
  if (base.size() > 56) {
    base.resize(56);
  }
  // The cut may land right after a dash, which would double up with the one before the counter.
  while (base.ends_with('-')) {
    base.pop_back();
  }
  for (int n = 1; n <= 999; ++n) {
    // The plain base is tried first, then "base-2", "base-3" and so on. An error from `taken` ends
    // the search and is returned.
    const std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
    if (!TRY(taken(candidate))) {
      return candidate;
    }
  }
  // With 999 candidates in use, the random digits have to make the id unique; `taken` is not asked
  // about it.
  return base + "-" + random_hex32();
}

void prefix_kimi_model_keys(json::Value& settings, std::string_view id) {
  if (!settings.is_object() || !settings.contains("models") || !settings["models"].is_object()) {
    return;
  }
  // An object's keys cannot be renamed in place, so the values move into a new one that then
  // replaces the old. For the id "p-1" the key "m" becomes "p-1/m".
  json::Value renamed = json::Value::object();
  for (auto& [key, value] : settings["models"].items()) {
    renamed[fmt::format("{}/{}", id, key)] = std::move(value);
  }
  settings["models"] = std::move(renamed);
}

Result<std::string> import_provider_from_deeplink(AppContext& context,
                                                  const DeepLinkImportRequest& request,
                                                  const ProviderImportEnv& env) {
  if (request.resource != "provider") {
    return fail(provider_invalid(fmt::format("Expected provider resource, got '{}'", request.resource)));
  }
  // A missing callback refuses the script as well: without a way to ask whether a received link
  // carried it, the import does not go ahead.
  if (request.usage_script && (!env.script_received || !env.script_received(*request.usage_script))) {
    return fail(provider_invalid(
        "The usage script does not come from a received link; add it in the usage-query editor "
        "instead"));
  }
  // From here on `r` is used instead of `request`. The required fields are tested after the merge
  // because the inline config may supply them.
  DeepLinkImportRequest r = TRY(merge_deeplink_config_into_request(request));
  if (!r.app) {
    return fail(provider_invalid("Missing 'app' field for provider"));
  }
  // Copilot providers may come without a key; the other tools need a non-empty one.
  if (*r.app != "copilot") {
    if (!r.api_key) {
      return fail(provider_invalid("API key is required (either in URL or config file)"));
    }
    if (r.api_key->empty()) {
      return fail(provider_invalid("API key cannot be empty"));
    }
  }
  if (!r.endpoint) {
    return fail(provider_invalid("Endpoint is required (either in URL or config file)"));
  }
  const std::vector<std::string> endpoints = link_endpoint_list(*r.endpoint);
  if (endpoints.empty()) {
    return fail(provider_invalid("Endpoint cannot be empty"));
  }
  // Falls back to an address derived from the first endpoint. That may yield nothing, which the
  // next check reports.
  if (!r.homepage || r.homepage->empty()) {
    r.homepage = core::host_without_api_prefix(endpoints.front());
  }
  if (!r.homepage) {
    return fail(provider_invalid("Homepage is required (either in URL or config file)"));
  }
  TRY(require_provider_name(r.name));
  auto parsed_tool = models::parse_app_type(*r.app);
  if (!parsed_tool) {
    return fail(provider_invalid(fmt::format("Invalid app type: {}", parsed_tool.error().display())));
  }
  const AppType tool = *parsed_tool;
  models::Provider provider = TRY(build_provider_from_deeplink(context.endpoints, tool, r));
  if (tool == AppType::Copilot) {
    // A candidate id counts as taken if the database has it; otherwise
    // `read_copilot_providers_json` decides.
    auto taken = [&context](const std::string& id) -> Result<bool> {
      if (TRY(database::dao::provider_exists(context.db, AppType::Copilot, id))) {
        return true;
      }
      return provider::read_copilot_providers_json(id);
    };
    provider.id = TRY(copilot_link_provider_id(provider.name, taken));
  } else if (slug_id_tool(tool)) {
    provider.id = link_slug(provider.name) + "-" + random_hex32();
  } else {
    provider.id = fmt::format("{}-{}", link_name_key(provider.name), core::now_unix_millis());
  }
  // Has to follow the id assignment, because the keys contain the id, and precede the writes
  // below, which move the record away.
  if (tool == AppType::Kimi) {
    prefix_kimi_model_keys(provider.settings_config, provider.id);
  }
  // Copied because `provider` is moved from in each branch below, while the id is still needed for
  // the endpoints, the switch and the result.
  const std::string id = provider.id;
  const bool additive = models::app_type_info(tool).additive_mode;
  if (additive) {
    // For additive tools an absent `enabled` counts as true; for the others it counts as false,
    // and the provider is merely saved.
    TRY(provider::write_provider_to_live(context, tool, std::move(provider),
                                         r.enabled.value_or(true)));
  } else if (r.enabled.value_or(false)) {
    TRY(provider::write_provider_to_live(context, tool, std::move(provider), true));
  } else {
    TRY_VOID(provider::save_imported_provider(context, tool, std::move(provider)));
  }
  // Starts at 1, so the first endpoint of the list gets no row of its own here.
  for (std::size_t i = 1; i < endpoints.size(); ++i) {
    const std::string url = provider::normalize_endpoint_url(endpoints[i]);
    if (url.empty()) {
      continue;
    }
    // A failed row is logged and skipped: the provider is stored by now, and one lost extra
    // address does not undo the import.
    if (auto st = provider::add_custom_endpoint_row(context, tool, id, url); !st) {
      TLOG_WARN(kTarget, "Failed to add custom endpoint '{}': {}", core::link_for_log(url),
                st.error().display());
    }
  }
  // Additive tools are not switched. For the others a failed switch returns an error even though
  // the provider has been written.
  if (!additive && r.enabled.value_or(false)) {
    TRY(provider::switch_provider(context, tool, id));
    TLOG_INFO(kTarget, "Provider '{}' set as current for {}", id, models::app_type_debug_name(tool));
  }
  return id;
}

}  // namespace tallowby::services::deeplink
