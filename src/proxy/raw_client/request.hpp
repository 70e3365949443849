#pragma once
// The raw HTTP/1.1 client's pure parts: the request head writer that keeps the tool's header
// names in their written case and order, the head check that refuses line breaks and NUL, the
// resend decision after a failed attempt, and the CONNECT tunnel's text handling.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/error.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::raw_client {

// One entry per header line of the tool's request as it arrived, in arrival order.
struct HeaderCase {
  std::string lower;    // the name in lower case
  std::string written;  // the name as written
  bool operator==(const HeaderCase&) const = default;
};
using OriginalHeaderCases = std::vector<HeaderCase>;

// Scans the first bytes of a connection (at most 8 KiB are looked at) for the header names of
// the first request head, as written. A partial head or a malformed line keeps what came
// before it; at most 128 names; anything that is not an HTTP/1 head (the HTTP/2 preface) gives
// an empty list.
OriginalHeaderCases capture_header_cases(std::string_view first_bytes);
inline constexpr std::size_t kHeaderCasePeekBytes = 8192;

// ForwardFailed "Refusing to send a request head containing CR, LF or NUL (…)" naming the
// method, the target or the header name (never a value); nothing when the head is clean.
std::optional<ProxyError> check_request_head(std::string_view method, std::string_view target,
                                             const HeaderList& headers);

// The request line and headers: first the record's names in their written case and order
// (each taking the next unwritten value of its name), then every other name in lower case;
// values of a recorded name beyond the record's count are dropped. "Content-Length" is added
// when absent. Ends with the blank line; the body goes after it unchanged.
std::string encode_raw_request_head(std::string_view method, std::string_view target,
                                    const HeaderList& headers, const OriginalHeaderCases* cases,
                                    std::size_t body_size);

// Where an attempt failed, for the decision whether the request may go out again.
enum class FailStage : std::uint8_t {
  Setup,            // connect, TLS, tunnel: nothing was written
  Write,            // the request was not fully written
  BeforeFirstByte,  // written, no byte of the answer came
  AfterFirstByte,   // part of the answer came
};
enum class Resend : std::uint8_t { RetryNewConnection, Fallback, Final };
// A reused connection is tried again on a new one only when the answer failed before its first
// byte (or the write failed, through a proxy only when nothing went out); a new connection falls
// back to the standard client only when the request never fully left and no proxy is used.
// Anything later could have reached the upstream already: final.
Resend resend_decision(FailStage stage, bool reused, bool via_proxy, bool any_byte_written);

// Bytes with "%XX" decoded (other "%" kept), read as UTF-8 with bad sequences replaced.
std::string percent_decode_lossy(std::string_view text);
// Standard padded base64 of "user:password".
std::string basic_proxy_credentials(std::string_view user_colon_password);

// The verdict on a CONNECT status line: nothing when the tunnel is accepted (200).
std::optional<ProxyError> connect_status_verdict(std::string_view status_line);

// Splits a CONNECT answer into lines under a byte budget (16 KiB by default).
class ConnectLineReader {
 public:
  explicit ConnectLineReader(std::size_t budget = 16384) : budget_(budget) {}
  // Feeds bytes; empty `bytes` means the end of the stream.
  void feed(std::string_view bytes);
  bool eof() const { return eof_; }
  // A full line (with its line feed), nothing when more bytes are needed, or an error.
  std::expected<std::optional<std::string>, ProxyError> next_line();
  // Bytes after the last line taken (the start of the tunnelled stream).
  std::string take_rest() { return std::move(buffer_); }

 private:
  std::string buffer_;
  std::size_t budget_;
  bool eof_ = false;
};

// After feeding lines of an answer: running the whole CONNECT answer check. Status line and
// up to 64 header lines; nothing more is needed once it reports done.
class ConnectAnswer {
 public:
  // Feeds one line (nullopt = end of stream). Returns true when the answer is complete.
  std::expected<bool, ProxyError> line(const std::optional<std::string>& line);

 private:
  bool status_seen_ = false;
  int header_lines_ = 0;
};

}  // namespace tallowby::proxy::raw_client
