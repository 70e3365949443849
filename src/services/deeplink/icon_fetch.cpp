/*
 * Turns the icon address of a link into a data: URL, or into a short reason why it was refused.
 * fetch_icon_data_url drives a loop in which each pass resolves the current host, checks the
 * answers against the address policy, makes one request pinned to those answers, and then either
 * takes a redirect target or hands the body to image_to_data_url. Two libcurl callbacks fill a Hop
 * with the status, headers and body, and the loop reads it after the transfer. One deadline, taken
 * at the start, covers the lookups and requests of all passes. The order matters: an address has
 * to pass the policy before a connection to it is opened, and a redirect target has to pass the
 * URL gate before it becomes the current URL.
 */
#include "services/deeplink/icon_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "core/service_endpoints.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"
#include "models/base64_text.hpp"
#include "proxy/response_head.hpp"
#include "services/deeplink/formats.hpp"

namespace tallowby::services::deeplink {

namespace {

using Clock = std::chrono::steady_clock;
using Fetched = std::expected<std::string, std::string>;

// Shared by the lookup, the time check and the request. fetch_icon_data_url compares a lookup
// error with this text to tell a timeout from a DNS failure, so the two must stay the same
// constant.
constexpr std::string_view kTimedOut = "timed out";

bool public_v4(const std::array<unsigned char, 4>& b) {
  const unsigned a = b[0];
  const unsigned s = b[1];
  if (a == 0 || a == 10 || a == 127 || (a == 100 && s >= 64 && s <= 127) ||
      (a == 169 && s == 254) || (a == 172 && s >= 16 && s <= 31) || (a == 192 && s == 168) ||
      a >= 224) {
    return false;
  }
  const unsigned c = b[2];
  // Protocol-assignment (192.0.0.x) and documentation ranges, which need the third byte to be told
  // from public neighbours.
  if ((a == 192 && s == 0 && (c == 0 || c == 2)) || (a == 198 && s == 51 && c == 100) ||
      (a == 203 && s == 0 && c == 113)) {
    return false;
  }
  return true;
}

bool public_v6(const std::array<unsigned char, 16>& b) {
  // The NAT64 prefix 64:ff9b::/96 carries an IPv4 address in its last four bytes, so that address
  // decides. This must come before the 2000::/3 test, which would refuse the prefix for its zero
  // first byte.
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b &&
                     std::all_of(b.begin() + 4, b.begin() + 12, [](unsigned char x) {
                       return x == 0;
                     });
  if (nat64) {
    return public_v4({b[12], b[13], b[14], b[15]});
  }
  // Keeps 2000::/3, first bytes 0x20 to 0x3f. Loopback, link-local, unique-local, multicast and
  // IPv4-mapped addresses all fall outside it and need no test of their own.
  if ((b[0] & 0xe0) != 0x20) {
    return false;
  }
  if (b[0] == 0x20 && b[1] == 0x02) {
    return public_v4({b[2], b[3], b[4], b[5]});
  }
  if (b[0] == 0x20 && b[1] == 0x01) {
    // The second 16-bit group: 2001:db8 is the documentation range, and values below 0x0200 are
    // 2001::/23, the protocol assignments that include Teredo.
    const unsigned second = static_cast<unsigned>(b[2]) << 8 | b[3];
    if (second == 0x0db8 || second < 0x0200) {
      return false;
    }
  }
  return true;
}

// Screens header values before they are used as text: control characters, DEL and bytes from 0x80
// up fail. An empty value passes.
bool visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return c == '\t' || (b >= 0x20 && b < 0x7f);
  });
}

enum class ImageKind { Png, Jpeg, Webp, Svg };

std::string_view mime_of(ImageKind k) {
  switch (k) {
    case ImageKind::Png:
      return "image/png";
    case ImageKind::Jpeg:
      return "image/jpeg";
    case ImageKind::Webp:
      return "image/webp";
    case ImageKind::Svg:
      return "image/svg+xml";
  }
  return "";
}

// The optional header value in its debug form: None, or Some("...") escaped.
std::string debug_option(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

// Reads big-endian without a bounds check; the caller must have made sure that at + 3 is inside
// the data. The same holds for be16 and le with their own widths.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<unsigned char>(b[at + 3]);
}
std::uint32_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8 |
         static_cast<unsigned char>(b[at + 1]);
}
// Little-endian value of n bytes, at most 4 to fit the result. It starts at the highest byte and
// shifts down, so the bytes 34 12 (hex) give 0x1234.
std::uint32_t le(std::string_view b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) {
    v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  }
  return v;
}
unsigned char byte_at(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]);
}

