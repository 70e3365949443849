/*
 * Follows a model listing from address to result: candidate URLs derived from a base, request
 * headers, the parsed body and the masking of error texts. The later tests run the whole fetch
 * over loopback, where candidates are tried in order, a 404 moves on to the next and other
 * failures end the call. Servers that record their requests let the tests check what was not sent
 * as well as what was. Errors are compared as text, whole or by their start.
 */
#include "services/model_fetch/model_fetch.hpp"

#include <gtest/gtest.h>

#include "proxy/http_client.hpp"
#include "proxy/raw_client/raw_client.hpp"
#include "services/tls_service.hpp"
#include "services/subscription/vendor_mock.hpp"

namespace tallowby::services::model_fetch {
namespace {

using Urls = std::vector<std::string>;

TEST(DeriveModelUrls, CandidatesFollowTheVersionAndProviderPathRules) {
  struct Case {
    std::string base;
    // True when the base is the complete address of a request and not a root to extend.
    bool full;
    std::optional<std::string> models_url;
    Urls expected;
  };
  // A version at the end is kept: "/v1" gives one candidate, "/v2" its own list and then
  // "/v2/v1/models". A provider path such as "/api/anthropic" is tried first, then the host's
  // root. For a full URL what follows "/v1" is cut; without a version just the last segment goes,
  // so "/chat/completions" gives "/chat/v1/models". A given models URL is trimmed and replaces the
  // derived ones, even with an empty base.
  const std::vector<Case> cases = {
      {"https://h", false, std::nullopt, {"https://h/v1/models"}},
      {"https://h/v1/", false, std::nullopt, {"https://h/v1/models"}},
      {"https://h/v1", false, std::nullopt, {"https://h/v1/models"}},
      {"https://h/v2", false, std::nullopt, {"https://h/v2/models", "https://h/v2/v1/models"}},
      {"https://h/v4", false, std::nullopt, {"https://h/v4/models", "https://h/v4/v1/models"}},
      {"https://h/api/anthropic",
       false,
       std::nullopt,
       {"https://h/api/anthropic/v1/models", "https://h/v1/models", "https://h/models"}},
      {"https://h/apps/anthropic",
       false,
       std::nullopt,
       {"https://h/apps/anthropic/v1/models", "https://h/v1/models", "https://h/models",
        "https://h/compatible-mode/v1/models"}},
      {"https://claude", false, std::nullopt, {"https://claude/v1/models"}},
      {"https://h/v1/chat/completions", true, std::nullopt, {"https://h/v1/models"}},
      {"https://h/chat/completions", true, std::nullopt, {"https://h/chat/v1/models"}},
      {"https://h/v1", true, std::nullopt, {"https://h/v1/models"}},
      {"  https://x/v1  ", true, " https://m/list ", {"https://m/list"}},
      {"", false, "https://m/list", {"https://m/list"}},
  };
  for (const auto& c : cases) {
    auto got = derive_model_urls(c.base, c.full, c.models_url);
    ASSERT_TRUE(got) << c.base << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.base;
  }
}

TEST(DeriveModelUrls, BlankBaseAndUnusableFullUrlFail) {
  EXPECT_EQ(derive_model_urls("   ", false, std::nullopt).error(), "Base URL is empty");
  // A full URL must have a path to cut back; a bare host leaves nothing to derive from.
  EXPECT_EQ(derive_model_urls("https://h", true, std::nullopt).error(),
            "Cannot derive models endpoint from full URL");
}

TEST(GeminiModelsUrl, OneCandidateWhateverTheVersionSuffix) {
  // With or without a version, and with or without a closing slash, the result is the same
  // "/v1beta" address.
  for (const char* base : {"https://h/v1beta", "https://h/v1beta/", "https://h/v1", "https://h"}) {
    EXPECT_EQ(gemini_models_url(base), "https://h/v1beta/models?pageSize=1000") << base;
  }
}

// Copies the value and keeps absence apart from an empty value, so a test can also check that a
// header is not sent.
std::optional<std::string> header(const tallowby::proxy::HeaderList& h, std::string_view name) {
  auto v = tallowby::proxy::header_value(h, name);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

TEST(ModelFetchHeaders, CredentialPerFormatAndUserHeadersWin) {
  // With no format given the key goes out as a bearer token; the named formats below carry it in
  // headers of their own.
  auto openai = build_model_fetch_headers("k", std::nullopt, "ua/1", std::nullopt);
  ASSERT_TRUE(openai);
  EXPECT_EQ(header(*openai, "authorization"), "Bearer k");
  EXPECT_EQ(header(*openai, "user-agent"), "ua/1");
  auto anthropic = build_model_fetch_headers("k", "anthropic-messages", std::nullopt, std::nullopt);
  EXPECT_EQ(header(*anthropic, "x-api-key"), "k");
  EXPECT_EQ(header(*anthropic, "anthropic-version"), "2023-06-01");
  auto gemini = build_model_fetch_headers("k", "google-generative-ai", std::nullopt, std::nullopt);
  EXPECT_EQ(header(*gemini, "x-goog-api-key"), "k");
  EXPECT_FALSE(header(*gemini, "authorization"));

  // The user's header name is trimmed and lower-cased, and its value serves as the credential, so
  // an empty key is accepted.
  std::map<std::string, std::string> user{{" Authorization ", "Bearer mine"}};
  auto replaced = build_model_fetch_headers("", std::nullopt, std::nullopt, user);
  ASSERT_TRUE(replaced) << replaced.error();
  // Two headers: the user's own and the user agent that is added when none is set.
  ASSERT_EQ(replaced->size(), 2u);
  EXPECT_EQ((*replaced)[0].name, "authorization");
  EXPECT_EQ((*replaced)[0].value, "Bearer mine");
}

// Every listing request names a client: the program's own name unless one is set.
TEST(ModelFetchHeaders, AUserAgentIsAlwaysSent) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::optional<std::string> custom;
    std::optional<Map> headers;
    const char* sent;
  };
  // A user agent among the request headers wins over the custom one, which wins over the program's
  // name. The spelling of the header's name makes no difference.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "tallowby"},
      {"ua/1", std::nullopt, "ua/1"},
      {std::nullopt, Map{{"User-Agent", "mine/2"}}, "mine/2"},
      {"ua/1", Map{{"user-agent", "mine/2"}}, "mine/2"},
  };
  for (const Case& c : cases) {
    auto got = build_model_fetch_headers("k", std::nullopt, c.custom, c.headers);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(header(*got, "user-agent"), c.sent);
    // The lookup above yields a single value, so a second header of the same name is ruled out by
    // counting.
    EXPECT_EQ(std::count_if(got->begin(), got->end(),
                            [](const auto& h) { return h.name == "user-agent"; }),
              1);
  }
}

