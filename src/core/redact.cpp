#include "core/redact.hpp"

#include <algorithm>
#include <boost/url/authority_view.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/hex.hpp"
#include "core/unicode.hpp"
#include "core/url_text.hpp"

namespace tallowby::core {
namespace {

// The parts of a URL that the log forms need, normalised the way the WHATWG
// URL Standard serialises them.
struct ParsedUrl {
  std::string scheme;                 // lower case
  std::string host;                   // serialised host; empty when the URL has none
  std::optional<std::uint16_t> port;  // only when it differs from the scheme's default
  std::string path;                   // percent-encoded, dot segments resolved
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_special(std::string_view scheme) {
  return url_default_port(scheme).has_value() || scheme == "file";
}

// Leading and trailing C0 controls and spaces are dropped; tabs and line
// breaks anywhere are removed.
std::string preprocess(std::string_view input) {
  std::size_t b = 0;
  std::size_t e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) {
    ++b;
  }
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) {
    --e;
  }
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') {
      out.push_back(input[i]);
    }
  }
  return out;
}

bool in_path_encode_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
         c == '}' || c == '^';
}

bool is_single_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }
bool is_double_dot(std::string_view seg) {
  if (seg.size() < 2 || seg.size() > 6) {
    return false;
  }
  const std::string lower = ascii_lower(seg);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Percent-encodes what a URL path may not carry as it stands; `special`
// schemes treat "\" as "/".
std::string percent_encode_path(std::string_view raw, bool special) {
  std::string encoded;
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    if (special && ch == '\\') {
      encoded.push_back('/');
    } else if (in_path_encode_set(c)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0x0F]);
    } else {
      encoded.push_back(ch);
    }
  }
  return encoded;
}

// Encodes the path and resolves "." and ".." segments; `special` schemes
// always have at least "/".
std::string normalise_path(std::string_view raw, bool special) {
  const std::string encoded = percent_encode_path(raw, special);
  if (encoded.empty()) {
    return special ? "/" : "";
  }
  // The path starts with "/" here (it follows an authority).
  std::vector<std::string_view> out;
  std::string_view rest(encoded);
  rest.remove_prefix(1);
  bool trailing_slash = false;
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(seg)) {
      if (!out.empty()) {
        out.pop_back();
      }
      trailing_slash = last;
    } else if (is_single_dot(seg)) {
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) {
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  std::string path;
  for (auto seg : out) {
    path.push_back('/');
    path.append(seg);
  }
  if (trailing_slash || path.empty()) {
    path.push_back('/');
  }
  return path;
}

bool forbidden_domain_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
    case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

// Host and port of an authority (user information already removed).
bool parse_host_port(std::string_view text, std::string_view scheme, ParsedUrl& url) {
  if (text.empty()) {
    return false;
  }
  auto authority = boost::urls::parse_authority(text);
  if (!authority) {
    return false;
  }
  const auto& av = authority.value();
  switch (av.host_type()) {
    case boost::urls::host_type::ipv6:
      url.host = "[" + av.host_ipv6_address().to_string() + "]";
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name: {
      // Percent-decoded, lower case, ASCII only. Hosts that would need IDNA
      // mapping are not accepted; the callers then reduce the text instead.
      std::string_view encoded = av.encoded_host();
      std::string host;
      for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '%' && i + 2 < encoded.size() && hex_digit_value(encoded[i + 1]) >= 0 &&
            hex_digit_value(encoded[i + 2]) >= 0) {
          c = static_cast<char>(hex_digit_value(encoded[i + 1]) * 16 +
                                hex_digit_value(encoded[i + 2]));
          i += 2;
        }
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || forbidden_domain_char(u)) {
          return false;
        }
        host.push_back(ascii_lower(c));
      }
      if (host.empty()) {
        return false;
      }
      url.host = std::move(host);
      break;
    }
    default:
      return false;
  }
  if (av.has_port()) {
    std::string_view digits = av.port();
    if (!digits.empty()) {
      std::uint32_t port = 0;
      for (char c : digits) {
        if (!is_digit(c)) {
          return false;
        }
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) {
          return false;
        }
      }
      if (url_default_port(scheme) != static_cast<std::uint16_t>(port)) {
        url.port = static_cast<std::uint16_t>(port);
      }
    }
  }
  return true;
}

