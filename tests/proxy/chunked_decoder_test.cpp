#include "proxy/raw_client/chunked.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowby::proxy::raw_client {
namespace {

struct Outcome {
  std::string data;
  std::string rest;  // what follows the body, left unread
  bool done = false;
  std::string error;
  bool over_limit = false;
};

// Feeds `body` in pieces of `piece` bytes into rooms of `room` bytes, as a reader would.
Outcome decode(std::string_view body, std::size_t piece, std::size_t room) {
  ChunkedDecoder d;
  Outcome o;
  std::string pending;
  std::size_t fed = 0;
  while (true) {
    if (pending.empty() || d.done()) {
      if (fed == body.size() || d.done() || !d.error().empty()) break;
      const std::size_t n = std::min(piece, body.size() - fed);
      pending.append(body.substr(fed, n));
      fed += n;
    }
    std::string out(room, '\0');
    const auto step = d.decode(pending, out.data(), out.size());
    o.data.append(out, 0, step.produced);
    pending.erase(0, step.used);
    if (!d.error().empty() || d.done()) break;
    if (step.used == 0 && step.produced == 0 && fed == body.size()) break;
  }
  o.done = d.done();
  o.error = std::string(d.error());
  o.over_limit = d.over_limit();
  o.rest = pending + std::string(body.substr(fed));
  return o;
}

std::string many_lines(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += "T: " + std::to_string(i) + "\r\n";
  }
  return out;
}

TEST(ChunkedDecoderTest, DecodesWholeOrInAnyPieces) {
  struct Case {
    std::string body, data, rest;
  };
  const Case cases[] = {
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", ""},
      {"3;name=value\r\nabc\r\n0\r\n\r\n", "abc", ""},
      {"3 ;x\r\nabc\r\n0;last\r\n\r\n", "abc", ""},
      {"A\r\n0123456789\r\nf\r\n" + std::string(15, 'z') + "\r\n0\r\n\r\n",
       "0123456789" + std::string(15, 'z'), ""},
      {"1\r\na\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n", "a", ""},
      // Trailers up to their bounds, all lines together and how many.
      {"1\r\na\r\n0\r\nX: " + std::string(kTrailerLimit - 3, 't') + "\r\n\r\n", "a", ""},
      {"1\r\na\r\n0\r\n" + many_lines(kTrailerLineLimit) + "\r\n", "a", ""},
      {"2\r\nab\r\n0\r\n\r\nHTTP/1.1 200 OK", "ab", "HTTP/1.1 200 OK"},
      {"0\r\n\r\n", "", ""},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {c.body.size(), std::size_t{1}, std::size_t{3}}) {
      for (std::size_t room : {std::size_t{1}, std::size_t{4}, std::size_t{1024}}) {
        SCOPED_TRACE(testing::Message() << c.body << " piece " << piece << " room " << room);
        const Outcome o = decode(c.body, piece, room);
        EXPECT_TRUE(o.done);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.data, c.data);
        EXPECT_EQ(o.rest, c.rest);
      }
    }
  }
}

TEST(ChunkedDecoderTest, RefusesBrokenFraming) {
  struct Case {
    std::string body, error;
  };
  const Case cases[] = {
      {"x\r\n", "bad chunk size"},
      {"\r\n", "bad chunk size"},
      {"3\nabc\r\n", "bad chunk size"},
      {"3\r\nabcX\r\n", "bad chunk data end"},
      {"3\r\nabc\rX", "bad chunk data end"},
      {"3\rX", "bad chunk line end"},
      {"11111111111111111\r\n", "chunk size overflow"},
      {"3;a\nb\r\n", "bad chunk extension"},
      {"3;" + std::string(5000, 'e') + "\r\n", "chunk extension too long"},
      {"0\r\nX: 1\nY\r\n", "bad trailer line end"},
      {"0\r\n\rX", "bad chunked body end"},
      {"0\r\nX: " + std::string(70000, 't') + "\r\n\r\n", "trailers too long"},
      {"0\r\nX: " + std::string(kTrailerLimit - 3, 't') + "\r\nY", "trailers too long"},
      {"0\r\n" + many_lines(kTrailerLineLimit + 1) + "\r\n", "too many trailers"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {c.body.size(), std::size_t{1}}) {
      SCOPED_TRACE(testing::Message() << c.error << " piece " << piece);
      const Outcome o = decode(c.body, piece, 64);
      EXPECT_FALSE(o.done);
      EXPECT_EQ(o.error, c.error);
      // A bound passed is told apart from broken framing.
      EXPECT_EQ(o.over_limit, c.error.starts_with("trailers") || c.error.starts_with("too many"));
    }
  }
}

}  // namespace
}  // namespace tallowby::proxy::raw_client
