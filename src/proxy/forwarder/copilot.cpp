#include "proxy/forwarder/copilot.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/deadline.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/http_client.hpp"
#include "core/unicode.hpp"
#include "proxy/forwarder/attempt_utils.hpp"
#include "proxy/forwarder/forward.hpp"
#include "proxy/forwarder/initiator.hpp"
#include "proxy/forwarder/managed_auth.hpp"
#include "proxy/handlers/session.hpp"
#include "proxy/model_mapper.hpp"
#include "proxy/providers/copilot_auto.hpp"
#include "proxy/providers/copilot_headers.hpp"

namespace tallowby::proxy::forwarder {
namespace {

constexpr std::string_view kCopilotLog = "tallowby_lib::proxy::forwarder";
constexpr std::string_view kCopilotTarget = "tallowby_lib::proxy::forwarder::copilot";
constexpr std::size_t kSummaryBudget = 4000;

using providers::CopilotEndpointKind;
using providers::CopilotModelEndpoint;

std::string_view path_of(std::string_view endpoint) {
  return endpoint.substr(0, endpoint.find('?'));
}

std::string_view wanted_description(std::uint8_t format_code) {
  switch (format_code) {
    case 1:
      return "the requested Responses endpoint (codexCopilotApiFormat=openai_responses)";
    case 2:
      return "the requested Chat Completions endpoint (codexCopilotApiFormat=openai_chat)";
    default:
      return "a Responses or Chat Completions endpoint";
  }
}

// The largest length up to `n` that ends on a character boundary of `s`.
std::size_t boundary_at_or_before(std::string_view s, std::size_t n) {
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
    --n;
  }
  return n;
}

// The smallest start at or after `i` that is a character boundary of `s`.
std::size_t boundary_at_or_after(std::string_view s, std::size_t i) {
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    ++i;
  }
  return i;
}

const std::string* type_of(const json::Value& v) {
  return v.is_object() ? json::find_string(v, "type") : nullptr;
}

bool is_image_part(const std::string* type) {
  return type != nullptr && (*type == "image" || *type == "image_url" || *type == "input_image");
}

// One user turn's texts (system reminders removed, blanks left out) joined with line feeds.
void push_turn(std::vector<std::string>& texts, std::vector<std::string>& turns) {
  if (texts.empty()) {
    return;
  }
  std::string turn;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) {
      turn += '\n';
    }
    turn += texts[i];
  }
  texts.clear();
  turns.push_back(std::move(turn));
}

void collect_message_turns(const json::Value& body, std::vector<std::string>& turns,
                           bool& has_image) {
  const json::Value* messages = body.is_object() ? json::find_member(body, "messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) {
    return;
  }
  for (const json::Value& m : *messages) {
    const std::string* role = m.is_object() ? json::find_string(m, "role") : nullptr;
    if (role == nullptr || *role != "user") {
      continue;
    }
    const json::Value* content = json::find_member(m, "content");
    std::vector<std::string> texts;
    if (content != nullptr && content->is_string()) {
      providers::strip_system_reminders(content->get_ref<const std::string&>(), texts);
    } else if (content != nullptr && content->is_array()) {
      for (const json::Value& part : *content) {
        const std::string* type = type_of(part);
        if (type != nullptr && *type == "text") {
          if (const std::string* t = json::find_string(part, "text")) {
            providers::strip_system_reminders(*t, texts);
          }
        } else if (type != nullptr && (*type == "image" || *type == "image_url")) {
          has_image = true;
        }
      }
    }
    push_turn(texts, turns);
  }
}

