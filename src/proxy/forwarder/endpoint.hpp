#pragma once
// Pure endpoint operations of the forwarder: stream detection, the upstream path for a
// provider's wire format, URL joining, the Codex special endpoints and the request envelope.
// Called by the upstream attempt and the request handlers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_doc.hpp"
#include "proxy/error.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::forwarder {

struct MappedEndpoint {
  std::string endpoint;  // path, then "?" and the query when there is one
  std::optional<std::string> query;
};

struct SplitEndpoint {
  std::string_view path;
  std::optional<std::string_view> query;
};
SplitEndpoint split_endpoint(std::string_view endpoint);

bool is_streaming_request(std::string_view endpoint, const json::Value& body,
                          const HeaderList& headers);

enum class CodexSpecialKind : std::uint8_t { AlphaSearch, ImageGenerations, ImageEdits, None };
CodexSpecialKind codex_special_endpoint_kind(std::string_view endpoint);

bool is_messages_endpoint(std::string_view path);
MappedEndpoint map_endpoint_for_api_format(std::string_view endpoint, std::string_view api_format,
                                           bool is_copilot, const json::Value& body);
MappedEndpoint override_endpoint_path(std::string_view endpoint, std::string_view override_path);
MappedEndpoint responses_to_chat_endpoint(std::string_view endpoint);
MappedEndpoint responses_to_messages_endpoint(std::string_view endpoint);
std::string append_query(std::string_view url, const std::optional<std::string>& query);
bool path_ends_with(std::string_view url, std::string_view suffix);
bool base_url_matches_endings(bool image_kind, std::string_view url);
ProxyResult<std::string> special_endpoint_url(std::string_view base_url,
                                              const std::optional<std::string>& request_query,
                                              CodexSpecialKind kind);
std::string join_copilot_url(std::string_view base, std::string_view path);

// The members a request's head leaves out: a Claude request's conversation, system prompt and
// tools, which make up nearly all of its bytes.
inline constexpr std::string_view kHeadLeavesOut[] = {"messages", "system", "tools"};

// A document of the tool's text, read at intake, and the bytes it was read from (its strings
// are views of them): a reader given the same bytes may take it instead of reading them again.
struct ReadText {
  json::Document doc;
  std::string_view text;
  bool reads(std::string_view t) const { return t.data() == text.data() && t.size() == text.size(); }
};

// The parsed body, its `model` member (any JSON kind) and the raw bytes. With `head_only` the
// body holds every member of the raw text but kHeadLeavesOut; whoever needs the rest takes
// whole_request. `classifier_loop` then stands for the loop check of the whole body, and `read`
// (when set) is the intake's document of `raw`.
struct RequestEnvelope {
  json::Value body;
  std::optional<json::Value> model;
  std::string raw;
  bool head_only = false;
  bool classifier_loop = false;
  std::shared_ptr<const ReadText> read;
};
RequestEnvelope extract_request_model(json::Value body, std::string raw);

// The whole request read from `text`, whose head is `head` as the steps so far left it: the
// members they changed or added take its values (in place, or after the rest as an added
// member goes), the members they removed stay out, the left-out ones come from the text.
ProxyResult<json::Value> whole_request(std::string_view text, json::Value head);
// The same from a document of the text.
json::Value whole_request_from(const json::Node& text, json::Value head);

// Query filters of the endpoint mapping: empty parts and "beta=" / "alt=" parts dropped.
std::vector<std::string_view> query_parts_without_beta(const std::vector<std::string_view>& parts);
std::vector<std::string_view> query_parts_without_alt(const std::vector<std::string_view>& parts);
// A copy of the value without any "cache_control" member at any depth.
json::Value copy_without_cache_control(const json::Value& v);

}  // namespace tallowby::proxy::forwarder
