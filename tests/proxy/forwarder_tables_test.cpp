// Tables of the forwarder's pure steps: endpoint mapping, the header builder, the Claude
// adapter, diagnostics and the failover decision.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/json_doc.hpp"
#include "core/scoped_temp_home.hpp"
#include "proxy/forwarder/diagnostics.hpp"
#include "proxy/forwarder/endpoint.hpp"
#include "proxy/forwarder/forward.hpp"
#include "proxy/forwarder/headers.hpp"
#include "proxy/json_list.hpp"
#include "proxy/providers/adapter.hpp"
#include "test_source_dir.hpp"

namespace tallowby::proxy::forwarder {
namespace {

// A row with bad JSON fails with its text, and the test goes on with an empty value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(EndpointMapping, ChoosesTheUpstreamPathForTheFormat) {
  struct Case {
    std::string_view endpoint;
    std::string_view format;
    bool copilot;
    std::string_view body;
    std::string_view mapped;
  };
  // `beta=true` is dropped when a messages path is mapped to another format, while other
  // parameters stay. In the Gemini row the model loses its `models/` prefix, `stream` selects
  // `streamGenerateContent`, and `alt=sse` is added after the kept `x=1`. Without a model the name
  // becomes `unknown`. The Copilot flag leaves out `/v1`. A path that is already a chat path
  // passes through with its query.
  const Case cases[] = {
      {"/v1/messages?beta=true", "openai_chat", false, "{}", "/v1/chat/completions"},
      {"/v1/messages?beta=true", "openai_chat", true, "{}", "/chat/completions"},
      {"/v1/messages?beta=true&x=1", "gemini_native", false,
       R"({"model":"models/gemini-2.5-pro","stream":true})",
       "/v1beta/models/gemini-2.5-pro:streamGenerateContent?x=1&alt=sse"},
      {"/v1/messages", "gemini_native", false, "{}", "/v1beta/models/unknown:generateContent"},
      {"/v1/messages", "openai_responses", false, "{}", "/v1/responses"},
      {"/v1/chat/completions?a=1", "openai_chat", false, "{}", "/v1/chat/completions?a=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map_endpoint_for_api_format(c.endpoint, c.format, c.copilot, parse(c.body)).endpoint,
              c.mapped)
        << c.endpoint << " " << c.format;
  }
  // The override replaces the path, but the `/compact` at the end of the request is kept, and the
  // override's trailing slash does not lead to a double one.
  EXPECT_EQ(override_endpoint_path("/responses/compact", "/v1/responses/").endpoint,
            "/v1/responses/compact");
  // The URL already has a query, so the addition is joined with `&` rather than a second `?`.
  EXPECT_EQ(append_query("https://h/p?y=1", std::string("z=2")), "https://h/p?y=1&z=2");
  // A question mark with nothing after it is dropped.
  EXPECT_EQ(responses_to_chat_endpoint("/responses?").endpoint, "/chat/completions");
  // The `/responses` at the end of the full URL is replaced by `/images/edits`. The URL's own
  // query comes first and the request's is added after it.
  auto edits = special_endpoint_url("https://h.example/openai/v1/responses?api-version=2025",
                                    std::string("a=1"), CodexSpecialKind::ImageEdits);
  ASSERT_TRUE(edits);
  EXPECT_EQ(*edits, "https://h.example/openai/v1/images/edits?api-version=2025&a=1");
  // This URL does not end in `/responses`, so there is no known place to put the new path. An
  // error is returned instead of a guess.
  auto opaque =
      special_endpoint_url("https://h.example/custom", std::nullopt, CodexSpecialKind::AlphaSearch);
  ASSERT_FALSE(opaque);
  EXPECT_EQ(opaque.error().message,
            "Codex Alpha Search cannot derive /alpha/search from an opaque full URL; use a base "
            "URL or a full URL ending in /responses");
  // Empty parts are dropped along with the beta flag, so rejoining the list cannot leave a stray
  // `&`. The second helper does the same but removes `alt` and keeps `beta=true`.
  EXPECT_EQ(query_parts_without_beta({"a=1", "", "beta=true", "alt=sse"}),
            (std::vector<std::string_view>{"a=1", "alt=sse"}));
  EXPECT_EQ(query_parts_without_alt({"a=1", "", "beta=true", "alt=sse"}),
            (std::vector<std::string_view>{"a=1", "beta=true"}));
}

TEST(StreamDetection, BodyPathOrAcceptHeader) {
  EXPECT_TRUE(is_streaming_request("/v1/messages", parse(R"({"stream":true})"), {}));
  // The flag must be a JSON boolean; the string `"true"` does not count.
  EXPECT_FALSE(is_streaming_request("/v1/messages", parse(R"({"stream":"true"})"), {}));
  // The signals are alternatives, so the header asks for a stream even though the body says false.
  EXPECT_TRUE(is_streaming_request("/v1/messages", parse(R"({"stream":false})"),
                                   {{"Accept", "text/event-stream"}}));
  EXPECT_TRUE(is_streaming_request("/x:streamGenerateContent", json::Value::object(), {}));
  // The header's name may have any case, as `Accept` above shows, but its value must be in lower
  // case to match.
  EXPECT_FALSE(is_streaming_request("/v1/messages", json::Value::object(),
                                    {{"accept", "TEXT/EVENT-STREAM"}}));
}

TEST(UpstreamHeaders, CredentialsReplaceTheToolsAtTheirPlace) {
  UpstreamHeaderPlan plan;
  plan.auth_headers = {{"authorization", "Bearer real"}};
  plan.upstream_authority = "api.example.com";
  // The placeholders and the repeated `user-agent` are the point of this list: they show what is
  // replaced, what is dropped and where the replacement lands.
  const HeaderList tool = {{"Host", "127.0.0.1:15721"},
                           {"authorization", "Bearer PROXY_MANAGED"},
                           {"x-api-key", "PROXY_MANAGED"},
                           {"x-forwarded-for", "1.2.3.4"},
                           {"x-request-id", "r"},
                           {"content-length", "10"},
                           {"user-agent", "a"},
                           {"user-agent", "b"},
                           {"anthropic-version", "2023-06-01"}};
  plan.user_agent = "mine/1";
  HeaderList out = build_upstream_headers(tool, plan);
  // The order is part of the contract. `host` takes the upstream authority, the real credential
  // stands where the tool's `authorization` stood, and the two `user-agent` lines become one. The
  // placeholder `x-api-key` must not reach the upstream. `anthropic-version` is gone because this
  // plan is not for a native Anthropic upstream.
  const HeaderList expected = {{"host", "api.example.com"},
                               {"authorization", "Bearer real"},
                               {"x-forwarded-for", "1.2.3.4"},
                               {"user-agent", "mine/1"}};
  // The sizes must match before the loop indexes both lists.
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].name, expected[i].name);
    EXPECT_EQ(out[i].value, expected[i].value);
  }

  UpstreamHeaderPlan native;
  native.native_anthropic = true;
  native.force_identity_encoding = true;
  native.auth_headers = {{"x-api-key", "k"}};
  // The beta value is worked out beforehand and handed over in the plan; the header builder puts
  // it in place of the tool's own line.
  native.anthropic_beta =
      compute_anthropic_beta({{"anthropic-beta", "context-1m-2025-08-07"}}, true, false, false);
  HeaderList n = build_upstream_headers(
      {{"anthropic-beta", "context-1m-2025-08-07"}, {"accept-encoding", "gzip"}}, native);
  // The missing Claude Code marker is put in front, and the value the tool sent is kept after it.
  EXPECT_EQ(header_value(n, "anthropic-beta"), "claude-code-20250219,context-1m-2025-08-07");
  // The forced identity encoding replaces the tool's `gzip`, so the upstream is asked for an
  // uncompressed answer.
  EXPECT_EQ(header_value(n, "accept-encoding"), "identity");
  EXPECT_EQ(header_value(n, "x-api-key"), "k");
  // The tool sent no version, so the default is filled in for a native upstream.
  EXPECT_EQ(header_value(n, "anthropic-version"), "2023-06-01");
  // The marker is already there, so it is neither added again nor moved to the front.
  EXPECT_EQ(
      compute_anthropic_beta({{"anthropic-beta", "x,claude-code-20250219"}}, true, false, false),
      "x,claude-code-20250219");
  // With no header from the tool, the last two flags are enough to produce both values.
  EXPECT_EQ(compute_anthropic_beta({}, false, true, true),
            "claude-code-20250219,context-1m-2025-08-07");
  // No header and no flags gives no value at all, which is different from an empty one.
  EXPECT_FALSE(compute_anthropic_beta({}, false, false, false));

  // Trimming comes before the check for bad characters: a line break at the end is removed and
  // `ua/1` is accepted, but one in the middle refuses the whole value. The no-break space and the
  // ideographic space are trimmed too. If nothing is left, there is no custom agent.
  const std::pair<std::string_view, std::optional<std::string_view>> agents[] = {
      {"  ua/2 ", "ua/2"},
      {"ua/1\n", "ua/1"},
      {"\r\n\tua/1\u00a0\u3000", "ua/1"},
      {"ua\n2", std::nullopt},
      {"   ", std::nullopt},
      {"\n", std::nullopt},
  };
  for (const auto& [custom, want] : agents) {
    auto got = configured_user_agent(std::string(custom));
    // The result is turned into an optional view so that both sides have the same type. The view
    // points into `got`, which outlives the comparison.
    EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, want) << custom;
  }
  // Case, port and brackets are ignored. A subdomain matches only at a dot, so `zen.opencode.ai`
  // passes and `notopencode.ai` does not; nor does a name that merely begins with the domain.
  const std::pair<std::string_view, bool> hosts[] = {
      {"opencode.ai", true},      {"API.OpenCode.AI:443", true}, {"[opencode.ai]", true},
      {"zen.opencode.ai", true},  {"notopencode.ai", false},     {"opencode.ai.example", false},
      {"127.0.0.1:8080", false},
  };
  for (const auto& [authority, want] : hosts) {
    EXPECT_EQ(is_opencode_host(authority, "opencode.ai"), want) << authority;
  }
  auto session = codex_session_headers("  s1 ");
  ASSERT_EQ(session.size(), 3u);
  // The id is trimmed before `:0` is added, so `"  s1 "` gives `s1:0`. A blank id gives no session
  // headers.
  EXPECT_EQ(session[2].value, "s1:0");
  EXPECT_TRUE(codex_session_headers(" ").empty());
  EXPECT_TRUE(is_protected_header("X-Goog-Api-Key"));
}