TEST(ModelFetchHeaders, RefusalsNameTheirCause) {
  using Map = std::map<std::string, std::string>;
  Map many;
  // 65 headers, one more than the maximum that the message names.
  for (int i = 0; i < 65; ++i) {
    many["h" + std::to_string(i)] = "v";
  }
  const std::string long_name(257, 'a');
  struct Case {
    std::string key;
    std::optional<Map> headers;
    std::string expected;
  };
  // Checks made on the name as written quote it unchanged, down to its leading space; the later
  // check of the value quotes the lower-cased "x-a". A newline in the key is refused because it
  // would end the header line, and blank names and a 16385-byte value are refused as well. An
  // empty header map counts as no headers.
  const std::vector<Case> cases = {
      {"", std::nullopt, "API Key or request headers are required to fetch models"},
      {"", Map{}, "API Key or request headers are required to fetch models"},
      {"k", many, "Too many model-fetch request headers (maximum 64)"},
      {"bad\nkey", std::nullopt, "Invalid API Key header value: failed to parse header value"},
      {"k", Map{{"  ", "v"}}, "Invalid model-fetch header name:   "},
      {"k", Map{{" " + long_name, "v"}}, "Invalid model-fetch header name:  " + long_name},
      {"k", Map{{"X", std::string(16385, 'v')}}, "Model-fetch header value is too large: X"},
      {"k", Map{{"a b", "v"}}, "Invalid model-fetch header name a b: invalid HTTP header name"},
      {"k", Map{{"X-A", "v\x7f"}},
       "Invalid model-fetch header value for x-a: failed to parse header value"},
  };
  for (const auto& c : cases) {
    auto got = build_model_fetch_headers(c.key, std::nullopt, std::nullopt, c.headers);
    ASSERT_FALSE(got) << c.expected;
    EXPECT_EQ(got.error(), c.expected);
  }
}

// Flattens each model to "id" or "id@owner", so that order, ids and owners are compared in one
// list.
std::vector<std::string> ids(const std::vector<FetchedModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    out.push_back(m.id + (m.owned_by ? "@" + *m.owned_by : ""));
  }
  return out;
}

