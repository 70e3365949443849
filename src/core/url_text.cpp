/*
 * Splits an absolute web address into a WebUrl and writes it back as text or origin. parse_web_url
 * cleans the input, cuts off fragment and query, checks the port itself, percent-encodes loose
 * path bytes and gives the rest to Boost.URL, then normalizes the parts. Schemes listed in
 * url_default_port count as special: they need a host, and get an IPv4 check and a default path.
 * Failures come back as error strings.
 */
#include "core/url_text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "core/unicode.hpp"

namespace tallowby::core {

namespace {

bool is_special(std::string_view scheme) { return url_default_port(scheme).has_value(); }

// Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) {
    text.remove_prefix(1);
  }
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) {
    text.remove_suffix(1);
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

// Bytes a browser percent-encodes in a path rather than refusing the address.
std::string encode_loose_bytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // The percent sign is not in the list, so escapes already present, such as %20, are not
    // encoded twice.
    if (b >= 0x80 || b < 0x20 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' ||
        c == '{' || c == '}' || c == '|' || c == '^' || c == '\\') {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Decides whether a host's last label makes it an IPv4 address. The 0x prefix alone is enough;
// dotted_ipv4 then refuses such a host, because from_chars reads decimal digits here and stops at
// the x.
bool numeric_label(std::string_view label) {
  if (label.empty()) {
    return false;
  }
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return true;
  }
  for (char c : label) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// A host of a special address whose last label is a number is an IPv4 address (possibly in
// the short or hexadecimal forms); only the dotted-decimal form of four parts is read here,
// every other such host is refused.
bool dotted_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3) {
      return false;
    }
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // Comparing p with the end catches leftovers: in 1x, from_chars reads 1 and stops at x without
    // an error.
    if (ec != std::errc{} || p != part.data() + part.size() || v > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) {
      break;
    }
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// The port written in an authority ("user@host:port"): 1 to 5 ASCII digits naming 1..65535,
// nothing after the colon, or no colon at all. Anything else would let the text after the
// colon be read as part of another host or a path, so it is refused.
std::expected<std::optional<std::uint16_t>, std::string> authority_port(std::string_view authority) {
  // Cuts at the last @, so a colon between user and password is not taken for the port's.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::size_t colon = std::string_view::npos;
  // An IPv6 host has colons of its own, so the port's colon counts only directly after the
  // bracket: in [::1]:8080 close is 4 and colon is 5.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(std::string("invalid IPv6 address"));
    }
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        return std::unexpected(std::string("invalid port number"));
      }
      colon = close + 1;
    }
  } else {
    colon = authority.find(':');
  }
  if (colon == std::string_view::npos) {
    return std::optional<std::uint16_t>{};
  }
  const std::string_view digits = authority.substr(colon + 1);
  if (digits.empty()) {
    return std::optional<std::uint16_t>{};
  }
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::unexpected(std::string("invalid port number"));
    }
    // A long run of digits can wrap v, which is well defined for unsigned; the length test below
    // refuses more than five digits whatever v holds.
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (digits.size() > 5 || v == 0 || v > 65535) {
    return std::unexpected(std::string("invalid port number"));
  }
  return std::optional<std::uint16_t>{static_cast<std::uint16_t>(v)};
}

}  // namespace

// Doubles as the list of special schemes through is_special, so adding a scheme also changes host,
// path and origin handling. The comparison is exact, and parse_web_url lower-cases the scheme
// before asking.
std::optional<std::uint16_t> url_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  return std::nullopt;
}

std::string WebUrl::text() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    if (!user.empty() || password) {
      out += user;
      if (password) {
        out += ":" + *password;
      }
      out += "@";
    }
    // parse_web_url stores an IPv6 host without brackets, so they are put back here.
    out += host_kind == UrlHostKind::Ipv6 ? "[" + host + "]" : host;
    if (port) {
      out += ":" + std::to_string(*port);
    }
  }
  out += path;
  if (query) {
    out += "?" + *query;
  }
  if (fragment) {
    out += "#" + *fragment;
  }
  return out;
}

std::optional<std::string> WebUrl::origin() const {
  if (!is_special(scheme) || !has_host()) {
    return std::nullopt;
  }
  // The is_special test above guarantees a default port to fall back on. The port is written even
  // when it is the default, so an https origin without a port ends in :443.
  const std::uint16_t p = port ? *port : *url_default_port(scheme);
  const std::string h = host_kind == UrlHostKind::Ipv6 ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(p);
}