TEST(UpstreamHeaders, AntigravityCustomHeadersMayReplaceOnlyTheGatewayKey) {
  models::Provider p;
  // A mix of usable and unusable entries. After JSON parsing, `x-bad-value` holds a real line
  // break, and ` X-Pad ` has spaces around both its name and its value.
  p.settings_config =
      parse(R"({"gateway":{"customHeaders":{"X-Goog-Api-Key":"k2","Authorization":"Bearer x",)"
            R"("bad name":"v","X-Team":"blue","x-bad-value":"a\nb","x-num":3," X-Pad ":" padded ",)"
            R"("x-blank":"  "}}})");
  HeaderList headers = {{"authorization", "Bearer real"}, {"x-goog-api-key", "k1"}};
  apply_gateway_custom_headers(headers, p);
  // The gateway key is replaced where it stands, and the attempt to replace `authorization` is
  // ignored. New headers are added at the end in document order, with names lower-cased and both
  // name and value trimmed. A name with a space, a value with a line break, a number and a blank
  // value are skipped without failing the others.
  const HeaderList expected = {{"authorization", "Bearer real"},
                               {"x-goog-api-key", "k2"},
                               {"x-team", "blue"},
                               {"x-pad", "padded"}};
  ASSERT_EQ(headers.size(), expected.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(headers[i].name, expected[i].name);
    EXPECT_EQ(headers[i].value, expected[i].value);
  }
}