// Parses an absolute URL. Answers nullopt for text that is not a URL; a URL
// without a host (an opaque path such as a mail link) answers an empty host.
std::optional<ParsedUrl> parse_url(std::string_view target) {
  const std::string input = preprocess(target);
  std::string_view in(input);
  if (in.empty() || !is_alpha(in[0])) {
    return std::nullopt;
  }
  std::size_t colon = 1;
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' ||
                               in[colon] == '-' || in[colon] == '.')) {
    ++colon;
  }
  if (colon >= in.size() || in[colon] != ':') {
    return std::nullopt;
  }
  ParsedUrl url;
  url.scheme = ascii_lower(in.substr(0, colon));
  std::string_view rest = in.substr(colon + 1);
  const bool special = is_special(url.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  std::string_view authority;
  if (special && url.scheme != "file") {
    // Special schemes take any number of slashes before the authority.
    while (!rest.empty() && is_slash(rest.front())) {
      rest.remove_prefix(1);
    }
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
  } else {
    // No authority: an opaque or plain path, so no host.
    return url;
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') {
    ++end;
  }
  authority = rest.substr(0, end);
  rest.remove_prefix(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) {
    if (special && url.scheme != "file") {
      return std::nullopt;
    }
    return url;
  }
  if (!parse_host_port(authority, url.scheme, url)) {
    return std::nullopt;
  }
  std::size_t path_end = 0;
  while (path_end < rest.size() && rest[path_end] != '?' && rest[path_end] != '#') {
    ++path_end;
  }
  url.path = normalise_path(rest.substr(0, path_end), special);
  return url;
}

std::string host_and_port(const ParsedUrl& url) {
  std::string out = url.host;
  if (url.port) {
    out.push_back(':');
    out.append(std::to_string(*url.port));
  }
  return out;
}

struct Target {
  std::optional<ParsedUrl> url;
  bool scheme_less = false;
};

Target parse_target(std::string_view target) {
  Target t;
  if (target.size() >= 2 && target.starts_with("//")) {
    t.scheme_less = true;
    t.url = parse_url("https:" + std::string(target));
  } else {
    t.url = parse_url(target);
  }
  return t;
}

// Offset of the authority in a text that may start with "scheme://" or "//"; 0 when it starts
// with neither.
std::size_t authority_start(std::string_view text) {
  if (text.starts_with("//")) {
    return 2;
  }
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 || !is_alpha(text[0])) {
    return 0;
  }
  for (char c : text.substr(1, sep - 1)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return 0;
    }
  }
  return sep + 3;
}

template <class Secrets>
std::string redact_impl(std::string_view text, const Secrets& secrets, std::size_t min_chars) {
  std::string out(text);
  for (const auto& item : secrets) {
    std::string_view secret(item);
    if (secret.empty() || code_point_count(secret) < min_chars) {
      continue;
    }
    std::string next;
    std::size_t from = 0;
    bool found = false;
    for (auto pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, from)) {
      next.append(out, from, pos - from);
      next.append(kRedacted);
      from = pos + secret.size();
      found = true;
    }
    if (found) {
      next.append(out, from, std::string::npos);
      out = std::move(next);
    }
  }
  return out;
}

constexpr std::size_t kUrlSecretMinChars = 8;

template <class Secrets>
std::string sanitize_impl(std::string_view target, const Secrets& secrets) {
  const Target t = parse_target(target);
  std::string out;
  if (t.url && !t.url->host.empty()) {
    out = t.scheme_less ? "//" : t.url->scheme + "://";
    out += host_and_port(*t.url);
    out += t.url->path;
  } else {
    // Not a URL with a host this reader accepts: "user:pass@host:8080/path?key=...", a host
    // with non-ASCII letters, a port out of range. The user information goes whatever the
    // host: everything between "scheme://" (or a leading "//") and the authority's last "@".
    const std::string_view rest = target.substr(0, target.find_first_of("?#"));
    const std::size_t start = authority_start(rest);
    const std::size_t slash = std::min(rest.find('/', start), rest.size());
    const std::size_t at = rest.substr(start, slash - start).rfind('@');
    out = rest.substr(0, start);
    out += at == std::string_view::npos ? rest.substr(start) : rest.substr(start + at + 1);
  }
  // A secret that the path encoding changed (spaces, quotes, non-ASCII
  // letters) is masked in its encoded form as well.
  std::vector<std::string> masked;
  for (const auto& item : secrets) {
    std::string_view secret(item);
    if (code_point_count(secret) < kUrlSecretMinChars) {
      continue;
    }
    masked.emplace_back(secret);
    if (std::string encoded = percent_encode_path(secret, false); encoded != secret) {
      masked.push_back(std::move(encoded));
    }
  }
  return redact_impl(out, masked, kUrlSecretMinChars);
}

}  // namespace

std::string url_origin_for_log(std::string_view target) {
  const Target t = parse_target(target);
  if (!t.url || t.url->host.empty()) {
    return std::string(kInvalidTarget);
  }
  return (t.scheme_less ? "//" : t.url->scheme + "://") + host_and_port(*t.url);
}

std::string sanitize_url_for_log(std::string_view target, std::span<const std::string> secrets) {
  return sanitize_impl(target, secrets);
}

std::string sanitize_url_for_log(std::string_view target,
                                 std::initializer_list<std::string_view> secrets) {
  return sanitize_impl(target, secrets);
}

std::string redact_secrets(std::string_view text, std::span<const std::string> secrets,
                           std::size_t min_chars) {
  return redact_impl(text, secrets, min_chars);
}

std::string redact_secrets(std::string_view text, std::initializer_list<std::string_view> secrets,
                           std::size_t min_chars) {
  return redact_impl(text, secrets, min_chars);
}

}  // namespace tallowby::core