TEST(ConvertModelsBody, DataThenModelsSortedAndFiltered) {
  struct Case {
    std::string body;
    std::optional<std::string> format;
    bool include_non_chat;
    Urls expected;
  };
  // A list under "data" is used and "models" then ignored; null falls through to "models". There
  // "slug" comes before "id", and a name counts only with its "models/" prefix, which is cut off,
  // unless the Gemini format allows plain names. Entries offering just embeddings are left out
  // unless asked for, equal ids are not merged, and the result is sorted by id.
  const std::vector<Case> cases = {
      {R"({"data":[{"id":"b","owned_by":"o"},{"id":"a"}],"models":[{"id":"z"}]})",
       std::nullopt, false, {"a", "b@o"}},
      {R"({})", std::nullopt, false, {}},
      {R"({"data":[]})", std::nullopt, false, {}},
      {R"({"data":[{"id":"e","supported_endpoint_types":["embeddings"]},
                   {"id":"c","supported_endpoint_types":["chat","embeddings"]}]})",
       std::nullopt, false, {"c"}},
      {R"({"data":[{"id":"e","supported_endpoint_types":["embeddings"]}]})", std::nullopt, true,
       {"e"}},
      {R"({"data":[{"id":"x","owned_by":"1"},{"id":"x","owned_by":"2"}]})", std::nullopt, false,
       {"x@1", "x@2"}},
      {R"({"data":null,"models":[{"slug":"s","id":"i"},{"id":"i2"},{"name":"models/g"},
                                 {"name":"bare"},{"name":"models/"},"str"]})",
       std::nullopt, false, {"g", "i2", "s"}},
      {R"({"models":[{"name":"bare"},{"name":"models/g"}]})", "google-generative-ai", false,
       {"bare", "g"}},
      // A name that is the prefix alone names no model, plain names allowed or not.
      {R"({"models":[{"name":"models/"},{"name":""},{"name":"models/g"}]})",
       "google-generative-ai",
       false,
       {"g"}},
      {R"({"models":{"id":"x"}})", std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    auto got = convert_models_body(c.body, c.format, c.include_non_chat);
    ASSERT_TRUE(got) << c.body << ": " << got.error();
    EXPECT_EQ(ids(*got), c.expected) << c.body;
  }
  // A known key given twice refuses the body, at the top and inside an entry; a repeated
  // unknown key is ignored like any unknown key.
  for (const char* bad : {R"({"data":[{"owned_by":"x"}]})", R"({"data":{}})", "[1]", "nope",
                          R"({"data":[{"id":"a"}],"data":[{"id":"b"}]})",
                          R"({"models":[],"models":[{"id":"b"}]})",
                          R"({"data":[{"id":"a","id":"b"}]})",
                          R"({"data":[{"id":"a","owned_by":"x","owned_by":"y"}]})",
                          R"({"data":[{"id":"a","owned_by":5}]})"}) {
    EXPECT_FALSE(convert_models_body(bad, std::nullopt, false)) << bad;
  }
  // Column 27 is the closing quote of the second "data" key, so the repeat is refused as soon as
  // the key is read.
  EXPECT_EQ(convert_models_body(R"({"data":[{"id":"a"}],"data":[{"id":"b"}]})", std::nullopt, false)
                .error(),
            "duplicate field `data` at line 1 column 27");
  auto extra = convert_models_body(R"({"object":"list","object":"x","data":[{"id":"a","x":1,"x":2}]})",
                                   std::nullopt, false);
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(ids(*extra), std::vector<std::string>{"a"});
}

TEST(RedactAndTruncateBody, SecretsMaskedAndLongTextCut) {
  // The empty secret must be passed over, since an empty text matches at every position. A secret
  // of one letter is still masked.
  const std::vector<std::string> secrets{"sk-1", "", "h"};
  EXPECT_EQ(redact_and_truncate_body("key sk-1 and h", secrets), "key [REDACTED] and [REDACTED]");
  std::string long_text;
  // Each of these letters takes two bytes in UTF-8. The limit counts characters, so the cut keeps
  // 512 whole letters and adds an ellipsis.
  for (int i = 0; i < 600; ++i) {
    long_text += "é";
  }
  const std::string cut = redact_and_truncate_body(long_text, {});
  EXPECT_EQ(cut, core::first_chars(long_text, 512) + "\u2026");
}

class ModelFetchOverLoopback : public tallowby::proxy::testing::RuntimeTest {
 protected:
  Outcome<std::vector<FetchedModel>> fetch(ModelFetchRequest request) {
    auto client = client_;
    // Gives the same client for any URL. It is read from the member at each call, so a test can
    // replace it between two fetches.
    auto client_for = [client](std::string_view) { return client; };
    return run(fetch_models_for_config(client_for, std::move(request)));
  }
  testing::VendorMock mock_{rt_};
  std::shared_ptr<tallowby::proxy::HttpClient> client_ =
      std::make_shared<tallowby::proxy::HttpClient>(rt_);
};