void collect_responses_turns(const json::Value& body, std::vector<std::string>& turns,
                             bool& has_image) {
  const json::Value* input = body.is_object() ? json::find_member(body, "input") : nullptr;
  if (input == nullptr) {
    return;
  }
  if (input->is_string()) {
    std::string_view t = core::trim_white_space(input->get_ref<const std::string&>());
    if (!t.empty()) {
      turns.emplace_back(t);
    }
    return;
  }
  if (!input->is_array()) {
    return;
  }
  std::vector<std::string> pending;
  for (const json::Value& item : *input) {
    const std::string* type = type_of(item);
    if (type != nullptr && (*type == "text" || *type == "input_text")) {
      if (const std::string* t = json::find_string(item, "text")) {
        providers::strip_system_reminders(*t, pending);
      }
      continue;
    }
    if (is_image_part(type)) {
      has_image = true;
      continue;
    }
    push_turn(pending, turns);
    const std::string* role = item.is_object() ? json::find_string(item, "role") : nullptr;
    const bool user = role != nullptr ? *role == "user" : (type != nullptr && *type == "message");
    if (!user) {
      continue;
    }
    const json::Value* content = json::find_member(item, "content");
    std::vector<std::string> texts;
    if (content != nullptr && content->is_string()) {
      providers::strip_system_reminders(content->get_ref<const std::string&>(), texts);
    } else if (content != nullptr && content->is_array()) {
      for (const json::Value& part : *content) {
        const std::string* pt = type_of(part);
        if (pt != nullptr && (*pt == "text" || *pt == "input_text")) {
          if (const std::string* t = json::find_string(part, "text")) {
            providers::strip_system_reminders(*t, texts);
          }
        } else if (is_image_part(pt)) {
          has_image = true;
        }
      }
    }
    push_turn(texts, turns);
  }
  push_turn(pending, turns);
}

std::string header_text(const HeaderList& headers, std::string_view name) {
  auto v = header_value(headers, name);
  return v ? std::string(*v) : std::string();
}

// The session the Copilot interaction id is built from: the Claude Code session of the
// metadata's user id, its session id, the whole user id, the client's "x-session-id".
std::string copilot_session_id(const json::Value* metadata, const HeaderList& headers) {
  if (metadata != nullptr && metadata->is_object()) {
    const std::string* user_id = json::find_string(*metadata, "user_id");
    if (user_id != nullptr) {
      if (auto id = handlers::extract_session_id(*user_id)) {
        return *id;
      }
    }
    if (const std::string* sid = json::find_string(*metadata, "session_id")) {
      return *sid;
    }
    if (user_id != nullptr) {
      return *user_id;
    }
  }
  std::string header = header_text(headers, "x-session-id");
  const bool visible = std::all_of(header.begin(), header.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
  return visible ? header : std::string();
}

}  // namespace

std::optional<ProxyError> apply_copilot_request_headers(const CopilotRequestContext& context,
                                                        HeaderList& auth_headers,
                                                        bool request_classification) {
  if (context.request_id && !is_visible_header_value(*context.request_id)) {
    return ProxyError::config("Invalid Copilot request ID");
  }
  if (context.interaction_id && !is_visible_header_value(*context.interaction_id)) {
    return ProxyError::config("Invalid Copilot interaction ID");
  }
  for (Header& h : auth_headers) {
    if (request_classification && core::ascii_iequals(h.name, "x-initiator")) {
      h.value = std::string(context.initiator);
    } else if (context.request_id && (core::ascii_iequals(h.name, "x-request-id") ||
                                      core::ascii_iequals(h.name, "x-agent-task-id"))) {
      h.value = *context.request_id;
    } else if (context.is_subagent && core::ascii_iequals(h.name, "x-interaction-type")) {
      h.value = "conversation-subagent";
    }
  }
  if (context.interaction_id) {
    auth_headers.push_back({"x-interaction-id", *context.interaction_id});
  }
  if (context.is_subagent) {
    TLOG_INFO(kCopilotTarget,
              "[Copilot] 子代理请求: x-initiator=agent, x-interaction-type=conversation-subagent");
  }
  return std::nullopt;
}

std::string_view copilot_api_format_for_model(std::string_view vendor,
                                              const std::vector<std::string>& endpoints) {
  if (core::ascii_iequals(vendor, "openai")) {
    return "openai_responses";
  }
  if (core::ascii_iequals(vendor, "anthropic")) {
    for (std::string_view e : endpoints) {
      while (!e.empty() && e.back() == '/') {
        e.remove_suffix(1);
      }
      if (e == "/v1/messages") {
        return "anthropic";
      }
    }
  }
  const bool responses =
      providers::pick_model_endpoint(endpoints, {CopilotEndpointKind::Responses}).has_value();
  const bool chat =
      providers::pick_model_endpoint(endpoints, {CopilotEndpointKind::ChatCompletions})
          .has_value();
  return responses && !chat ? "openai_responses" : "openai_chat";
}