models::Provider claude_provider(std::string_view settings) {
  models::Provider p;
  p.id = "p";
  p.settings_config = parse(settings);
  return p;
}

TEST(UpstreamHeaders, ExactHeaderCaseOnlyForAnthropicFormatWithoutManagedSignIn) {
  // The meta is empty in a new provider, so it has to be created before its field can be set.
  auto signed_in = [](std::string kind) {
    models::Provider p;
    p.meta.emplace();
    p.meta->provider_type = std::move(kind);
    return p;
  };
  const models::Provider plain;
  struct Case {
    std::string_view adapter;
    models::Provider provider;
    std::optional<std::string_view> format;
    bool copilot;
    bool want;
  };
  // No format counts as `anthropic`, but the spelling must be exact: `Anthropic` does not qualify.
  // The Codex and xAI sign-in types turn the exact case off. For Copilot the `copilot` flag
  // decides, so the `github_copilot` type alone leaves the result true.
  const Case cases[] = {
      {"Claude", plain, std::nullopt, false, true},
      {"Claude", plain, "anthropic", false, true},
      {"Claude", plain, "openai_chat", false, false},
      {"Claude", plain, "Anthropic", false, false},
      {"Claude", plain, "anthropic", true, false},
      {"Claude", signed_in("codex_oauth"), "anthropic", false, false},
      {"Claude", signed_in("xai_oauth"), "anthropic", false, false},
      {"Claude", signed_in("github_copilot"), "anthropic", false, true},
      {"Codex", plain, std::nullopt, false, false},
      {"Gemini", plain, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preserve_exact_header_case(c.adapter, c.provider, c.format, c.copilot), c.want)
        << c.adapter << " " << c.format.value_or("none") << " " << c.copilot;
  }
}

