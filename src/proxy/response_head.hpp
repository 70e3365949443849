#pragma once
// The head of an answer to a tool as one text, for a write that sends it with the body: the
// answer's headers are copied once, with no header map or serializer in between.
// Also an HTTP status with its reason phrase, as every message and log line shows one.

#include <cstdint>
#include <optional>
#include <string>

#include "proxy/upstream_body.hpp"

namespace tallowby::proxy {

// The status line ("HTTP/1.1 200 OK"); `headers` in order without their framing ones
// (Content-Length, Transfer-Encoding, Connection, Keep-Alive, any case); "Connection: close" for
// an HTTP/1.1 answer that ends the connection, "Connection: keep-alive" for an HTTP/1.0 one that
// keeps it; then "Content-Length: n" when `content_length` is given, else
// "Transfer-Encoding: chunked"; the blank line last. A header line with CR or LF in its name or
// value is left out: it would end the head early.
std::string encode_response_head(std::uint16_t status, unsigned version, const HeaderList& headers,
                                 bool keep_alive, std::optional<std::uint64_t> content_length);

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_with_reason(std::uint16_t status);

// The framing headers an answer's own headers never carry to the tool.
bool is_framing_header(std::string_view name);

}  // namespace tallowby::proxy
