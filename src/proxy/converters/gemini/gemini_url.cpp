/*
 * Builds the request URL from string views into its arguments. build_gemini_url drops the
 * fragment, splits the query off both inputs and merges the two. For the path it either keeps the
 * base whole or shortens it and appends the endpoint's path. uses_prefix_mode makes that choice
 * for a full URL, and kept_prefix finds how much of the base path survives. The functions share no
 * state, but the views they pass along live only as long as the caller's strings.
 */
#include "proxy/converters/gemini/gemini_url.hpp"

#include <array>

#include "core/unicode.hpp"

namespace tallowby::proxy::converters::gemini {
namespace {

std::string_view trim_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) {
    s.remove_suffix(1);
  }
  return s;
}

std::pair<std::string_view, std::optional<std::string_view>> split_path_query(std::string_view s) {
  const auto q = s.find('?');
  if (q == std::string_view::npos) {
    return {s, std::nullopt};
  }
  return {s.substr(0, q), s.substr(q + 1)};
}

std::string host_of(std::string_view origin) {
  std::string_view h = origin;
  if (auto p = h.find("://"); p != std::string_view::npos) {
    h.remove_prefix(p + 3);
  }
  if (auto at = h.rfind('@'); at != std::string_view::npos) {
    h.remove_prefix(at + 1);
  }
  if (auto colon = h.find(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  return core::ascii_lower(trim_trailing_slashes(h));
}

bool is_google_api_host(std::string_view host) {
  if (host.empty()) {
    return false;
  }
  // Regional Vertex hosts put the region and a '-' in front, as in
  // "us-central1-aiplatform.googleapis.com". Requiring that '-' rejects a longer name that merely
  // ends in the same letters, and the size check keeps the index from going below zero.
  return host == kGenerativeLanguageHost || host == kVertexHost ||
         (host.size() > kVertexHost.size() && host.ends_with(kVertexHost) &&
          host[host.size() - kVertexHost.size() - 1] == '-');
}

bool has_model_method(std::string_view tail) {
  // Both spellings are searched because the colon and the capital G keep the first from matching
  // inside the second.
  return tail.find(":generateContent") != std::string_view::npos ||
         tail.find(":streamGenerateContent") != std::string_view::npos;
}

bool is_complete_vertex_path(std::string_view path) {
  constexpr std::string_view kProjects = "/projects/";
  constexpr std::string_view kPublisher = "/publishers/google/models/";
  const auto projects = path.find(kProjects);
  const auto publisher = path.find(kPublisher);
  if (projects == std::string_view::npos || publisher == std::string_view::npos ||
      publisher <= projects) {
    return false;
  }
  // The location has to stand between the project and the publisher, and the method after the
  // model, as in "/v1/projects/p/locations/l/publishers/google/models/m:generateContent".
  return path.substr(projects, publisher - projects).find("/locations/") !=
             std::string_view::npos &&
         has_model_method(path.substr(publisher + kPublisher.size()));
}

constexpr std::array<std::string_view, 6> kOpenAiEndings = {
    "/v1beta/openai/chat/completions", "/v1beta/openai/responses",
    "/openai/chat/completions",        "/openai/responses",
    "/v1/openai/chat/completions",     "/v1/openai/responses"};
constexpr std::array<std::string_view, 8> kGoogleBaseEndings = {
    "/v1beta",    "/v1beta/models", "/v1beta/openai", "/v1",
    "/v1/models", "/models",        "/v1/openai",     "/openai"};
// kept_prefix takes the first match, so a longer ending has to precede the shorter one it ends
// with. With "/openai" ahead of "/v1beta/openai", a base ending in the latter would keep a stray
// "/v1beta".
constexpr std::array<std::string_view, 14> kPrefixSuffixes = {"/v1beta/openai/chat/completions",
                                                              "/v1/openai/chat/completions",
                                                              "/openai/chat/completions",
                                                              "/v1beta/openai/responses",
                                                              "/v1/openai/responses",
                                                              "/openai/responses",
                                                              "/v1beta/openai",
                                                              "/v1/openai",
                                                              "/openai",
                                                              "/v1beta/models",
                                                              "/v1/models",
                                                              "/models",
                                                              "/v1beta",
                                                              "/v1"};

bool uses_prefix_mode(std::string_view base_no_query) {
  auto [origin, raw_path] = split_origin_path(base_no_query);
  const std::string_view path = trim_trailing_slashes(raw_path);
  if (path.empty() || path == "/") {
    return true;
  }
  // Tested before the "/models/" search below, which a complete Vertex path would also satisfy;
  // its project and location would then be rewritten instead of kept.
  if (is_complete_vertex_path(path)) {
    return false;
  }
  if (auto m = path.find("/models/");
      m != std::string_view::npos && has_model_method(path.substr(m + 8))) {
    return true;
  }
  for (std::string_view e : kOpenAiEndings) {
    if (path.ends_with(e)) {
      return true;
    }
  }
  // These short endings count only on Google's own hosts. On another host a full URL ending in
  // "/v1" is taken as a complete endpoint and stays as it is.
  if (is_google_api_host(host_of(origin))) {
    for (std::string_view e : kGoogleBaseEndings) {
      if (path.ends_with(e)) {
        return true;
      }
    }
  }
  return false;
}

std::string_view kept_prefix(std::string_view path) {
  if (path.empty() || path == "/") {
    return {};
  }
  // The versioned forms come first so that the version is cut along with the model:
  // "/relay/v1beta/models/m:generateContent" keeps "/relay", where "/models/" alone would leave
  // "/relay/v1beta".
  for (std::string_view cut : {"/v1beta/models/", "/v1/models/", "/models/"}) {
    if (auto p = path.find(cut); p != std::string_view::npos) {
      return trim_trailing_slashes(path.substr(0, p));
    }
  }
  for (std::string_view s : kPrefixSuffixes) {
    if (path == s) {
      return {};
    }
    if (path.ends_with(s)) {
      return trim_trailing_slashes(path.substr(0, path.size() - s.size()));
    }
  }
  // A path with no known ending is kept whole, such as a relay's own "/gemini".
  return path;
}

}  // namespace

std::pair<std::string_view, std::string_view> split_origin_path(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return {url, {}};
  }
  // The search starts past the three characters of "://", whose slashes would otherwise be taken
  // for the start of the path.
  const auto slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) {
    return {url, {}};
  }
  return {url.substr(0, slash), url.substr(slash)};
}