// Width and height read from the header bytes alone, without decoding the picture; none when the
// data is too short or not laid out as expected. Zero sizes are returned as they are and left for
// image_to_data_url to refuse. An Svg kind is not meant to come here.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(ImageKind kind,
                                                                        std::string_view b) {
  if (kind == ImageKind::Png) {
    // The 8-byte signature and a 4-byte chunk length come before the "IHDR" name at 12. Width
    // follows at 16 and height at 20, hence the 24 bytes.
    if (b.size() < 24 || b.substr(12, 4) != "IHDR") {
      return std::nullopt;
    }
    return std::pair{be32(b, 16), be32(b, 20)};
  }
  if (kind == ImageKind::Jpeg) {
    // Starts behind the two bytes of the start-of-image marker, then steps from segment to segment
    // until a frame header turns up.
    std::size_t pos = 2;
    while (pos + 4 <= b.size()) {
      if (byte_at(b, pos) != 0xff) {
        return std::nullopt;
      }
      const unsigned marker = byte_at(b, pos + 1);
      // Any number of 0xff fill bytes may stand before a marker, so move by one byte and look
      // again.
      if (marker == 0xff) {
        pos += 1;
        continue;
      }
      // These markers (TEM and the restart markers) stand alone, with no length field to read.
      if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
        pos += 2;
        continue;
      }
      const std::uint32_t len = be16(b, pos + 2);
      // The length counts its own two bytes, so a smaller value is malformed.
      if (len < 2) {
        return std::nullopt;
      }
      // The start-of-frame markers are 0xc0 to 0xcf without 0xc4, 0xc8 and 0xcc, which are the
      // Huffman table, a reserved code and the arithmetic-coding table. After the marker come
      // length (2 bytes), precision (1), height (2) and width (2), so height is at pos + 5 and
      // width at pos + 7.
      if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
          marker != 0xcc) {
        if (pos + 9 > b.size()) {
          return std::nullopt;
        }
        return std::pair{be16(b, pos + 7), be16(b, pos + 5)};
      }
      // The length leaves out the two marker bytes, so they are added: a segment with length 16
      // moves the position by 18.
      pos += 2 + len;
    }
    return std::nullopt;
  }
  if (b.size() < 16 || b.substr(12, 3) != "VP8") {
    return std::nullopt;
  }
  // The fourth character of the first chunk's name tells the extended, lossless and lossy layouts
  // apart. The chunk's payload starts at 20.
  const char form = b[15];
  if (form == 'X') {
    if (b.size() < 30) {
      return std::nullopt;
    }
    // The canvas size is stored as two 24-bit values, each one less than the real size: a stored
    // 511 means 512.
    return std::pair{1 + le(b, 24, 3), 1 + le(b, 27, 3)};
  }
  if (form == 'L') {
    if (b.size() < 25 || byte_at(b, 20) != 0x2f) {
      return std::nullopt;
    }
    // After the 0x2f signature byte, width - 1 takes the low 14 bits and height - 1 the next 14.
    // The value 0x3fc0ff gives 255 and 255, so 256 by 256.
    const std::uint32_t bits = le(b, 21, 4);
    return std::pair{1 + (bits & 0x3fff), 1 + ((bits >> 14) & 0x3fff)};
  }
  if (form == ' ') {
    // A 3-byte frame tag at 20 is followed by the key-frame start code 9d 01 2a; without it no
    // size is stored here.
    if (b.size() < 30 || byte_at(b, 23) != 0x9d || byte_at(b, 24) != 0x01 ||
        byte_at(b, 25) != 0x2a) {
      return std::nullopt;
    }
    // The size is the low 14 bits, since the top two hold a scaling hint. Unlike the other two
    // layouts it is stored without subtracting one, so zero is possible.
    return std::pair{le(b, 26, 2) & 0x3fff, le(b, 28, 2) & 0x3fff};
  }
  return std::nullopt;
}

