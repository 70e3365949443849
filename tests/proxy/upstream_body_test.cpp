#include "proxy/upstream_body.hpp"

#include "proxy/body_budget.hpp"
#include "proxy_fixture.hpp"

namespace tallowby::proxy {
namespace {

// A body that yields `pieces` in turn and records the budget in use at each pull.
UpstreamBody pieces_of(std::vector<std::string> pieces, std::optional<std::uint64_t> announced,
                       const BodyBudget* budget, std::vector<std::uint64_t>* seen) {
  auto next = std::make_shared<std::size_t>(0);
  UpstreamBody body;
  body.announced_length = announced;
  body.stream = [pieces = std::move(pieces), next, budget,
                 seen]() -> awaitable<std::optional<BodyItem>> {
    if (budget != nullptr) {
      seen->push_back(budget->in_use());
    }
    if (*next >= pieces.size()) {
      co_return std::nullopt;
    }
    co_return BodyItem(pieces[(*next)++]);
  };
  return body;
}

class CollectBodyTest : public testing::RuntimeTest {};

TEST_F(CollectBodyTest, AnnouncedLengthIsAHintTheBytesDecide) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<std::uint64_t> announced;
    std::uint64_t limit;
    std::uint64_t budget;
    std::vector<std::uint64_t> in_use;  // at each pull
    std::optional<std::string> error;
  };
  const std::string a(3000, 'a');
  const std::string b(2000, 'b');
  const Case cases[] = {
      {"announced and sent alike: counted before the first byte",
       {a, b},
       5000,
       1 << 20,
       1 << 20,
       {5000, 5000, 5000},
       std::nullopt},
      {"more than announced: counted as it comes",
       {a, b},
       4000,
       1 << 20,
       1 << 20,
       {4000, 4000, 5000},
       std::nullopt},
      {"less than announced", {a}, 5000, 1 << 20, 1 << 20, {5000, 5000}, std::nullopt},
      {"nothing announced", {a, b}, std::nullopt, 1 << 20, 1 << 20, {0, 3000, 5000}, std::nullopt},
      {"announced beyond the limit: the limit still ends the body",
       {a, b},
       9000,
       4000,
       1 << 20,
       {0, 3000},
       "上游响应体超过大小上限: 5000 字节"},
      {"budget cannot spare the announced length: read as it comes until it runs out",
       {a, b},
       5000,
       1 << 20,
       4000,
       {0, 3000},
       "内部错误: buffered body budget exhausted"},
  };
  for (const Case& c : cases) {
    BodyBudget budget(c.budget);
    std::vector<std::uint64_t> seen;
    auto got = run(
        collect_upstream_body(pieces_of(c.pieces, c.announced, &budget, &seen), c.limit, &budget));
    EXPECT_EQ(seen, c.in_use) << c.name;
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().display(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    std::string whole;
    for (const auto& p : c.pieces) {
      whole += p;
    }
    EXPECT_EQ(got->bytes, whole) << c.name;
    EXPECT_EQ(budget.in_use(), c.in_use.back()) << c.name << ": held with the bytes";
    got->reservation.reset();
    EXPECT_EQ(budget.in_use(), 0u) << c.name;
  }
}

TEST_F(CollectBodyTest, ReadErrorAndLimitEndTheCollection) {
  // A connection that breaks after the first piece.
  auto pulls = std::make_shared<int>(0);
  UpstreamBody broken;
  broken.stream = [pulls]() -> awaitable<std::optional<BodyItem>> {
    if ((*pulls)++ == 0) {
      co_return BodyItem(std::string("partial"));
    }
    co_return BodyItem(std::unexpected(std::string("connection reset by peer")));
  };
  auto failed = run(collect_upstream_body(std::move(broken), 1 << 20, nullptr));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ProxyErrorKind::ForwardFailed);
  EXPECT_EQ(failed.error().message, "Failed to read response body: connection reset by peer");

