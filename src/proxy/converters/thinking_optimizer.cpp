/*
 * Rewrites a request body in place so that its model thinks as much as it can, and answers
 * questions about model families by name. The family tests search a normalised id for fragments,
 * so prefixes and suffixes around a family name do not matter. optimize_thinking takes one of
 * three roads: haiku models are left alone, adaptive families get adaptive thinking at max effort,
 * and the others get an enabled thinking budget. The last two also add a beta flag.
 */
#include "proxy/converters/thinking_optimizer.hpp"

#include "core/log.hpp"
#include "core/text_search.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy::converters {
namespace {

constexpr std::string_view kOptimizerTarget = "tallowby_lib::proxy::thinking_optimizer";
constexpr std::uint64_t kDefaultBudget = 0x3FFF;

}  // namespace

// Dots and underscores become dashes, so " Opus_4.8 " gives "opus-4-8" and one spelling of each
// fragment is enough.
std::string normalized_model_id(std::string_view model) {
  std::string key = core::ascii_lower(core::trim_white_space(model));
  for (char& c : key) {
    if (c == '.' || c == '_') {
      c = '-';
    }
  }
  return key;
}

bool supports_adaptive_thinking(std::string_view model) {
  return core::contains_any(normalized_model_id(model),
                            {"fable-5", "mythos-5", "mythos-preview", "sonnet-5", "opus-5",
                             "opus-4-8", "opus-4-7", "opus-4-6", "sonnet-4-6"});
}

// Narrower than supports_adaptive_thinking: the 4-6 to 4-8 fragments are absent here.
bool adaptive_thinking_by_default(std::string_view model) {
  return core::contains_any(normalized_model_id(model),
                            {"fable-5", "mythos-5", "mythos-preview", "opus-5", "sonnet-5"});
}

bool requires_thinking(std::string_view model) {
  return core::contains_any(normalized_model_id(model),
                            {"fable-5", "mythos-5", "opus-5-5", "sonnet-5-5"});
}

bool allows_thinking_without_replay(std::string_view model) {
  const std::string key = normalized_model_id(model);
  if (core::contains_any(key, {"opus-5-5", "sonnet-5-5"})) {
    return true;
  }
  constexpr std::string_view kNeedle = "fable-5-2";
  // A digit after the match means a longer number: "fable-5-20" is passed over, "fable-5-2-x" and
  // a bare "fable-5-2" count. The search goes on, as a later match may still fit.
  for (auto at = key.find(kNeedle); at != std::string::npos; at = key.find(kNeedle, at + 1)) {
    const auto next = at + kNeedle.size();
    if (next >= key.size() || key[next] < '0' || key[next] > '9') {
      return true;
    }
  }
  return false;
}

void add_anthropic_beta(json::Value& body, std::string_view flag) {
  auto it = body.find("anthropic_beta");
  if (it != body.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string() && e.get_ref<const std::string&>() == flag) {
        return;
      }
    }
    it->push_back(std::string(flag));
    return;
  }
  // An absent or non-array value is replaced by a new array.
  body["anthropic_beta"] = json::Value::array({std::string(flag)});
}

void optimize_thinking(json::Value& body, const models::OptimizerConfig& config) {
  if (!config.thinking_optimizer || !body.is_object()) {
    return;
  }
  const std::string* model = json::find_string(body, "model");
  if (model == nullptr) {
    return;
  }
  // Lower-cased for the family tests and the log; the tests fold only ASCII letters.
  const std::string lower = core::ascii_lower(*model);
  if (lower.find("haiku") != std::string::npos) {
    TLOG_INFO(kOptimizerTarget, "[OPT] thinking: skip(haiku)");
    return;
  }
  if (supports_adaptive_thinking(lower)) {
    TLOG_INFO(kOptimizerTarget, "[OPT] thinking: adaptive({})", lower);
    // Both members are replaced whole, even where the client disabled thinking.
    body["thinking"] = json::Value{{"type", "adaptive"}};
    body["output_config"] = json::Value{{"effort", "max"}};
    add_anthropic_beta(body, "context-1m-2025-08-07");
    return;
  }
  TLOG_INFO(kOptimizerTarget, "[OPT] thinking: legacy({})", lower);
  std::uint64_t budget = kDefaultBudget;
  if (auto max_tokens = json::find_unsigned(body, "max_tokens")) {
    // The budget stays one below max_tokens (4096 gives 4095); zero is kept apart because the
    // unsigned subtraction would wrap.
    budget = *max_tokens == 0 ? 0 : *max_tokens - 1;
  }
  auto it = body.find("thinking");
  const std::string* type =
      it != body.end() && it->is_object() ? json::find_string(*it, "type") : nullptr;
  // An enabled budget is only raised, never lowered; a missing one counts as 0. Types other than
  // "enabled" and "disabled" stay as they are.
  if (type != nullptr && *type == "enabled") {
    if (json::find_unsigned(*it, "budget_tokens").value_or(0) < budget) {
      (*it)["budget_tokens"] = budget;
    }
  } else if (type == nullptr || *type == "disabled") {
    json::Value thinking{{"type", "enabled"}};
    thinking["budget_tokens"] = budget;
    body["thinking"] = std::move(thinking);
  }
  add_anthropic_beta(body, "interleaved-thinking-2025-05-14");
}

}  // namespace tallowby::proxy::converters
