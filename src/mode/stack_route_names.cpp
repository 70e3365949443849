#include "mode/stack_route_names.hpp"

namespace tallowby::mode {

using models::AppType;

bool has_one_m_suffix(std::string_view text) {
  if (text.size() < kOneMSuffix.size()) {
    return false;
  }
  const std::string_view tail = text.substr(text.size() - kOneMSuffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kOneMSuffix[i]) {
      return false;
    }
  }
  return true;
}

std::string_view strip_one_m_suffix(std::string_view text) {
  return has_one_m_suffix(text) ? text.substr(0, text.size() - kOneMSuffix.size()) : text;
}

ParsedStackRoute parse_stack_model_route(AppType app, std::string_view name) {
  ParsedStackRoute out;
  auto split_at = [&out](std::string_view rest, std::string_view sep) {
    auto at = rest.find(sep);
    if (at == std::string_view::npos) return false;
    out.key = std::string(rest.substr(0, at));
    out.model = std::string(rest.substr(at + sep.size()));
    return true;
  };
  switch (app) {
    case AppType::Codex:
    case AppType::Agy: {
      if (!name.starts_with(kRoutePrefix)) return out;
      if (!split_at(name.substr(kRoutePrefix.size()), app == AppType::Codex ? "/" : "--")) {
        return out;
      }
      out.kind = ParsedStackRoute::Kind::KeyModel;
      return out;
    }
    case AppType::ClaudeDesktop: {
      if (name.size() <= 16 || !name.starts_with(kClaudeDesktopRoutePrefix)) return out;
      std::string_view code = strip_one_m_suffix(name.substr(kClaudeDesktopRoutePrefix.size()));
      bool digits = code.size() == 6;
      for (char c : code) digits = digits && c >= '0' && c <= '9';
      out.kind = digits ? ParsedStackRoute::Kind::DesktopCode : ParsedStackRoute::Kind::Malformed;
      if (digits) out.code = std::string(code);
      return out;
    }
    case AppType::Claude:
      break;
    default:
      return out;
  }
  if (name.size() <= 10 || !name.starts_with(kClaudeRoutePrefix)) return out;
  std::string_view rest = name.substr(kClaudeRoutePrefix.size());
  out.one_m = has_one_m_suffix(rest);
  rest = strip_one_m_suffix(rest);
  if (!split_at(rest, "--") || out.key.empty() || out.model.empty()) {
    return ParsedStackRoute{.kind = ParsedStackRoute::Kind::Malformed};
  }
  out.kind = ParsedStackRoute::Kind::KeyModel;
  return out;
}

}  // namespace tallowby::mode
