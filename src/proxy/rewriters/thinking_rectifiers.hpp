#pragma once
// Repairs of Anthropic Messages requests that another upstream refused: thinking blocks whose
// signatures only their issuer accepts, a thinking budget below the upstream's minimum, and
// "disabled" thinking where adaptive thinking is required; plus the guard that stops a request
// looping on an unavailable auto-mode safety classifier. Recognisers read the error text; the
// repairs change the body in place and report what they did. The failover loop calls them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "models/rewrite_settings.hpp"

namespace tallowby::proxy::rewriters {

inline constexpr std::string_view kClassifierLoopMessage =
    "Tallowby stopped this request after three consecutive tool-result turns reported an "
    "unavailable auto-mode safety classifier. No upstream request was sent. Fix the classifier "
    "model mapping or balance, then send a new user message to resume. Tool permission checks "
    "remain required.";

bool mentions_classifier_unavailable(std::string_view text);
// Three assistant turns at the end, each answered by failed tool results reporting the
// unavailable classifier, with no other user message in between.
bool auto_mode_classifier_loop_detected(const json::Value& body);

bool is_thinking_signature_error(const std::optional<std::string_view>& text,
                                 const models::RectifierConfig& config);
bool is_thinking_budget_error(const std::optional<std::string_view>& text,
                              const models::RectifierConfig& config);
bool is_adaptive_thinking_required_error(const std::optional<std::string_view>& text,
                                         const models::RectifierConfig& config);

struct SignatureRectifyResult {
  std::uint64_t removed_thinking_blocks = 0;
  std::uint64_t removed_redacted_thinking_blocks = 0;
  std::uint64_t removed_signature_fields = 0;
  bool applied = false;
};
SignatureRectifyResult rectify_thinking_signatures(json::Value& body);

struct ThinkingBudgetSnapshot {
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::string> thinking_type;
  std::optional<std::uint64_t> budget_tokens;
  bool operator==(const ThinkingBudgetSnapshot&) const = default;
};
ThinkingBudgetSnapshot thinking_budget_snapshot(const json::Value& body);
// "max_tokens=…, thinking.type=…, thinking.budget_tokens=…" with "-" for an absent value.
std::string describe_snapshot(const ThinkingBudgetSnapshot& s);

struct BudgetRectifyResult {
  ThinkingBudgetSnapshot before;
  ThinkingBudgetSnapshot after;
  bool changed = false;
};
// Budget 32000, `max_tokens` raised to 64000 when it does not exceed the budget; adaptive
// thinking is left alone.
BudgetRectifyResult rectify_thinking_budget(json::Value& body);
// Removes `thinking` {"type":"disabled"}.
BudgetRectifyResult rectify_disabled_thinking(json::Value& body);

}  // namespace tallowby::proxy::rewriters
