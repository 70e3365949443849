#include "models/deeplink_request.hpp"

#include <array>
#include <map>

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<DeepLinkImportRequest>& record_desc(Tag<DeepLinkImportRequest>) {
  using D = DeepLinkImportRequest;
  static const auto d = record<D>("DeepLinkImportRequest")
                            .field("version", &D::version)
                            .field("resource", &D::resource)
                            .field("app", &D::app)
                            .field("name", &D::name)
                            .field("enabled", &D::enabled)
                            .field("homepage", &D::homepage)
                            .field("endpoint", &D::endpoint)
                            .field("apiKey", &D::api_key)
                            .field("icon", &D::icon)
                            .field("iconUrl", &D::icon_url)
                            .field("model", &D::model)
                            .field("notes", &D::notes)
                            .field("haikuModel", &D::haiku_model)
                            .field("sonnetModel", &D::sonnet_model)
                            .field("opusModel", &D::opus_model)
                            .field("apiFormat", &D::api_format)
                            .field("content", &D::content)
                            .field("description", &D::description)
                            .field("apps", &D::apps)
                            .field("repo", &D::repo)
                            .field("directory", &D::directory)
                            .field("branch", &D::branch)
                            .field("config", &D::config)
                            .field("configFormat", &D::config_format)
                            .field("configUrl", &D::config_url)
                            .field("usageEnabled", &D::usage_enabled)
                            .field("usageScript", &D::usage_script)
                            .field("usageApiKey", &D::usage_api_key)
                            .field("usageBaseUrl", &D::usage_base_url)
                            .field("usageAccessToken", &D::usage_access_token)
                            .field("usageUserId", &D::usage_user_id)
                            .field("usageAutoInterval", &D::usage_auto_interval);
  return d;
}

std::optional<bool> link_flag(std::string_view text) {
  if (text == "true") {
    return true;
  }
  if (text == "false") {
    return false;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> link_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    v = v * 10 + digit;
  }
  return v;
}

namespace {

using D = DeepLinkImportRequest;
using TextMember = std::optional<std::string> D::*;

struct TextParam {
  std::string_view name;
  TextMember member;
};

constexpr std::array kProviderText{
    TextParam{"app", &D::app},
    TextParam{"name", &D::name},
    TextParam{"homepage", &D::homepage},
    TextParam{"endpoint", &D::endpoint},
    TextParam{"apiKey", &D::api_key},
    TextParam{"model", &D::model},
    TextParam{"notes", &D::notes},
    TextParam{"haikuModel", &D::haiku_model},
    TextParam{"sonnetModel", &D::sonnet_model},
    TextParam{"opusModel", &D::opus_model},
    TextParam{"apiFormat", &D::api_format},
    TextParam{"icon", &D::icon},
    TextParam{"iconUrl", &D::icon_url},
    TextParam{"config", &D::config},
    TextParam{"configFormat", &D::config_format},
    TextParam{"configUrl", &D::config_url},
    TextParam{"usageScript", &D::usage_script},
    TextParam{"usageApiKey", &D::usage_api_key},
    TextParam{"usageBaseUrl", &D::usage_base_url},
    TextParam{"usageAccessToken", &D::usage_access_token},
    TextParam{"usageUserId", &D::usage_user_id},
};
constexpr std::array kMcpText{TextParam{"apps", &D::apps}, TextParam{"config", &D::config}};
constexpr std::array kPromptText{
    TextParam{"app", &D::app},
    TextParam{"name", &D::name},
    TextParam{"content", &D::content},
    TextParam{"description", &D::description},
};
constexpr std::array kSkillText{
    TextParam{"repo", &D::repo},
    TextParam{"directory", &D::directory},
    TextParam{"branch", &D::branch},
};

template <std::size_t N>
void copy_text(const std::map<std::string, std::string, std::less<>>& p,
               const std::array<TextParam, N>& table, D& out) {
  for (const auto& t : table) {
    if (auto it = p.find(t.name); it != p.end()) {
      out.*t.member = it->second;
    }
  }
}

std::optional<bool> flag_of(const std::map<std::string, std::string, std::less<>>& p,
                            std::string_view name) {
  auto it = p.find(name);
  return it == p.end() ? std::nullopt : link_flag(it->second);
}

}  // namespace

DeepLinkImportRequest build_deeplink_import_request(
    std::string version, const std::vector<std::pair<std::string, std::string>>& params) {
  std::map<std::string, std::string, std::less<>> p;
  for (const auto& [k, v] : params) {
    p.insert_or_assign(k, v);
  }
  D out;
  out.version = std::move(version);
  if (auto it = p.find("resource"); it != p.end()) {
    out.resource = it->second;
  }
  if (out.resource == "provider") {
    copy_text(p, kProviderText, out);
    out.enabled = flag_of(p, "enabled");
    out.usage_enabled = flag_of(p, "usageEnabled");
    if (auto it = p.find("usageAutoInterval"); it != p.end()) {
      out.usage_auto_interval = link_unsigned(it->second);
    }
  } else if (out.resource == "mcp") {
    copy_text(p, kMcpText, out);
    out.enabled = flag_of(p, "enabled");
  } else if (out.resource == "prompt") {
    copy_text(p, kPromptText, out);
    out.enabled = flag_of(p, "enabled");
  } else if (out.resource == "skill") {
    copy_text(p, kSkillText, out);
  }
  return out;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::DeepLinkImportRequest);
