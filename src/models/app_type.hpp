#pragma once
// The managed tools. Everything kept per tool is keyed by an AppType or its id text; the
// interface names tools by id, and parse_app_type turns that text into a value (refusing
// anything it does not know). The capability flags are what other modules consult instead of
// listing tools by hand.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::models {

enum class AppType : std::uint8_t {
  Claude,
  ClaudeDesktop,
  Codex,
  Gemini,
  GrokBuild,
  OpenCode,
  OpenClaw,
  Hermes,
  Pi,
  Mcode,
  Kimi,
  Dsh,
  Agy,
  Omp,
  Copilot,
  WorkBuddy,
  Codebuddy,
  ZCode,
  Qoder,
};

inline constexpr std::size_t kAppTypeCount = 19;

// Every tool in declaration order; code that walks all tools walks this.
inline constexpr std::array<AppType, kAppTypeCount> kAllAppTypes = {
    AppType::Claude,    AppType::ClaudeDesktop, AppType::Codex,    AppType::Gemini,
    AppType::GrokBuild, AppType::OpenCode,      AppType::OpenClaw, AppType::Hermes,
    AppType::Pi,        AppType::Mcode,         AppType::Kimi,     AppType::Dsh,
    AppType::Agy,       AppType::Omp,           AppType::Copilot,  AppType::WorkBuddy,
    AppType::Codebuddy, AppType::ZCode,         AppType::Qoder,
};

struct AppTypeInfo {
  std::string_view id;
  // The tool's configuration holds all providers side by side.
  bool additive_mode;
  // Own proxy configuration row and failover queue.
  bool supports_failover;
  // Traffic can be routed through the local proxy (route mode).
  bool supports_local_routing;
  // Several providers' models can be offered together.
  bool supports_stack;
};

AppTypeInfo app_type_info(AppType app);
// The id ("claude-desktop"): stored, exchanged and shown as the text form.
std::string_view app_type_id(AppType app);
// For people ("Claude Desktop").
std::string_view app_type_display_name(AppType app);
// The enumerator's name ("ClaudeDesktop"), for debug output.
std::string_view app_type_debug_name(AppType app);

// Trims Unicode white space, lower-cases (full Unicode), and matches ids and the fixed
// aliases exactly. Anything else is the Localized "unsupported_app" error.
Result<AppType> parse_app_type(std::string_view text);

}  // namespace tallowby::models

// "{}" writes the id, "{:?}" the enumerator name.
template <>
struct fmt::formatter<tallowby::models::AppType> {
  bool debug = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    return it;
  }
  template <class FormatContext>
  auto format(tallowby::models::AppType app, FormatContext& ctx) const {
    const std::string_view text =
        debug ? tallowby::models::app_type_debug_name(app) : tallowby::models::app_type_id(app);
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