// Tells the kind from the bytes alone, so that image_to_data_url can hold it against the declared
// type.
std::optional<ImageKind> detect_kind(std::string_view b) {
  static constexpr unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};
  if (b.size() >= 8 && std::equal(kPng, kPng + 8, b.begin(), [](unsigned char p, char c) {
        return p == static_cast<unsigned char>(c);
      })) {
    return ImageKind::Png;
  }
  if (b.size() >= 3 && byte_at(b, 0) == 0xff && byte_at(b, 1) == 0xd8 && byte_at(b, 2) == 0xff) {
    return ImageKind::Jpeg;
  }
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
    return ImageKind::Webp;
  }
  // SVG has no signature. After an optional byte order mark and white space the text must open
  // with "<", and "<svg" in any letter case must appear in the first 1024 bytes from there, which
  // leaves room for an XML declaration or a comment ahead of it.
  std::string_view s = b;
  if (s.starts_with("\xEF\xBB\xBF")) {
    s.remove_prefix(3);
  }
  while (!s.empty() && (s[0] == '\t' || s[0] == '\n' || s[0] == '\f' || s[0] == '\r' ||
                        s[0] == ' ')) {
    s.remove_prefix(1);
  }
  if (!s.empty() && s[0] == '<' && s.size() >= 4) {
    const std::string window = core::ascii_lower(s.substr(0, std::min<std::size_t>(s.size(), 1024)));
    if (window.find("<svg") != std::string::npos) {
      return ImageKind::Svg;
    }
  }
  return std::nullopt;
}

// The resolver's answer, or "timed out" when it does not come before the deadline (the lookup
// then finishes on its own thread and is dropped).
std::expected<std::vector<std::string>, std::string> resolve_before(const IconFetchEnv& env,
                                                                    const std::string& host,
                                                                    Clock::time_point deadline) {
  using Answer = std::expected<std::vector<std::string>, std::string>;
  // The thread holds its own copies of the promise pointer, the resolver and the host, so a lookup
  // that outlasts the deadline does not touch the caller's variables after this function has
  // returned.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  std::thread([promise, resolve = env.resolve, host] {
    // An exception leaving a thread function would end the process, so it is turned into an
    // ordinary failure answer.
    try {
      promise->set_value(resolve(host));
    } catch (...) {
      promise->set_value(std::unexpected(std::string("resolver failed")));
    }
  }).detach();
  if (future.wait_until(deadline) != std::future_status::ready) {
    return std::unexpected(std::string(kTimedOut));
  }
  return future.get();
}

// Answers with both address families as numeric text. Asking for stream sockets keeps the list
// from repeating an address per socket type. The list must be freed after the loop, as src points
// into it.
std::expected<std::vector<std::string>, std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), "443", &hints, &res);
  if (rc != 0) {
    return std::unexpected(std::string(gai_strerror(rc)));
  }
  std::vector<std::string> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = p->ai_family == AF_INET
                          ? static_cast<const void*>(
                                &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (inet_ntop(p->ai_family, src, buf, sizeof buf) != nullptr) {
      out.emplace_back(buf);
    }
  }
  freeaddrinfo(res);
  return out;
}

// What one request has produced so far. Each pass uses a fresh one, and the callbacks receive it
// through their user pointer. The body is filled for 2xx answers alone and stays within
// kIconMaxBytes.
struct Hop {
  long status = 0;
  // Set at the blank line that ends a header block; it decides whether a failed transfer is
  // reported as a failed request or as a failed body read.
  bool headers_done = false;
  bool too_large = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Names compare without regard to case, and when a header is repeated the last value wins.
std::optional<std::string> header_of(const Hop& hop, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [k, v] : hop.headers) {
    if (core::ascii_iequals(k, name)) {
      out = v;
    }
  }
  return out;
}

// libcurl calls this once per complete header line, status and blank lines included. Returning a
// count other than the one received makes libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // An interim answer such as 100 is followed by another status line, so starting over leaves
    // the headers of the last answer. The three characters after the first space are the status:
    // "HTTP/2 200" gives 200, and text that is no number gives 0.
    hop.headers.clear();
    const std::size_t sp = line.find(' ');
    hop.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  std::string_view trimmed = line;
  while (trimmed.ends_with('\n') || trimmed.ends_with('\r')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.empty()) {
    hop.headers_done = true;
    if (hop.status >= 200 && hop.status <= 299) {
      if (auto length = header_of(hop, "content-length")) {
        const std::string_view v = core::trim_ascii_space(*length);
        std::uint64_t declared = 0;
        // Refuses an oversized body before it is read. A length of exactly 262144 is allowed and
        // 262145 is not; a number too large for 64 bits counts as too large as well. A value that
        // is no plain number is ignored here, and on_body still enforces the limit.
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
        if ((ec == std::errc{} && p == v.data() + v.size() && declared > kIconMaxBytes) ||
            ec == std::errc::result_out_of_range) {
          hop.too_large = true;
          return 0;
        }
      }
    }
    return size * n;
  }
  const std::size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    hop.headers.emplace_back(std::string(trimmed.substr(0, colon)),
                             std::string(core::trim_ascii_space(trimmed.substr(colon + 1))));
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t len = size * n;
  // Bodies of redirects and errors are accepted and dropped; returning less would make the
  // transfer fail and hide the status.
  if (hop.status < 200 || hop.status > 299) {
    return len;
  }
  // Checked before the append and on the real byte count, so a missing or false Content-Length
  // does not get past the limit.
  if (hop.body.size() + len > kIconMaxBytes) {
    hop.too_large = true;
    return 0;
  }
  hop.body.append(data, len);
  return len;
}

