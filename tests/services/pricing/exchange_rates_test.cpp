// The exchange-rate readers and the two services tried in order, and the model catalogue
// download, against HTTPS services on loopback (an authority made at test time): bounds on the
// bodies, decoding, and the failure texts.

#include "services/pricing/exchange_rates.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/ssl.hpp>
#include <map>
#include <mutex>

#include "proxy/http_client.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/raw_client/raw_client.hpp"
#include "test_pki.hpp"
#include "services/tls_service.hpp"
#include "services/pricing/catalogue_download.hpp"
#include "services/subscription/vendor_mock.hpp"

namespace tallowby::services::pricing {
namespace {

using tallowby::testing::http_answer;

TEST(ExchangeRateReaders, KeepSupportedRate) {
  struct Case {
    const char* code;
    double rate;
    std::optional<std::pair<std::string, double>> kept;
  };
  // Codes are upper-cased, then both code and rate must pass. GBP and USD fail although their
  // rates are good; EUR is a supported code, so its rows fail on the rate alone. NaN needs its own
  // row because it compares false with everything, and a plain test for "zero or less" would let
  // it through.
  const Case cases[] = {
      {"cny", 7.1, std::pair<std::string, double>{"CNY", 7.1}},
      {"GBP", 0.8, std::nullopt},
      {"USD", 1, std::nullopt},
      {"EUR", 0, std::nullopt},
      {"EUR", -1, std::nullopt},
      {"EUR", std::numeric_limits<double>::infinity(), std::nullopt},
      {"EUR", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_supported_rate(c.code, c.rate), c.kept) << c.code << " " << c.rate;
  }
}

TEST(ExchangeRateReaders, LatestRatesResponse) {
  struct Case {
    const char* body;
    std::optional<RateMap> rates;
  };
  // An unsupported code is left out quietly, but a rate of the wrong type rejects the whole
  // answer, even with a good EUR beside it. If no usable rate remains, the result is none and not
  // an empty map, which lets the caller go on to the next service. "success" must match in case,
  // and white space around the document is fine.
  const Case cases[] = {
      {R"({"result":"success","rates":{"USD":1,"CNY":7.2,"GBP":0.79}})", RateMap{{"CNY", 7.2}}},
      {R"({"result":"success","rates":{"jpy":150,"EUR":0.9},"extra":[1]})",
       RateMap{{"EUR", 0.9}, {"JPY", 150}}},
      {R"({"result":"error","rates":{"CNY":7.2}})", std::nullopt},
      {R"({"result":"Success","rates":{"CNY":7.2}})", std::nullopt},
      {R"({"result":"success"})", std::nullopt},
      {R"({"result":"success","rates":null})", std::nullopt},
      {R"({"result":"success","rates":{"CNY":"7.2","EUR":0.9}})", std::nullopt},  // a text rate
      {R"({"result":"success","rates":{"GBP":0.79}})", std::nullopt},
      {R"({"result":"success","rates":{"CNY":0,"EUR":-1}})", std::nullopt},
      {R"({"result":"success","rates":{"CNY":7.2}} x)", std::nullopt},  // trailing garbage
      {R"(  {"result":"success","rates":{"CNY":7.2}}  )", RateMap{{"CNY", 7.2}}},
      {R"({"result":1,"rates":{"CNY":7.2}})", std::nullopt},
      // Case twins: the later name in byte order ("cny" after "CNY") wins.
      {R"({"result":"success","rates":{"cny":7.0,"CNY":7.2}})", RateMap{{"CNY", 7.0}}},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_latest_rates_response(c.body), c.rates) << c.body;
  }
}

TEST(ExchangeRateReaders, DailyRatesFeed) {
  struct Case {
    const char* body;
    std::optional<RateMap> rates;
  };
  // This feed is judged entry by entry: "n/a" loses EUR but keeps CNY, unlike the other reader,
  // where one text rate spoils everything. Numeric text is accepted and trimmed, so " 0.92 " gives
  // 0.92, while "inf", booleans and entries of another shape are skipped. Of two names differing
  // in case, "eur" sorts after "EUR", so 0.9 replaces 0.5.
  const Case cases[] = {
      {R"({"eur":{"code":"EUR","rate":" 0.92 "},"jpy":{"rate":150}})",
       RateMap{{"EUR", 0.92}, {"JPY", 150}}},
      {R"({"eur":{"rate":"n/a"},"cny":{"rate":7}})", RateMap{{"CNY", 7}}},
      {R"({"eur":{"rate":"inf"},"try":{"rate":true},"krw":[1],"thb":{"no":1}})", std::nullopt},
      {R"({"gbp":{"rate":0.8}})", std::nullopt},
      {R"({"EUR":{"rate":0.5},"eur":{"rate":0.9}})", RateMap{{"EUR", 0.9}}},
      {R"({"eur":{"rate":0.9}}garbage)", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_daily_rates_feed(c.body), c.rates) << c.body;
  }
}

// Compresses the text in a single call, giving the catalogue test a real gzip body.
std::string gzip(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format, as the "gzip" content encoding requires.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the settings just made, so it is asked for after the initialisation. A
  // buffer of at least that size lets one finishing call write everything, without a loop.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  // The input pointer may not be const in zlib's structure; compressing only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

using tallowby::testing::TlsService;

class RemoteServicesTest : public proxy::testing::RuntimeTest {
 protected:
  // Member order matters from here on: the roots and both services are built from this authority,
  // and the client keeps a pointer to the roots. Members are destroyed in reverse, so the client
  // goes before what it points to.
  tallowby::testing::Pki pki_ = tallowby::testing::make_pki();
  // The client is given the test authority as its root, so the certificates the two local services
  // present can be verified.
  std::unique_ptr<proxy::raw_client::TlsRoots> roots_ =
      proxy::raw_client::TlsRoots::only(pki_.ca_pem);
  TlsService first{rt_, pki_};
  TlsService second{rt_, pki_};
  proxy::HttpClient client{rt_, proxy::HttpClientOptions{.tls_roots = roots_.get()}};

  // Runs the fetch to its end with the two local services in the order in which they are to be
  // tried.
  Result<ExchangeRatesSnapshot> rates() {
    return run(fetch_exchange_rates(client, first.origin(), second.origin()));
  }
  Result<std::string> catalogue() { return run(download_model_catalogue(client, first.origin())); }
};

TEST_F(RemoteServicesTest, RatesFallBackToTheSecondService) {
  // The status is 200, yet the body reports an error, so a good status alone must not stop the
  // search for rates.
  first.route("/v6/latest/USD", http_answer(200, "OK", R"({"result":"error"})"));
  second.route("/daily/usd.json", http_answer(200, "OK", R"({"eur":{"rate":"0.9"}})"));
  auto r = rates();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The snapshot names the service that really answered, which here is the second.
  EXPECT_EQ(r->source, rate_source_name(second.origin()));
  EXPECT_EQ(r->rates, (RateMap{{"EUR", 0.9}}));
  EXPECT_GT(r->fetched_at, 0);
  EXPECT_EQ(models::to_value(*r)["rates"].dump(), R"({"EUR":0.9})");
}

TEST_F(RemoteServicesTest, FirstServiceAnswersWhenUseful) {
  first.route("/v6/latest/USD",
              http_answer(200, "OK", R"({"result":"success","rates":{"THB":33,"CNY":7,"GBP":1}})"));
  auto r = rates();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->source, rate_source_name(first.origin()));
  // GBP is gone, the codes come out sorted, and whole numbers are written as 7.0 and 33.0 because
  // rates are held as doubles.
  EXPECT_EQ(models::to_value(*r)["rates"].dump(), R"({"CNY":7.0,"THB":33.0})");
  // A useful first answer must end the search; the count proves that the second service was not
  // even asked.
  EXPECT_EQ(second.requests(), 0);
}

TEST_F(RemoteServicesTest, BothFailingGiveTheCombinedText) {
  first.route("/v6/latest/USD", http_answer(500, "Internal Server Error", "{}"));
  second.route("/daily/usd.json", http_answer(200, "OK", "not json"));
  auto r = rates();
  ASSERT_FALSE(r.has_value());
  // The text lists both services in the order tried, each with its own reason: the status line for
  // a bad status, the unreadable-content text for a body that is not JSON.
  EXPECT_EQ(r.error().display(), "获取汇率失败（" + rate_source_name(first.origin()) +
                                     ": HTTP 500 Internal Server Error；" +
                                     rate_source_name(second.origin()) + ": 返回内容无法解析）");
}

TEST_F(RemoteServicesTest, RateBodiesPastOneMebibyteCountAsUnreadable) {
  // A valid answer padded with white space past the bound: it would parse, but is not read.
  std::string body = R"({"result":"success","rates":{"CNY":7}})";
  // White space is legal after a JSON document, so the size is the sole reason for a refusal: two
  // mebibytes against a bound of one.
  body.append(2 * 1024 * 1024, ' ');
  first.route("/v6/latest/USD", http_answer(200, "OK", body));
  // The second service fails as well; otherwise its rates would be returned and the first one's
  // reason would never show.
  second.route("/daily/usd.json", http_answer(503, "Service Unavailable", ""));
  auto r = rates();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "获取汇率失败（" + rate_source_name(first.origin()) +
                                     ": 返回内容无法解析；" + rate_source_name(second.origin()) +
                                     ": HTTP 503 Service Unavailable）");
}