std::optional<CopilotModelEndpoint> copilot_endpoint_for_model(
    std::string_view vendor, const std::vector<std::string>& endpoints) {
  if (core::ascii_iequals(vendor, "anthropic")) {
    return providers::pick_model_endpoint(
        endpoints, {CopilotEndpointKind::Messages, CopilotEndpointKind::ChatCompletions,
                    CopilotEndpointKind::Responses});
  }
  return providers::pick_model_endpoint(
      endpoints, {CopilotEndpointKind::Responses, CopilotEndpointKind::ChatCompletions,
                  CopilotEndpointKind::Messages});
}

std::vector<CopilotEndpointKind> codex_copilot_wanted_kinds(std::uint8_t format_code) {
  switch (format_code) {
    case 1:
      return {CopilotEndpointKind::Responses};
    case 2:
      return {CopilotEndpointKind::ChatCompletions};
    default:
      return {CopilotEndpointKind::Responses, CopilotEndpointKind::ChatCompletions};
  }
}

ProxyResult<CopilotModelEndpoint> resolve_copilot_endpoint_model(
    json::Value& body, const providers::CopilotModel* entry, std::uint8_t format_code) {
  if (entry == nullptr) {
    const std::string* model = body.is_object() ? json::find_string(body, "model") : nullptr;
    return std::unexpected(ProxyError::config(
        fmt::format("GitHub Copilot model {} is unavailable for {} in this provider's catalogue",
                    model != nullptr ? *model : std::string("<missing>"),
                    wanted_description(format_code))));
  }
  auto endpoint = providers::pick_model_endpoint(entry->supported_endpoints,
                                                 codex_copilot_wanted_kinds(format_code));
  if (!endpoint) {
    return std::unexpected(ProxyError::config(fmt::format(
        "GitHub Copilot model {} does not advertise {}", entry->id,
        wanted_description(format_code))));
  }
  body["model"] = entry->id;
  return std::move(*endpoint);
}

ProxyError copilot_capabilities_error(std::string_view model, std::string_view error,
                                      CopilotFailure failure) {
  std::string text =
      fmt::format("Failed to resolve GitHub Copilot capabilities for model {}: {}", model, error);
  switch (failure) {
    case CopilotFailure::Network:
      return ProxyError::forward_failed(std::move(text));
    case CopilotFailure::Config:
      return ProxyError::config(std::move(text));
    case CopilotFailure::Auth:
      break;
  }
  return ProxyError::with_text(ProxyErrorKind::AuthError, std::move(text));
}

bool is_chat_completions_path(std::string_view path) {
  path = path_of(path);
  return path == "/chat/completions" || path == "/v1/chat/completions" ||
         path == "/v1/v1/chat/completions" || path == "/codex/v1/chat/completions";
}

bool is_messages_path(std::string_view path) {
  path = path_of(path);
  return path == "/v1/messages" || path == "/claude/v1/messages" ||
         path == "/claude-desktop/v1/messages";
}

PromptSummary summarize_prompt_for_auto_model(const json::Value& body, models::AppType app,
                                              std::string_view path) {
  PromptSummary out;
  std::vector<std::string> turns;
  if (is_chat_completions_path(path) || app != models::AppType::Codex) {
    collect_message_turns(body, turns, out.has_image);
  } else {
    collect_responses_turns(body, turns, out.has_image);
  }
  if (turns.empty()) {
    out.text = "Assist with coding task";
    return out;
  }
  std::size_t joined = turns.size() - 1;
  for (const std::string& t : turns) {
    joined += t.size();
  }
  auto join = [](auto first, auto last) {
    std::string text;
    for (auto it = first; it != last; ++it) {
      if (!text.empty()) {
        text += '\n';
      }
      text += *it;
    }
    return text;
  };
  if (joined <= kSummaryBudget) {
    out.text = join(turns.begin(), turns.end());
    return out;
  }
  const std::string& newest = turns.back();
  if (newest.size() >= kSummaryBudget) {
    out.text = newest.substr(0, boundary_at_or_before(newest, kSummaryBudget));
    return out;
  }
  std::size_t budget = kSummaryBudget - newest.size();
  std::vector<std::string> taken;  // newest first
  for (std::size_t i = turns.size() - 1; i-- > 0;) {
    const std::string& t = turns[i];
    if (t.size() < budget) {
      taken.push_back(t);
      budget -= t.size() + 1;
      continue;
    }
    if (budget >= 33) {
      const std::size_t keep = budget - 1;
      taken.push_back(t.substr(boundary_at_or_after(t, t.size() - keep)));
    }
    break;
  }
  std::reverse(taken.begin(), taken.end());
  taken.push_back(newest);
  out.text = join(taken.begin(), taken.end());
  return out;
}