std::expected<WebUrl, std::string> parse_web_url(std::string_view input) {
  // The view all points into cleaned, so cleaned must stay alive and unchanged until the parts are
  // copied out.
  const std::string cleaned = clean_input(input);
  std::string_view all = cleaned;
  WebUrl out;
  // The fragment is cut first because it may contain a question mark: in /a#b?c the fragment is
  // b?c and there is no query.
  if (const std::size_t hash = all.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(all.substr(hash + 1));
    all = all.substr(0, hash);
  }
  if (const std::size_t q = all.find('?'); q != std::string_view::npos) {
    out.query = std::string(all.substr(q + 1));
    all = all.substr(0, q);
  }
  // Only the path is loosened; the scheme and the authority must be written properly.
  std::string head;
  const std::size_t colon = all.find(':');
  std::size_t path_start = colon == std::string_view::npos ? 0 : colon + 1;
  std::optional<std::uint16_t> written_port;
  const bool has_authority =
      colon != std::string_view::npos && all.substr(path_start).starts_with("//");
  if (has_authority) {
    const std::size_t slash = all.find('/', path_start + 2);
    const std::size_t end = slash == std::string_view::npos ? all.size() : slash;
    auto port = authority_port(all.substr(path_start + 2, end - path_start - 2));
    if (!port) {
      return std::unexpected(std::move(port.error()));
    }
    written_port = *port;
    path_start = end;
  }
  // The authority goes in unencoded, so a space in the host makes the parse fail, while one in the
  // path becomes %20. The parsed view u points into head, which must outlive it.
  head = std::string(all.substr(0, path_start)) + encode_loose_bytes(all.substr(path_start));
  auto parsed = boost::urls::parse_uri(head);
  if (!parsed) {
    if (colon == std::string_view::npos) {
      return std::unexpected(std::string("relative URL without a base"));
    }
    return std::unexpected(parsed.error().message());
  }
  const boost::urls::url_view& u = *parsed;
  out.scheme = ascii_lower(std::string_view(u.scheme()));
  const bool special = is_special(out.scheme);
  if (u.has_authority()) {
    switch (u.host_type()) {
      case boost::urls::host_type::ipv4:
        out.host_kind = UrlHostKind::Ipv4;
        out.host = std::string(u.encoded_host());
        break;
      case boost::urls::host_type::ipv6:
        out.host_kind = UrlHostKind::Ipv6;
        out.host = ascii_lower(std::string_view(u.encoded_host_address()));
        break;
      case boost::urls::host_type::ipvfuture:
        return std::unexpected(std::string("invalid host"));
      default: {
        out.host = std::string(u.encoded_host());
        out.host_kind = out.host.empty() ? UrlHostKind::Empty : UrlHostKind::Domain;
        break;
      }
    }
    if (special) {
      if (out.host_kind == UrlHostKind::Empty) {
        return std::unexpected(std::string("empty host"));
      }
      if (out.host_kind == UrlHostKind::Domain) {
        out.host = ascii_lower(out.host);
        std::string_view h = out.host;
        while (h.ends_with('.')) {
          h.remove_suffix(1);
        }
        const std::size_t dot = h.rfind('.');
        if (numeric_label(h.substr(dot == std::string_view::npos ? 0 : dot + 1))) {
          if (!dotted_ipv4(h)) {
            return std::unexpected(std::string("invalid IPv4 address"));
          }
          // h views out.host, so a separate string is built before the assignment.
          out.host = std::string(h);
          out.host_kind = UrlHostKind::Ipv4;
        }
      }
    }
    if (u.has_userinfo()) {
      out.user = std::string(u.encoded_user());
      if (u.has_password()) {
        out.password = std::string(u.encoded_password());
      }
    }
    // The port was read from the authority as written, before the URL library saw it.
    if (written_port && url_default_port(out.scheme) != *written_port) {
      // An empty optional differs from any number, so a non-special scheme keeps the port as
      // written, while http with 80 leaves out.port unset.
      out.port = written_port;
    }
  } else if (special) {
    // Reached by input such as http:name, which has no // and so no authority.
    return std::unexpected(std::string("empty host"));
  }
  out.path = std::string(u.encoded_path());
  if (special && out.path.empty()) {
    out.path = "/";
  }
  return out;
}

// Keeps only the host of the parsed address: user, port and path are dropped and https replaces
// the scheme. Both api. and api- are four characters, so api-eu.test becomes eu.test. Gives
// nullopt when parsing fails or the host is empty.
std::optional<std::string> host_without_api_prefix(std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed || !parsed->has_host() || parsed->host.empty()) {
    return std::nullopt;
  }
  std::string_view host = parsed->host;
  if (host.size() >= 4 && (host.starts_with("api.") || host.starts_with("api-"))) {
    host.remove_prefix(4);
  }
  const bool v6 = parsed->host_kind == UrlHostKind::Ipv6;
  return "https://" + (v6 ? "[" + std::string(host) + "]" : std::string(host));
}

}  // namespace tallowby::core