TEST(ClaudeAdapter, BaseUrlCredentialAndFormat) {
  using providers::AuthScheme;
  const auto& a = providers::kClaudeAdapter;
  struct Case {
    std::string_view settings;
    std::optional<std::string> key;
    AuthScheme scheme;
  };
  // The source of the key normally decides the scheme: the auth token, trimmed, beats the API key
  // and is sent as a bearer, while `ANTHROPIC_API_KEY` alone gives x-api-key. An OpenAI chat
  // format or an OpenRouter address changes that to a plain bearer. `bearer_only` must be in lower
  // case to have an effect. An `apiKey` that is a number hides `api_key`, and the scheme in that
  // row is not checked.
  const Case cases[] = {
      {R"({"env":{"ANTHROPIC_AUTH_TOKEN":"  tok  ","ANTHROPIC_API_KEY":"k"}})", "tok",
       AuthScheme::BearerAuthToken},
      {R"({"env":{"ANTHROPIC_API_KEY":"k"}})", "k", AuthScheme::XApiKey},
      {R"({"env":{"OPENAI_API_KEY":"o"},"api_format":"openai_chat"})", "o", AuthScheme::Bearer},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://openrouter.ai/api","ANTHROPIC_API_KEY":"k"}})", "k",
       AuthScheme::Bearer},
      {R"({"apiKey":5,"api_key":"hidden"})", std::nullopt, AuthScheme::XApiKey},
      {R"({"auth_mode":"bearer_only","apiKey":"x"})", "x", AuthScheme::BearerAuthToken},
      {R"({"auth_mode":"BEARER_ONLY","apiKey":"x"})", "x", AuthScheme::XApiKey},
  };
  for (const Case& c : cases) {
    auto cred = a.credential(claude_provider(c.settings));
    ASSERT_EQ(cred.has_value(), c.key.has_value()) << c.settings;
    if (cred) {
      EXPECT_EQ(cred->key, *c.key) << c.settings;
      EXPECT_EQ(cred->scheme, c.scheme) << c.settings;
    }
  }
  const providers::VendorBases bases;
  EXPECT_EQ(a.upstream_url("https://h/v1", "/v1/messages", bases), "https://h/v1/messages");
  // For the xAI base the messages path becomes `/responses` and the query is kept. The next check
  // shows that a lone `?` is dropped.
  EXPECT_EQ(a.upstream_url(bases.xai_api, "/v1/messages?x=1", bases),
            bases.xai_api + "/responses?x=1");
  EXPECT_EQ(a.upstream_url(bases.xai_api, "/v1/messages?", bases), bases.xai_api + "/responses");

  auto base = a.base_url(claude_provider(R"({"env":{"ANTHROPIC_BASE_URL":"https://h/api//"}})"), bases);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, "https://h/api");
  // White space inside the address is refused as a configuration error rather than removed. The
  // second row's `\n` is a JSON escape, so the adapter sees a real line break.
  for (std::string_view bad : {R"({"env":{"ANTHROPIC_BASE_URL":"https://h/ api"}})",
                               R"({"env":{"ANTHROPIC_BASE_URL":"https://h/\napi"}})"}) {
    auto refused = a.base_url(claude_provider(bad), bases);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, ProxyErrorKind::ConfigError);
  }
  EXPECT_EQ(a.base_url(claude_provider("{}"), bases).error().display(),
            "配置错误: Claude Provider 缺少 base_url 配置");

  struct Format {
    std::string_view settings;
    std::string_view format;
  };
  // The compatibility switch accepts `true` in any case with spaces around it, and an integer
  // other than zero, so -1 turns it on. `yes` and 0.5 do not. `api_format` is matched exactly, so
  // `OpenAI_Chat` falls back to `anthropic`.
  const Format formats[] = {
      {R"({"openrouter_compat_mode":" TRUE "})", "openai_chat"},
      {R"({"openrouter_compat_mode":"yes"})", "anthropic"},
      {R"({"openrouter_compat_mode":-1})", "openai_chat"},
      {R"({"openrouter_compat_mode":0.5})", "anthropic"},
      {R"({"api_format":"gemini_native"})", "gemini_native"},
      {R"({"api_format":"OpenAI_Chat"})", "anthropic"},
  };
  for (const Format& f : formats) {
    EXPECT_EQ(providers::claude_provider_api_format(claude_provider(f.settings)), f.format)
        << f.settings;
  }
  auto ok = a.auth_headers({"k", std::nullopt, AuthScheme::BearerAuthToken});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].value, "Bearer k");
  // A line break inside a key would let its remainder be read as another header, so building the
  // header fails instead of sending part of the key.
  auto bad = a.auth_headers({"k\r\nx: y", std::nullopt, AuthScheme::XApiKey});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "认证失败: invalid auth header value: failed to parse header value");
  EXPECT_EQ(providers::get_adapter(models::AppType::Claude), &a);
}

