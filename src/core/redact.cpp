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

// ---- credential parameters of links -------------------------------------------------------

bool is_name_byte(char c) {
  return is_alpha(c) || is_digit(c) || c == '_' || c == '-' || c == '.';
}

// Percent escapes decoded; a "%" not followed by two hexadecimal digits stays.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The length of an equals sign at `i`: "=", "%3D" or the twice escaped "%253D"; 0 otherwise.
std::size_t equals_sign_at(std::string_view text, std::size_t i) {
  if (text[i] == '=') {
    return 1;
  }
  if (text[i] != '%') {
    return 0;
  }
  const std::string rest = ascii_lower(text.substr(i, 5));
  if (rest.starts_with("%3d")) {
    return 3;
  }
  if (rest.starts_with("%253d")) {
    return 5;
  }
  return 0;
}

bool is_closing(char c) {
  return c == '\'' || c == '"' || c == '`' || c == '>' || c == ')' || c == ']' || c == '}';
}

// Where the value that starts at `from` ends. A quote or bracket ends it only where the text
// closes there (at its end, before a blank or before punctuation), so that one inside a
// value does not leave the rest of it in view.
std::size_t value_end(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '&' || c == '#' || c <= 0x20 || c == 0x7F) {
      return i;
    }
    if (is_closing(text[i])) {
      const bool closes = i + 1 == text.size() ||
                          static_cast<unsigned char>(text[i + 1]) <= 0x20 ||
                          is_closing(text[i + 1]) ||
                          std::string_view(",;:.").find(text[i + 1]) != std::string_view::npos;
      if (closes) {
        return i;
      }
    }
  }
  return text.size();
}

struct SecretValue {
  std::size_t begin = 0;
  std::size_t end = 0;
};

constexpr std::size_t kMaxParamNameBytes = 256;
// How many of a link's values are also sought without their names: each one costs a pass over
// the text, and a link is outside input.
constexpr std::size_t kMaxKnownValues = 32;

// The values of the credential parameters of `text`, left to right, without overlaps.
std::vector<SecretValue> secret_values(std::string_view text) {
  std::vector<SecretValue> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t eq = equals_sign_at(text, i);
    if (eq == 0) {
      ++i;
      continue;
    }
    // A name is short; only its end tells whether it carries a credential, so the walk back
    // is bounded (a run of escaped signs must not make the scan quadratic).
    std::size_t name_begin = i;
    while (name_begin > 0 && i - name_begin < kMaxParamNameBytes &&
           (is_name_byte(text[name_begin - 1]) || text[name_begin - 1] == '%')) {
      --name_begin;
    }
    const std::size_t from = i + eq;
    if (name_begin < i && is_secret_param_name(text.substr(name_begin, i - name_begin))) {
      const std::size_t end = value_end(text, from);
      if (end > from) {
        out.push_back({from, end});
      }
      i = std::max(end, from);
      continue;
    }
    i = from;
  }
  return out;
}

// The user information of every "scheme://user:password@host" in `text`: the password, or the
// whole of it when it has no ":" (a token written as the user name).
std::vector<SecretValue> user_info_values(std::string_view text) {
  std::vector<SecretValue> out;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    const std::size_t start = sep + 3;
    const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
    std::size_t blank = start;
    while (blank < end && static_cast<unsigned char>(text[blank]) > 0x20 &&
           !is_closing(text[blank])) {
      ++blank;
    }
    const std::size_t at = text.substr(start, blank - start).rfind('@');
    if (at == std::string_view::npos || at == 0) {
      continue;
    }
    const std::size_t colon = text.substr(start, at).find(':');
    const std::size_t begin = colon == std::string_view::npos ? start : start + colon + 1;
    if (begin < start + at) {
      out.push_back({begin, start + at});
    }
  }
  return out;
}

// Both kinds, left to right, without overlaps.
std::vector<SecretValue> secret_values_and_user_info(std::string_view text) {
  std::vector<SecretValue> all = secret_values(text);
  const std::vector<SecretValue> users = user_info_values(text);
  all.insert(all.end(), users.begin(), users.end());
  std::sort(all.begin(), all.end(),
            [](const SecretValue& a, const SecretValue& b) { return a.begin < b.begin; });
  std::vector<SecretValue> out;
  for (const SecretValue& v : all) {
    if (!out.empty() && v.begin < out.back().end) {
      out.back().end = std::max(out.back().end, v.end);
    } else {
      out.push_back(v);
    }
  }
  return out;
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

bool is_secret_param_name(std::string_view name) {
  // An escaped name is read as the link's reader would; twice escaped as well.
  std::string decoded(name);
  for (int round = 0; round < 3 && decoded.find('%') != std::string::npos; ++round) {
    decoded = percent_decode(decoded);
  }
  std::size_t start = decoded.size();
  while (start > 0 && is_name_byte(decoded[start - 1])) {
    --start;
  }
  std::string word;
  for (char c : std::string_view(decoded).substr(start)) {
    if (is_alpha(c) || is_digit(c)) {
      word.push_back(ascii_lower(c));
    }
  }
  for (std::string_view marker : {"key", "token", "secret", "password", "passwd", "auth",
                                  "credential"}) {
    if (word.find(marker) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string redact_link_secrets(std::string_view text, std::string_view link) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (const SecretValue& v : secret_values_and_user_info(text)) {
    out.append(text.substr(from, v.begin - from));
    out.append(kRedacted);
    from = v.end;
  }
  out.append(text.substr(from));
  if (link.empty()) {
    return out;
  }
  // A message may show a link's value without its name (an echoed field); the values are
  // sought in every form the reader or the URL parser may have given them.
  std::vector<std::string> known;
  auto add = [&known](std::string form) {
    if (std::find(known.begin(), known.end(), form) == known.end()) {
      known.push_back(std::move(form));
    }
  };
  const std::vector<SecretValue> values = secret_values_and_user_info(link);
  for (std::size_t n = 0; n < values.size() && n < kMaxKnownValues; ++n) {
    const SecretValue& v = values[n];
    const std::string_view raw = link.substr(v.begin, v.end - v.begin);
    add(std::string(raw));
    std::string plus_as_space(raw);
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    const std::string decoded = percent_decode(plus_as_space);
    add(decoded);
    add(utf8_lossy(decoded));
    add(percent_encode_path(decoded, false));
  }
  // Longer forms first, so that a form inside another leaves no tail of it.
  std::sort(known.begin(), known.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return redact_impl(out, known, kUrlSecretMinChars);
}

AppError redact_link_secrets(AppError error, std::string_view link) {
  for (std::string* text : {&error.text, &error.source, &error.zh, &error.en}) {
    *text = redact_link_secrets(*text, link);
  }
  return error;
}

std::string link_for_log(std::string_view link) {
  return redact_link_secrets(sanitize_url_for_log(link, {}), link);
}

}  // namespace tallowby::core
