// The maker's notices and connector catalogue: the document rules (counts, expiry, filters, the
// two reader forms) as tables, and the fetching against HTTPS services on 127.0.0.1:0 with a
// test authority: pinned endpoints, skipped answers, size bounds and the fixed failure text.

#include "services/quillmark_catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/rfc3339.hpp"
#include "proxy/http_client.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/raw_client/raw_client.hpp"
#include "services/tls_service.hpp"

namespace tallowby::services::quillmark_catalog {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using tallowby::testing::http_answer;
using tallowby::testing::TlsService;

// The table tests judge against this fixed instant, so the exact edges of expiry (now, one second
// later) can be written down without a running clock. The fetch tests give their documents end
// dates in 2200 instead.
const system_clock::time_point kNow = system_clock::time_point(1767225600s);  // 2026-01-01

std::string at(system_clock::duration offset) {
  return core::format_rfc3339_utc(kNow + offset);
}

// Both title and ends_at are pasted in as they are. A caller must therefore bring its own quotes
// for a time, or pass the bare word null, and an empty ends_at leaves the key out altogether. That
// keeps "missing", "null" and "a time" apart as three inputs. A title must not hold a quote or
// backslash, or the JSON breaks.
std::string notice(std::int64_t id, std::string_view title, std::string_view ends_at = "") {
  std::string out = fmt::format(R"({{"id":{},"title":"{}","content":"body","updated_at":"{}")",
                                id, title, at(-1h));
  if (!ends_at.empty()) {
    out += fmt::format(R"(,"ends_at":{})", ends_at);
  }
  return out + "}";
}

// The defaults give a document that is current at kNow, one hour before its end, with schema 1. A
// case then changes just the part it is about.
std::string feed(std::vector<std::string> notices, std::string valid_until = at(1h),
                 int schema = 1) {
  std::string list;
  for (std::size_t i = 0; i < notices.size(); ++i) {
    list += (i == 0 ? "" : ",") + notices[i];
  }
  return fmt::format(R"({{"schema_version":{},"valid_until":"{}","notices":[{}]}})", schema,
                     valid_until, list);
}

// The ids a body would show at kNow; none when the document is unreadable or not current.
std::optional<std::vector<std::int64_t>> shown_ids(const std::string& body) {
  auto f = read_feed(body);
  // Reading and being current are two separate gates, and both come out as nullopt here. A table
  // case therefore shows that a document was refused but not by which gate.
  if (!f || !models::feed_is_current(*f, kNow)) {
    return std::nullopt;
  }
  std::vector<std::int64_t> ids;
  // Filtering drops single notices without refusing the document, so a readable feed with nothing
  // to show gives an empty list, which is not equal to nullopt.
  for (const auto& n : models::shown_notices(*f, kNow)) {
    ids.push_back(n.id);
  }
  return ids;
}

TEST(NoticeFeed, DocumentRulesAndFilters) {
  // Thirty copies of one id: the expected result is thirty times 1, so repeated ids are not
  // merged, and the count limit applies to the raw list.
  const std::vector<std::string> thirty(30, notice(1, "t"));
  std::vector<std::string> thirty_one = thirty;
  thirty_one.push_back(notice(2, "t"));
  // Quoted here because notice() pastes ends_at without adding quotes.
  const std::string now_text = "\"" + at(0s) + "\"";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<std::int64_t>> ids;
  };
  // The "filters" row covers the rules for one notice: ids 0 and -3 fall out for not being
  // positive, 4 for a title of spaces, and 5 because an end equal to now has already passed. One
  // second later (6) is still shown, and a null end (7) counts as no end. The document's own
  // valid_until follows the same edge: equal to now is no longer current. The array form carries
  // the values by position, and a repeated key is refused even when both values agree.
  const Case cases[] = {
      {"30 notices", feed(thirty), std::vector<std::int64_t>(30, 1)},
      {"31 notices", feed(thirty_one), std::nullopt},
      {"schema 2", feed({notice(1, "t")}, at(1h), 2), std::nullopt},
      {"valid_until is now", feed({notice(1, "t")}, at(0s)), std::nullopt},
      {"filters",
       feed({notice(0, "zero"), notice(-3, "negative"), notice(4, "   "), notice(5, "ends now", now_text),
             notice(6, "ends later", "\"" + at(1s) + "\""), notice(7, "null end", "null"),
             notice(8, "kept")}),
       std::vector<std::int64_t>{6, 7, 8}},
      {"array form", R"([1,")" + at(1h) + R"(",[[9,"t","c",")" + at(0s) + R"(",null]]])",
       std::vector<std::int64_t>{9}},
      {"duplicate key", R"({"schema_version":1,"schema_version":1,"valid_until":")" + at(1h) +
                            R"(","notices":[]})",
       std::nullopt},
      {"wrong type", R"({"schema_version":"1","valid_until":")" + at(1h) + R"(","notices":[]})",
       std::nullopt},
      {"missing key", R"({"schema_version":1,"notices":[]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown_ids(c.body), c.ids);
  }
}