std::optional<std::string> merge_query_strings(std::optional<std::string_view> base,
                                               std::optional<std::string_view> endpoint) {
  std::string out;
  for (const auto& q : {base, endpoint}) {
    if (!q) {
      continue;
    }
    std::string_view rest = *q;
    // Empty pieces vanish but repeated names stay: "key=a&&" with "alt=sse" gives "key=a&alt=sse",
    // and a key present in both queries appears twice.
    while (true) {
      const auto amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      if (!piece.empty()) {
        if (!out.empty()) {
          out += '&';
        }
        out += piece;
      }
      if (amp == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(amp + 1);
    }
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

std::string build_gemini_url(std::string_view base_url, std::string_view endpoint, bool full_url) {
  std::string_view base = base_url.substr(0, base_url.find('#'));
  base = trim_trailing_slashes(base);
  auto [base_no_query, base_query] = split_path_query(base);
  auto [endpoint_path, endpoint_query] = split_path_query(endpoint);
  const std::optional<std::string> query = merge_query_strings(base_query, endpoint_query);

  std::string url;
  if (!full_url || uses_prefix_mode(base_no_query)) {
    while (endpoint_path.starts_with('/')) {
      endpoint_path.remove_prefix(1);
    }
    auto [origin, path] = split_origin_path(base_no_query);
    url.reserve(base.size() + endpoint.size() + 2);
    url += origin;
    // Trimmed again because the first trim reaches only the end of the whole base; a slash before
    // its '?' is still here and would double the one added next.
    url += kept_prefix(trim_trailing_slashes(path));
    url += '/';
    url += endpoint_path;
  } else {
    // The endpoint's path is ignored here, yet its query was merged above, so the streaming
    // parameter still reaches a complete URL.
    url = base_no_query;
  }
  if (query) {
    url += '?';
    url += *query;
  }
  return url;
}

}  // namespace tallowby::proxy::converters::gemini
