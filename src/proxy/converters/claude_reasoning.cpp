/*
 * Settles which reasoning effort a Claude request carries to a provider and turns that request
 * into a Chat one. claude_request_to_chat drives it: decide_effort_plan reads the original
 * request, the conversion consumes it, and apply_effort_plan then writes the plan into the result.
 * The plan weighs, in order, the provider's override, the model's name, the host, and whether the
 * request asks for thinking; after that a vendor profile, found by substrings of name, URL and
 * model, picks the wording of the effort. The functions share no mutable state, so the order of
 * steps within each one carries the rules.
 */
#include "proxy/converters/claude_reasoning.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text_search.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/codex_chat_tools.hpp"
#include "proxy/converters/text_is.hpp"

namespace tallowby::proxy::converters {
using core::contains_any;

namespace {

constexpr std::string_view kClaudeReasoningLog = "tallowby_lib::proxy::providers::claude_reasoning";
// Compared with the whole parsed host, while the domains below are searched for as substrings. The
// zen one includes its path, so another path on the same domain does not match it.
constexpr std::string_view kMistralApiHost = "api.mistral.ai";
constexpr std::string_view kOpenCodeZenDomain = "opencode.ai/zen";
constexpr std::string_view kZhipuInternationalDomain = "api.z.ai";
constexpr std::string_view kCopilotDomain = "githubcopilot.com";

// The flags come last here although they are the first fields of the config. An effort of "none"
// names no parameter, and decide_effort_plan omits the effort for it; it treats an empty mode like
// "passthrough".
models::CodexChatReasoningConfig profile(std::string thinking, std::string effort,
                                         std::optional<std::string> mode, std::string output,
                                         bool supports_thinking, bool supports_effort) {
  return {.supports_thinking = supports_thinking,
          .supports_effort = supports_effort,
          .thinking_param = std::move(thinking),
          .effort_param = std::move(effort),
          .effort_value_mode = std::move(mode),
          .output_format = std::move(output)};
}

// Whether any of the needles (lower case, none with a space) occurs in any of the texts once
// their ASCII letters are lowered: the test on the texts joined by spaces, without joining them.
bool mentions_any(std::initializer_list<std::string_view> texts,
                  std::initializer_list<std::string_view> needles) {
  for (const std::string_view t : texts) {
    for (const std::string_view n : needles) {
      if (lowered_contains(t, n)) {
        return true;
      }
    }
  }
  return false;
}

std::string plan_text(const EffortPlan& plan) {
  switch (plan.kind) {
    case EffortPlan::Kind::Omit:
      return "Omit";
    case EffortPlan::Kind::Send:
      return fmt::format("Send(\"{}\")", plan.effort);
    default:
      return "Unchanged";
  }
}

}  // namespace

bool is_mistral_base_url(std::string_view url) {
  // Plain loops: the library's searches look for each byte with a call.
  std::size_t scheme = 0;
  // The size test comes first, so a URL shorter than three bytes is never indexed.
  while (scheme + 3 <= url.size() &&
         !(url[scheme] == ':' && url[scheme + 1] == '/' && url[scheme + 2] == '/')) {
    ++scheme;
  }
  if (scheme == 0 || scheme + 3 > url.size()) {
    return false;
  }
  auto rest = url.substr(scheme + 3);
  // A plain loop: find_first_of looks for each byte with a call.
  std::size_t host_end = 0;
  while (host_end < rest.size() && rest[host_end] != '/' && rest[host_end] != '?' &&
         rest[host_end] != '#') {
    ++host_end;
  }
  rest = rest.substr(0, host_end);
  // The user part goes before the port is cut: it may hold a colon itself, and cutting there first
  // would leave the user name as the host. The path is already gone, so an "@" in it has no
  // effect.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  rest = rest.substr(0, rest.find(':'));
  return core::ascii_iequals(rest, kMistralApiHost);
}

// The first match wins, so the order of the tests is the rule. Hosts that serve models of many
// vendors are tested on name and URL alone, before the model counts: "deepseek/x" behind an
// openrouter URL gets the openrouter profile, not the deepseek one.
std::optional<models::CodexChatReasoningConfig> vendor_reasoning_profile(std::string_view name,
                                                                         std::string_view base_url,
                                                                         std::string_view model) {
  // The name and URL first, then with the model.
  const auto first = {name, base_url};
  const auto second = {name, base_url, model};
  if (mentions_any(first, {"openrouter"})) {
    return profile("none", "reasoning.effort", "openrouter", "auto", false, true);
  }
  if (mentions_any(first, {"siliconflow", "modelscope"})) {
    return profile("enable_thinking", "none", std::nullopt, "reasoning_content", true, false);
  }
  if (mentions_any(first, {kOpenCodeZenDomain})) {
    return profile("none", "reasoning_effort", "zen", "reasoning_content", true, true);
  }
  if (is_mistral_base_url(base_url)) {
    return profile("none", "none", std::nullopt, "auto", false, false);
  }
  if (mentions_any(second, {"deepseek"})) {
    return profile("thinking", "reasoning_effort", "deepseek", "reasoning_content", true, true);
  }
  if (mentions_any(second, {"stepfun", "step-3.5-flash-2603"})) {
    // "step-3.5-flash-2603" gets effort in two levels and "step-3.7-flash" gets it passed through.
    // Other models here keep the parameter's name but have the flag false, which makes
    // decide_effort_plan omit the effort.
    const bool v2603 = lowered_contains(model, "2603");
    return profile("none", "reasoning_effort", v2603 ? "low_high" : "passthrough", "reasoning",
                   true, v2603 || lowered_contains(model, "step-3.7-flash"));
  }
  if (mentions_any(second, {"kimi", "moonshot", "glm", "zhipu", kZhipuInternationalDomain})) {
    return profile("thinking", "none", std::nullopt, "reasoning_content", true, false);
  }
  if (mentions_any(second, {"qwen", "dashscope", "bailian"})) {
    return profile("enable_thinking", "none", std::nullopt, "reasoning_content", true, false);
  }
  if (mentions_any(second, {"minimax"})) {
    return profile("reasoning_split", "none", std::nullopt, "reasoning_details", true, false);
  }
  if (mentions_any(second, {"mimo"})) {
    return profile("thinking", "none", std::nullopt, "reasoning_content", true, false);
  }
  return std::nullopt;
}

// None means that no effort is to be sent. The input is trimmed and lowered first, so " High " is
// read as "high"; `supported` matters in zen mode alone. A mode not named below is handled as
// "passthrough".
std::optional<std::string> map_reasoning_effort(std::string_view effort,
                                                const std::optional<std::string>& mode,
                                                const std::vector<std::string>* supported) {
  const std::string e = core::ascii_lower(core::trim_white_space(effort));
  if (text_is(e, "off") || text_is(e, "none") || text_is(e, "disabled")) {
    return std::nullopt;
  }
  const std::string m = mode.value_or("passthrough");
  if (text_is(m, "zen")) {
    // Picks the lowest listed entry that reaches the wanted rank, else the highest listed. With
    // ranks 1 and 3 listed, a wanted 2 gives the entry of rank 3, and a wanted 4 falls back to
    // that same entry.
    const auto wanted = effort_rank(e);
    if (supported == nullptr || !wanted) {
      return std::nullopt;
    }
    const std::string* at_least = nullptr;
    const std::string* highest = nullptr;
    int at_least_rank = 0;
    int highest_rank = -1;
    for (const auto& entry : *supported) {
      const auto rank = effort_rank(entry);
      if (!rank) {
        continue;
      }
      // Among entries of equal rank the first is kept here, while the highest below keeps the
      // last.
      if (*rank >= *wanted && (at_least == nullptr || *rank < at_least_rank)) {
        at_least = &entry;
        at_least_rank = *rank;
      }
      if (*rank >= highest_rank) {
        highest = &entry;
        highest_rank = *rank;
      }
    }
    // Still null when no entry has a known rank. The result is the list's own spelling, not the
    // lowered input.
    const std::string* pick = at_least != nullptr ? at_least : highest;
    return pick != nullptr ? std::optional<std::string>(*pick) : std::nullopt;
  }
  if (text_is(m, "openrouter")) {
    if (text_is(e, "max") || text_is(e, "xhigh") || text_is(e, "ultra")) {
      return "xhigh";
    }
    if (text_is(e, "high") || text_is(e, "medium") || text_is(e, "low") || text_is(e, "minimal")) {
      return e;
    }
    return std::nullopt;
  }
  // From here "medium", "high", "xhigh" and unknown words all become "high"; this mode gives none
  // only for the off words handled above.
  if (text_is(m, "deepseek")) {
    if (text_is(e, "minimal") || text_is(e, "low")) {
      return "low";
    }
    return text_is(e, "max") || text_is(e, "ultra") ? "max" : "high";
  }
  if (text_is(m, "low_high")) {
    return text_is(e, "minimal") || text_is(e, "low") ? "low" : "high";
  }
  if (text_is(e, "minimal") || text_is(e, "low") || text_is(e, "medium") || text_is(e, "high") ||
      text_is(e, "xhigh") || text_is(e, "max") || text_is(e, "ultra")) {
    return e;
  }
  return std::nullopt;
}

std::optional<std::string> claude_requested_effort(const json::Value& request) {
  // "/thinking/type" and "/output_config/effort" as json::find_pointer reads them (a member
  // name is never an array index), without making the pointer's tokens.
  const auto member_of = [&](std::string_view outer, std::string_view inner) -> const json::Value* {
    const json::Value* at = request.is_object() ? json::find_member(request, outer) : nullptr;
    return at != nullptr && at->is_object() ? json::find_member(*at, inner) : nullptr;
  };
  // Without a "thinking" object that has a string type, no effort counts as requested, even if
  // "output_config" names one.
  const json::Value* type = member_of("thinking", "type");
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() == "disabled") {
    return std::nullopt;
  }
  // A string effort settles the matter: an unlisted one such as "ultra" gives none and does not
  // fall back to the thinking settings. A missing or non-string effort does fall back.
  if (const json::Value* e = member_of("output_config", "effort"); e != nullptr && e->is_string()) {
    const auto& t = e->get_ref<const std::string&>();
    if (t == "low" || t == "medium" || t == "high" || t == "xhigh" || t == "max") {
      return t;
    }
    return std::nullopt;
  }
  return effort_for_thinking(request);
}

