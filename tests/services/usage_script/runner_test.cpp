// The usage-script runner's pure steps: template rendering, the base-URL check and the result
// check, as tables.

#include "services/usage_script/runner.hpp"

#include <gtest/gtest.h>

namespace tallowby::services::usage_script {
namespace {

// Runs the runner's checks and text steps on tables of literal input, without running a script or
// sending a request. In the validator tables an empty key means the input is accepted; otherwise
// the error key must match exactly. Where a row also gives an English text, that message is
// compared too, which pins the values put into it.
TEST(UsageScriptTemplate, RendersOnlyExactPlaceholders) {
  struct Case {
    std::string_view code;
    std::optional<std::string> token;
    std::string_view expected;
  };
  // The key a"b$c is escaped for a JavaScript string, giving a\"b\$c. Spaces inside the braces or
  // a missing closing brace leave the text as it is, and so does a placeholder whose value is
  // absent. {{{apiKey}} also stays whole, although an exact placeholder begins one character in.
  const Case cases[] = {
      {"k=\"{{apiKey}}\"", std::nullopt, "k=\"a\\\"b\\$c\""},
      {"{{apiKey}}", std::nullopt, "a\\\"b\\$c"},  // at the very end
      {"{{baseUrl} {{ apiKey }}", std::nullopt, "{{baseUrl} {{ apiKey }}"},
      {"t={{accessToken}}", std::nullopt, "t={{accessToken}}"},
      {"t={{accessToken}}", "tok'1", "t=tok\\'1"},
      {"{{{apiKey}}", std::nullopt, "{{{apiKey}}"},
      {"u={{baseUrl}} id={{userId}}", std::nullopt, "u=https://x.example id={{userId}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        render_usage_script_template(c.code, "a\"b$c", "https://x.example", c.token, std::nullopt),
        c.expected)
        << c.code;
  }
  // The length of 10 is given because the text contains a NUL, where a plain C string would end.
  // The last three bytes are U+2028, a line separator, written out as one escape.
  EXPECT_EQ(escape_js_string(std::string("a\nb\r\\`\0\xE2\x80\xA8", 10)),
            "a\\nb\\r\\\\\\`\\u0000\\u2028");
}

TEST(UsageScriptBaseUrl, Table) {
  struct Case {
    std::string_view url;
    std::string_view key;  // "" when accepted
  };
  const Case cases[] = {
      {"https://api.example.com", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://LOCALHOST./v1", ""},
      {"http://app.localhost", ""},
      {"http://[::1]:3000", ""},
      {"http://api.example.com", "usage_script.base_url_https_required"},
      {"http://localhost.example.com", "usage_script.base_url_https_required"},
      {"http://0.0.0.0", "usage_script.base_url_https_required"},
      {"ws://api.example.com", "usage_script.base_url_scheme_invalid"},
      {"", "usage_script.base_url_empty"},
      {"not a url", "usage_script.base_url_invalid"},
      {"https:/path-only", "usage_script.base_url_hostname_missing"},
      // A port that is not a number never becomes part of the host.
      {"https://api.example.com:.evil.net/v1", "usage_script.base_url_invalid"},
      {"http://127.0.0.1:x8080/v1", "usage_script.base_url_invalid"},
      {"https://api.example.com:0", "usage_script.base_url_invalid"},
  };
  for (const auto& c : cases) {
    auto st = validate_usage_script_base_url(c.url);
    EXPECT_EQ(st ? std::string() : st.error().key, c.key) << c.url;
  }
  auto ws = validate_usage_script_base_url("ws://api.example.com");
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().en, "base_url must use HTTP or HTTPS: ws");
}

TEST(UsageScriptRequestUrl, Table) {
  struct Case {
    std::string_view url, base;
    bool custom;
    std::string_view key;  // "" when accepted
    std::string_view en = {};
  };
  // With custom set, another host and plain HTTP are accepted, but the scheme must still be HTTP
  // or HTTPS. Otherwise scheme, host and port must match the base; localhost:3000 differs in all
  // three and the scheme is reported. Host case is ignored and a missing port is the default, so
  // :443 equals none for https. An empty base leaves only the HTTPS rule.
  const Case cases[] = {
      {"http://other.example/x", "https://api.example.com", true, ""},
      {"ftp://api.example.com/x", "https://api.example.com", true,
       "usage_script.request_scheme_invalid", "Request URL must use HTTP or HTTPS: ftp"},
      {"http://localhost:3000/u", "https://api.example.com", false,
       "usage_script.request_scheme_mismatch",
       "Request scheme http must match base_url scheme https (same-origin required)"},
      {"https://API.Example.com/other?q=1", "https://api.example.com/v1", false, ""},
      {"https://api.example.com:443/u", "https://api.example.com", false, ""},
      {"https://api.example.com:8443/u", "https://api.example.com", false,
       "usage_script.request_port_mismatch", "Request port 8443 must match base_url port 443"},
      {"https://evil.example/u", "https://api.example.com", false,
       "usage_script.request_host_mismatch",
       "Request host evil.example must match base_url host api.example.com (same-origin required)"},
      {"http://api.example.com/u", "", false, "usage_script.request_https_required"},
      {"https://anything.example/u", "", false, ""},
      {"not a url", "", false, "usage_script.request_url_invalid"},
  };
  for (const auto& c : cases) {
    auto st = validate_request_url(c.url, c.base, c.custom);
    EXPECT_EQ(st ? std::string() : st.error().key, c.key) << c.url;
    // Rows without an English text check the key alone.
    if (!st && !c.en.empty()) {
      EXPECT_EQ(st.error().en, c.en);
    }
  }
}

TEST(UsageScriptResult, Table) {
  struct Case {
    std::string_view value;
    std::string_view key;  // "" when accepted
    std::string_view en = {};
  };
  // Known members may be null and unknown ones are ignored. An array is checked element by element
  // and the error gives the index counted from 0, so a bad second element is [1]. An empty array
  // is refused.
  const Case cases[] = {
      {R"({"isValid":true,"remaining":null,"anything":[1]})", ""},
      {R"([{"total":1},{"used":2.5}])", ""},
      {"[]", "usage_script.empty_array"},
      {"null", "usage_script.must_return_object"},
      {R"("text")", "usage_script.must_return_object"},
      {R"({"planName":3})", "usage_script.planname_type_error", "planName must be string or null"},
      {R"({"isValid":"yes"})", "usage_script.isvalid_type_error",
       "isValid must be boolean or null"},
      {R"([{"total":1},{"total":"x"}])", "usage_script.array_validation_failed",
       "Validation failed at index [1]: total 必须是数字或 null (total must be number or null)"},
  };
  for (const auto& c : cases) {
    auto st = validate_script_result(*json::parse(c.value));
    EXPECT_EQ(st ? std::string() : st.error().key, c.key) << c.value;
    if (!st && !c.en.empty()) {
      EXPECT_EQ(st.error().en, c.en);
    }
  }
}

}  // namespace
}  // namespace tallowby::services::usage_script
