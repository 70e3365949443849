#include "proxy/response_head.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>

#include "core/unicode.hpp"

namespace tallowby::proxy {
namespace {

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

std::string status_with_reason(std::uint16_t status) {
  namespace http = boost::beast::http;
  const http::status known = http::int_to_status(status);
  const std::string_view phrase =
      known == http::status::unknown ? "<unknown status code>" : http::obsolete_reason(known);
  std::string out = std::to_string(status);
  out.push_back(' ');
  out.append(phrase);
  return out;
}

bool is_framing_header(std::string_view name) {
  return core::ascii_iequals(name, "content-length") ||
         core::ascii_iequals(name, "transfer-encoding") ||
         core::ascii_iequals(name, "connection") || core::ascii_iequals(name, "keep-alive");
}

std::string encode_response_head(std::uint16_t status, unsigned version, const HeaderList& headers,
                                 bool keep_alive, std::optional<std::uint64_t> content_length) {
  namespace http = boost::beast::http;
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::size_t size = 48 + reason.size();
  for (const auto& h : headers) {
    size += h.name.size() + h.value.size() + 4;
  }
  std::string out;
  out.reserve(size);
  out.append("HTTP/");
  out.push_back(static_cast<char>('0' + version / 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
  out.push_back(' ');
  // Three digits, as a status is written on the wire.
  out.push_back(static_cast<char>('0' + status / 100 % 10));
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& h : headers) {
    if (is_framing_header(h.name) || has_line_break(h.name) || has_line_break(h.value)) {
      continue;
    }
    out.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  if (version >= 11 && !keep_alive) {
    out.append("Connection: close\r\n");
  } else if (version < 11 && keep_alive) {
    out.append("Connection: keep-alive\r\n");
  }
  if (content_length) {
    out.append("Content-Length: ");
    append_number(out, *content_length);
    out.append("\r\n");
  } else {
    out.append("Transfer-Encoding: chunked\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace tallowby::proxy
