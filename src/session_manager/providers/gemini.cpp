/*
 * Builds a short summary and a full text from a list of thoughts in a single pass, trimming each
 * subject and description first.
 */
#include "session_manager/providers/gemini.hpp"

#include "core/unicode.hpp"

namespace tallowby::session_manager::providers {

std::optional<GeminiThoughts> format_gemini_thoughts(const json::Value& thoughts) {
  if (!thoughts.is_array()) {
    return std::nullopt;
  }
  const auto trimmed = [](const json::Value& item, std::string_view key) {
    const auto* s = json::find_string(item, key);
    return s == nullptr ? std::string_view() : core::trim_white_space(*s);
  };
  GeminiThoughts out;
  bool any = false;
  for (const auto& item : thoughts) {
    // One item that is not an object rejects the whole list.
    if (!item.is_object()) {
      return std::nullopt;
    }
    const auto subject = trimmed(item, "subject");
    const auto description = trimmed(item, "description");
    // Skipped before the separator is added, so blank thoughts leave no gap.
    if (subject.empty() && description.empty()) {
      continue;
    }
    if (any) {
      out.text += "\n\n";
    }
    any = true;
    // Subject "Plan" with description "Read" adds "Plan" to the summary and a bold "Plan", a blank
    // line and "Read" to the text.
    if (!subject.empty()) {
      if (!out.summary.empty()) {
        out.summary += " \u00b7 ";
      }
      out.summary += subject;
      out.text += "**";
      out.text += subject;
      out.text += "**";
      if (!description.empty()) {
        out.text += "\n\n";
      }
    }
    out.text += description;
  }
  if (!any) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tallowby::session_manager::providers
