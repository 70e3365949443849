#include "proxy/forwarder/claude_conversion.hpp"

#include <algorithm>

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "models/provider_auth.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/anthropic_to_chat_doc.hpp"
#include "proxy/converters/anthropic_to_responses.hpp"
#include "proxy/converters/anthropic_to_responses_doc.hpp"
#include "proxy/converters/cache_injector.hpp"
#include "proxy/converters/gemini/gemini_request_doc.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/thinking_optimizer.hpp"
#include "proxy/forwarder/attempt_utils.hpp"
#include "proxy/forwarder/endpoint.hpp"
#include "proxy/forwarder/kept_bytes.hpp"
#include "proxy/forwarder/vendor_ops.hpp"
#include "proxy/handlers/session.hpp"
#include "proxy/media_sanitizer.hpp"
#include "proxy/providers/adapter.hpp"

namespace tallowby::proxy::forwarder {
namespace {

constexpr std::string_view kTransformTarget = "tallowby_lib::proxy::providers::transform";

// The card's setting at `pointer`, as the JSON pointer reader finds it. Steps through objects
// by names without escapes (all the pointers read here) are taken in place, with no token
// copied.
const json::Value* settings_member(const models::Provider& p, std::string_view pointer) {
  if (pointer.find('~') != std::string_view::npos) {
    return json::find_pointer(p.settings_config, pointer);
  }
  const json::Value* at = &p.settings_config;
  while (!pointer.empty() && at->is_object()) {
    if (pointer.front() != '/') {
      return nullptr;
    }
    const std::size_t end = std::min(pointer.find('/', 1), pointer.size());
    at = json::find_member(*at, pointer.substr(1, end - 1));
    if (at == nullptr) {
      return nullptr;
    }
    pointer.remove_prefix(end);
  }
  // The rest steps into an array or a scalar: the pointer reader's own rules.
  return pointer.empty() ? at : json::find_pointer(*at, pointer);
}

const std::string* settings_string(const models::Provider& p, std::string_view pointer) {
  const json::Value* v = settings_member(p, pointer);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// `auth` is the card's provider_auth_kind_with_copilot_url.
bool is_copilot_provider(const models::Provider& p, models::ProviderAuthKind auth) {
  if (auth == models::ProviderAuthKind::GithubCopilot) {
    return true;
  }
  const std::string* base = settings_string(p, "/baseUrl");
  return base != nullptr && base->find(models::kGithubCopilotApiDomain) != std::string::npos;
}

// Copilot keys its caches by the tool's own metadata; everyone else by the caller's session.
std::optional<std::string> session_key(const models::Provider& p, const json::Value& request,
                                       bool copilot, const std::optional<std::string>& session_id) {
  if (!copilot) {
    return converters::caller_session_key(session_id);
  }
  const json::Value* metadata = json::find_object(request, "metadata");
  if (metadata == nullptr) {
    return std::nullopt;
  }
  if (const std::string* user = json::find_string(*metadata, "user_id")) {
    if (auto id = handlers::extract_session_id(*user)) {
      return id;
    }
  }
  if (const std::string* sid = json::find_string(*metadata, "session_id"); sid && !sid->empty()) {
    return *sid;
  }
  return std::nullopt;
}

// Every base URL the card's settings name, in the order the vendor checks read them.
std::vector<std::string> base_url_texts(const models::Provider& provider) {
  std::vector<std::string> out;
  for (std::string_view pointer :
       {"/env/ANTHROPIC_BASE_URL", "/base_url", "/baseURL", "/apiEndpoint"}) {
    if (const std::string* s = settings_string(provider, pointer)) {
      out.push_back(*s);
    }
  }
  return out;
}

// The members of the request the Chat text road reads from the tree (the ones the edits before
// the conversion may change, and the stream flag the attempt reads afterwards).
constexpr std::string_view kTextRoadMembers[] = {"model", "thinking", "output_config", "stream"};

json::Value text_road_members(const json::Value& body) {
  json::Value head = json::object_with_room(std::size(kTextRoadMembers));
  for (const std::string_view key : kTextRoadMembers) {
    if (const json::Value* v = json::find_member(body, key)) {
      json::append_member(head, key, *v);
    }
  }
  return head;
}

// Requests the one-pass writer leaves to the tree road whatever their text, told by the tree.
bool text_road_declines(const json::Value& body, const converters::ClaudeChatTarget& target) {
  if (!body.is_object()) {
    return true;
  }
  if (const json::Value* model = json::find_member(body, "model"); model != nullptr) {
    if (!model->is_string()) {
      return true;
    }
    const std::string& m = model->get_ref<const std::string&>();
    if (converters::is_reasoning_model(m) || converters::lowered_contains(m, "gemini")) {
      return true;
    }
  }
  return target.copilot && body.contains("stop_sequences");
}

// Requests the one-pass Responses writer leaves to the tree road whatever their text, told by
// the tree (or the head): the models it declines.
bool responses_text_road_declines(const json::Value& body) {
  if (!body.is_object()) {
    return true;
  }
  const std::string* model = json::find_string(body, "model");
  return model != nullptr && (converters::wants_developer_instructions(model) ||
                              converters::lowered_contains(*model, "gemini"));
}

// Whether the format has a one-pass writer that takes this request (told by the tree): the
// Chat and Responses writers leave some models and parameters to the tree road.
bool text_road_takes(std::string_view api_format, const json::Value& body,
                     const converters::ClaudeTransformTarget& target) {
  if (api_format == "openai_chat") {
    return !text_road_declines(body, target.chat);
  }
  if (api_format == "openai_responses") {
    return !responses_text_road_declines(body);
  }
  return api_format == "gemini_native" && body.is_object();
}

// The upstream body finalize_upstream_body makes of the tree road's conversion, written from the
// client's text in key order by the format's one-pass writer; `head` holds what the edits before
// the conversion made of the members they touch. The text is read from the intake's document
// when it read these very bytes; `copies` (may be null) notes the long literals copied from it
// unchanged. None where the writer answers none (a private member name among
// them, which the upstream filter would have removed).
std::optional<std::string> text_from_client(const ChatTextRoad& road, const json::Value& head,
                                            std::string_view api_format,
                                            const converters::ClaudeTransformTarget& target,
                                            converters::DropTally& dropped,
                                            json::SourceCopies* copies) {
  // Room for the text it is written from and a little more (a few members are added).
  const std::size_t room = road.client_text.size() + road.client_text.size() / 16 + 512;
  const auto write = [&](const json::Node& request) -> std::optional<std::string> {
    if (api_format == "openai_chat") {
      return converters::claude_request_to_chat_text(request, target.chat, dropped, &head, true,
                                                     room, copies);
    }
    if (api_format == "openai_responses") {
      return converters::claude_request_to_responses_text(request, target, dropped, &head, true,
                                                          room, copies);
    }
    // Gemini's writer notes nothing: its tool results that may carry media go through a tree.
    return converters::gemini::anthropic_to_gemini_text(
        request, target.gemini_shadow, target.provider_id, target.session_id, &head, room);
  };
  if (road.read != nullptr && road.read->reads(road.client_text)) {
    return write(road.read->doc.root());
  }
  auto request = json::Document::parse(road.client_text);
  if (!request) {
    return std::nullopt;
  }
  return write(request->root());
}

// What the attempt reads of a Responses body written from the text: its model and stream flag
// as the conversion leaves them.
json::Value responses_text_road_body(const json::Value& head,
                                     const converters::ClaudeTransformTarget& target) {
  json::Value body = json::object_with_room(2);
  if (const std::string* model = json::find_string(head, "model")) {
    json::append_member(body, "model", *model);
  }
  if (target.codex_oauth) {
    json::append_member(body, "stream", true);
  } else if (const json::Value* stream = json::find_member(head, "stream")) {
    json::append_member(body, "stream", *stream);
  }
  return body;
}

// The request tree again from the client's text, with the members the edits touched as `head`
// has them (member order aside, which the upstream body's sorted keys do not keep).
ProxyResult<json::Value> rebuild_request(std::string_view client_text, const json::Value& head) {
  auto parsed = json::parse(client_text);
  if (!parsed) {
    return std::unexpected(
        ProxyError::internal("Failed to parse request body: " + parsed.error().display()));
  }
  json::Value body = std::move(*parsed);
  for (const std::string_view key : kTextRoadMembers) {
    if (const json::Value* v = json::find_member(head, key)) {
      body[std::string(key)] = *v;
    } else {
      json::remove_member(body, key);
    }
  }
  return body;
}

// The media repair walks the request only for a model the provider's settings say refuses
// images or files (sanitize_unsupported_media).
bool media_walk_possible(const models::RectifierConfig* rectifier, const models::Provider& provider,
                         const json::Value& body) {
  if (rectifier == nullptr || !rectifier->enabled || !rectifier->request_media_fallback) {
    return false;
  }
  const std::string* m = json::find_string(body, "model");
  const std::string_view model = m != nullptr ? core::trim_white_space(*m) : std::string_view();
  const bool builtin = rectifier->request_media_heuristic;
  return model_rejects_images(provider.settings_config, model, builtin) == ModalityVerdict::Yes ||
         model_is_text_only(provider.settings_config, model, builtin);
}

}  // namespace

bool text_road_takes_heads(std::string_view api_format) {
  return api_format == "openai_chat" || api_format == "openai_responses" ||
         api_format == "gemini_native";
}

namespace {

// The target, with the card's base URL texts worked out already.
converters::ClaudeTransformTarget transform_target(const models::Provider& provider,
                                                   const json::Value& request,
                                                   const std::optional<std::string>& session_id,
                                                   std::vector<std::string> base_urls) {
  converters::ClaudeTransformTarget t;
  converters::EffortPolicyInput& policy = t.chat.policy;
  policy.provider_id = provider.id;
  policy.provider_name = provider.name;
  // The effort policy reads the card's own URL; the vendor bases do not enter into it.
  static const providers::VendorBases kPublicBases;
  if (auto base = providers::kClaudeAdapter.base_url(provider, kPublicBases)) {
    policy.base_url = std::move(*base);
  }
  if (provider.meta) {
    policy.reasoning_override = provider.meta->claude_reasoning_effort;
    t.chat.explicit_cache_key = provider.meta->prompt_cache_key;
  }
  const models::ProviderAuthKind auth_with_url =
      models::provider_auth_kind_with_copilot_url(provider);
  policy.managed = auth_with_url != models::ProviderAuthKind::None;
  t.chat.base_url_texts = std::move(base_urls);
  t.chat.copilot = is_copilot_provider(provider, auth_with_url);
  t.session_key = session_key(provider, request, t.chat.copilot, session_id);
  const models::ProviderAuthKind auth = models::provider_auth_kind(provider);
  t.codex_oauth = auth == models::ProviderAuthKind::CodexOauth;
  t.xai_oauth = auth == models::ProviderAuthKind::XaiOauth;
  t.codex_fast_mode = provider.meta && provider.meta->codex_fast_mode.value_or(false);
  static constexpr std::string_view kXaiHosts[] = {providers::kXaiApiHost};
  t.xai_upstream = t.xai_oauth || std::ranges::any_of(t.chat.base_url_texts, [](const auto& url) {
                     return host_in_domains(url, kXaiHosts);
                   });
  return t;
}

}  // namespace

converters::ClaudeTransformTarget claude_transform_target(
    const models::Provider& provider, const json::Value& request,
    const std::optional<std::string>& session_id) {
  return transform_target(provider, request, session_id, base_url_texts(provider));
}

ProxyResult<ClaudeConversion> prepare_claude_body(
    json::Value& body, const models::Provider& provider, std::string_view api_format,
    std::string_view endpoint, const std::optional<std::string>& session_id,
    const models::RectifierConfig* rectifier, const GeminiReplay& gemini,
    ChatTextRoad* text_road) {
  ClaudeConversion out;
  out.endpoint = std::string(endpoint);
  const auto make_whole = [&]() -> ProxyResult<void> {
    text_road->head_only = false;
    if (text_road->read != nullptr && text_road->read->reads(text_road->client_text)) {
      body = whole_request_from(text_road->read->doc.root(), std::move(body));
      return {};
    }
    auto whole = whole_request(text_road->client_text, std::move(body));
    if (!whole) {
      return std::unexpected(std::move(whole.error()));
    }
    body = std::move(*whole);
    return {};
  };
  // A head has no conversation for the repairs below to walk: it is made whole first where they
  // could change anything, and for a format whose text road would not take it.
  if (text_road != nullptr && text_road->head_only &&
      (!text_road_takes_heads(api_format) || media_walk_possible(rectifier, provider, body) ||
       (api_format == "openai_responses" && responses_text_road_declines(body)))) {
    TRY_VOID(make_whole());
  }
  std::vector<std::string> base_urls = base_url_texts(provider);
  out.converted = converters::repair_vendor_thinking_replay(body, base_urls, api_format);
  if (rectifier != nullptr && replace_unsupported_media(*rectifier, body, provider) > 0) {
    out.converted = true;
  }
  if (!providers::is_converted_api_format(api_format)) {
    return out;
  }
  // What the conversion needs of the card; a body sent in its own format needs none of it.
  converters::ClaudeTransformTarget target =
      transform_target(provider, body, session_id, std::move(base_urls));
  const std::string* model = json::find_string(body, "model");
  converters::add_adaptive_thinking(
      body, model != nullptr ? std::optional<std::string>(*model) : std::nullopt);
  if (api_format == "gemini_native") {
    // The Gemini body names its model and streaming only in the path.
    out.endpoint =
        map_endpoint_for_api_format(endpoint, api_format, target.chat.copilot, body).endpoint;
    if (const std::string* m = json::find_string(body, "model")) {
      out.path_model = *m;
    }
    target.gemini_shadow = gemini.store;
    target.provider_id = provider.id;
    target.session_id = gemini.session_id;
  }
  converters::DropTally dropped;
  const bool take_text = text_road != nullptr && !out.converted &&
                         !text_road->client_text.empty() &&
                         text_road_takes(api_format, body, target);
  if (!take_text && text_road != nullptr && text_road->head_only) {
    TRY_VOID(make_whole());
  }
  if (take_text) {
    // The tree goes before the text is read: the two are never held at once. The members the
    // attempt still reads stay as the body; the tree comes back from the text where the writer
    // declines.
    json::Value head = text_road_members(body);
    body = json::Value();
    std::optional<json::SourceCopies> copies;
    if (text_road->note_copies) {
      copies.emplace(text_road->client_text, KeptBytes::kLiteralFrom);
    }
    if (auto text = text_from_client(*text_road, head, api_format, target, dropped,
                                     copies ? &*copies : nullptr)) {
      dropped.warn(kTransformTarget, "[Claude/OpenAI]");
      text_road->payload = std::move(*text);
      if (copies) {
        text_road->copies = std::move(*copies).take();
      }
      body = api_format == "openai_responses" ? responses_text_road_body(head, target)
                                              : std::move(head);
      out.converted = true;
      if (api_format != "gemini_native") {
        out.endpoint =
            map_endpoint_for_api_format(endpoint, api_format, target.chat.copilot, body).endpoint;
      }
      return out;
    }
    auto rebuilt = rebuild_request(text_road->client_text, head);
    if (!rebuilt) {
      return std::unexpected(std::move(rebuilt.error()));
    }
    body = std::move(*rebuilt);
  }
  auto converted =
      converters::transform_claude_request(std::move(body), target, api_format, dropped);
  dropped.warn(kTransformTarget, "[Claude/OpenAI]");
  if (!converted) {
    converters::ClaudeTransformError& e = converted.error();
    return std::unexpected(e.invalid_request ? ProxyError::with_text(ProxyErrorKind::InvalidRequest,
                                                                     std::move(e.message))
                                             : ProxyError::transform(std::move(e.message)));
  }
  body = std::move(*converted);
  out.converted = true;
  if (api_format != "gemini_native") {
    out.endpoint =
        map_endpoint_for_api_format(endpoint, api_format, target.chat.copilot, body).endpoint;
  }
  return out;
}

bool is_bedrock_provider(const models::Provider& provider) {
  const std::string* flag = settings_string(provider, "/env/CLAUDE_CODE_USE_BEDROCK");
  return flag != nullptr && *flag == "1";
}

void apply_bedrock_optimizer(const models::OptimizerConfig& config, json::Value& body,
                             const models::Provider& provider) {
  if (!config.enabled || !is_bedrock_provider(provider)) {
    return;
  }
  converters::optimize_thinking(body, config);
  converters::inject_cache_breakpoints(body, config);
}

}  // namespace tallowby::proxy::forwarder
