/*
 * Ties tool ids to the boolean members of `VisibleApps` and describes the same record to the
 * framework that reads and writes it. Lookups by id go through one table of member pointers, which
 * serves both the const and the mutable accessor, and the visibility check builds on the const
 * one. The descriptor repeats the ids as keys, so a new tool needs a member, a table row and a
 * descriptor field, plus its entry in `kVisibleAppsKeys`.
 */
#include "settings/visible_apps.hpp"

#include "models/record_impl.hpp"

namespace tallowby::settings {

namespace {

using Flag = bool VisibleApps::*;

// A member pointer names a field without an object, so the table can be constexpr and work for any
// `VisibleApps` instance.
struct FlagEntry {
  std::string_view id;
  Flag member;
};

// Written order of the record (which is not the tool list's order).
constexpr FlagEntry kFlags[] = {
    {"claude", &VisibleApps::claude},
    {"claude-desktop", &VisibleApps::claude_desktop},
    {"codex", &VisibleApps::codex},
    {"gemini", &VisibleApps::gemini},
    {"grokbuild", &VisibleApps::grokbuild},
    {"opencode", &VisibleApps::opencode},
    {"openclaw", &VisibleApps::openclaw},
    {"hermes", &VisibleApps::hermes},
    {"pi", &VisibleApps::pi},
    {"omp", &VisibleApps::omp},
    {"mcode", &VisibleApps::mcode},
    {"kimi", &VisibleApps::kimi},
    {"dsh", &VisibleApps::dsh},
    {"agy", &VisibleApps::agy},
    {"copilot", &VisibleApps::copilot},
    {"workbuddy", &VisibleApps::workbuddy},
    {"codebuddy", &VisibleApps::codebuddy},
    {"zcode", &VisibleApps::zcode},
    {"qoder", &VisibleApps::qoder},
};

// Exact, case-sensitive scan. The alternative spellings in the record descriptor are not known
// here: "claude-desktop" finds its member, "claudeDesktop" gives nullptr.
Flag find_flag(std::string_view app_id) {
  for (const auto& entry : kFlags) {
    if (entry.id == app_id) {
      return entry.member;
    }
  }
  return nullptr;
}

}  // namespace

const bool* VisibleApps::flag(std::string_view app_id) const {
  Flag member = find_flag(app_id);
  return member == nullptr ? nullptr : &(this->*member);
}

// The pointer refers into this object, so writing through it changes the record and it must not
// outlive the record.
bool* VisibleApps::flag(std::string_view app_id) {
  Flag member = find_flag(app_id);
  return member == nullptr ? nullptr : &(this->*member);
}

bool is_app_visible(const std::optional<VisibleApps>& visible, std::string_view app_id) {
  if (!visible) {
    return true;
  }
  const bool* flag = visible->flag(app_id);
  // An unknown id counts as shown, so a tool without a table row is not hidden by accident.
  return flag == nullptr || *flag;
}

const models::RecordDesc<VisibleApps>& record_desc(models::Tag<VisibleApps>) {
  using V = VisibleApps;
  // Built on the first call and shared afterwards, which makes returning a reference valid. Among
  // these fields, "claude-desktop" alone has alternative key spellings.
  static const auto d = models::record<V>("VisibleApps")
                            .field("claude", &V::claude, models::UseDefault{})
                            .field("claude-desktop", &V::claude_desktop, models::UseDefault{},
                                   models::Alt{"claudeDesktop", "claude_desktop"})
                            .field("codex", &V::codex, models::UseDefault{})
                            .field("gemini", &V::gemini, models::UseDefault{})
                            .field("grokbuild", &V::grokbuild, models::UseDefault{})
                            .field("opencode", &V::opencode, models::UseDefault{})
                            .field("openclaw", &V::openclaw, models::UseDefault{})
                            .field("hermes", &V::hermes, models::UseDefault{})
                            .field("pi", &V::pi, models::UseDefault{})
                            .field("omp", &V::omp, models::UseDefault{})
                            .field("mcode", &V::mcode, models::UseDefault{})
                            .field("kimi", &V::kimi, models::UseDefault{})
                            .field("dsh", &V::dsh, models::UseDefault{})
                            .field("agy", &V::agy, models::UseDefault{})
                            .field("copilot", &V::copilot, models::UseDefault{})
                            .field("workbuddy", &V::workbuddy, models::UseDefault{})
                            .field("codebuddy", &V::codebuddy, models::UseDefault{})
                            .field("zcode", &V::zcode, models::UseDefault{})
                            .field("qoder", &V::qoder, models::UseDefault{});
  return d;
}

}  // namespace tallowby::settings

TALLOWBY_RECORD_INSTANTIATE(::tallowby::settings::VisibleApps);