// The client's failure without the request address.
std::string error_chain_text(CURLcode code, const char* errbuf, const std::string& url) {
  std::string text = curl_easy_strerror(code);
  if (errbuf != nullptr && errbuf[0] != '\0') {
    text += ": ";
    text += errbuf;
  }
  // The test for an empty address is needed to end the loop: an empty text is found at 0 every
  // time, and erasing nothing would repeat forever.
  for (std::size_t at = text.find(url); !url.empty() && at != std::string::npos;
       at = text.find(url)) {
    text.erase(at, url.size());
  }
  return text;
}

// Frees the handle and both lists on every way out of a pass. libcurl keeps pointers to the lists
// without copying them, so they must live until the transfer is over.
struct CurlHandle {
  CURL* e = curl_easy_init();
  curl_slist* resolve = nullptr;
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(resolve);
    curl_slist_free_all(headers);
    if (e != nullptr) {
      curl_easy_cleanup(e);
    }
  }
};

}  // namespace

std::optional<core::WebUrl> parse_public_https_url(std::string_view text) {
  const std::string_view t = core::trim_white_space(text);
  if (t.empty() || t.size() > 2048) {
    return std::nullopt;
  }
  auto parsed = core::parse_web_url(t);
  if (!parsed || parsed->scheme != "https" || !parsed->user.empty() || parsed->password ||
      parsed->port || parsed->host_kind != core::UrlHostKind::Domain) {
    return std::nullopt;
  }
  // An explicit port equal to the default is dropped by the reading; any other is refused.
  std::string_view host = parsed->host;
  // Trailing dots are removed for the checks alone, so that "localhost." is recognized and
  // "intranet." does not count as a host with a dot. The returned URL keeps its host as parsed.
  while (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  if (host.find('.') == std::string_view::npos || host == "localhost" ||
      host.ends_with(".localhost")) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

bool is_public_ip(std::string_view address) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) {
    return false;
  }
  if (a.is_v4()) {
    return public_v4(a.to_v4().to_bytes());
  }
  return public_v6(a.to_v6().to_bytes());
}

// The checks run in order: supported declared type, recognizable bytes, agreement of the two, then
// UTF-8 for SVG or dimensions for the raster kinds. A missing type is refused. Parameters after
// ";" are ignored, and the type written out is the canonical one, so "image/jpg" becomes
// image/jpeg.
std::expected<std::string, std::string> image_to_data_url(const std::optional<std::string>& type,
                                                          std::string_view body) {
  std::optional<ImageKind> declared;
  if (type) {
    const std::string t = core::ascii_lower(core::trim_white_space(
        std::string_view(*type).substr(0, std::string_view(*type).find(';'))));
    if (t == "image/png") {
      declared = ImageKind::Png;
    } else if (t == "image/jpeg" || t == "image/jpg") {
      declared = ImageKind::Jpeg;
    } else if (t == "image/webp") {
      declared = ImageKind::Webp;
    } else if (t == "image/svg+xml") {
      declared = ImageKind::Svg;
    }
  }
  if (!declared) {
    return std::unexpected(fmt::format("unsupported content type {}", debug_option(type)));
  }
  const auto detected = detect_kind(body);
  if (!detected) {
    return std::unexpected(std::string("content is not a supported image"));
  }
  if (*declared != *detected) {
    return std::unexpected(fmt::format("content type {} does not match the file ({})",
                                       mime_of(*declared), mime_of(*detected)));
  }
  if (*detected == ImageKind::Svg) {
    if (!core::is_valid_utf8(body)) {
      return std::unexpected(std::string("SVG is not valid UTF-8"));
    }
  } else {
    const auto dims = image_dimensions(*detected, body);
    if (!dims) {
      return std::unexpected(std::string("cannot read image dimensions"));
    }
    const auto [w, h] = *dims;
    // 4096 is still accepted on either side. The limit bounds what a small compressed file can
    // unfold to when it is shown.
    if (w == 0 || h == 0 || w > 4096 || h > 4096) {
      return std::unexpected(fmt::format("image is {}\u00d7{}", w, h));
    }
  }
  return fmt::format("data:{};base64,{}", mime_of(*detected), models::base64_encode(body));
}