bool is_copilot_auto_model(std::string_view model) {
  if (model.size() >= 4 && core::ascii_iequals(model.substr(model.size() - 4), "[1m]")) {
    model.remove_suffix(4);
  }
  return model == "copilot-fusion-auto";
}

std::chrono::seconds copilot_auto_timeout(bool streaming, std::uint64_t streaming_first_byte,
                                          std::uint64_t non_streaming) {
  const std::uint64_t secs =
      streaming && streaming_first_byte != 0 ? streaming_first_byte : non_streaming;
  return std::chrono::seconds(secs == 0 ? 600 : secs);
}

namespace {

// A duration as the resolution's time-out text gives it: whole seconds with their fraction
// ("15s", "14.998s"), else milliseconds, microseconds or nanoseconds the same way ("500ms",
// "0ns"), trailing zeros of the fraction dropped.
std::string duration_debug_text(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  std::uint64_t whole = ns;
  std::uint64_t unit = 1;
  std::string_view suffix = "ns";
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000;
    suffix = "s";
  } else if (ns >= 1'000'000) {
    unit = 1'000'000;
    suffix = "ms";
  } else if (ns >= 1'000) {
    unit = 1'000;
    suffix = "\u00b5s";
  }
  whole = ns / unit;
  std::uint64_t frac = ns % unit;
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, std::to_string(unit).size() - 1 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += suffix;
  return out;
}