TEST(NoticeFeed, ShownNoticesAreWrittenWithEveryKey) {
  // A title is dropped when it is blank, but one that has text keeps its outer spaces. The notice
  // is built without ends_at, yet the key is written back as null.
  auto f = read_feed(feed({notice(7, "  Title  ")}));
  ASSERT_TRUE(f);
  const auto shown = models::shown_notices(*f, kNow);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(json::dump_compact(models::to_value(shown[0])),
            R"({"id":7,"title":"  Title  ","content":"body","updated_at":")" + at(-1h) +
                R"(","ends_at":null})");
}

// Four hosts give six attempts. The first host takes the first pin, the second and third share the
// second pin, and then the fourth host is tried without a pin, followed by the second and third
// again by normal name lookup. A pin reads host:port:address, so its port must match the URL: 443
// is filled in when the host has none, while 8443 is kept.
TEST(NoticeEndpoints, FirstThreePinnedThenOrdinaryResolution) {
  core::ServiceEndpoints e;
  e.notice_hosts = {"one.example", "two.example", "three.example:8443", "four.example"};
  e.notice_pin_first = "192.0.2.1";
  e.notice_pin_second = "192.0.2.2";
  const std::string path(kNoticesPath);
  const std::vector<NoticeEndpoint> expected = {
      {"https://one.example:443" + path, "one.example:443:192.0.2.1"},
      {"https://two.example:443" + path, "two.example:443:192.0.2.2"},
      {"https://three.example:8443" + path, "three.example:8443:192.0.2.2"},
      {"https://four.example:443" + path, std::nullopt},
      {"https://two.example:443" + path, std::nullopt},
      {"https://three.example:8443" + path, std::nullopt},
  };
  EXPECT_EQ(notice_endpoints(e), expected);
}

// The text in fields lands directly before the closing brace, so anything but an empty string must
// start with a comma. The doubled braces are fmt's escape for a single one.
std::string group(std::string_view fields) {
  return fmt::format(
      R"({{"id":1,"name":"G","status":"active","platform":"openai","has_upstream":true,)"
      R"("codex_models":["gpt-5.1-codex"]{}}})",
      fields);
}

// By default the catalogue ends one second after kNow, the closest whole second that is still
// accepted.
std::string catalog(const std::vector<std::string>& groups, std::string expires = at(1s),
                    int schema = 1) {
  std::string list;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    list += (i == 0 ? "" : ",") + groups[i];
  }
  return fmt::format(R"({{"schema_version":{},"expires_at":"{}","groups":[{}]}})", schema, expires,
                     list);
}

