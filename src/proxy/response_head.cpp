/*
 * Builds the text that opens an HTTP/1.x answer and the short status text used in messages.
 * encode_response_head makes one pass to size its buffer and a second to copy the headers, then
 * writes the connection and body framing lines itself from its arguments. Framing headers found in
 * the list are dropped on the way, so the arguments alone decide how the body is delimited. The
 * functions keep no state between calls. The two status texts draw on separate phrase tables:
 * Beast's for the wire, the local switch for status_with_reason.
 */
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
  // The largest 64-bit value has 20 digits, so the conversion always fits and ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// The standard phrase of a status; empty for a code without one.
std::string_view reason_phrase(std::uint16_t status) {
  // An empty result is the signal status_with_reason tests to put in its placeholder, so a new
  // case must not return an empty phrase.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace

std::string status_with_reason(std::uint16_t status) {
  const std::string_view phrase = reason_phrase(status);
  std::string out = std::to_string(status);
  out.push_back(' ');
  // A code outside the switch still shows its number: 299 becomes "299 <unknown status code>".
  out.append(phrase.empty() ? "<unknown status code>" : phrase);
  return out;
}

// A name missing here would be copied through by encode_response_head and could stand beside the
// line it writes itself, giving the client two conflicting framings.
bool is_framing_header(std::string_view name) {
  return core::ascii_iequals(name, "content-length") ||
         core::ascii_iequals(name, "transfer-encoding") ||
         core::ascii_iequals(name, "connection") || core::ascii_iequals(name, "keep-alive");
}

std::string encode_response_head(std::uint16_t status, unsigned version, const HeaderList& headers,
                                 bool keep_alive, std::optional<std::uint64_t> content_length) {
  namespace http = boost::beast::http;
  // The cast also accepts codes that have no enumerator; Beast then supplies a placeholder phrase.
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // Only an estimate to spare reallocations: skipped headers are counted too, and a longer head
  // simply makes the string grow.
  std::size_t size = 48 + reason.size();
  for (const auto& h : headers) {
    // The 4 covers the colon and blank after the name and the CR LF after the value.
    size += h.name.size() + h.value.size() + 4;
  }
  std::string out;
  out.reserve(size);
  out.append("HTTP/");
  // The version is major times ten plus minor, so 11 gives "1.1" and 10 gives "1.0".
  out.push_back(static_cast<char>('0' + version / 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
  out.push_back(' ');
  // Three digits, as a status is written on the wire.
  out.push_back(static_cast<char>('0' + status / 100 % 10));
  // For 404 the three steps give 4, 0 and 4; a status below 100 is padded with zeros.
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& h : headers) {
    // The whole line is dropped, not cleaned up. Repeated names are not merged, so several
    // Set-Cookie headers stay separate lines.
    if (is_framing_header(h.name) || has_line_break(h.name) || has_line_break(h.value)) {
      continue;
    }
    out.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  // HTTP/1.1 keeps a connection open by default and HTTP/1.0 closes it, so a line is written only
  // when the answer departs from its version's default.
  if (version >= 11 && !keep_alive) {
    out.append("Connection: close\r\n");
  } else if (version < 11 && keep_alive) {
    out.append("Connection: keep-alive\r\n");
  }
  // Tests presence, not value: a given 0 writes "Content-Length: 0" for an empty body. Without a
  // length, the caller must send the body in chunked form.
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