IconFetchEnv icon_fetch_env(const core::ServiceEndpoints& endpoints) {
  IconFetchEnv env;
  env.resolve = &system_resolve;
  env.address_allowed = [](const std::string& a) { return is_public_ip(a); };
  if (!endpoints.deeplink_icon_hosts.empty()) {
    // "host=address address,host=address": fixed answers instead of the system resolver.
    std::map<std::string, std::vector<std::string>> fixed;
    // An entry without "=" is skipped. One with nothing after it still creates an empty list,
    // which the fetch reports as no addresses rather than as a failed lookup.
    for (const auto& entry : link_endpoint_list(endpoints.deeplink_icon_hosts)) {
      const std::size_t eq = entry.find('=');
      if (eq == std::string::npos) {
        continue;
      }
      auto& list = fixed[core::ascii_lower(entry.substr(0, eq))];
      std::string_view rest = std::string_view(entry).substr(eq + 1);
      // Splits at single spaces; a space at position 0 comes from a doubled or leading one and
      // adds no empty address.
      while (!rest.empty()) {
        const std::size_t sp = rest.find(' ');
        if (sp != 0) {
          list.emplace_back(rest.substr(0, sp));
        }
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      }
    }
    env.resolve = [fixed](const std::string& host)
        -> std::expected<std::vector<std::string>, std::string> {
      auto it = fixed.find(host);
      if (it == fixed.end()) {
        return std::unexpected(std::string("Name or service not known"));
      }
      return it->second;
    };
  }
  if (!endpoints.deeplink_icon_allowed_addresses.empty()) {
    auto extra = link_endpoint_list(endpoints.deeplink_icon_allowed_addresses);
    // Widens the public-address policy, never narrows it. The comparison is by exact text, so an
    // extra address has to be spelled the way the resolver returns it, for example "::1" in its
    // short form.
    env.address_allowed = [extra](const std::string& a) {
      return is_public_ip(a) || std::find(extra.begin(), extra.end(), a) != extra.end();
    };
  }
  if (!endpoints.deeplink_icon_port.empty()) {
    std::uint16_t port = 0;
    const std::string& p = endpoints.deeplink_icon_port;
    // Zero, text without a leading number, or a value above 65535 leaves the default 443 in place.
    if (auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
        ec == std::errc{} && port != 0) {
      env.port = port;
    }
  }
  env.ca_file = endpoints.deeplink_icon_ca_file;
  return env;
}

