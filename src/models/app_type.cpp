#include "models/app_type.hpp"

#include <locale.h>
#include <wctype.h>

#include <string>
#include <vector>

#include "core/unicode.hpp"

namespace tallowby::models {
namespace {

struct Row {
  AppType app;
  std::string_view id;
  std::string_view display;
  std::string_view debug;
  bool additive, failover, routing, stack;
  std::array<std::string_view, 4> aliases;
};

// Indexed by the enumerator's value.
constexpr std::array<Row, kAppTypeCount> kRows = {{
    {AppType::Claude, "claude", "Claude Code", "Claude", false, true, true, true, {}},
    {AppType::ClaudeDesktop,
     "claude-desktop",
     "Claude Desktop",
     "ClaudeDesktop",
     false,
     false,
     true,
     true,
     {"claude_desktop", "claudedesktop"}},
    {AppType::Codex, "codex", "Codex", "Codex", false, true, true, true, {}},
    {AppType::Gemini, "gemini", "Gemini CLI", "Gemini", false, true, true, false, {}},
    {AppType::GrokBuild,
     "grokbuild",
     "Grok Build",
     "GrokBuild",
     false,
     true,
     true,
     false,
     {"grok", "grok-build", "grok_build"}},
    {AppType::OpenCode, "opencode", "OpenCode", "OpenCode", true, false, false, false, {}},
    {AppType::OpenClaw, "openclaw", "OpenClaw", "OpenClaw", true, false, false, false, {}},
    {AppType::Hermes, "hermes", "Hermes", "Hermes", true, false, false, false, {}},
    {AppType::Pi, "pi", "Pi", "Pi", true, false, false, false, {}},
    {AppType::Mcode, "mcode", "MiniMax Code", "Mcode", true, false, false, false, {}},
    {AppType::Kimi, "kimi", "Kimi Code", "Kimi", true, false, false, false, {"kimi-code"}},
    {AppType::Dsh,
     "dsh",
     "DeepSeek Harness",
     "Dsh",
     true,
     false,
     false,
     false,
     {"deepseek-harness"}},
    {AppType::Agy,
     "agy",
     "Antigravity",
     "Agy",
     false,
     true,
     true,
     true,
     {"antigravity", "antigravity-cli"}},
    {AppType::Omp,
     "omp",
     "Oh My Pi",
     "Omp",
     true,
     false,
     false,
     false,
     {"oh-my-pi", "oh_my_pi", "ohmypi"}},
    {AppType::Copilot,
     "copilot",
     "Copilot CLI",
     "Copilot",
     true,
     false,
     false,
     false,
     {"copilot-cli", "github-copilot", "github-copilot-cli"}},
    {AppType::WorkBuddy,
     "workbuddy",
     "WorkBuddy",
     "WorkBuddy",
     true,
     false,
     false,
     false,
     {"work-buddy", "work_buddy"}},
    {AppType::Codebuddy,
     "codebuddy",
     "CodeBuddy",
     "Codebuddy",
     true,
     false,
     false,
     false,
     {"codebuddy-code", "codebuddy_code"}},
    {AppType::ZCode, "zcode", "ZCode", "ZCode", true, false, false, false, {"z-code", "z_code"}},
    {AppType::Qoder,
     "qoder",
     "Qoder CLI",
     "Qoder",
     true,
     false,
     false,
     false,
     {"qodercli", "qoder-cli"}},
}};

const Row& row(AppType app) { return kRows[static_cast<std::size_t>(app)]; }

// ---- code points for lower-casing ---------------------------------------------------------

// An ill-formed byte is carried as 0x110000 plus its value, so that it is written back as it was.
constexpr char32_t kIllFormedByte = 0x110000;

void encode(char32_t cp, std::string& out) {
  if (cp >= kIllFormedByte) {
    out.push_back(static_cast<char>(cp - kIllFormedByte));
  } else {
    core::append_utf8(out, cp);
  }
}

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l != static_cast<locale_t>(nullptr)
               ? l
               : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

bool is_cased_letter(char32_t c) {
  return c < kIllFormedByte && (towlower_l(c, utf8_locale()) != static_cast<wint_t>(c) ||
                                towupper_l(c, utf8_locale()) != static_cast<wint_t>(c));
}

// Full lower-casing: the simple mappings of the C library's Unicode tables plus the two
// rules that change length or depend on context (capital I with dot, final sigma).
std::string to_lower_full(std::string_view s) {
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < s.size();) {
    const core::Utf8Char c = core::decode_utf8(s, i);
    cps.push_back(c.valid ? c.code_point : kIllFormedByte + c.code_point);
    i += c.len;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const char32_t c = cps[k];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (c == 0x130) {
      encode(U'i', out);
      encode(0x307, out);
    } else if (c == 0x3A3) {
      const bool after_letter = k > 0 && is_cased_letter(cps[k - 1]);
      const bool before_letter = k + 1 < cps.size() && is_cased_letter(cps[k + 1]);
      encode(after_letter && !before_letter ? 0x3C2 : 0x3C3, out);
    } else if (c >= kIllFormedByte) {
      encode(c, out);
    } else {
      encode(static_cast<char32_t>(towlower_l(c, utf8_locale())), out);
    }
  }
  return out;
}

using core::trim_white_space;

}  // namespace

AppTypeInfo app_type_info(AppType app) {
  const Row& r = row(app);
  return {r.id, r.additive, r.failover, r.routing, r.stack};
}

std::string_view app_type_id(AppType app) { return row(app).id; }
std::string_view app_type_display_name(AppType app) { return row(app).display; }
std::string_view app_type_debug_name(AppType app) { return row(app).debug; }

Result<AppType> parse_app_type(std::string_view text) {
  const std::string lowered = to_lower_full(trim_white_space(text));
  for (const Row& r : kRows) {
    if (lowered == r.id) {
      return r.app;
    }
    for (std::string_view alias : r.aliases) {
      if (!alias.empty() && lowered == alias) {
        return r.app;
      }
    }
  }
  return fail(AppError::localized(
      "unsupported_app",
      fmt::format("不支持的应用标识: '{}'。可选值: claude, claude-desktop, codex, gemini, "
                  "grokbuild, opencode, openclaw, hermes, pi, mcode, kimi, dsh, agy, omp, "
                  "copilot, workbuddy, codebuddy, zcode, qoder。",
                  lowered),
      fmt::format("Unsupported app id: '{}'. Allowed: claude, claude-desktop, codex, gemini, "
                  "grokbuild, opencode, openclaw, hermes, pi, mcode, kimi, dsh, agy, omp, "
                  "copilot, workbuddy, codebuddy, zcode, qoder.",
                  lowered)));
}

}  // namespace tallowby::models
