#include "takeover/routes.hpp"

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "models/provider.hpp"

namespace tallowby::takeover {

using models::AppType;

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool has_one_m_suffix(std::string_view text) {
  return text.size() >= kOneMSuffix.size() &&
         ascii_iequal(text.substr(text.size() - kOneMSuffix.size()), kOneMSuffix);
}

std::string_view strip_one_m_suffix(std::string_view text) {
  return has_one_m_suffix(text) ? text.substr(0, text.size() - kOneMSuffix.size()) : text;
}

std::uint32_t claude_desktop_route_code(std::string_view key, std::string_view model) {
  std::uint64_t hash = 14695981039346656037ULL;
  auto feed = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  };
  for (char c : key) feed(static_cast<unsigned char>(c));
  feed(0);
  for (char c : model) feed(static_cast<unsigned char>(c));
  return static_cast<std::uint32_t>(hash % 1'000'000ULL);
}

std::string stack_model_route_name(AppType app, std::string_view key, std::string_view model,
                                   bool one_m) {
  switch (app) {
    case AppType::Codex:
      return fmt::format("{}{}/{}", kRoutePrefix, key, model);
    case AppType::Agy:
      return fmt::format("{}{}--{}", kRoutePrefix, key, model);
    case AppType::ClaudeDesktop:
      return fmt::format("{}{:06}", kClaudeDesktopRoutePrefix,
                         claude_desktop_route_code(key, model));
    default:
      return fmt::format("{}{}--{}{}", kClaudeRoutePrefix, key, model, one_m ? kOneMSuffix : "");
  }
}

std::string stack_route_rejection_message(StackRouteRejection kind, std::string_view name) {
  switch (kind) {
    case StackRouteRejection::StackOff:
      return fmt::format(
          "聚合的模型 {0} 只能在聚合模式下使用，当前没有开启聚合模式，请在模型列表里重新选择 "
          "(Aggregated model {0} only works in Stack mode, which is off; pick a model from the "
          "model list again)",
          name);
    case StackRouteRejection::UnknownName:
      return fmt::format(
          "聚合的模型 {0} 在 Tallowby 里不存在，请在模型列表里重新选择 (Aggregated model {0} is "
          "unknown to Tallowby; pick a model from the model list again)",
          name);
    case StackRouteRejection::RemovedMember:
      return fmt::format(
          "聚合的模型 {0} 已从 Tallowby 移除，请在模型列表里重新选择 (Aggregated model {0} was "
          "removed from Tallowby; pick a model from the model list again)",
          name);
    case StackRouteRejection::DeletedProvider:
      return fmt::format(
          "聚合的模型 {0} 对应的供应商已删除，请在模型列表里重新选择 (The provider of aggregated "
          "model {0} was deleted; pick a model from the model list again)",
          name);
    case StackRouteRejection::DifferentProtocol:
      return fmt::format(
          "聚合的模型 {0} 所在供应商的协议和默认供应商不同，现在不可用，请在模型列表里重新选择 "
          "(The provider of aggregated model {0} speaks a different protocol from the default "
          "provider; pick a model from the model list again)",
          name);
  }
  return {};
}

json::Value route_result_json(const RouteResult& result) {
  json::Value out = json::Value::object();
  out["kind"] = std::string(services::provider::route_kind_name(result.kind));
  out["clientConfigChanged"] = result.client_config_changed;
  return out;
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

}  // namespace tallowby::takeover
