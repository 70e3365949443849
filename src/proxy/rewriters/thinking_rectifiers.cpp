/*
 * Recognises, from an upstream's error text, refusals caused by the thinking parts of a Messages
 * request, and repairs the body so it can be sent again. Recognisers check the config switches,
 * then look for lower-case phrases in the folded text; repairs edit the JSON in place and return
 * counts or before/after snapshots that show whether anything changed. The classifier guard stands
 * apart and reads only the request's message history. No state is kept between calls.
 */
#include "proxy/rewriters/thinking_rectifiers.hpp"

#include <fmt/format.h>

#include "core/json_members.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy::rewriters {
namespace {

constexpr std::uint64_t kRepairedBudget = 32000;
constexpr std::uint64_t kRaisedMaxTokens = 64000;

std::string_view thinking_rectifiers_type_of(const json::Value& v) {
  const std::string* t = json::find_string(v, "type");
  return t != nullptr ? std::string_view(*t) : std::string_view();
}

bool has(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

// The error text folded for the phrase tests; the phrases are ASCII or Chinese, which folding
// leaves unchanged.
std::optional<std::string> folded(const std::optional<std::string_view>& text) {
  if (!text) {
    return std::nullopt;
  }
  return core::ascii_lower(*text);
}

bool is_classifier_tool_result(const json::Value& block) {
  if (!block.is_object() || thinking_rectifiers_type_of(block) != "tool_result") {
    return false;
  }
  // Only a boolean true counts, so a successful tool result that merely quotes the classifier
  // message is not taken for a failure.
  const json::Value* is_error = json::find_member(block, "is_error");
  if (is_error == nullptr || !is_error->is_boolean() || !is_error->get<bool>()) {
    return false;
  }
  const json::Value* content = json::find_member(block, "content");
  if (content == nullptr) {
    return false;
  }
  if (content->is_string()) {
    return mentions_classifier_unavailable(content->get_ref<const std::string&>());
  }
  if (content->is_array()) {
    for (const auto& part : *content) {
      const std::string* text = json::find_string(part, "text");
      if (part.is_object() && thinking_rectifiers_type_of(part) == "text" && text != nullptr &&
          mentions_classifier_unavailable(*text)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// Matched case-sensitively on the text as received, unlike the error recognisers, which fold it
// first.
bool mentions_classifier_unavailable(std::string_view text) {
  return has(text, "is temporarily unavailable, so auto mode cannot determine the safety of ") ||
         has(text, "The auto mode classifier is temporarily unavailable, so ");
}

// Walks from newest to oldest. A user message made up only of classifier failures sets `pending`,
// and the assistant message before it turns that into one confirmed round. With A U A U A U, each
// U being such a message, the count reaches 3 at the oldest A; with two rounds the history runs
// out first and the result is false.
bool auto_mode_classifier_loop_detected(const json::Value& body) {
  const json::Value* tools = json::find_member(body, "tools");
  const json::Value* messages = json::find_member(body, "messages");
  if (tools == nullptr || !tools->is_array() || tools->empty() || messages == nullptr ||
      !messages->is_array() || messages->empty()) {
    return false;
  }
  int confirmed = 0;
  bool pending = false;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object()) {
      return false;
    }
    const std::string* role = json::find_string(*it, "role");
    if (role != nullptr && *role == "assistant") {
      // The count rises only when `pending` is set, so an assistant message at the very end, or
      // the second of two in a row, adds no round.
      if (pending && ++confirmed >= 3) {
        return true;
      }
      pending = false;
    } else if (role != nullptr && *role == "user") {
      const json::Value* content = json::find_member(*it, "content");
      // Plain string content is an ordinary prompt and ends the scan, which is how a new user
      // message lets the request through again.
      if (content == nullptr || !content->is_array() || content->empty()) {
        return false;
      }
      for (const auto& block : *content) {
        if (!is_classifier_tool_result(block)) {
          return false;
        }
      }
      pending = true;
    } else {
      return false;
    }
  }
  return false;
}

bool is_thinking_signature_error(const std::optional<std::string_view>& text,
                                 const models::RectifierConfig& config) {
  if (!config.enabled || !config.request_thinking_signature) {
    return false;
  }
  auto t = folded(text);
  if (!t) {
    return false;
  }
  const std::string_view s = *t;
  const bool thinking_or_redacted = has(s, "thinking") || has(s, "redacted_thinking");
  // "Invalid signature in thinking block" folds to a text with the four words of the first
  // alternative. The last three match on one phrase alone; `invalid_request_error`, with
  // underscores, does not contain "invalid request".
  return (has(s, "invalid") && has(s, "signature") && has(s, "thinking") && has(s, "block")) ||
         (has(s, "thought signature") && (has(s, "not valid") || has(s, "invalid"))) ||
         has(s, "must start with a thinking block") ||
         (has(s, "expected") && thinking_or_redacted && has(s, "found") && has(s, "tool_use")) ||
         (has(s, "signature") && has(s, "field required")) ||
         (has(s, "signature") && has(s, "extra inputs are not permitted")) ||
         (thinking_or_redacted && has(s, "cannot be modified")) || has(s, "非法请求") ||
         has(s, "illegal request") || has(s, "invalid request");
}

bool is_thinking_budget_error(const std::optional<std::string_view>& text,
                              const models::RectifierConfig& config) {
  if (!config.enabled || !config.request_thinking_budget) {
    return false;
  }
  auto t = folded(text);
  if (!t) {
    return false;
  }
  const std::string_view s = *t;
  const bool budget = has(s, "budget_tokens") || has(s, "budget tokens");
  const bool thinking = has(s, "thinking");
  // With the minimum spelled out, only the field has to be confirmed: "thinking.budget_tokens:
  // Input should be greater than or equal to 1024" passes, while a `max_tokens` error with the
  // same bound lacks the budget words and fails.
  if (has(s, "greater than or equal to 1024") || has(s, ">= 1024")) {
    return budget && thinking;
  }
  return has(s, "1024") && budget && has(s, "input should be") && thinking;
}

bool is_adaptive_thinking_required_error(const std::optional<std::string_view>& text,
                                         const models::RectifierConfig& config) {
  if (!config.enabled || !config.request_thinking_budget) {
    return false;
  }
  auto t = folded(text);
  if (!t) {
    return false;
  }
  const std::string_view s = *t;
  return has(s, "thinking") && has(s, "disabled") &&
         (has(s, "not allowed") || has(s, "requires adaptive thinking"));
}

// Works in two steps: strips thinking blocks and signatures from the messages, then drops the
// top-level `thinking` if the remaining history cannot be used with it. `applied` can be true with
// zero counts when only the second step acted.
SignatureRectifyResult rectify_thinking_signatures(json::Value& body) {
  SignatureRectifyResult r;
  json::Value* messages = json::find_member(body, "messages");
  if (!body.is_object() || messages == nullptr || !messages->is_array()) {
    return r;
  }
  for (auto& message : *messages) {
    json::Value* content = json::find_member(message, "content");
    if (!message.is_object() || content == nullptr || !content->is_array()) {
      continue;
    }
    bool touched = false;
    json::Value kept = json::Value::array();
    for (auto& block : *content) {
      const std::string_view type = thinking_rectifiers_type_of(block);
      // The type is tested before the signature, so a signed thinking block is dropped whole and
      // counted once, not also as a removed signature.
      if (block.is_object() && type == "thinking") {
        ++r.removed_thinking_blocks;
        touched = true;
      } else if (block.is_object() && type == "redacted_thinking") {
        ++r.removed_redacted_thinking_blocks;
        touched = true;
      } else if (block.is_object() && json::find_member(block, "signature") != nullptr) {
        json::Value copy = block;
        json::remove_member(copy, "signature");
        kept.push_back(std::move(copy));
        ++r.removed_signature_fields;
        touched = true;
      } else {
        kept.push_back(block);
      }
    }
    if (touched) {
      *content = std::move(kept);
      r.applied = true;
    }
  }
  const json::Value* thinking = json::find_member(body, "thinking");
  if (thinking != nullptr && thinking->is_object() && thinking_rectifiers_type_of(*thinking) == "enabled" &&
      !messages->empty()) {
    // Only the last assistant message decides. If [thinking, tool_use] was cut to [tool_use],
    // enabled thinking would be refused, since that turn must start with a thinking block; a turn
    // without tool_use leaves `thinking` in place.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      const std::string* role = json::find_string(*it, "role");
      if (!it->is_object() || role == nullptr || *role != "assistant") {
        continue;
      }
      const json::Value* content = json::find_member(*it, "content");
      if (content != nullptr && content->is_array() && !content->empty()) {
        const std::string_view first = thinking_rectifiers_type_of((*content)[0]);
        if (first == "thinking" || first == "redacted_thinking") {
          break;
        }
        bool uses_tool = false;
        for (const auto& b : *content) {
          uses_tool = uses_tool || thinking_rectifiers_type_of(b) == "tool_use";
        }
        if (uses_tool) {
          // `thinking` points at the member removed here and must not be read afterwards; the loop
          // ends right below.
          json::remove_member(body, "thinking");
          r.applied = true;
        }
      }
      break;
    }
  }
  return r;
}

ThinkingBudgetSnapshot thinking_budget_snapshot(const json::Value& body) {
  ThinkingBudgetSnapshot s;
  if (!body.is_object()) {
    return s;
  }
  s.max_tokens = json::find_unsigned(body, "max_tokens");
  if (const json::Value* t = json::find_member(body, "thinking"); t != nullptr && t->is_object()) {
    if (const std::string* type = json::find_string(*t, "type")) {
      s.thinking_type = *type;
    }
    s.budget_tokens = json::find_unsigned(*t, "budget_tokens");
  }
  return s;
}

std::string describe_snapshot(const ThinkingBudgetSnapshot& s) {
  auto num = [](const std::optional<std::uint64_t>& v) {
    return v ? std::to_string(*v) : std::string("-");
  };
  return fmt::format("max_tokens={}, thinking.type={}, thinking.budget_tokens={}",
                     num(s.max_tokens), s.thinking_type.value_or("-"), num(s.budget_tokens));
}

BudgetRectifyResult rectify_thinking_budget(json::Value& body) {
  BudgetRectifyResult r;
  r.before = thinking_budget_snapshot(body);
  if (r.before.thinking_type == "adaptive" || !body.is_object()) {
    r.after = r.before;
    return r;
  }
  // A `thinking` that is missing or not an object is replaced by an empty one and looked up again.
  // An existing object keeps its other members, and its type, even "disabled", becomes "enabled".
  json::Value* thinking = json::find_member(body, "thinking");
  if (thinking == nullptr || !thinking->is_object()) {
    body["thinking"] = json::Value::object();
    thinking = json::find_member(body, "thinking");
  }
  (*thinking)["type"] = "enabled";
  (*thinking)["budget_tokens"] = kRepairedBudget;
  // Tested against the value before the repair: absent or 32000 becomes 64000, because the budget
  // has to be less than the limit, while 32001 stays.
  if (!r.before.max_tokens || *r.before.max_tokens <= kRepairedBudget) {
    body["max_tokens"] = kRaisedMaxTokens;
  }
  r.after = thinking_budget_snapshot(body);
  // A body that already had these values gives equal snapshots and false, so a caller can see that
  // a retry would send the same thinking settings.
  r.changed = r.before != r.after;
  return r;
}

BudgetRectifyResult rectify_disabled_thinking(json::Value& body) {
  BudgetRectifyResult r;
  r.before = thinking_budget_snapshot(body);
  if (r.before.thinking_type == "disabled") {
    json::remove_member(body, "thinking");
  }
  r.after = thinking_budget_snapshot(body);
  r.changed = r.before != r.after;
  return r;
}

}  // namespace tallowby::proxy::rewriters
