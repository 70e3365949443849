#include "services/coding_plan/vendor.hpp"

#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "live/predicates.hpp"

namespace tallowby::services::coding_plan {

namespace {

enum class PathRule : std::uint8_t { None, Coding, OpenCodeGo, Provider, Volcengine };

bool path_holds(PathRule rule, std::string_view path) {
  switch (rule) {
    case PathRule::None:
      return true;
    case PathRule::Coding:
      return path.starts_with("/coding");
    case PathRule::OpenCodeGo:
      return path.starts_with("/zen/go") || path.starts_with("/inference/go");
    case PathRule::Provider:
      return path == "/provider" || path.starts_with("/provider/");
    case PathRule::Volcengine:
      return path.starts_with("/api/plan") || path.starts_with("/api/coding");
  }
  return false;
}

// The lower-cased path of the base URL: from the first "/", "?" or "#" after the scheme up to
// the first "?" or "#".
std::string lower_path(std::string_view base_url) {
  const std::string lowered = core::ascii_lower(core::trim_white_space(base_url));
  const std::string_view rest = live::strip_url_scheme(lowered);
  const std::size_t start = rest.find_first_of("/?#");
  if (start == std::string_view::npos) {
    return {};
  }
  const std::string_view from = rest.substr(start);
  return std::string(from.substr(0, from.find_first_of("?#")));
}

struct Row {
  CodingPlanVendor vendor;
  std::vector<std::string> domains;
  PathRule rule;
};

}  // namespace

std::string_view vendor_id(CodingPlanVendor vendor) {
  switch (vendor) {
    case CodingPlanVendor::Kimi:
      return "kimi";
    case CodingPlanVendor::ZhipuCn:
    case CodingPlanVendor::ZhipuIntl:
      return "zhipu";
    case CodingPlanVendor::MinimaxCn:
    case CodingPlanVendor::MinimaxIntl:
      return "minimax";
    case CodingPlanVendor::Zenmux:
      return "zenmux";
    case CodingPlanVendor::Volcengine:
      return "volcengine";
    case CodingPlanVendor::OpenCodeGo:
      return "opencode_go";
    case CodingPlanVendor::CommandCode:
      return "command_code";
    case CodingPlanVendor::OllamaCloud:
      return "ollama_cloud";
    case CodingPlanVendor::Mimo:
      return "mimo";
  }
  return {};
}

std::optional<CodingPlanVendor> detect_coding_plan_vendor(const core::ServiceEndpoints& e,
                                                          std::string_view base_url) {
  using V = CodingPlanVendor;
  const Row rows[] = {
      {V::Kimi, {e.kimi_cn_host, e.kimi_global_host}, PathRule::Coding},
      {V::ZhipuCn, {e.zhipu_cn_domain}, PathRule::None},
      {V::ZhipuIntl, {e.zhipu_intl_host}, PathRule::None},
      {V::MinimaxCn, {e.minimax_cn_host, e.minimax_cn_host_alt}, PathRule::None},
      {V::MinimaxIntl, {e.minimax_intl_host}, PathRule::None},
      {V::Zenmux, {e.zenmux_domain}, PathRule::None},
      {V::OpenCodeGo, {e.opencode_domain}, PathRule::OpenCodeGo},
      {V::CommandCode, {e.command_code_host}, PathRule::Provider},
      {V::Volcengine, {e.volcengine_domain}, PathRule::Volcengine},
      {V::OllamaCloud, {e.ollama_domain}, PathRule::None},
      {V::Mimo, {e.mimo_token_plan_host}, PathRule::None},
  };
  const std::string path = lower_path(base_url);
  for (const Row& row : rows) {
    if (live::host_matches_domain(base_url, row.domains) && path_holds(row.rule, path)) {
      return row.vendor;
    }
  }
  return std::nullopt;
}

}  // namespace tallowby::services::coding_plan
