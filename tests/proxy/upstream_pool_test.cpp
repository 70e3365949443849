/*
 * Checks how idle upstream connections are kept for reuse and which response headers allow it.
 * Fake connections carry an id and a fixed probe verdict, and the tests pass in the clock
 * readings, so order, age and eviction are checked without sockets or waiting. Checkin hands back
 * what it does not keep, and checkout moves unfit entries to a discard list, so the ids found
 * there show which connection was dropped. The allowance that track_response computes has the same
 * meaning as the one checkin takes: seconds of idle life, with 0 for no reuse.
 */
#include "proxy/upstream_pool.hpp"

#include <gtest/gtest.h>

#include "proxy/raw_client/raw_client.hpp"

namespace tallowby::proxy {
namespace {

using namespace std::chrono_literals;

// Answers each probe with the verdict given at construction, so a test decides which pooled
// entries look dead.
struct FakeConn : PooledConnection {
  explicit FakeConn(int id, ProbeVerdict v = ProbeVerdict::Idle) : id(id), verdict(v) {}
  ProbeVerdict probe() override { return verdict; }
  int id;
  ProbeVerdict verdict;
};

// A null pointer becomes -1, which no test uses as an id. The static_cast is valid only while the
// pool holds nothing but FakeConn objects.
int id_of(const std::unique_ptr<PooledConnection>& c) {
  return c ? static_cast<FakeConn*>(c.get())->id : -1;
}

// Puts both clocks at the same offset from their epochs; the expiry test builds its own PoolClock
// to move them apart.
PoolClock at(std::chrono::milliseconds t) {
  return {std::chrono::steady_clock::time_point(t), std::chrono::system_clock::time_point(t)};
}

const UpstreamPoolKey kA = upstream_pool_key("https", "a.example", std::nullopt, std::nullopt);
const UpstreamPoolKey kB = upstream_pool_key("https", "b.example", std::nullopt, std::nullopt);

// Ignores both the connections handed back and the reaper flag, so it suits only checkins whose
// evictions the test does not examine.
void put(UpstreamPool& pool, const UpstreamPoolKey& key, int id, PoolClock now,
         std::uint64_t allowance = kUnbounded, ProbeVerdict v = ProbeVerdict::Idle) {
  bool reaper = false;
  pool.checkin(key, std::make_unique<FakeConn>(id, v), true, allowance, now, reaper);
}

// An omitted port is filled in from the scheme, so "https" with and without 443 share idle
// connections. The proxy is part of the key because a connection made through one proxy must not
// serve a direct request or another proxy's.
TEST(UpstreamPoolKey, DefaultsAndProxyKeepRoutesApart) {
  EXPECT_EQ(upstream_pool_key("https", "h", std::nullopt, std::nullopt),
            upstream_pool_key("https", "h", 443, std::nullopt));
  EXPECT_EQ(upstream_pool_key("http", "h", std::nullopt, std::nullopt).port, 80);
  EXPECT_EQ(upstream_pool_key("ws", "h", std::nullopt, std::nullopt).port, 80);
  EXPECT_EQ(upstream_pool_key("", "h", std::nullopt, std::nullopt).port, 443);
  EXPECT_NE(upstream_pool_key("https", "h", 443, "http://p1:1"),
            upstream_pool_key("https", "h", 443, std::nullopt));
  EXPECT_NE(upstream_pool_key("https", "h", 443, "http://p1:1"),
            upstream_pool_key("https", "h", 443, "http://p2:1"));
}

// Entry 2 went in last and comes out first. The third checkout finds kA empty and leaves kB's
// entry alone, so one connection stays idle.
TEST(UpstreamPool, CheckoutIsLastInFirstOutPerKey) {
  UpstreamPool pool;
  put(pool, kA, 1, at(0ms));
  put(pool, kA, 2, at(1ms));
  put(pool, kB, 3, at(2ms));
  UpstreamPool::Discarded d;
  EXPECT_EQ(id_of(pool.checkout(kA, at(3ms), d)), 2);
  EXPECT_EQ(id_of(pool.checkout(kA, at(3ms), d)), 1);
  EXPECT_EQ(id_of(pool.checkout(kA, at(3ms), d)), -1);
  EXPECT_EQ(pool.idle_count(), 1u);
  EXPECT_TRUE(d.empty());
}

// The raw client's own pool keeps the same four per upstream as a pool made with the defaults.
TEST(UpstreamPool, FifthEntryOfAKeyEvictsItsOldest) {
  UpstreamPool fresh;
  // This pool is shared by the whole process, so it is emptied before and after: leftovers would
  // upset the counts, and a real connection must not reach the cast in id_of.
  UpstreamPool& program = raw_client::global_upstream_pool();
  (void)program.take_all();
  for (UpstreamPool* pool : {&fresh, &program}) {
    for (int i = 1; i <= 4; ++i) put(*pool, kA, i, at(std::chrono::milliseconds(i)));
    bool reaper = false;
    auto out = pool->checkin(kA, std::make_unique<FakeConn>(5), true, kUnbounded, at(5ms), reaper);
    ASSERT_EQ(out.size(), 1u) << (pool == &program ? "program's pool" : "fresh pool");
    EXPECT_EQ(id_of(out[0]), 1);
    EXPECT_EQ(pool->idle_count(kA), 4u);
  }
  (void)program.take_all();
}

// Sixteen keys with four entries each reach 64 without any key passing its own limit. The next
// checkin uses a key with no entries, so only the total limit can evict, and id 0, stored at
// 100ms, is the oldest.
TEST(UpstreamPool, SixtyFifthEntryEvictsTheOldestAcrossKeys) {
  UpstreamPool pool;
  int id = 0;
  for (int k = 0; k < 16; ++k) {
    auto key = upstream_pool_key("http", "h" + std::to_string(k), std::nullopt, std::nullopt);
    for (int i = 0; i < 4; ++i, ++id) put(pool, key, id, at(std::chrono::milliseconds(100 + id)));
  }
  ASSERT_EQ(pool.idle_count(), 64u);
  bool reaper = false;
  auto out = pool.checkin(kA, std::make_unique<FakeConn>(999), true, kUnbounded, at(500ms), reaper);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(id_of(out[0]), 0);
  EXPECT_EQ(pool.idle_count(), 64u);
}

// An entry expires once either clock shows 30s of age, the limit itself included. Starting at 100s
// leaves room for the wall clock to go back 5s, which must not expire the entry.
TEST(UpstreamPool, ExpiryByEitherClockAndABackwardWallClock) {
  struct Case {
    const char* name;
    std::chrono::milliseconds mono, wall;
    bool expired;
  };
  const Case cases[] = {
      {"fresh", 29s, 29s, false},
      {"monotonic reached", 30s, 1s, true},
      {"wall reached", 1s, 30s, true},
      {"wall went back", 1s, -5s, false},
  };
  for (const auto& c : cases) {
    UpstreamPool pool;
    put(pool, kA, 1, at(100s));
    UpstreamPool::Discarded d;
    PoolClock now{std::chrono::steady_clock::time_point(100s + c.mono),
                  std::chrono::system_clock::time_point(100s + c.wall)};
    auto got = pool.checkout(kA, now, d);
    EXPECT_EQ(got == nullptr, c.expired) << c.name;
    EXPECT_EQ(d.size(), c.expired ? 1u : 0u) << c.name;
  }
}

// The allowance is in seconds and undercuts the default of 30s: with 4, the entry is gone at
// exactly 4000ms and still served at 3999ms.
TEST(UpstreamPool, KeepAliveAllowanceShortensTheTimeToLive) {
  UpstreamPool pool;
  put(pool, kA, 1, at(0ms), /*allowance=*/4);
  UpstreamPool::Discarded d;
  EXPECT_EQ(pool.checkout(kA, at(4s), d), nullptr);
  put(pool, kA, 2, at(0ms), 4);
  EXPECT_EQ(id_of(pool.checkout(kA, at(3999ms), d)), 2);
}

// Entry 2 is newest and so is probed first; its bad verdict sends it to the discard list, and the
// same checkout goes on to entry 1.
TEST(UpstreamPool, ProbeVerdictsDiscardAndTheSearchGoesOn) {
  for (auto v : {ProbeVerdict::Closed, ProbeVerdict::PendingBytes, ProbeVerdict::ReadError}) {
    UpstreamPool pool;
    put(pool, kA, 1, at(0ms));
    put(pool, kA, 2, at(1ms), kUnbounded, v);
    UpstreamPool::Discarded d;
    EXPECT_EQ(id_of(pool.checkout(kA, at(2ms), d)), 1);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(id_of(d[0]), 2);
  }
}

TEST(UpstreamPool, NotReusableIsHandedBackAndTheReaperStartsOnce) {
  UpstreamPool pool(UpstreamPoolLimits{.ttl = 2ms});
  bool reaper = false;
  auto out = pool.checkin(kA, std::make_unique<FakeConn>(1), false, kUnbounded, at(0ms), reaper);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(reaper);
  // An allowance of 0 refuses the connection even though it is passed as reusable.
  out = pool.checkin(kA, std::make_unique<FakeConn>(2), true, 0, at(0ms), reaper);
  EXPECT_EQ(out.size(), 1u);
  pool.checkin(kA, std::make_unique<FakeConn>(3), true, kUnbounded, at(0ms), reaper);
  EXPECT_TRUE(reaper);
  // The flag is set only by the checkin that calls for a reaper, and is cleared here because one
  // is already due.
  pool.checkin(kA, std::make_unique<FakeConn>(4), true, kUnbounded, at(0ms), reaper);
  EXPECT_FALSE(reaper);
  EXPECT_EQ(pool.reaper_interval(), 1ms);
  bool empty = false;
  // Both entries were stored at 0ms, so at 2ms their age equals the ttl. Once the purge reports
  // the pool empty, the next kept connection asks for a reaper again.
  EXPECT_EQ(pool.purge_expired(at(2ms), empty).size(), 2u);
  EXPECT_TRUE(empty);
  pool.checkin(kA, std::make_unique<FakeConn>(5), true, kUnbounded, at(3ms), reaper);
  EXPECT_TRUE(reaper);
}

// Blanks, letter case and a plus sign are accepted; a minus sign, a unit, a missing number or an
// overflow is not. An unusable second header leaves the first one's 10 in force, also when a
// control character spoils it.
TEST(KeepAliveTimeout, ParameterAndValues) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {{"max=100, TIMEOUT = 20"}, 20},       {{"timeout=+7"}, 7},
      {{"timeout=-7"}, std::nullopt},        {{"timeout=7s"}, std::nullopt},
      {{"timeout=+"}, std::nullopt},         {{"timeout=99999999999999999999999"}, std::nullopt},
      {{"timeout=10", "timeout=5"}, 5},      {{"timeout=10", "timeout=x"}, 10},
      {{"timeout=10", "timeout=5\x01"}, 10},
  };
  for (const auto& c : cases) {
    HeaderList h;
    for (const auto& v : c.values) h.push_back({"Keep-Alive", v});
    EXPECT_EQ(find_keep_alive_timeout(h), c.want) << c.values.front();
  }
}

