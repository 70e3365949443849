// The check of an Antigravity card's gateway object, alone and when the card's settings are read.

#include <gtest/gtest.h>

#include "tools/antigravity/gateway.hpp"
#include "tools/antigravity/terminal.hpp"

namespace tallowby::tools::antigravity {
namespace {

// "ok", or the English text of the Localized error.
std::string check(const char* gateway_json, bool has_endpoint = true) {
  // The parse result is unwrapped directly, so the text of a case must be well-formed JSON even
  // when its content is meant to be refused.
  const json::Value gateway = json::parse(gateway_json).value();
  auto st = validate_agy_gateway_settings(&gateway, has_endpoint);
  // error() is read only on failure; success has no text of its own, hence the fixed word.
  return st ? std::string("ok") : st.error().en;
}

// The validator reports one fault, so a row with two of them pins the order. With "models":7 and
// the OpenAI protocol without an endpoint, the protocol message wins. With an output limit of "5"
// beside a context window of 100, the wrong type is reported before the two numbers are compared.
TEST(AgyGatewayValidation, FirstFaultInOrder) {
  // Faults of the gateway as a whole start with g, faults inside one model's options with m, which
  // has the model name "m" built in.
  const std::string g = "Invalid Antigravity gateway settings: ";
  const std::string m = "Antigravity model m: ";
  struct Case {
    const char* gateway;
    bool has_endpoint;
    // A std::string, since most rows join a prefix and a message at run time.
    std::string want;
  };
  // Some limits the rows fix: " openai " is trimmed and accepted as the protocol, while "OpenAI"
  // is refused because case counts. The number 8192.0 is refused although it is whole, as it is
  // not written as an integer. For an output limit of 4096 the context window must reach 2 x 4096
  // = 8192, so 8191 fails and 8192 passes. A default effort of "max" may stand without a variants
  // list, but variants given as plain text get the same message as an unknown level.
  const Case cases[] = {
      {"null", true, "ok"},
      {"[]", true, g + "gateway must be an object"},
      {R"({"wireProtocol":" openai ","models":7})", false,
       g + "the OpenAI protocol needs an endpoint URL"},
      {R"({"wireProtocol":"OpenAI"})", true, g + "wireProtocol must be genai or openai"},
      {R"({"wireProtocol":""})", true, "ok"},
      {R"({"defaultModel":"a\nb"})", true, g + "defaultModel"},
      {R"({"caCertPath":5})", true, g + "caCertPath"},
      {R"({"models":"m"})", true, g + "models must be a list"},
      {R"({"models":["m",1]})", true, g + "models must be strings"},
      {R"({"models":["m\u0085"]})", true, g + "models"},
      {R"({"modelOptions":[]})", true, "Antigravity model : model options must be an object"},
      {R"({"modelOptions":{"m":[]}})", true, m + "options must be an object"},
      {R"({"modelOptions":{"m":{"displayName":"a\tb"}}})", true, m + "invalid display name"},
      {R"({"modelOptions":{"m":{"maxTokens":1.5}}})", true,
       m + "the context window must be a positive integer"},
      {R"({"modelOptions":{"m":{"maxTokens":8192.0}}})", true,
       m + "the context window must be a positive integer"},
      {R"({"modelOptions":{"m":{"maxTokens":-1}}})", true,
       m + "the context window must be a positive integer"},
      {R"({"modelOptions":{"m":{"maxOutputTokens":"5","maxTokens":100}}})", true,
       m + "the output limit must be a positive integer"},
      {R"({"modelOptions":{"m":{"maxOutputTokens":4096}}})", true,
       m + "set the context window too; agy fails with an output limit alone"},
      {R"({"modelOptions":{"m":{"maxOutputTokens":4096,"maxTokens":8191}}})", true,
       m + "the context window must be at least twice the output limit, or every agy turn fails"},
      {R"({"modelOptions":{"m":{"maxOutputTokens":18446744073709551615,"maxTokens":18446744073709551615}}})",
       true, "ok"},
      {R"({"modelOptions":{"m":{"maxOutputTokens":4096,"maxTokens":8192}}})", true, "ok"},
      {R"({"modelOptions":{"m":{"supportsThinking":"yes"}}})", true,
       m + "supportsThinking must be a boolean"},
      {R"({"modelOptions":{"m":{"supportsImages":1}}})", true, m + "supportsImages must be a boolean"},
      {R"({"modelOptions":{"m":{"effortVariants":["Low"]}}})", true,
       m + "effort variants must be low, medium, high, xhigh or max"},
      {R"({"modelOptions":{"m":{"defaultEffort":"max"}}})", true, "ok"},
      {R"({"modelOptions":{"m":{"defaultEffort":"max","effortVariants":"high"}}})", true,
       m + "effort variants must be low, medium, high, xhigh or max"},
      {R"({"customHeaders":[]})", true, g + "customHeaders must be an object"},
      {R"({"customHeaders":{"X:Y":"v"}})", true, g + "customHeaders"},
      {R"({"customHeaders":{"X":5}})", true, g + "customHeaders"},
      {R"({"customHeaders":{"X":"v"},"url":"anything","enabled":"x"})", true, "ok"},
  };
  for (const auto& c : cases) {
    // The whole message is compared, so rewording one in the validator means changing its row. The
    // gateway text is printed to tell which row failed.
    EXPECT_EQ(check(c.gateway, c.has_endpoint), c.want) << c.gateway;
  }
  // check() returns only the English text, so the Chinese one is read here directly. The \n inside
  // the raw string becomes a real line break when the JSON is parsed, and that is what makes
  // defaultModel invalid.
  const json::Value gateway = json::parse(R"({"defaultModel":"a\nb"})").value();
  EXPECT_EQ(validate_agy_gateway_settings(&gateway, true).error().zh,
            "Antigravity 网关设置无效：defaultModel");
}

TEST(AgyGatewayValidation, ReadingACardsSettingsChecksItsGateway) {
  const json::Value bad = json::parse(
      R"({"env":{"GEMINI_API_KEY":"k","GOOGLE_GEMINI_BASE_URL":""},"gateway":{"wireProtocol":"openai"}})").value();
  auto r = normalize_agy_settings(bad, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().en, "Invalid Antigravity gateway settings: the OpenAI protocol needs an endpoint URL");
  const json::Value good = json::parse(
      R"({"env":{"GEMINI_API_KEY":"k","GOOGLE_GEMINI_BASE_URL":"https://g.test"},"gateway":{"wireProtocol":"openai"}})").value();
  EXPECT_TRUE(normalize_agy_settings(good, false));
}

}  // namespace
}  // namespace tallowby::tools::antigravity