TEST(ForwarderDiagnostics, SummariesAndCacheTrace) {
  // The message is taken out of the JSON error body, and runs of spaces and line breaks become one
  // space, which keeps the summary on a single line.
  EXPECT_EQ(proxy_error_summary(
                ProxyError::upstream(429, R"({"error":{"message":"too   many\n  requests"}})")),
            "上游 HTTP 429: too many requests");
  // Without a body the summary ends after the status, with no colon left hanging.
  EXPECT_EQ(proxy_error_summary(ProxyError::upstream(502, std::nullopt)), "上游 HTTP 502");
  // Long text is cut to 180 characters and the dots are added on top, so the result here is 183
  // long.
  EXPECT_EQ(compact_log_text(std::string(500, 'x')), std::string(180, 'x') + "...");
  const std::string trace =
      cache_trace_text("claude", "p1", "/v1/messages?key=secret", std::nullopt,
                       parse(R"({"system":[{"cache_control":{"type":"ephemeral"}},)"
                             R"({"cache_control":{"ttl":"1h"}}],"stream":true})"),
                       false);
  // Both cache controls are counted. The first has no `ttl` and is reported as `default`. It is
  // listed after `1h`, so the list does not follow document order.
  EXPECT_NE(trace.find("cache_controls=count=2,ttls=1h|default"), std::string::npos) << trace;
  EXPECT_NE(trace.find("prompt_cache_key=absent"), std::string::npos);
  EXPECT_NE(trace.find("api_format=native"), std::string::npos);
  // The query of the endpoint can hold a key, so its value must not show up in the trace.
  EXPECT_EQ(trace.find("secret"), std::string::npos);

  models::Provider p;
  // A terminal error ends the failover instead of moving on to another provider. A 400 or 501 and
  // an internal error are terminal; a 429 and a failed forward are not, since another provider may
  // still answer.
  EXPECT_TRUE(is_terminal_error(ProxyError::upstream(400, std::nullopt), p));
  EXPECT_TRUE(is_terminal_error(ProxyError::upstream(501, std::nullopt), p));
  EXPECT_FALSE(is_terminal_error(ProxyError::upstream(429, std::nullopt), p));
  EXPECT_FALSE(is_terminal_error(ProxyError::forward_failed("x"), p));
  EXPECT_TRUE(is_terminal_error(ProxyError::internal("x"), p));
}

