// The import link's reader: URL grammar, form decoding, the four resource readers and the
// Base64 candidates, each refusal with its exact text.

#include "services/deeplink/parse.hpp"

#include <gtest/gtest.h>

#include "models/record.hpp"

namespace tallowby::services::deeplink {
namespace {

// Gives the display text of a refusal. A link that parses yields "(parsed)", so an unexpected
// success shows up as a plain text mismatch and error() is not called on a result that holds a
// value.
std::string refusal(std::string_view url) {
  auto r = parse_deep_link_url(url);
  return r ? std::string("(parsed)") : r.error().display();
}

// The counterpart of refusal for links that should parse: the whole request as compact JSON. A
// refusal is returned as text too, so a failing row shows its reason.
std::string request_json(std::string_view url) {
  auto r = parse_deep_link_url(url);
  return r ? models::to_compact(*r) : "error: " + r.error().display();
}

// Many rows carry more than one fault, and the expected text tells which check comes first. The v2
// link also lacks a repo, yet the version is reported; the /install link lacks one too, yet the
// path is reported; a prompt without name and content is told about the name.
TEST(DeepLinkUrl, RefusalsInTheirOrderWithTheirTexts) {
  struct Case {
    const char* url;
    // The full display text, prefix included, so a change of wording in the parser has to be
    // repeated here.
    const char* error;
  };
  // Some rows turn on small differences. "claude," has an empty entry after the comma, which is
  // refused as ''. "+Claude+" is trimmed but not lowercased. The blank endpoint between two commas
  // is skipped yet still counted, so the ftp address is number 2. A model of "+" is a space and
  // counts as missing. configUrl is refused even when empty, since its presence is enough.
  // usageBaseUrl is trimmed before its scheme is read.
  const Case cases[] = {
      {"https://v1/import?resource=skill",
       "无效输入: Invalid scheme: expected 'quillmark-tallowby' or 'tallowby', got 'https'"},
      {"tallowby:v1/import?resource=mcp", "无效输入: Missing version in URL host"},
      {"tallowby://v2/import?resource=skill", "无效输入: Unsupported protocol version: v2"},
      {"tallowby://V1/import?resource=skill", "无效输入: Unsupported protocol version: V1"},
      {"tallowby:///import?resource=skill", "无效输入: Unsupported protocol version: "},
      {"tallowby://v1/install?resource=skill",
       "无效输入: Invalid path: expected '/import', got '/install'"},
      {"tallowby://v1/import/?resource=skill",
       "无效输入: Invalid path: expected '/import', got '/import/'"},
      {"tallowby://v1/import", "无效输入: Missing 'resource' parameter"},
      {"tallowby://v1/import?resource=Provider", "无效输入: Unsupported resource type: Provider"},
      // Skill reader.
      {"tallowby://v1/import?resource=skill", "无效输入: Missing 'repo' parameter for skill"},
      {"tallowby://v1/import?resource=skill&repo=acme",
       "无效输入: Invalid repo format: expected 'owner/name', got 'acme'"},
      {"tallowby://v1/import?resource=skill&repo=acme/tools/extra",
       "无效输入: Invalid repo format: expected 'owner/name', got 'acme/tools/extra'"},
      // MCP reader.
      {"tallowby://v1/import?resource=mcp", "无效输入: Missing 'apps' parameter for MCP"},
      {"tallowby://v1/import?resource=mcp&apps=claude,&config=e30",
       "无效输入: Invalid app in 'apps': must be 'claude', 'codex', 'gemini', 'agy', "
       "'grokbuild', 'opencode', 'openclaw', 'hermes', 'pi', 'kimi', 'dsh', 'mcode', 'omp', "
       "'copilot', 'workbuddy', 'codebuddy', 'zcode', or 'qoder', got ''"},
      {"tallowby://v1/import?resource=mcp&apps=+Claude+",
       "无效输入: Invalid app in 'apps': must be 'claude', 'codex', 'gemini', 'agy', "
       "'grokbuild', 'opencode', 'openclaw', 'hermes', 'pi', 'kimi', 'dsh', 'mcode', 'omp', "
       "'copilot', 'workbuddy', 'codebuddy', 'zcode', or 'qoder', got 'Claude'"},
      {"tallowby://v1/import?resource=mcp&apps=claude", "无效输入: Missing 'config' parameter for MCP"},
      // Prompt reader.
      {"tallowby://v1/import?resource=prompt", "无效输入: Missing 'app' parameter for prompt"},
      {"tallowby://v1/import?resource=prompt&app=kimi&name=n&content=eA",
       "无效输入: Invalid app type: must be 'claude', 'codex', 'gemini', 'agy', 'copilot', "
       "'grokbuild', 'opencode', 'openclaw', 'hermes', 'pi', or 'mcode', got 'kimi'"},
      {"tallowby://v1/import?resource=prompt&app=grok&name=n&content=eA",
       "无效输入: Invalid app type: must be 'claude', 'codex', 'gemini', 'agy', 'copilot', "
       "'grokbuild', 'opencode', 'openclaw', 'hermes', 'pi', or 'mcode', got 'grok'"},
      {"tallowby://v1/import?resource=prompt&app=claude",
       "无效输入: Missing 'name' parameter for prompt"},
      {"tallowby://v1/import?resource=prompt&app=claude&name=n",
       "无效输入: Missing 'content' parameter for prompt"},
      // Provider reader.
      {"tallowby://v1/import?resource=provider", "无效输入: Missing 'app' parameter"},
      {"tallowby://v1/import?resource=provider&app=Claude&name=n",
       "无效输入: Invalid provider app type: 'Claude'"},
      {"tallowby://v1/import?resource=provider&app=codebuddy&name=n",
       "无效输入: Invalid provider app type: 'codebuddy'"},
      {"tallowby://v1/import?resource=provider&app=qoder&name=n",
       "无效输入: Invalid provider app type: 'qoder'"},
      {"tallowby://v1/import?resource=provider&app=claude", "无效输入: Missing 'name' parameter"},
      {"tallowby://v1/import?resource=provider&app=claude&name=n&homepage=ftp://x.example",
       "无效输入: Invalid URL scheme for 'homepage': must be http or https, got 'ftp'"},
      {"tallowby://v1/import?resource=provider&app=claude&name=n"
       "&endpoint=https://a.example,%20,ftp://b.example",
       "无效输入: Invalid URL scheme for 'endpoint[2]': must be http or https, got 'ftp'"},
      {"tallowby://v1/import?resource=provider&app=kimi&name=n&model=+",
       "无效输入: kimi providers need a model; add 'model' to the link"},
      {"tallowby://v1/import?resource=provider&app=agy&name=n&apiFormat=anthropic",
       "无效输入: apiFormat 'anthropic' is not supported for app 'agy'"},
      {"tallowby://v1/import?resource=provider&app=claude&name=n&apiFormat=OpenAI_Chat",
       "无效输入: Unsupported apiFormat 'OpenAI_Chat'; use one of: anthropic, openai_chat, "
       "openai_responses, gemini_native"},
      {"tallowby://v1/import?resource=provider&app=claude&name=n&configUrl=",
       "无效输入: 'configUrl' is not supported yet; pass the config inline with 'config' "
       "(Base64)"},
      {"tallowby://v1/import?resource=provider&app=claude&name=n&usageBaseUrl=+file:///x",
       "无效输入: Invalid URL scheme for 'usageBaseUrl': must be http or https, got 'file'"},
      {"tallowby://v1/import?resource=provider&app=opencode&name=n&model=%7Benv:M%7D",
       "无效输入: The link's 'model' uses syntax that opencode would expand into a command, an "
       "environment variable or a local file; it cannot be imported from a link. Add the "
       "provider manually instead."},
  };
  for (const auto& c : cases) {
    // The link is added to the message because several rows expect nearly the same text.
    EXPECT_EQ(refusal(c.url), c.error) << c.url;
  }
  // Only the start is compared, up to the parser's own reason for rejecting an address without a
  // host, which this test leaves open.
  EXPECT_TRUE(refusal("tallowby://v1/import?resource=provider&app=claude&name=n&homepage=https://")
                  .starts_with("无效输入: Invalid URL for 'homepage': "));
  // An endpoint whose port is not a number is refused, not read as a host.
  EXPECT_EQ(refusal("tallowby://v1/import?resource=provider&app=claude&name=n"
                    "&endpoint=http://127.0.0.1:x8080/v1"),
            "无效输入: Invalid URL for 'endpoint[0]': invalid port number");
  // The first address is valid, so the index must move on to 1. The port begins with digits here,
  // which shows that "8080x" is refused as a whole instead of being cut to 8080.
  EXPECT_EQ(refusal("tallowby://v1/import?resource=provider&app=claude&name=n"
                    "&endpoint=https://a.example.com,http://127.0.0.1:8080x/v1"),
            "无效输入: Invalid URL for 'endpoint[1]': invalid port number");
}

// A field longer than its bound refuses the whole link before any reader sees it; only the
// request's own fields are bounded (other parameters are never kept).
// Refusals echo the path or a value; a key in either is never shown.
TEST(DeepLinkUrl, RefusalsHideTheValuesOfCredentialParameters) {
  struct Case {
    std::string url;
    const char* error;
  };
  // The literals are split after bytes such as \xC8 because a hex escape takes in each hex digit
  // that follows: unsplit, the "c" of "cret" would become part of the escape. A credential's value
  // is hidden from "=" up to the next "&" or "#", or to the end, so "tk-123/x" goes completely
  // while "#x" stays. The name may follow "&", ";" or "?". Text that merely looks like a key, as
  // in "import-secr", is kept, with its quote written as %22.
  const Case cases[] = {
      // found by fuzzing: a key in the path, with bytes that are not UTF-8
      {"tallowby://v1/iy://v1/i2Fmple&apiKey=sk-s\xC8" "cret-02\xFB" "23=56789&usageApiKey=uk-s"
       "?resource=provider&app=claude&name=x",
       "无效输入: Invalid path: expected '/import', got "
       "'/iy://v1/i2Fmple&apiKey=[REDACTED]&usageApiKey=[REDACTED]'"},
      {"tallowby://v1/import-secr\":et-0123456789&usageApiKey=uk-secret-012\xD7\xCB"
       "561E_UR67i.png?resource=provider",
       "无效输入: Invalid path: expected '/import', got "
       "'/import-secr%22:et-0123456789&usageApiKey=[REDACTED]'"},
      {"tallowby://v1/import;token=tk-123/x?resource=skill",
       "无效输入: Invalid path: expected '/import', got '/import;token=[REDACTED]'"},
      // an escaped "&" and "=" bring a key into a value that the message echoes
      {"tallowby://v1/import?resource=provider%26apiKey%3Dsk-live-123",
       "无效输入: Unsupported resource type: provider&apiKey=[REDACTED]"},
      {"tallowby://v1/import?resource=skill&repo=a%26b%3Fsecret%3Dhunter22%23x",
       "无效输入: Invalid repo format: expected 'owner/name', got 'a&b?secret=[REDACTED]#x'"},
      {"tallowby://v1/import?resource=provider&app=claude%26access_token%3Dtk-9&name=n",
       "无效输入: Invalid provider app type: 'claude&access_token=[REDACTED]'"},
  };
  for (const auto& c : cases) {
    // The whole message is compared, so a row fails both when a value shows through and when more
    // than the value is hidden.
    EXPECT_EQ(refusal(c.url), c.error) << c.url;
  }
}

// There are two bounds: 8192 bytes for ordinary fields such as name, notes and app, and 1048576
// bytes for config. Both are inclusive, which the rows check with a field of exactly the bound and
// one that is a byte longer.
TEST(DeepLinkUrl, FieldsLongerThanTheirBoundRefuseTheLink) {
  // The name is left out so that a row can add its own; without one the provider reader would
  // refuse the link for that reason.
  const std::string provider = "tallowby://v1/import?resource=provider&app=claude";
  // Still lacks the config that the MCP reader requires, so each row below appends one.
  const std::string mcp = "tallowby://v1/import?resource=mcp&apps=claude";
  struct Case {
    std::string url;
    std::string error;  // empty: the link parses
  };
  // The row with exactly the maximum of "e" characters parses although they are no JSON, so
  // parsing does not look inside an MCP config. The 20000 bytes of "unrelated" pass because that
  // parameter is not a field of the request.
  const Case cases[] = {
      {provider + "&name=" + std::string(120000, 'a'),
       "导入链接的参数 'name' 过长: 120000 字节，上限为 8192 字节 (The import link's parameter "
       "'name' is too long: 120000 bytes, the limit is 8192 bytes)"},
      {provider + "&name=" + std::string(kLinkFieldMaxBytes, 'a'), ""},
      // The bound counts the decoded bytes: each escape is one byte, each "é" two.
      {provider + "&name=n&notes=" + std::string(kLinkFieldMaxBytes / 2 + 1, 'x') +
           [] {
             std::string s;
             // With a bound of 8192 this adds 2048 escaped characters of two bytes each, 4096
             // bytes, to the 4097 "x" before them: 8193, one too many. Counted as written, six
             // characters for each "é", the value would be 16385 long, so the number in the
             // message shows which length was measured.
             for (std::size_t i = 0; i < kLinkFieldMaxBytes / 4; ++i) {
               s += "%C3%A9";
             }
             return s;
           }(),
       "导入链接的参数 'notes' 过长: 8193 字节，上限为 8192 字节 (The import link's parameter "
       "'notes' is too long: 8193 bytes, the limit is 8192 bytes)"},
      // Checked before the reader: a huge unsupported app is not echoed back.
      {"tallowby://v1/import?resource=provider&app=" + std::string(9000, 'z') + "&name=n",
       "导入链接的参数 'app' 过长: 9000 字节，上限为 8192 字节 (The import link's parameter "
       "'app' is too long: 9000 bytes, the limit is 8192 bytes)"},
      {mcp + "&config=" + std::string(kLinkBodyMaxBytes, 'e'), ""},
      {mcp + "&config=" + std::string(kLinkBodyMaxBytes + 1, 'e'),
       "导入链接的参数 'config' 过长: 1048577 字节，上限为 1048576 字节 (The import link's "
       "parameter 'config' is too long: 1048577 bytes, the limit is 1048576 bytes)"},
      {mcp + "&config=e30&unrelated=" + std::string(20000, 'u'), ""},
  };
  for (const Case& c : cases) {
    // Some links are over a million bytes long, so only the first 80 characters are put into the
    // trace.
    SCOPED_TRACE(c.url.substr(0, 80));
    auto r = parse_deep_link_url(c.url);
    if (c.error.empty()) {
      // The streamed error() is evaluated only when the expectation fails, that is, when there is
      // an error to read.
      EXPECT_TRUE(r) << r.error().display();
    } else {
      // Has to be an ASSERT: it leaves the test if the link parsed, because the lines below read
      // an error that would not exist.
      ASSERT_FALSE(r);
      // The key is checked apart from the text, so the kind of error stays fixed even if the
      // wording changes.
      EXPECT_EQ(r.error().key, "deeplink.field_too_long");
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// A parameter that belongs to another resource is dropped without an error: the skill link loses
// its app, and a provider link loses content and repo. An MCP link without a configFormat gets
// "json".
TEST(DeepLinkUrl, RequestsCarryOnlyTheirResourcesFields) {
  struct Case {
    const char* url;
    const char* json;
  };
  // Optional values that cannot be read vanish instead of refusing the link: enabled "yes" and
  // "TRUE", the interval "30s", and 18446744073709551616, which is 2 to the 64th and one more than
  // 64 unsigned bits hold. "%2B30" is "+30" and reads as 30. The icon " OpenAI " becomes "openai",
  // but "open ai" is dropped. An iconUrl loses the default port 443 and gains the path "/". A bad
  // iconUrl is only dropped, whereas a bad homepage refuses the link.
  const Case cases[] = {
      {"tallowby://v1/import?resource=skill&repo=acme/tools&app=claude",
       R"({"version":"v1","resource":"skill","repo":"acme/tools"})"},
      {"quillmark-tallowby://v1/import?resource=skill&repo=/tools&branch=main",
       R"({"version":"v1","resource":"skill","repo":"/tools","branch":"main"})"},
      {"tallowby://v1/import?resource=mcp&apps=claude,grok,openclaw&config=e30&enabled=yes",
       R"({"version":"v1","resource":"mcp","apps":"claude,grok,openclaw","config":"e30","configFormat":"json"})"},
      {"tallowby://v1/import?resource=prompt&app=claude&name=n&content=eA&enabled=false",
       R"({"version":"v1","resource":"prompt","app":"claude","name":"n","enabled":false,"content":"eA"})"},
      // The last value wins; "+" is a space, %2B a plus; bad escapes stay; bad UTF-8 is U+FFFD.
      {"tallowby://v1/import?resource=provider&app=claude&name=a&name=a+b%2Bc%zz%FF&&flag",
       "{\"version\":\"v1\",\"resource\":\"provider\",\"app\":\"claude\",\"name\":\"a b+c%zz\xEF\xBF\xBD\"}"},
      // The icon is normalised or dropped; flags and the interval are read or dropped silently.
      {"tallowby://v1/import?resource=provider&app=claude&name=&icon=+OpenAI+&enabled=TRUE"
       "&usageEnabled=false&usageAutoInterval=%2B30&content=x&repo=a/b",
       R"({"version":"v1","resource":"provider","app":"claude","name":"","icon":"openai","usageEnabled":false,"usageAutoInterval":30})"},
      {"tallowby://v1/import?resource=provider&app=claude&name=n&icon=open+ai&usageAutoInterval=30s",
       R"({"version":"v1","resource":"provider","app":"claude","name":"n"})"},
      {"tallowby://v1/import?resource=provider&app=claude&name=n&usageAutoInterval=18446744073709551616",
       R"({"version":"v1","resource":"provider","app":"claude","name":"n"})"},
      // An icon address is kept in normalised form when it passes the public-https gate.
      {"tallowby://v1/import?resource=provider&app=claude&name=n&iconUrl=HTTPS://Icons.Example.com:443",
       R"({"version":"v1","resource":"provider","app":"claude","name":"n","iconUrl":"https://icons.example.com/"})"},
      {"tallowby://v1/import?resource=provider&app=claude&name=n&iconUrl=https://localhost/i.png",
       R"({"version":"v1","resource":"provider","app":"claude","name":"n"})"},
      // A port that is not a number is no host: the address is dropped, never stored rewritten.
      {"tallowby://v1/import?resource=provider&app=claude&name=n"
       "&iconUrl=https://icons.example.com:.evil.net/x.png",
       R"({"version":"v1","resource":"provider","app":"claude","name":"n"})"},
      // A blank usage URL is not checked and stays as it came.
      {"tallowby://v1/import?resource=provider&app=claude&name=n&usageBaseUrl=++",
       R"({"version":"v1","resource":"provider","app":"claude","name":"n","usageBaseUrl":"  "})"},
      // Codex may take any value; its own merge screens the configuration.
      {"tallowby://v1/import?resource=provider&app=codex&name=n&apiKey=%24%7BKEY%7D",
       R"({"version":"v1","resource":"provider","app":"codex","name":"n","apiKey":"${KEY}"})"},
  };
  for (const auto& c : cases) {
    // Compares the complete JSON, so a field that should have been dropped fails the row just as a
    // missing one does.
    EXPECT_EQ(request_json(c.url), c.json) << c.url;
  }
}

TEST(DeepLinkBase64, CandidatesAndStrictDecoders) {
  struct Case {
    // The value as it stands after URL decoding, which is why line breaks and spaces can occur in
    // it.
    const char* value;
    const char* bytes;
  };
  // Padding is optional, line breaks at either end are ignored, and both alphabets are accepted:
  // "-_8" and "+/8" are each the digits 62, 63 and 60, whose first 16 bits are FB FF.
  const Case ok[] = {
      {"YWJj", "abc"},      {"YWJj\r\n", "abc"}, {"\nYWJj", "abc"},  {"YWI", "ab"},
      {"YWI=", "ab"},       {"-_8", "\xfb\xff"}, {"-_8=", "\xfb\xff"}, {"+/8", "\xfb\xff"},
      {"Pj4 ", ">>>"},  // the space was a "+" the URL turned into a space
  };
  for (const auto& c : ok) {
    auto r = decode_link_base64("config", c.value);
    // Stops the test on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(r) << c.value << ": " << r.error().display();
    EXPECT_EQ(*r, c.bytes) << c.value;
  }
  // The first word after the general prefix is the parameter name passed to decode_link_base64, so
  // this text fits only the calls made with "content".
  const std::string prefix = "无效输入: content 参数 Base64 解码失败：";
  // In "YWJ" the last digit is 9, binary 001001, and its two spare bits are 01; the accepted "YWI"
  // ends in 8, binary 001000, with spare bits 00. A lone "Y" has six bits, too few for a byte. In
  // "YW Jj!" the space could stand for "+", but "!" is in neither alphabet.
  for (const char* bad : {"YWJ", "YR==", "Y", "YW*j", "YW Jj!"}) {
    // "YWJ" ends in non-zero trailing bits; "YR==" too; the others are no Base64 at all.
    auto r = decode_link_base64("content", bad);
    ASSERT_FALSE(r) << bad;
    // Only the start is compared, because the reason that follows depends on the decoder and the
    // input.
    EXPECT_TRUE(r.error().display().starts_with(prefix)) << r.error().display();
  }
  // Nothing is left once the line breaks are gone, so the message gives an unknown error as its
  // reason. This is the one place where the advice at the end of the text is checked in full.
  EXPECT_EQ(decode_link_base64("content", "\r\n").error().display(),
            prefix + "未知错误。请确认链接参数已用 Base64 编码并经过 URL 转义（尤其是将 '+' 编码为 "
                     "%2B，或使用 URL-safe Base64）。");
}

}  // namespace
}  // namespace tallowby::services::deeplink