// Whole comma-separated tokens are compared, trimmed and without regard to case, so "closed" and
// "close-notify" do not count.
TEST(ConnectionClose, TokenAnywhereInAValue) {
  struct Case {
    const char* value;
    bool close;
  };
  for (auto c : {Case{"keep-alive, Close", true}, Case{"closed", false},
                 Case{"close-notify", false}, Case{" close ", true}, Case{"close\x7f", false}}) {
    EXPECT_EQ(connection_close_requested({{"Connection", c.value}}), c.close) << c.value;
  }
}

TEST(TrackResponse, Table) {
  struct Case {
    const char* name;
    std::uint16_t status;
    unsigned version;
    HeaderList headers;
    const char* method;
    std::uint64_t want;
  };
  const HeaderList len{{"Content-Length", "2"}};
  // Without a length or a final chunked coding the body ends only when the connection does, so
  // reuse is refused, except for HEAD, 204 and 304, which carry no body. A timeout of 5 gives 4,
  // one second of margin; 1 gives 0, and 0 stays 0 rather than wrapping the unsigned value.
  const Case cases[] = {
      {"length", 200, 11, len, "POST", kUnbounded},
      {"chunked last", 200, 11, {{"Transfer-Encoding", "gzip, chunked"}}, "POST", kUnbounded},
      {"chunked not last", 200, 11, {{"Transfer-Encoding", "chunked, gzip"}}, "POST", 0},
      {"no framing", 200, 11, {}, "POST", 0},
      {"head without framing", 200, 11, {}, "HEAD", kUnbounded},
      {"204 without framing", 204, 11, {}, "GET", kUnbounded},
      {"304 without framing", 304, 11, {}, "GET", kUnbounded},
      {"101", 101, 11, len, "GET", 0},
      {"connect 200", 200, 11, len, "CONNECT", 0},
      {"connect 407", 407, 11, len, "CONNECT", kUnbounded},
      {"close", 200, 11, {{"Content-Length", "2"}, {"Connection", "close"}}, "GET", 0},
      {"http/1.0", 200, 10, len, "GET", 0},
      {"http/1.0 keep-alive",
       200,
       10,
       {{"Content-Length", "2"}, {"Connection", "Keep-Alive"}},
       "GET",
       kUnbounded},
      {"http/2", 200, 20, len, "GET", 0},
      {"timeout=5", 200, 11, {{"Content-Length", "2"}, {"Keep-Alive", "timeout=5"}}, "GET", 4},
      {"timeout=1", 200, 11, {{"Content-Length", "2"}, {"Keep-Alive", "timeout=1"}}, "GET", 0},
      {"timeout=0", 200, 11, {{"Content-Length", "2"}, {"Keep-Alive", "timeout=0"}}, "GET", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(track_response(kUnbounded, {c.status, c.version, &c.headers}, c.method), c.want)
        << c.name;
  }
  // An allowance already at 0 stays there, however reusable the response looks.
  EXPECT_EQ(track_response(0, {200, 11, &len}, "GET"), 0u);
}

}  // namespace
}  // namespace tallowby::proxy