// Caps the effort at "high" for targets whose accepted levels are not known in detail: "max" and
// "xhigh" both become "high".
std::string conservative_effort(std::string_view effort) {
  return effort == "low" || effort == "medium" ? std::string(effort) : std::string("high");
}

EffortPlan decide_effort_plan(const json::Value& request, const EffortPolicyInput& provider) {
  const std::string* model_ptr = json::find_string(request, "model");
  const std::string_view model = model_ptr != nullptr ? std::string_view(*model_ptr) : "";
  auto decided = [&](EffortPlan plan, std::string_view reason) {
    TLOG_DEBUG(kClaudeReasoningLog, "[Reasoning] Claude 路由档位：provider={}, model={}, plan={}, reason={}",
               provider.provider_id, model, plan_text(plan), reason);
    return plan;
  };
  const auto send = [](std::string effort) {
    return EffortPlan{EffortPlan::Kind::Send, std::move(effort)};
  };
  const EffortPlan omit{EffortPlan::Kind::Omit, {}};
  // The override outranks the model and host tests below. Any value other than these two, compared
  // with case, falls through to the automatic choice.
  if (provider.reasoning_override) {
    const auto o = core::trim_white_space(*provider.reasoning_override);
    if (o == "off") {
      return decided(omit, "override:off");
    }
    if (o == "passthrough") {
      auto effort = claude_requested_effort(request);
      return decided(effort ? send(*effort) : omit, "override:passthrough");
    }
  }
  if (is_reasoning_model(model)) {
    return {};
  }
  if (provider.managed || provider.base_url.find(kCopilotDomain) != std::string::npos) {
    return {};
  }
  // "openai/gpt-4o" is tested as "gpt-4o", whose fifth character "4" makes it omit the effort;
  // "gpt-5" passes this test. The size check guards a bare "gpt-".
  std::string_view last = model;
  if (const auto slash = last.rfind('/'); slash != std::string_view::npos) {
    last.remove_prefix(slash + 1);
  }
  const std::string_view tail = core::trim_white_space(last);
  if ((lowered_starts_with(tail, "gpt-") && tail.size() > 4 && tail[4] >= '0' && tail[4] <= '4') ||
      lowered_starts_with(tail, "chatgpt-4") || lowered_starts_with(tail, "llama")) {
    return decided(omit, "non-reasoning-model");
  }
  // Must precede the profile lookup, which tests names first: a provider called openrouter on this
  // host would otherwise be sent an effort.
  if (is_mistral_base_url(provider.base_url)) {
    return decided(omit, "mistral-chunked-content");
  }
  const auto requested = claude_requested_effort(request);
  if (!requested) {
    return decided(omit, "thinking-off");
  }
  const auto vendor = vendor_reasoning_profile(provider.provider_name, provider.base_url, model);
  if (!vendor) {
    return decided(send(conservative_effort(*requested)), "conservative");
  }
  if (vendor->supports_effort != true || vendor->effort_param == "none") {
    return decided(omit, "vendor-without-effort");
  }
  if (!vendor->effort_value_mode || *vendor->effort_value_mode == "passthrough") {
    return decided(send(conservative_effort(*requested)), "vendor");
  }
  // The openrouter mode turns a requested "max" into "xhigh", for example; a level the mode cannot
  // express is omitted.
  auto mapped = map_reasoning_effort(*requested, vendor->effort_value_mode);
  return decided(mapped ? send(*mapped) : omit, "vendor");
}

