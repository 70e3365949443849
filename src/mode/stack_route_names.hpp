#pragma once
// The route model names of stack mode read back: which member (route key) and model a tool's
// model name stands for. Pure text rules, shared by the mode controller and the usage import
// (which turns an Antigravity route name back into its model and provider).

#include <cstdint>
#include <string>
#include <string_view>

#include "models/app_type.hpp"

namespace tallowby::mode {

inline constexpr std::string_view kClaudeRoutePrefix = "tallowby-claude-";
inline constexpr std::string_view kClaudeDesktopRoutePrefix = "claude-fable-tallowby-";
inline constexpr std::string_view kRoutePrefix = "tallowby-";
inline constexpr std::string_view kOneMSuffix = "[1m]";

// Whether the text ends with "[1m]" in any ASCII case, and the text without it.
bool has_one_m_suffix(std::string_view text);
std::string_view strip_one_m_suffix(std::string_view text);

struct ParsedStackRoute {
  enum class Kind : std::uint8_t { NotRoute, Malformed, KeyModel, DesktopCode };
  Kind kind = Kind::NotRoute;
  std::string key;    // KeyModel
  std::string model;  // KeyModel: the base id
  bool one_m = false;
  std::string code;  // DesktopCode: the six digits
  friend bool operator==(const ParsedStackRoute&, const ParsedStackRoute&) = default;
};
ParsedStackRoute parse_stack_model_route(models::AppType app, std::string_view name);

}  // namespace tallowby::mode