TEST(JsonListOperations, UrlsAndToolSchemas) {
  std::vector<std::string> urls;
  // The calls append to the same list. An empty `url` string is kept, while a number and a bare
  // string are skipped.
  for (std::string_view v : {R"({"url":""})", R"({"url":3})", R"("u")", R"({"url":"a"})"}) {
    collect_url_strings(parse(v), urls);
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"", "a"}));
  ToolSchemaIndex index;
  // Property names keep document order, so `b` comes before `a`. `required` keeps its own order
  // and loses the 1, which is no string.
  index_tool_schema(
      parse(R"({"name":"t","input_schema":{"properties":{"b":{},"a":{}},"required":["a",1,"b"]}})"),
      index);
  index_tool_schema(parse(R"({"name":"u","input_schema":{"properties":{}}})"), index);
  // Still one entry: tool `u` has an empty `properties` object and is not indexed.
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index["t"].first, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(index["t"].second, (std::vector<std::string>{"a", "b"}));
}

// The index as sorted text, so that a difference shows which tool it is in.
std::string index_text(const ToolSchemaIndex& index) {
  std::vector<std::string> lines;
  for (const auto& [name, lists] : index) {
    std::string line = "[" + name + "]";
    for (const std::string& p : lists.first) {
      line += " " + p;
    }
    // The bar parts the properties from the required names. A tool with properties `b` and `a`,
    // both required in the order `a`, `b`, reads `[t] b a | a b`.
    line += " |";
    for (const std::string& r : lists.second) {
      line += " " + r;
    }
    lines.push_back(std::move(line));
  }
  // Sorting makes the text independent of the order in which the index is walked, so equal indexes
  // give equal text.
  std::ranges::sort(lines);
  std::string out;
  for (const std::string& l : lines) {
    out += l + "\n";
  }
  return out;
}

