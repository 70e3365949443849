/*
 * Builds the names under which a tool sees the models of stack members, and the texts and JSON
 * that answer for them. Most tools get a readable name made of prefix, key and model, which can be
 * parsed back; Claude Desktop gets a short hash code that can only be matched by computing it
 * again.
 */
#include "takeover/routes.hpp"

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "models/provider.hpp"

namespace tallowby::takeover {

using models::AppType;


std::uint32_t claude_desktop_route_code(std::string_view key, std::string_view model) {
  std::uint64_t hash = 14695981039346656037ULL;
  auto feed = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  };
  for (char c : key) feed(static_cast<unsigned char>(c));
  // The zero byte marks where the key ends. Without it, key "ab" with model "c" would hash the
  // same bytes as key "a" with model "bc".
  feed(0);
  for (char c : model) feed(static_cast<unsigned char>(c));
  // The remainder lies in 0 to 999999, so two different models can share a code; whoever publishes
  // a list must handle duplicates.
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
      // Padding keeps the code at six digits: 42 becomes "000042".
      return fmt::format("{}{:06}", kClaudeDesktopRoutePrefix,
                         claude_desktop_route_code(key, model));
    // Only this branch uses one_m. Key "k" and model "m" give the prefix followed by "k--m", with
    // the 1M suffix appended when one_m is set.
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
  // Reached only for a value outside the enum, as each enumerator returns above.
  return {};
}

json::Value route_result_json(const RouteResult& result) {
  json::Value out = json::Value::object();
  out["kind"] = std::string(services::provider::route_kind_name(result.kind));
  out["clientConfigChanged"] = result.client_config_changed;
  return out;
}

}  // namespace tallowby::takeover
