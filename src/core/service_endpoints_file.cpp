/*
 * Lays the values of a JSON file over a ServiceEndpoints object passed by value. One constant
 * table pairs each accepted key with a pointer to the std::string member it sets, so a single loop
 * can serve all the entries. Control passes through existence, opening, parsing and shape checks
 * before that loop looks up each key, checks its value and assigns through the member pointer. The
 * work is done on the function's own copy, so a failure partway returns an error and the
 * half-changed copy is discarded.
 */
#include "core/service_endpoints_file.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "core/json.hpp"

namespace tallowby::core {

namespace {

using Member = std::string ServiceEndpoints::*;

// Links a JSON key to the field it sets. The pointer type covers std::string members alone, so a
// field of another type cannot get a row without changing the assignment in
// apply_service_endpoints_file as well. A field without a row in kMembers is rejected as an
// unknown key when the file names it.
struct NamedMember {
  // Views a string literal, which lives as long as the program, so the table needs no copies of
  // its keys.
  std::string_view key;
  Member member;
};

// The members an override may set; later issues add theirs here.
constexpr NamedMember kMembers[] = {
    {"chatgpt_backend", &ServiceEndpoints::chatgpt_backend},
    {"openai_auth", &ServiceEndpoints::openai_auth},
    {"proxy_test_echo", &ServiceEndpoints::proxy_test_echo},
    {"proxy_test_search", &ServiceEndpoints::proxy_test_search},
    {"proxy_test_anthropic", &ServiceEndpoints::proxy_test_anthropic},
    {"anthropic_api", &ServiceEndpoints::anthropic_api},
    {"code_assist", &ServiceEndpoints::code_assist},
    {"google_oauth_token", &ServiceEndpoints::google_oauth_token},
    {"gemini_cli_client_id", &ServiceEndpoints::gemini_cli_client_id},
    {"gemini_cli_client_secret", &ServiceEndpoints::gemini_cli_client_secret},
    {"grok_web", &ServiceEndpoints::grok_web},
    {"grok_cli_chat_proxy", &ServiceEndpoints::grok_cli_chat_proxy},
    {"xai_auth_issuer", &ServiceEndpoints::xai_auth_issuer},
    {"github_domain", &ServiceEndpoints::github_domain},
    {"github_api", &ServiceEndpoints::github_api},
    {"github_web", &ServiceEndpoints::github_web},
    {"skills_directory", &ServiceEndpoints::skills_directory},
    {"copilot_api", &ServiceEndpoints::copilot_api},
    {"copilot_api_host_label", &ServiceEndpoints::copilot_api_host_label},
    {"github_enterprise_scheme", &ServiceEndpoints::github_enterprise_scheme},
    {"xai_api", &ServiceEndpoints::xai_api},
    {"openai_api_base", &ServiceEndpoints::openai_api_base},
    {"gemini_api", &ServiceEndpoints::gemini_api},
    {"ip_service_v4", &ServiceEndpoints::ip_service_v4},
    {"ip_service_api", &ServiceEndpoints::ip_service_api},
    {"ip_geolocation", &ServiceEndpoints::ip_geolocation},
    {"google_accounts_host", &ServiceEndpoints::google_accounts_host},
    {"agy_oauth_callback", &ServiceEndpoints::agy_oauth_callback},
    {"deepseek_api", &ServiceEndpoints::deepseek_api},
    {"dsh_platform", &ServiceEndpoints::dsh_platform},
    {"qoder_domain", &ServiceEndpoints::qoder_domain},
    {"qoder_domain_alt", &ServiceEndpoints::qoder_domain_alt},
    {"claude_login_domain", &ServiceEndpoints::claude_login_domain},
    {"claude_login_domain_alt", &ServiceEndpoints::claude_login_domain_alt},
    {"qoder_cn_domain", &ServiceEndpoints::qoder_cn_domain},
    {"qoder_cn_domain_alt", &ServiceEndpoints::qoder_cn_domain_alt},
    {"stepfun_api", &ServiceEndpoints::stepfun_api},
    {"stepfun_api_alt", &ServiceEndpoints::stepfun_api_alt},
    {"siliconflow_cn", &ServiceEndpoints::siliconflow_cn},
    {"siliconflow_en", &ServiceEndpoints::siliconflow_en},
    {"openrouter", &ServiceEndpoints::openrouter},
    {"novita_api", &ServiceEndpoints::novita_api},
    {"mimo_api", &ServiceEndpoints::mimo_api},
    {"zhipu_cn", &ServiceEndpoints::zhipu_cn},
    {"zhipu_cn_domain", &ServiceEndpoints::zhipu_cn_domain},
    {"zhipu_intl", &ServiceEndpoints::zhipu_intl},
    {"zhipu_intl_brand", &ServiceEndpoints::zhipu_intl_brand},
    {"zhipu_intl_host", &ServiceEndpoints::zhipu_intl_host},
    {"kimi_cn_host", &ServiceEndpoints::kimi_cn_host},
    {"kimi_global_host", &ServiceEndpoints::kimi_global_host},
    {"minimax_cn_host", &ServiceEndpoints::minimax_cn_host},
    {"minimax_cn_host_alt", &ServiceEndpoints::minimax_cn_host_alt},
    {"minimax_intl_host", &ServiceEndpoints::minimax_intl_host},
    {"zenmux_domain", &ServiceEndpoints::zenmux_domain},
    {"opencode_domain", &ServiceEndpoints::opencode_domain},
    {"command_code_host", &ServiceEndpoints::command_code_host},
    {"volcengine_domain", &ServiceEndpoints::volcengine_domain},
    {"ollama_domain", &ServiceEndpoints::ollama_domain},
    {"mimo_token_plan_host", &ServiceEndpoints::mimo_token_plan_host},
    {"kimi_cn_api", &ServiceEndpoints::kimi_cn_api},
    {"kimi_global_api", &ServiceEndpoints::kimi_global_api},
    {"kimi_cn_oauth", &ServiceEndpoints::kimi_cn_oauth},
    {"kimi_global_oauth", &ServiceEndpoints::kimi_global_oauth},
    {"minimax_cn_api", &ServiceEndpoints::minimax_cn_api},
    {"minimax_intl_api", &ServiceEndpoints::minimax_intl_api},
    {"opencode_api", &ServiceEndpoints::opencode_api},
    {"command_code_api", &ServiceEndpoints::command_code_api},
    {"volcengine_openapi", &ServiceEndpoints::volcengine_openapi},
    {"ollama_api", &ServiceEndpoints::ollama_api},
    {"mimo_token_plan_api", &ServiceEndpoints::mimo_token_plan_api},
    {"codebuddy_site_cn", &ServiceEndpoints::codebuddy_site_cn},
    {"codebuddy_site_intl", &ServiceEndpoints::codebuddy_site_intl},
    {"workbuddy_site_cn", &ServiceEndpoints::workbuddy_site_cn},
    {"coding_copilot_site", &ServiceEndpoints::coding_copilot_site},
    {"coding_copilot_site_staging", &ServiceEndpoints::coding_copilot_site_staging},
    {"coding_copilot_site_alt", &ServiceEndpoints::coding_copilot_site_alt},
    {"coding_copilot_site_alt_staging", &ServiceEndpoints::coding_copilot_site_alt_staging},
    {"codebuddy_billing_port", &ServiceEndpoints::codebuddy_billing_port},
    {"codebuddy_billing_ca_file", &ServiceEndpoints::codebuddy_billing_ca_file},
    {"update_main_site", &ServiceEndpoints::update_main_site},
    {"update_backup_site", &ServiceEndpoints::update_backup_site},
    {"update_download_server", &ServiceEndpoints::update_download_server},
    {"notice_pin_first", &ServiceEndpoints::notice_pin_first},
    {"notice_pin_second", &ServiceEndpoints::notice_pin_second},
    {"docs_main_site", &ServiceEndpoints::docs_main_site},
    {"docs_backup_site", &ServiceEndpoints::docs_backup_site},
    {"model_catalogue", &ServiceEndpoints::model_catalogue},
    {"exchange_rates_latest", &ServiceEndpoints::exchange_rates_latest},
    {"exchange_rates_daily", &ServiceEndpoints::exchange_rates_daily},
    {"update_public_key", &ServiceEndpoints::update_public_key},
    {"update_ca_file", &ServiceEndpoints::update_ca_file},
    {"deeplink_icon_hosts", &ServiceEndpoints::deeplink_icon_hosts},
    {"deeplink_icon_allowed_addresses", &ServiceEndpoints::deeplink_icon_allowed_addresses},
    {"deeplink_icon_port", &ServiceEndpoints::deeplink_icon_port},
    {"deeplink_icon_ca_file", &ServiceEndpoints::deeplink_icon_ca_file},
    {"npm_registry", &ServiceEndpoints::npm_registry},
    {"pypi_api", &ServiceEndpoints::pypi_api},
    {"antigravity_manifests", &ServiceEndpoints::antigravity_manifests},
    {"omp_install_script", &ServiceEndpoints::omp_install_script},
    {"agy_install_script", &ServiceEndpoints::agy_install_script},
    {"kimi_install_script", &ServiceEndpoints::kimi_install_script},
    {"grok_install_script", &ServiceEndpoints::grok_install_script},
    {"mcode_install_script", &ServiceEndpoints::mcode_install_script},
    {"claude_install_script", &ServiceEndpoints::claude_install_script},
    {"opencode_install_script", &ServiceEndpoints::opencode_install_script},
    {"hermes_install_script", &ServiceEndpoints::hermes_install_script},
    {"qoder_install_script", &ServiceEndpoints::qoder_install_script},
    {"qodercn_install_script", &ServiceEndpoints::qodercn_install_script},
};

}  // namespace

TALLOWBY_VALUE_MEMBERS_DEFAULT(CodexUpstreamHosts);

TALLOWBY_VALUE_MEMBERS_DEFAULT(ServiceEndpoints);

// `endpoints` is the working copy as well as the source of defaults: fields the file does not name
// keep the values they came with, so a file holding `{}` returns them all unchanged.
Result<ServiceEndpoints> apply_service_endpoints_file(const std::filesystem::path& file,
                                                      ServiceEndpoints endpoints) {
  // The error_code overload keeps a filesystem error from being thrown out of a function that
  // otherwise reports through Result.
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    return endpoints;
  }
  std::ifstream in(file, std::ios::binary);
  // The path exists by now, so a failed open (no read permission, say) is an error and is kept
  // apart from the absent file above, which is a normal case.
  if (!in) {
    return fail(AppError::message(fmt::format("cannot read {}", file.string())));
  }
  // Reads the whole file into memory first, since the parser is given one complete text; an empty
  // file reaches it as an empty string.
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed) {
    return fail(AppError::message(fmt::format("{}: {}", file.string(), parsed.error().display())));
  }
  // Needed before items(): an empty array or `null` would give the loop nothing to visit and would
  // pass as an override that changes nothing.
  if (!parsed->is_object()) {
    return fail(AppError::message(fmt::format("{}: not a JSON object", file.string())));
  }
  // Keys are checked and applied one by one, not validated up front. With one good key and one
  // unknown key the result is an error in either order, because an assignment already made exists
  // in the local copy alone.
  for (const auto& [key, value] : parsed->items()) {
    const NamedMember* found = nullptr;
    // A linear scan of the table for each key in the file. The comparison is exact and
    // case-sensitive, so `OpenAI_Auth` does not match `openai_auth`. The scan runs on after a
    // match, so if two rows shared a key the later one would win.
    for (const auto& m : kMembers) {
      if (m.key == key) {
        found = &m;
      }
    }
    // Failing here, rather than skipping the key, keeps a misspelt name from silently leaving the
    // default in use.
    if (found == nullptr) {
      return fail(AppError::message(fmt::format("{}: unknown key {}", file.string(), key)));
    }
    // Applies to number-like settings too: `"codebuddy_billing_port": "8443"` is accepted, while
    // the bare number 8443 fails, as does `null`. An empty text is still a text and replaces the
    // default.
    if (!value.is_string()) {
      return fail(AppError::message(fmt::format("{}: {} is not a text", file.string(), key)));
    }
    // `.*` picks the field that the matched row names in this copy. The null and is_string checks
    // above must come first: one guards the dereference, the other the conversion to std::string.
    endpoints.*(found->member) = value.get<std::string>();
  }
  return endpoints;
}

}  // namespace tallowby::core