  struct Case {
    const char* name;
    UpstreamBody body;
    std::optional<std::uint64_t> too_large;  // the size reported, when it fails
  };
  UpstreamBody exact;
  exact.buffered = std::string(25, 'x');
  UpstreamBody over;
  over.buffered = std::string(26, 'x');
  Case cases[] = {
      {"buffered, exactly the limit", std::move(exact), std::nullopt},
      {"buffered, one byte over", std::move(over), 26},
      {"streamed 3 x 10 over 25: the sum at the third piece",
       pieces_of({std::string(10, 'a'), std::string(10, 'b'), std::string(10, 'c')},
                 std::nullopt, nullptr, nullptr),
       30},
  };
  for (Case& c : cases) {
    auto got = run(collect_upstream_body(std::move(c.body), 25, nullptr));
    if (!c.too_large) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->bytes.size(), 25u) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, ProxyErrorKind::UpstreamBodyTooLarge) << c.name;
    EXPECT_EQ(got.error().bytes, *c.too_large) << c.name;
  }
}

TEST(HopByHopHeaders, FixedNamesAndTheNamesConnectionListsGo) {
  struct Case {
    const char* name;
    HeaderList in;
    HeaderList out;
  };
  const Case cases[] = {
      {"every fixed name, in any case",
       {{"Connection", "close"}, {"Keep-Alive", "timeout=5"}, {"Proxy-Authenticate", "Basic"},
        {"PROXY-AUTHORIZATION", "x"}, {"proxy-connection", "close"}, {"TE", "trailers"},
        {"Trailer", "x-sum"}, {"trailers", "x"}, {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"}, {"x-kept", "1"}},
       {{"x-kept", "1"}}},
      {"listed names go with every value, from every connection header",
       {{"connection", "X-One , x-two"}, {"x-one", "a"}, {"X-Two", "b"}, {"x-one", "c"},
        {"Connection", "x-three"}, {"x-three", "d"}, {"x-four", "e"}},
       {{"x-four", "e"}}},
      {"a value that is not visible text lists nothing",
       {{"connection", "x-one, \x01x-two"}, {"x-one", "a"}, {"x-two", "b"}},
       {{"x-one", "a"}, {"x-two", "b"}}},
      {"a value with bytes above ASCII lists nothing",
       {{"connection", "x-one, caf\xC3\xA9"}, {"x-one", "a"}},
       {{"x-one", "a"}}},
      {"pieces that are not header names are dropped, the others count",
       {{"connection", "x one, x@two, , (x-three), x-four"}, {"x one", "a"}, {"x@two", "b"},
        {"(x-three)", "c"}, {"x-four", "d"}},
       {{"x one", "a"}, {"x@two", "b"}, {"(x-three)", "c"}}},
      {"no hop-by-hop header: unchanged",
       {{"content-type", "application/json"}, {"x-request-id", "r"}},
       {{"content-type", "application/json"}, {"x-request-id", "r"}}},
  };
  for (const Case& c : cases) {
    HeaderList headers = c.in;
    strip_hop_by_hop_headers(headers);
    EXPECT_EQ(headers, c.out) << c.name;
  }
}

TEST(AnnouncedBodyLength, ContentLengthUnlessTransferEncodingFrames) {
  struct Case {
    HeaderList headers;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {{{"Content-Length", "1234"}}, 1234},
      {{{"content-length", " 7 "}}, 7},
      {{{"Content-Length", "12x"}}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      {{{"Content-Length", "99999999999999999999999"}}, std::nullopt},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(announced_body_length(c.headers), c.length)
        << (c.headers.empty() ? "" : c.headers.back().value);
  }
}

TEST(ContentTypeTests, MediaTypesAreReadWithoutRegardToCase) {
  struct Case {
    std::optional<std::string> content_type;
    bool json, event_stream, starts_as_event_stream;
  };
  const Case cases[] = {
      {"application/json", true, false, false},
      {"Application/JSON; charset=utf-8", true, false, false},
      {"application/problem+json", true, false, false},
      {"application/vnd.api+JSON ;v=1", true, false, false},
      {"application/jsonl", false, false, false},
      {"text/json", false, false, false},
      {"+json", true, false, false},
      {"json", false, false, false},
      {"text/event-stream; charset=utf-8", false, true, true},
      {"application/x; note=text/event-stream", false, true, false},
      {"application/json\x01", false, false, false},
      {std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    HeaderList headers;
    if (c.content_type) {
      headers.push_back({"Content-Type", *c.content_type});
    }
    const std::string name = c.content_type.value_or("(none)");
    EXPECT_EQ(is_json_content_type(headers), c.json) << name;
    EXPECT_EQ(is_event_stream(headers), c.event_stream) << name;
    EXPECT_EQ(starts_as_event_stream(headers), c.starts_as_event_stream) << name;
  }
}

}  // namespace
}  // namespace tallowby::proxy
