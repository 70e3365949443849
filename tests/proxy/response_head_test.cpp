/*
 * Checks the response head that the proxy encodes by hand, byte for byte, against the head
 * Boost.Beast's serializer writes for the same answer. The reference is built from the same
 * status, version, headers, keep-alive flag and length, so a difference in order, spelling or
 * framing fails the comparison. Further tests pin the treatment of header lines containing line
 * breaks and the text shown for a status.
 */
#include "proxy/response_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace tallowby::proxy {
namespace {

namespace http = boost::beast::http;

// The head the general-purpose serializer writes for the same answer, framing headers dropped
// as the server drops them.
std::string serializer_head(std::uint16_t status, unsigned version, const HeaderList& headers,
                            bool keep_alive, std::optional<std::uint64_t> length) {
  // The cast lets codes without a named enumerator, such as 529, into the message.
  http::response<http::empty_body> m{static_cast<http::status>(status), version};
  for (const auto& h : headers) {
    // insert keeps repeated names, which set would replace; both set-cookie lines have to survive.
    if (!is_framing_header(h.name)) m.insert(h.name, h.value);
  }
  // Fields are written in the order they were added, so Connection must be set after the copied
  // headers and before the length or chunked field.
  m.keep_alive(keep_alive);
  if (length) {
    m.content_length(*length);
  } else {
    m.chunked(true);
  }
  http::response_serializer<http::empty_body> sr(m);
  // Splitting makes the serializer stop after the header, so the loop gathers no body or chunk
  // bytes.
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      // Without consuming what was just copied, next would offer the same buffers again and the
      // loop would not end.
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}

TEST(ResponseHeadTest, WritesWhatTheGeneralSerializerWrites) {
  // The framing headers come in mixed case and with values that fit none of the cases, such as
  // length 99, so one that slips through shows.
  const HeaderList upstream{{"Content-Type", "application/json"},
                            {"x-request-id", "req_1"},
                            {"Content-Length", "99"},
                            {"Connection", "keep-alive"},
                            {"transfer-encoding", "chunked"},
                            {"Keep-Alive", "timeout=5"},
                            {"set-cookie", "a=1"},
                            {"set-cookie", "b=2"}};
  struct Case {
    std::uint16_t status;
    unsigned version;
    bool keep_alive;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {200, 11, true, 1234}, {200, 11, false, 0},     {404, 11, true, 17},
      {503, 10, true, 5},    {200, 10, false, 5},     {200, 11, true, std::nullopt},
      {529, 11, false, 3},   {599, 11, true, 1},      {204, 11, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " HTTP/" << c.version << " keep-alive "
                                    << c.keep_alive);
    EXPECT_EQ(encode_response_head(c.status, c.version, upstream, c.keep_alive, c.length),
              serializer_head(c.status, c.version, upstream, c.keep_alive, c.length));
  }
}

TEST(ResponseHeadTest, LeavesOutHeaderLinesThatWouldEndTheHeadEarly) {
  // A line break in either the value or the name drops the whole line; nothing is trimmed or
  // escaped, and the header before them stays.
  const HeaderList headers{{"x-ok", "1"}, {"x-bad", "a\r\nInjected: yes"}, {"x\nbad", "2"}};
  EXPECT_EQ(encode_response_head(200, 11, headers, true, 2),
            "HTTP/1.1 200 OK\r\nx-ok: 1\r\nContent-Length: 2\r\n\r\n");
}

// Messages show a status with its standard phrase; codes outside the standard list, even ones
// some servers use (444, 499, 599), get the placeholder.
TEST(ResponseHeadTest, StatusWithReasonUsesTheStandardPhrases) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {103, "103 Early Hints"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {306, "306 <unknown status code>"},
      {444, "444 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(status_with_reason(status), text);
  }
}

}  // namespace
}  // namespace tallowby::proxy