// The index read from the document is the tree's, entry for entry: the shapes it skips, the
// order of the property names, the required names kept, a repeated tool name, and repeated keys
// in the text (their first place, their last value) all come out the same.
TEST(JsonListOperations, ToolSchemasFromTheDocumentAreTheTreesEntryForEntry) {
  struct Case {
    const char* name;
    std::string text;
    // The number of tools expected in the index. It pins the result to a known count; without it,
    // two readers that both found nothing would agree and pass. For the request read from the
    // fixture it has to be changed along with the file.
    std::size_t entries;
  };
  const Case cases[] = {
      {"no tools", R"({"model":"m"})", 0},
      {"tools that are no list", R"({"tools":{"name":"t","input_schema":{"properties":{"a":{}}}}})",
       0},
      {"tools null", R"({"tools":null})", 0},
      {"elements that are no objects", R"({"tools":[1,"t",null,true,[{"name":"t"}]]})", 0},
      {"names that are no strings",
       R"({"tools":[{"name":1,"input_schema":{"properties":{"a":{}}}},)"
       R"({"name":null,"input_schema":{"properties":{"a":{}}}},)"
       R"({"name":{"n":"t"},"input_schema":{"properties":{"a":{}}}},)"
       R"({"input_schema":{"properties":{"a":{}}}}]})",
       0},
      {"schemas that are no objects or have no properties",
       R"({"tools":[{"name":"a"},{"name":"b","input_schema":"x"},)"
       R"({"name":"c","input_schema":[{"properties":{"a":{}}}]},{"name":"d","input_schema":null},)"
       R"({"name":"e","input_schema":{"type":"object"}},)"
       R"({"name":"f","input_schema":{"properties":[]}},)"
       R"({"name":"g","input_schema":{"properties":"a"}},)"
       R"({"name":"h","input_schema":{"properties":{}}}]})",
       0},
      {"property schemas of every kind, in document order",
       R"({"tools":[{"name":"t","input_schema":{"type":"object","properties":{"z":{},"b":true,)"
       R"("a":false,"n":null,"i":1,"s":"x","l":[1],"o":{"type":"object","properties":{"deep":{}}},)"
       R"("u":{"anyOf":[{"type":"string"},{"type":"null"}]},"r":{"$ref":"#/$defs/x"}}}}]})",
       1},
      {"required lists of every kind",
       R"({"tools":[{"name":"a","input_schema":{"properties":{"x":{}},"required":"x"}},)"
       R"({"name":"b","input_schema":{"properties":{"x":{}},"required":{"x":1}}},)"
       R"({"name":"c","input_schema":{"properties":{"x":{}},"required":[]}},)"
       R"({"name":"d","input_schema":{"properties":{"x":{}},"required":[1,null,"x",["y"],"x","q"]}},)"
       R"({"name":"e","input_schema":{"properties":{"x":{}},"required":null}},)"
       R"({"name":"f","input_schema":{"properties":{"x":{}},"required":["x"],"required":["y"]}}]})",
       6},
      {"a repeated name: the later tool wins, an unusable one leaves the earlier",
       R"({"tools":[{"name":"t","input_schema":{"properties":{"a":{}}}},)"
       R"({"name":"t","input_schema":{"properties":{"b":{}},"required":["b"]}},)"
       R"({"name":"u","input_schema":{"properties":{"a":{}}}},)"
       R"({"name":"u","input_schema":{"properties":{}}},{"name":"u"},"u",)"
       R"({"name":"t","input_schema":{"properties":{"c":{},"a":{}}}}]})",
       2},
      {"odd names",
       R"({"tools":[{"name":"","input_schema":{"properties":{"":{}}}},)"
       R"({"name":"\u00e9\ud83d\ude00","input_schema":{"properties":{"\u00e9":{},"a\"b\\c":{}}}},)"
       R"({"name":"a\u0000b","input_schema":{"properties":{"\u0000":{}},"required":["\u0000"]}},)"
       R"({"name":"a\u0062","input_schema":{"properties":{"k":{}}}},)"
       R"({"name":"ab","input_schema":{"properties":{"l":{}}}},)"
       R"({"name":"ac","input_schema":{"properties":{"m":{}}}},)"
       R"({"name":"mcp__srv__do it/now:x","input_schema":{"properties":{"a b":{}}}},)"
       R"({"name":"日本","input_schema":{"properties":{"名前":{}},"required":["名前"]}}]})",
       7},
      {"repeated keys in the text",
       R"({"tools":[{"name":"x","name":"t","input_schema":{"properties":{"a":{}}},)"
       R"("input_schema":{"properties":{"b":{},"c":{},"b":1},"properties":{"d":{},"e":{},"d":2}}},)"
       R"({"name":"u","name":7,"input_schema":{"properties":{"a":{}}}},)"
       R"({"name":"v","input_schema":{"properties":{"a":{}}},"input_schema":[]}]})",
       1},
      {"a repeated tools member: the last one",
       R"({"tools":[{"name":"a","input_schema":{"properties":{"x":{}}}}],)"
       R"("tools":[{"name":"b","input_schema":{"properties":{"y":{}}}}]})",
       1},
      {"a text that is no object",
       R"([{"tools":[{"name":"t","input_schema":{"properties":{"a":{}}}}]}])", 0},
      {"Claude Code's request",
       tallowby::testing::read_file(std::filesystem::path(tallowby::testing::source_dir()) /
                                    "tests/proxy/converters/fixtures/claude_code_request.json"),
       20},
  };
  for (const Case& c : cases) {
    // Failures below are reported with the row's name, which matters because the texts are too
    // long to tell apart.
    SCOPED_TRACE(c.name);
    auto doc = json::Document::parse(c.text);
    ASSERT_TRUE(doc);
    // The tree reader is the reference: its count is checked against the row, and the document
    // reader is then compared with it.
    const ToolSchemaIndex by_tree = collect_tool_schemas(parse(c.text));
    const ToolSchemaIndex by_doc = collect_tool_schemas(doc->root());
    EXPECT_EQ(by_tree.size(), c.entries) << index_text(by_tree);
    // The text is compared first because it gives a readable difference.
    EXPECT_EQ(index_text(by_doc), index_text(by_tree));
    // The text alone could hide a mismatch, since a property named `a b` looks the same as two
    // properties `a` and `b`. Comparing the indexes themselves closes that gap.
    EXPECT_TRUE(by_doc == by_tree);
  }
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