TEST_F(ModelFetchOverLoopback, A404CandidateGivesWayToTheNext) {
  // This base has three candidates. The first answers 404 and the second gives the list, so the
  // third is not asked, and two requests are seen.
  mock_.route("/api/anthropic/v1/models", testing::http_answer(404, "Not Found", "nothing here"));
  mock_.route("/v1/models", testing::http_answer(200, "OK", R"({"data":[{"id":"m1"}]})"));
  auto got = fetch({.base_url = mock_.origin() + "/api/anthropic", .api_key = "sk-test",
                    .api_format = "anthropic-messages"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(ids(*got), Urls{"m1"});
  const auto seen = mock_.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The second attempt carries the credential and version headers too, not just the first.
  EXPECT_EQ(seen[1].header("x-api-key"), "sk-test");
  EXPECT_EQ(seen[1].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("user-agent"), "tallowby");
  EXPECT_EQ(seen[1].header("user-agent"), "tallowby");
}

TEST_F(ModelFetchOverLoopback, A401StopsAndTheEchoedKeyIsRedacted) {
  // The base has further candidates, but a refused key ends the search after one request. The
  // service repeats the key in its answer, and the error must not pass it on.
  mock_.route("/api/anthropic/v1/models",
              testing::http_answer(401, "Unauthorized", "bad key sk-secret-1"));
  auto got = fetch({.base_url = mock_.origin() + "/api/anthropic", .api_key = "sk-secret-1"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "HTTP 401 Unauthorized: bad key [REDACTED]");
  EXPECT_EQ(mock_.seen().size(), 1u);
}

TEST_F(ModelFetchOverLoopback, ARedirectIsAnsweredNotFollowed) {
  mock_.route("/v1/models",
              testing::http_answer(302, "Found", "",
                                   "Location: http://127.0.0.1:1/steal\r\n"));
  auto got = fetch({.base_url = mock_.origin(), .api_key = "sk-secret-1"});
  ASSERT_FALSE(got);
  // The redirect's own status is the result, with nothing after the colon because its body is
  // empty. Following it would have led to another port and another error.
  EXPECT_EQ(got.error(), "HTTP 302 Found: ");
  EXPECT_EQ(mock_.seen().size(), 1u);
}

TEST_F(ModelFetchOverLoopback, AllCandidatesMissingNamesTheLast) {
  // No route is set, so both candidates of "/v3" get a 404 from the mock; the error quotes the
  // last one, body included.
  auto got = fetch({.base_url = mock_.origin() + "/v3", .api_key = "k"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "All candidates failed: HTTP 404 Not Found: {}");
  EXPECT_EQ(mock_.seen().size(), 2u);
}

TEST_F(ModelFetchOverLoopback, AListingBeyondTheCapIsRefused) {
  std::string body = R"({"data":[],"pad":")";
  // The two characters taken off make room for the closing quote and brace, and the one added puts
  // the body a single byte over the cap. It remains valid JSON, so its size is the only reason to
  // refuse it.
  body += std::string(kMaxListingBytes - body.size() - 2 + 1, 'x');
  body += "\"}";
  ASSERT_EQ(body.size(), kMaxListingBytes + 1);
  mock_.route("/v1/models", testing::http_answer(200, "OK", body));
  auto got = fetch({.base_url = mock_.origin(), .api_key = "k"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Failed to parse response: response body exceeds"))
      << got.error();
}

TEST_F(ModelFetchOverLoopback, AClosedPortIsARequestFailure) {
  // Relies on nothing listening on port 1 of the loopback address.
  auto got = fetch({.base_url = "http://127.0.0.1:1", .api_key = "k"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Request failed: ")) << got.error();
}

// An HTTPS endpoint verified against the test's authority is listed with the key sent over TLS;
// a certificate the client cannot verify ends the call before any key is sent.
TEST_F(ModelFetchOverLoopback, HttpsEndpointsAreAskedOnlyWhenVerified) {
  const auto pki = tallowby::testing::make_pki();
  // The client options below take a plain pointer to these roots, so they must live as long as
  // that client is used.
  const auto roots = tallowby::proxy::raw_client::TlsRoots::only(pki.ca_pem);
  tallowby::testing::TlsService service(rt_, pki);
  service.route("/v1/models",
                tallowby::testing::http_answer(200, "OK", R"({"data":[{"id":"b"},{"id":"a"}]})"));
  client_ = std::make_shared<tallowby::proxy::HttpClient>(
      rt_, tallowby::proxy::HttpClientOptions{.tls_roots = roots.get()});
  auto got = fetch({.base_url = service.origin() + "/v1", .api_key = "sk-tls"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(service.last_head().find("authorization: Bearer sk-tls"), std::string::npos)
      << service.last_head();

  client_ = std::make_shared<tallowby::proxy::HttpClient>(rt_);  // the usual roots only
  auto refused = fetch({.base_url = service.origin() + "/v1", .api_key = "sk-tls"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Request failed: ")) << refused.error();
  // Still the one request from the verified call: the second attempt ended before a request, and
  // with it the key, reached the service.
  EXPECT_EQ(service.requests(), 1);
}

}  // namespace
}  // namespace tallowby::services::model_fetch