TEST(CodexGroups, CatalogRulesAndGroupSelection) {
  const std::string unusable = "分组目录已过期或格式不受支持";
  const std::string ok_group = group("");
  // Swaps the first match in a fresh group, so each case differs from a good group in one place.
  // The searched text must occur: find would otherwise return npos and replace would throw
  // std::out_of_range. The quotes in a search such as "active" keep it to the whole JSON value.
  auto with = [](std::string_view replace, std::string_view by) {
    std::string g = group("");
    g.replace(g.find(replace), replace.size(), by);
    return g;
  };
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::size_t> groups;  // none: the failure `failure`
    std::string failure;
  };
  // Two kinds of outcome: a fault of the document (201 groups, past expiry, schema 2) fails with
  // one shared text, while a fault of a group only leaves that group out, so the call succeeds
  // with 0. Status and platform are compared with case. A single bad model name drops its whole
  // group, not just the name, and 120 bytes is the longest name that passes. In the last row two
  // faulty groups are skipped and the good one beside them still counts, giving 1.
  const Case cases[] = {
      {"200 groups", catalog(std::vector<std::string>(200, ok_group)), 200, ""},
      {"201 groups", catalog(std::vector<std::string>(201, ok_group)), std::nullopt, unusable},
      {"one second before expiry", catalog({ok_group}, at(1s)), 1, ""},
      {"one second past expiry", catalog({ok_group}, at(-1s)), std::nullopt, unusable},
      {"schema 2", catalog({ok_group}, at(1h), 2), std::nullopt, unusable},
      {"Active", catalog({with("\"active\"", "\"Active\"")}), 0, ""},
      {"OpenAI", catalog({with("\"openai\"", "\"OpenAI\"")}), 0, ""},
      {"no upstream", catalog({with("true", "false")}), 0, ""},
      {"blank name", catalog({with("\"G\"", "\"  \"")}), 0, ""},
      {"no models", catalog({with("[\"gpt-5.1-codex\"]", "[]")}), 0, ""},
      {"one bad model", catalog({with("\"gpt-5.1-codex\"", "\"gpt-5.1-codex\",\"-bad\"")}), 0,
       ""},
      {"120-byte model", catalog({with("gpt-5.1-codex", std::string(120, 'm'))}), 1, ""},
      {"121-byte model", catalog({with("gpt-5.1-codex", std::string(121, 'm'))}), 0, ""},
      {"string id and missing models skipped",
       catalog({with("\"id\":1", "\"id\":\"1\""), with(",\"codex_models\":[\"gpt-5.1-codex\"]", ""),
                ok_group}),
       1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = codex_groups_from_body(c.body, kNow);
    if (c.groups) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ((*r)["groups"].size(), *c.groups);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.failure);
    }
  }
  // The answer is reshaped for the caller: the expiry becomes milliseconds since the epoch, here
  // (1767225600 + 1) * 1000 = 1767225601000, codex_models becomes models, and the fields used for
  // selection are left out. The name keeps its outer spaces although a blank one would be dropped.
  auto answered = codex_groups_from_body(catalog({with("\"G\"", "\" G \"")}, at(1s)), kNow);
  ASSERT_TRUE(answered);
  EXPECT_EQ(json::dump_compact(*answered),
            fmt::format(R"({{"expiresAt":{},"groups":[{{"id":1,"name":" G ","models":["gpt-5.1-codex"]}}]}})",
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            (kNow + 1s).time_since_epoch())
                            .count()));
  EXPECT_FALSE(codex_groups_from_body("{not json", kNow));
}

class CatalogFetch : public tallowby::proxy::testing::RuntimeTest {
 protected:
  // A host name the test certificate names, so pinned endpoints verify as they would for real.
  static constexpr std::string_view kPinnedHost = "upstream.test";

  // Joins a name to the service's port, taken from behind the last colon of its origin. An origin
  // ending in :5000 and the name upstream.test give upstream.test:5000.
  std::string host(const TlsService& s, std::string_view name) const {
    return fmt::format("{}:{}", name, s.origin().substr(s.origin().rfind(':') + 1));
  }
  Result<json::Value> notices(std::vector<std::string> hosts) {
    core::ServiceEndpoints e;
    e.notice_hosts = std::move(hosts);
    e.notice_pin_first = "127.0.0.1";
    e.notice_pin_second = "127.0.0.1";
    return run(fetch_notices(
        {.rt = rt_, .endpoints = notice_endpoints(e), .roots = roots_.get(), .now = {}}));
  }

  // Must stay above the roots and the services: members are initialised in the order of
  // declaration, and those below read pki_ while they are built.
  tallowby::testing::Pki pki_ = tallowby::testing::make_pki();
  std::unique_ptr<tallowby::proxy::raw_client::TlsRoots> roots_ =
      tallowby::proxy::raw_client::TlsRoots::only(pki_.ca_pem);
  TlsService first{rt_, pki_};
  TlsService second{rt_, pki_};
  TlsService third{rt_, pki_};
  const std::string path_{kNoticesPath};
};