// The route of a request for the automatic model: the account's session, the "/auto" answer
// (through the cache when the client names its session) and the catalogue's endpoint for it.
awaitable<ProxyResult<CopilotAutoRoute>> resolve_copilot_auto_route(const CopilotShapingInput& in,
                                                                    const json::Value& body) {
  const RequestForwarder& f = *in.forwarder;
  const std::chrono::seconds timeout = copilot_auto_timeout(
      in.streaming, f.streaming_first_byte_timeout, f.non_streaming_timeout);
  const auto deadline = f.started_at + timeout;
  if (in.accounts == nullptr || !in.accounts->copilot_token || in.client == nullptr) {
    co_return std::unexpected(ProxyError::with_text(
        ProxyErrorKind::AuthError, "Copilot Auto requires managed account authentication"));
  }
  // The account is chosen first: the card's bound one, else the default.
  std::optional<std::string> account = bound_account(*in.provider, "github_copilot");
  if (in.accounts->copilot_account) {
    std::optional<std::string> picked = co_await in.accounts->copilot_account(std::move(account));
    account = std::move(picked);
    if (!account) {
      co_return std::unexpected(ProxyError::with_text(ProxyErrorKind::AuthError,
                                                      "No GitHub Copilot account is available"));
    }
  }
  bool unauthorized = false;
  // The lookup gets what is left of the request's time; past the deadline it is given up.
  std::optional<ProxyResult<CopilotSession>> looked_up = co_await runtime::within(
      deadline, prepare_copilot_session(in.accounts, std::move(account), &unauthorized));
  if (!looked_up) {
    co_return std::unexpected(ProxyError::timeout("Copilot Auto account lookup timed out"));
  }
  ProxyResult<CopilotSession> session = std::move(*looked_up);
  if (!session) {
    co_return std::unexpected(std::move(session.error()));
  }
  const bool codex = f.app == models::AppType::Codex;
  const PromptSummary summary =
      summarize_prompt_for_auto_model(body, f.app, path_of(in.endpoint));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  CopilotAutoRequest request;
  request.api_token = session->token;
  request.time_limit = std::clamp(left, std::chrono::milliseconds(0),
                                  std::chrono::milliseconds(15'000));
  request.prompt = summary.text;
  request.has_image = summary.has_image;
  CopilotAutoSessionKey key;
  key.app_family = codex ? "codex" : "claude";
  key.provider_id = in.provider->id;
  key.account_id = session->account_id;
  key.api_endpoint = session->api_endpoint;
  if (f.session_id_client_provided) {
    key.session_id = f.session_id;
  }
  HttpClient* client = in.client;
  CopilotAutoSessionCache::Resolve resolve = [client, key, request]() {
    return request_copilot_auto_session(*client, key, request, providers::copilot_auto_validator());
  };
  const bool stored = f.session_id_client_provided && in.auto_sessions != nullptr;
  // The time limit covers the whole resolution, the wait for another request of the same
  // session resolving it included.
  std::optional<ProxyResult<CopilotAutoSession>> resolved;
  if (stored) {
    auto task = runtime::within(request.time_limit,
                                in.auto_sessions->get_or_resolve(key, std::move(resolve)));
    resolved = co_await std::move(task);
  } else {
    auto task = runtime::within(request.time_limit, resolve());
    resolved = co_await std::move(task);
  }
  if (!resolved) {
    co_return std::unexpected(ProxyError::timeout(fmt::format(
        "Copilot Auto resolution timed out after {}", duration_debug_text(request.time_limit))));
  }
  ProxyResult<CopilotAutoSession> chosen = std::move(*resolved);
  if (!chosen) {
    if (chosen.error().kind == ProxyErrorKind::UpstreamError && chosen.error().status == 401) {
      // The account's token failed: dropped unless a newer one replaced it, and the loop asked
      // for one more try with a fresh route.
      if (in.accounts->copilot_drop_token_after_401) {
        bool dropped =
            co_await in.accounts->copilot_drop_token_after_401(session->account_id, session->token);
        (void)dropped;
      }
      if (in.needs_fresh_route != nullptr) {
        *in.needs_fresh_route = true;
      }
    }
    co_return std::unexpected(std::move(chosen.error()));
  }
  const std::string& model = chosen->selected_model;
  auto entry = std::find_if(session->models.begin(), session->models.end(),
                            [&](const providers::CopilotModel& m) { return m.id == model; });
  std::optional<CopilotModelEndpoint> endpoint;
  if (entry != session->models.end()) {
    std::vector<CopilotEndpointKind> kinds;
    if (is_chat_completions_path(in.endpoint)) {
      kinds = {CopilotEndpointKind::ChatCompletions};
    } else if (codex) {
      kinds = codex_copilot_wanted_kinds(in.codex_format_code);
    } else if (core::ascii_iequals(entry->vendor, "anthropic")) {
      kinds = {CopilotEndpointKind::Messages, CopilotEndpointKind::ChatCompletions,
               CopilotEndpointKind::Responses};
    } else {
      kinds = {CopilotEndpointKind::Responses, CopilotEndpointKind::ChatCompletions,
               CopilotEndpointKind::Messages};
    }
    endpoint = providers::pick_model_endpoint(entry->supported_endpoints, kinds);
  }
  if (!endpoint) {
    if (in.auto_sessions != nullptr) {
      in.auto_sessions->update(key, chosen->session_token);
    }
    co_return std::unexpected(ProxyError::config(fmt::format(
        "Copilot Auto selected model '{}' {}", model,
        entry == session->models.end() ? "is absent from the account catalogue"
                                       : "has no advertised endpoint compatible with the request")));
  }
  CopilotAutoRoute route;
  route.selected_model = model;
  route.api_endpoint = session->api_endpoint;
  route.account_id = session->account_id;
  route.token = session->token;
  route.session_token = chosen->session_token;
  route.endpoint = std::move(*endpoint);
  route.key = std::move(key);
  if (stored) {
    route.commit = *chosen;
  }
  route.deadline = deadline;
  co_return route;
}

std::string_view api_format_of_kind(CopilotEndpointKind kind) {
  switch (kind) {
    case CopilotEndpointKind::Messages:
      return "anthropic";
    case CopilotEndpointKind::Responses:
      return "openai_responses";
    case CopilotEndpointKind::ChatCompletions:
      break;
  }
  return "openai_chat";
}

}  // namespace

awaitable<ProxyResult<CopilotShaping>> shape_copilot_request(const CopilotShapingInput& in,
                                                             json::Value& body) {
  CopilotShaping out;
  const models::CopilotOptimizerConfig& opt = in.optimizer;
  const ManagedAccounts* accounts = in.accounts;
  const json::Value* metadata_member =
      body.is_object() ? json::find_member(body, "metadata") : nullptr;
  std::optional<json::Value> metadata;
  if (metadata_member != nullptr && metadata_member->is_object()) {
    metadata = *metadata_member;
  }
  std::optional<rewriters::CopilotClassification> classification;
  if (in.copilot_claude && opt.enabled) {
    classification = rewriters::classify_copilot_request(
        body, header_value(*in.headers, "anthropic-beta").has_value(), opt.compact_detection,
        opt.subagent_detection);
  }
  const bool warmup = opt.warmup_downgrade && classification && classification->is_warmup;
  const std::string* requested = body.is_object() ? json::find_string(body, "model") : nullptr;
  if (!warmup && requested != nullptr && is_copilot_auto_model(*requested) &&
      (in.copilot_codex || is_messages_path(in.endpoint) ||
       is_chat_completions_path(in.endpoint))) {
    ProxyResult<CopilotAutoRoute> route = co_await resolve_copilot_auto_route(in, body);
    if (!route) {
      co_return std::unexpected(std::move(route.error()));
    }
    body["model"] = route->selected_model;
    if (route->api_endpoint != in.base_url) {
      out.base_url = route->api_endpoint;
    }
    if (in.copilot_codex) {
      out.codex_endpoint = route->endpoint;
    }
    if (in.claude_adapter) {
      out.api_format = std::string(api_format_of_kind(route->endpoint.kind));
    }
    out.auto_route = std::move(*route);
  }
  const bool auto_route = out.auto_route.has_value();

  // The account the card uses, once for the whole shaping.
  std::optional<AccountToken> account;
  std::optional<std::string> account_error;
  const bool have_accounts = accounts != nullptr && accounts->copilot_token;
  if (have_accounts && !auto_route && (in.copilot_claude || in.copilot_codex || !in.full_url)) {
    AccountResult<AccountToken> token =
        co_await accounts->copilot_token(bound_account(*in.provider, "github_copilot"));
    if (token) {
      account = std::move(*token);
    } else {
      account_error = std::move(token.error());
    }
  }
  std::optional<std::vector<providers::CopilotModel>> catalogue;
  std::optional<CopilotCatalogueError> catalogue_error;
  if (account && accounts->copilot_models &&
      (in.copilot_claude || in.copilot_codex || in.claude_adapter)) {
    auto models = co_await accounts->copilot_models(
        account->account_id, std::string(providers::kCopilotVscodeApiVersion));
    if (models) {
      catalogue = std::move(*models);
    } else {
      catalogue_error = std::move(models.error());
    }
  } else {
    catalogue_error = CopilotCatalogueError{account_error.value_or("account not found"), false};
  }

  if (in.copilot_claude && !auto_route) {
    body = providers::normalize_copilot_request_model(std::move(body));
    const std::string* model = json::find_string(body, "model");
    if (model != nullptr && have_accounts) {
      if (catalogue) {
        providers::CopilotModelResolution r = providers::resolve_copilot_model(
            *model, *catalogue, providers::CopilotEndpointPreference::Any);
        if (r.send_as && *r.send_as != *model) {
          TLOG_INFO(kCopilotLog, "[Copilot] live-model resolve: {} → {}", *model, *r.send_as);
          body["model"] = *r.send_as;
        }
      } else {
        TLOG_DEBUG(kCopilotLog, "[Copilot] live model list unavailable, skip resolution: {}",
                   catalogue_error->text);
      }
    }
    body = strip_local_1m_marker(std::move(body));
  }
  if (classification) {
    TLOG_DEBUG(kCopilotLog,
               "[Copilot] 优化器分类: initiator={}, is_warmup={}, is_compact={}, is_subagent={}",
               classification->initiator, classification->is_warmup, classification->is_compact,
               classification->is_subagent);
    body = filter_copilot_body(*in.forwarder, opt, std::move(body));
    if (warmup) {
      TLOG_INFO(kCopilotLog, "[Copilot] Warmup 请求降级到模型: {}", opt.warmup_model);
      body["model"] = opt.warmup_model;
    }
    const std::string session = copilot_session_id(metadata ? &*metadata : nullptr, *in.headers);
    CopilotRequestContext ctx;
    ctx.initiator = classification->initiator;
    ctx.is_subagent = classification->is_subagent;
    ctx.interaction_id = rewriters::copilot_interaction_id(session);
    if (opt.deterministic_request_id) {
      ctx.request_id = rewriters::copilot_request_id(body, session);
    }
    out.context = std::move(ctx);
  } else if (in.copilot_codex && opt.enabled) {
    const RequestForwarder& f = *in.forwarder;
    const std::string session = f.session_id_client_provided ? f.session_id : std::string();
    CopilotRequestContext ctx;
    ctx.initiator = responses_initiator(body).initiator;
    ctx.interaction_id = rewriters::copilot_interaction_id(session);
    out.context = std::move(ctx);
  }

  if (in.copilot_codex && !auto_route) {
    const std::string* model = json::find_string(body, "model");
    const std::string_view trimmed =
        model != nullptr ? core::trim_white_space(*model) : std::string_view();
    if (trimmed.empty()) {
      co_return std::unexpected(ProxyError::with_text(
          ProxyErrorKind::InvalidRequest, "Codex Copilot requests require a non-empty string model"));
    }
    const std::string wanted(trimmed);
    if (!have_accounts) {
      co_return std::unexpected(ProxyError::config(fmt::format(
          "GitHub Copilot capabilities for model {} cannot be resolved: AppHandle unavailable",
          wanted)));
    }
    if (!catalogue) {
      // A token that could not be had is a failed fetch; a 401 of the list is the account's.
      const CopilotFailure failure = catalogue_error->unauthorized ? CopilotFailure::Auth
                                                                   : CopilotFailure::Network;
      co_return std::unexpected(
          copilot_capabilities_error(wanted, catalogue_error->text, failure));
    }
    const providers::CopilotModelResolution r = providers::resolve_copilot_model(
        wanted, *catalogue, providers::CopilotEndpointPreference::Any);
    auto endpoint = resolve_copilot_endpoint_model(body, r.model, in.codex_format_code);
    if (!endpoint) {
      co_return std::unexpected(std::move(endpoint.error()));
    }
    out.codex_endpoint = std::move(*endpoint);
  }

  if (!in.full_url && !auto_route && have_accounts && accounts->copilot_api_endpoint) {
    std::string endpoint;
    if (account) {
      endpoint = co_await accounts->copilot_api_endpoint(account->account_id);
    }
    if (!endpoint.empty() && endpoint != in.base_url) {
      TLOG_DEBUG(kCopilotLog, "[Copilot] 使用动态 API endpoint: {} (原: {})", endpoint, in.base_url);
      out.base_url = std::move(endpoint);
    }
  }

  if (in.claude_adapter && !auto_route) {
    const std::string* model = json::find_string(body, "model");
    if (model == nullptr) {
      out.api_format = "openai_chat";
    } else if (!have_accounts) {
      TLOG_DEBUG(kCopilotLog, "[Copilot] AppHandle unavailable, fallback to chat/completions");
      out.api_format = "openai_chat";
    } else {
      const providers::CopilotModel* entry = nullptr;
      if (catalogue) {
        entry = providers::resolve_copilot_model(*model, *catalogue,
                                                 providers::CopilotEndpointPreference::Any)
                    .model;
        if (entry == nullptr) {
          TLOG_DEBUG(kCopilotLog, "[Copilot] Model vendor unavailable for {}, fallback to chat/completions",
                     *model);
        }
      } else {
        TLOG_WARN(kCopilotLog,
                  "[Copilot] Failed to resolve model vendor for {}, fallback to chat/completions: {}",
                  *model, catalogue_error->text);
      }
      out.api_format = entry != nullptr
                           ? std::string(copilot_api_format_for_model(entry->vendor,
                                                                      entry->supported_endpoints))
                           : std::string("openai_chat");
    }
  }
  co_return out;
}

}  // namespace tallowby::proxy::forwarder