void apply_effort_plan(json::Value& request, std::string_view format, const EffortPlan& plan) {
  if (!request.is_object() || plan.kind == EffortPlan::Kind::Unchanged) {
    return;
  }
  const bool send = plan.kind == EffortPlan::Kind::Send;
  if (format == "openai_responses") {
    auto it = request.find("reasoning");
    const bool object = it != request.end() && it->is_object();
    if (!send) {
      // The object goes only when removing the effort leaves it empty, so other reasoning settings
      // survive.
      if (object && json::remove_member(*it, "effort") && it->empty()) {
        json::remove_member(request, "reasoning");
      }
    } else if (object) {
      (*it)["effort"] = plan.effort;
    } else {
      request["reasoning"] = json::Value{{"effort", plan.effort}};
    }
  } else if (format == "openai_chat") {
    if (send) {
      request["reasoning_effort"] = plan.effort;
    } else {
      json::remove_member(request, "reasoning_effort");
    }
  }
}

}  // namespace tallowby::proxy::converters

namespace tallowby::proxy::converters {

bool mentions_reasoning_content_vendor(std::string_view text) {
  return lowered_contains(text, "deepseek") || lowered_contains(text, "mimo");
}

json::Value claude_request_to_chat(json::Value request, const ClaudeChatTarget& target,
                                   DropTally& dropped) {
  // Decided before the conversion, because the request is moved from further down.
  const EffortPlan plan = decide_effort_plan(request, target.policy);
  bool replay = false;
  // On a Mistral host replay stays off, even when the model's name mentions one of the vendors.
  if (!is_mistral_base_url(target.policy.base_url)) {
    const std::string* model = json::find_string(request, "model");
    replay = model != nullptr && mentions_reasoning_content_vendor(*model);
    for (const auto& url : target.base_url_texts) {
      replay = replay || mentions_reasoning_content_vendor(url);
    }
  }
  json::Value chat = anthropic_request_to_chat(std::move(request), replay, dropped);
  if (target.explicit_cache_key) {
    chat["prompt_cache_key"] = *target.explicit_cache_key;
  }
  ensure_stream_usage(chat);
  if (target.copilot) {
    json::remove_member(chat, "stop");
  }
  if (const std::string* model = json::find_string(chat, "model");
      model != nullptr && lowered_contains(*model, "gemini")) {
    move_late_system_messages(chat);
  }
  // Comes after the conversion so that the plan has the last word over any effort already in the
  // Chat request.
  apply_effort_plan(chat, "openai_chat", plan);
  return chat;
}

}  // namespace tallowby::proxy::converters
