#pragma once
// The upstream URL of a Gemini request: the configured URL is either a base that the request's
// endpoint (model and method, with the streaming query) is appended to, or, for a full URL, a
// complete endpoint used as it is. Serves the Generative Language API, Vertex AI and relays
// with the same paths. Called by the forwarder's upstream attempt once per attempt.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallowby::proxy::converters::gemini {

inline constexpr std::string_view kGenerativeLanguageHost = "generativelanguage.googleapis.com";
inline constexpr std::string_view kVertexHost = "aiplatform.googleapis.com";

std::string build_gemini_url(std::string_view base_url, std::string_view endpoint, bool full_url);

// Origin ("https://host:port") and path of a URL; no "://" or no path: the whole text and "".
std::pair<std::string_view, std::string_view> split_origin_path(std::string_view url);
// Both queries' non-empty '&' pieces, base first; none when no piece remains.
std::optional<std::string> merge_query_strings(std::optional<std::string_view> base,
                                               std::optional<std::string_view> endpoint);

}  // namespace tallowby::proxy::converters::gemini