// Uses fixed dates up to 2200 rather than offsets from kNow, since notices() does not hand kNow to
// the fetch.
std::string live_feed(std::int64_t id) {
  return feed({fmt::format(R"({{"id":{},"title":"t","content":"c","updated_at":"2026-01-01T00:00:00Z"}})",
                           id)},
              "2200-01-01T00:00:00Z");
}

TEST_F(CatalogFetch, PinnedEndpointWithAnOldSchemaIsSkippedForTheNext) {
  // The status is a plain 200, so the body's schema 2 alone makes this attempt fail.
  first.route(path_, http_answer(200, "OK",
                                 feed({notice(1, "t")}, "2200-01-01T00:00:00Z", 2)));
  second.route(path_, http_answer(200, "OK", live_feed(2)));
  auto r = notices({host(first, kPinnedHost), host(second, kPinnedHost),
                    host(second, kPinnedHost), host(third, "127.0.0.1")});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["id"], 2);
  // One request to the first service and none to the third: a failed endpoint is not repeated on
  // the spot, and the walk ends at the first usable answer.
  EXPECT_EQ(first.requests(), 1);
  EXPECT_EQ(third.requests(), 0);
  // The pinned request still names the host; only its address was fixed.
  EXPECT_NE(second.last_head().find("upstream.test"), std::string::npos) << second.last_head();
  EXPECT_NE(second.last_head().find("application/json"), std::string::npos);
}

// The attempts run: a 301 from the first service, an oversized body from the second, the same
// again for the third host, and then the fourth endpoint, whose body is exactly at the limit and
// is accepted.
TEST_F(CatalogFetch, RedirectsAndOversizedBodiesFailTheirAttempt) {
  first.route(path_, "HTTP/1.1 301 Moved Permanently\r\nLocation: https://127.0.0.1:1/\r\n"
                     "Content-Length: 0\r\n\r\n");
  std::string over = live_feed(2);
  // Trailing spaces are valid JSON, so length is the only thing wrong with this body: one byte
  // over the limit. The subtraction is unsigned and relies on live_feed being shorter than the
  // limit.
  over.append(kMaxNoticesBytes + 1 - over.size(), ' ');
  second.route(path_, http_answer(200, "OK", over));
  std::string exact = live_feed(3);
  exact.append(kMaxNoticesBytes - exact.size(), ' ');
  third.route(path_, http_answer(200, "OK", exact));
  auto r = notices({host(first, kPinnedHost), host(second, kPinnedHost),
                    host(second, kPinnedHost), host(third, "127.0.0.1")});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["id"], 3);
  // The second service stands behind two of the hosts, so both of those pinned attempts were made
  // and both failed on size.
  EXPECT_EQ(second.requests(), 2);
}

TEST_F(CatalogFetch, AllSixFailingGiveTheFixedText) {
  // The service has no route for the path. Naming it four times still gives six requests, which
  // shows that equal endpoints are not merged.
  const std::string h = host(first, "127.0.0.1");
  auto r = notices({h, h, h, h});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "暂时连不上公告服务");
  EXPECT_EQ(first.requests(), 6);
}

TEST_F(CatalogFetch, GroupsBodyBoundAndStatus) {
  tallowby::proxy::HttpClient client{rt_,
                                     tallowby::proxy::HttpClientOptions{.tls_roots = roots_.get()}};
  const std::string path(kCatalogPath);
  std::string exact = catalog({group("")}, "2200-01-01T00:00:00Z");
  // Padded to exactly the limit, which must pass; the second service sends one space more, which
  // must not.
  exact.append(kMaxCatalogBytes - exact.size(), ' ');
  first.route(path, http_answer(200, "OK", exact));
  second.route(path, http_answer(200, "OK", exact + " "));
  auto ok = run(fetch_codex_groups(client, first.origin() + path));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ((*ok)["groups"].size(), 1u);
  auto big = run(fetch_codex_groups(client, second.origin() + path));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "分组目录过大");
  // Nothing is routed on the third service, so its 404 comes back, and the failure text is the
  // status line rather than one of the catalogue's own messages.
  auto missing = run(fetch_codex_groups(client, third.origin() + path));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "HTTP 404 Not Found");
}

}  // namespace
}  // namespace tallowby::services::quillmark_catalog