std::expected<std::string, std::string> fetch_icon_data_url(const IconFetchEnv& env,
                                                            std::string_view url) {
  const Clock::time_point deadline = Clock::now() + env.limit;
  auto gated = parse_public_https_url(url);
  if (!gated) {
    return std::unexpected(std::string("URL is not an allowed https address"));
  }
  core::WebUrl current = std::move(*gated);
  for (int pass = 0;; ++pass) {
    // Passes 0 to 3 each make a request, so three redirects are followed and a fourth is refused.
    if (pass == 4) {
      return std::unexpected(std::string("too many redirects"));
    }
    if (current.host_kind != core::UrlHostKind::Domain) {
      return std::unexpected(std::string("host is not a domain"));
    }
    const std::string host = current.host;
    auto addresses = resolve_before(env, host, deadline);
    if (!addresses) {
      if (addresses.error() == kTimedOut) {
        return std::unexpected(addresses.error());
      }
      return std::unexpected(fmt::format("DNS lookup failed: {}", addresses.error()));
    }
    if (addresses->empty()) {
      return std::unexpected(std::string("DNS returned no addresses"));
    }
    // One refused address refuses the whole host, because all of them are pinned below and libcurl
    // may connect to any one.
    for (const auto& a : *addresses) {
      if (!env.address_allowed(a)) {
        return std::unexpected(fmt::format("{} resolves to non-public address {}", host, a));
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a whole millisecond rounds to 0, and libcurl reads a timeout of 0 as no limit, so
    // this must return before the value is passed on.
    if (left.count() <= 0) {
      return std::unexpected(std::string(kTimedOut));
    }
    CurlHandle h;
    if (h.e == nullptr) {
      return std::unexpected(std::string("failed to build client: curl_easy_init failed"));
    }
    // The other port goes into a copy. If current carried it, a relative redirect would inherit it
    // and parse_public_https_url would refuse the result.
    core::WebUrl target = current;
    if (env.port != 443) {
      target.port = env.port;
    }
    const std::string request_url = target.text();
    // Builds "host:port:address,address" with IPv6 addresses in brackets. Host and port must equal
    // those of the request URL; otherwise the entry does not apply and libcurl looks the name up
    // again, possibly getting addresses that were not checked.
    std::string pinned = host + ":" + std::to_string(env.port) + ":";
    for (std::size_t i = 0; i < addresses->size(); ++i) {
      const std::string& a = (*addresses)[i];
      pinned += (i == 0 ? "" : ",") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
    h.resolve = curl_slist_append(nullptr, pinned.c_str());
    h.headers = curl_slist_append(nullptr, "Accept: image/png,image/jpeg,image/webp,image/svg+xml");
    char errbuf[CURL_ERROR_SIZE] = {};
    Hop hop;
    const std::string agent = std::string("Tallowby/") + core::kAppVersion;
    curl_easy_setopt(h.e, CURLOPT_URL, request_url.c_str());
    curl_easy_setopt(h.e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h.e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects come back to this loop, so that their targets pass the URL gate and the address
    // check like the first URL.
    curl_easy_setopt(h.e, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy also overrides the proxy environment variables. A proxy could resolve the
    // host by itself, which would make the pinned addresses meaningless.
    curl_easy_setopt(h.e, CURLOPT_PROXY, "");
    curl_easy_setopt(h.e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h.e, CURLOPT_RESOLVE, h.resolve);
    curl_easy_setopt(h.e, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(h.e, CURLOPT_USERAGENT, agent.c_str());
    // Keeps libcurl from using signals for timeouts, which do not go well with several threads.
    curl_easy_setopt(h.e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h.e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h.e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h.e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h.e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h.e, CURLOPT_WRITEDATA, &hop);
    if (!env.ca_file.empty()) {
      curl_easy_setopt(h.e, CURLOPT_CAINFO, env.ca_file.c_str());
    }
    const CURLcode rc = curl_easy_perform(h.e);
    // Tested before the result code, because a callback that stops the transfer shows up there as
    // a mere write error.
    if (hop.too_large) {
      return std::unexpected(std::string("response is larger than 256 KB"));
    }
    if (rc != CURLE_OK) {
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        return std::unexpected(std::string(kTimedOut));
      }
      const std::string why = error_chain_text(rc, errbuf, request_url);
      if (hop.headers_done) {
        return std::unexpected(fmt::format("failed to read body: {}", why));
      }
      return std::unexpected(fmt::format("request failed: {}", why));
    }
    if (hop.status >= 300 && hop.status <= 399) {
      auto location = header_of(hop, "location");
      if (!location || !visible_ascii_or_tab(*location)) {
        return std::unexpected(std::string("redirect without a Location"));
      }
      // The views below point into these texts.
      const std::string location_text = *location;
      const std::string base_text = current.text();
      auto ref = boost::urls::parse_uri_reference(location_text);
      auto base = boost::urls::parse_uri(base_text);
      if (!ref || !base) {
        return std::unexpected(std::string("redirect Location is not a URL"));
      }
      boost::urls::url resolved;
      if (auto r = boost::urls::resolve(*base, *ref, resolved); !r) {
        return std::unexpected(std::string("redirect Location is not a URL"));
      }
      // The resolved target meets the same rules as the link's own address, so a redirect to http,
      // to an IP address or to another port ends the fetch.
      auto next = parse_public_https_url(std::string_view(resolved.buffer()));
      if (!next) {
        return std::unexpected(std::string("redirect target is not allowed"));
      }
      current = std::move(*next);
      continue;
    }
    if (hop.status >= 200 && hop.status <= 299) {
      std::optional<std::string> type = header_of(hop, "content-type");
      // A value with unusual bytes is treated as absent, so image_to_data_url refuses it with
      // "None" instead of repeating the bytes in its message.
      if (type && !visible_ascii_or_tab(*type)) {
        type.reset();
      }
      return image_to_data_url(type, hop.body);
    }
    // The status was read from three digits, so it fits.
    return std::unexpected(
        "HTTP " + tallowby::proxy::status_with_reason(static_cast<std::uint16_t>(hop.status)));
  }
}

}  // namespace tallowby::services::deeplink