TEST_F(RemoteServicesTest, CatalogueDecodesAndBoundsItsBody) {
  const std::string doc = R"({"openai":{"models":{}}})";
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> text;
    std::string error;
  };
  // The invalid byte is replaced by U+FFFD, three bytes in UTF-8, instead of failing the download.
  // Its literal is split because a "b" straight after \xff would be read as another hex digit. In
  // the last case 40000000 exceeds 33554432, which is 32 times 1024 times 1024.
  const Case cases[] = {
      {"plain", http_answer(200, "OK", doc), doc, ""},
      {"gzip", http_answer(200, "OK", gzip(doc), "Content-Encoding: gzip\r\n"), doc, ""},
      {"compress", http_answer(200, "OK", doc, "Content-Encoding: compress\r\n"), std::nullopt,
       "Unsupported models.dev content-encoding: compress"},
      {"broken gzip", http_answer(200, "OK", "xxxx", "Content-Encoding: gzip\r\n"), std::nullopt,
       "Failed to decompress models.dev response: "},
      {"invalid UTF-8", http_answer(200, "OK", "a\xff" "b"), "a\xef\xbf\xbd" "b", ""},
      {"not found", http_answer(404, "Not Found", ""), std::nullopt,
       "models.dev returned HTTP 404 Not Found"},
      // Announced too large: refused from the head alone (no body follows).
      {"40,000,000 bytes announced",
       "HTTP/1.1 200 OK\r\nContent-Length: 40000000\r\n\r\n", std::nullopt,
       "models.dev response too large: 40000000 bytes (max 33554432)"},
  };
  for (const auto& c : cases) {
    // Every case is served from the same path, so the answer has to be set again before each
    // download.
    first.route("/api.json", c.raw);
    auto r = catalogue();
    if (c.text) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, *c.text) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Comparing just the beginning leaves room for the decoder's own words, which follow the
      // colon in the broken gzip case.
      EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.name << ": "
                                                            << r.error().display();
    }
  }
  // The request must offer gzip and nothing else, in line with the refusal of "compress" above.
  // The head looked at is that of the last download in the loop.
  EXPECT_NE(first.last_head().find("Accept-Encoding: gzip\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tallowby::services::pricing
