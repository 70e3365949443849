// MCP server, prompt and skill selection records.

#include <gtest/gtest.h>

#include <string>

#include "models/mcp_records.hpp"
#include "models/prompt_record.hpp"
#include "models/skill_records.hpp"
#include "record_cases.hpp"

namespace tallowby::models {
namespace {

using testing::Case;
using testing::value_read_error;

constexpr const char* kAllFalse =
    R"({"mcode":false,"kimi":false,"dsh":false,"workbuddy":false,"agy":false,"copilot":false,)"
    R"("codebuddy":false,"zcode":false,"qoder":false,"claude":false,"codex":false,)"
    R"("gemini":false,"grokbuild":false,"opencode":false,"hermes":false,"pi":false,"omp":false})";

TEST(McpRecords, ServerReadingRules) {
  const Case cases[] = {
      {R"({"id":"fs","name":"Files","server":{"command":"npx"},"apps":{}})", ""},
      {R"({"id":"fs","name":"Files","server":{"command":"npx"}})", "missing field `apps`"},
      {R"({"id":"fs","name":"Files"})", "missing field `server`"},
      {R"({"id":"fs","name":"Files","server":"text","apps":{}})", ""},
      {R"({"id":"fs","name":"Files","server":{},"apps":"all"})",
       "invalid type: string \"all\", expected struct McpApps"},
      {R"({"id":"fs","name":"Files","server":{},"apps":{"claude":null}})",
       "invalid type: null, expected a boolean"},
      {R"(["fs","Files",{},{},null,null,null])", ""},
      {R"(["fs","Files",{},{},null,null])",
       "invalid length 6, expected struct McpServer with 8 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_read_error<McpServer>(c.input), c.error) << c.input;
  }
}

TEST(McpRecords, WrittenFormAndFlags) {
  auto s = from_value<McpServer>(*json::parse(
      R"({"id":"fs","name":"Files","server":{"command":"npx"},"apps":{"claude":true,"claude-desktop":true}})"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->apps.claude);
  EXPECT_EQ(s->apps.flag("claude-desktop"), nullptr);
  s->apps.claude = false;
  EXPECT_EQ(to_compact(*s),
            std::string(R"({"id":"fs","name":"Files","server":{"command":"npx"},)") + R"("apps":)" +
                kAllFalse + "}");
  s->tags = {"a"};
  s->docs = "d";
  auto back = from_value<McpServer>(to_value(*s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *s);

  // Seventeen flags in array form, an eighteenth is left over.
  auto arr = from_value<McpApps>(*json::parse("[true]"));
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->mcode);
  EXPECT_FALSE(arr->omp);
  EXPECT_EQ(value_read_error<McpApps>("[false,false,false,false,false,false,false,false,false,false,"
                                "false,false,false,false,false,false,false,false]"),
            "invalid length 18, expected fewer elements in array");
  *arr->flag("qoder") = true;
  EXPECT_TRUE(arr->qoder);
}

TEST(McpRecords, ConnectionSpec) {
  const Case cases[] = {
      {R"({"command":"node","env":{"PORT":8080}})",
       "invalid type: integer `8080`, expected a string"},
      {R"({"command":"node","env":{"PORT":"8080"}})", ""},
      {R"({"url":"u"})", ""},
      {R"("npx server")", "invalid type: string \"npx server\", expected struct ConnectionSpec"},
      {R"(["stdio","node",[],{},null,null])", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_read_error<ConnectionSpec>(c.input), c.error) << c.input;
  }
  auto url = from_value<ConnectionSpec>(*json::parse(R"({"url":"u"})"));
  EXPECT_TRUE(!url->type && url->args.empty() && url->env.empty() && url->headers.empty());

  json::Value stored = *json::parse(R"({"type":"http","url":"u","headers":{"a":"b"},"timeout":5})");
  EXPECT_EQ(json::dump_compact(keep_connection_keys(stored)),
            R"({"type":"http","url":"u","headers":{"a":"b"}})");
  EXPECT_TRUE(stored.contains("timeout"));
}

TEST(McpRecords, EffectiveTypeAndValidation) {
  struct SpecCase {
    const char* connection;
    const char* type;
    const char* error;  // "" when valid
  } cases[] = {
      {R"({"type":"http","url":"  "})", "http", "http 类型的 MCP 服务器缺少 url 字段"},
      {R"({"type":"HTTP","url":"u"})", "HTTP",
       "MCP 服务器 type 必须是 'stdio'、'http' 或 'sse'（或省略表示 stdio）"},
      {R"({"command":"npx"})", "stdio", ""},
      {R"({"url":"u"})", "http", "stdio 类型的 MCP 服务器缺少 command 字段"},
      {R"({"type":3,"command":"npx"})", "stdio", ""},
      {R"({"type":"stdio","url":"u"})", "http", "stdio 类型的 MCP 服务器缺少 command 字段"},
      {R"({"type":"sse","url":"u"})", "sse", ""},
      {R"([1])", "stdio", "MCP 服务器连接定义必须为 JSON 对象"},
  };
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(c.connection);
    const json::Value v = *json::parse(c.connection);
    EXPECT_EQ(mcp_spec_type(v), c.type);
    const Status st = validate_mcp_spec(v);
    EXPECT_EQ(st ? std::string() : st.error().display(),
              *c.error ? std::string("MCP 校验失败: ") + c.error : std::string());
  }
}

TEST(McpRecords, ResultFormsAndSelection) {
  EXPECT_EQ(to_compact(UnreadableMcpServer{"a", "A", "bad row"}),
            R"({"id":"a","name":"A","error":"bad row"})");
  EXPECT_EQ(to_compact(McpResyncResult{"claude", true, std::nullopt}),
            R"({"app":"claude","ok":true,"error":null})");
  EXPECT_EQ(to_compact(McpResyncResult{"pi", false, "x"}),
            R"({"app":"pi","ok":false,"error":"x"})");

  OrderedMap<McpServer> stored;
  for (const char* id : {"a", "b", "c"}) {
    stored.emplace(id, McpServer{.id = id, .name = id});
  }
  std::vector<std::string> picked;
  for (const auto& s : select_mcp_servers(stored, {"b", "a", "a", "z"})) {
    picked.push_back(s.id);
  }
  EXPECT_EQ(picked, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(select_mcp_servers(stored, {}).empty());
}

TEST(PromptRecord, ReadingAndWrittenForm) {
  const Case cases[] = {
      {R"({"id":"p1","name":"Review","content":"Be brief."})", ""},
      {R"({"id":"p1"})", "missing field `name`"},
      {R"({"id":"p1","name":"n","content":"","enabled":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"p1","name":"n","content":"","createdAt":null,"updatedAt":-1,"app":"x"})", ""},
      {R"({"id":"p1","name":"n","content":"","createdAt":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"p1","name":"n","content":"","createdAt":"1"})",
       "invalid type: string \"1\", expected i64"},
      {R"({"id":"p1","name":"n","content":"","createdAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["p","n","c",null])", "invalid length 5, expected struct Prompt with 7 elements"},
      {R"(["p","n","c",null,true,1,2])", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_read_error<Prompt>(c.input), c.error) << c.input;
  }
  auto p = from_value<Prompt>(*json::parse(R"({"id":"p1","name":"Review","content":"Be brief."})"));
  EXPECT_EQ(to_compact(*p), R"({"id":"p1","name":"Review","content":"Be brief.","enabled":false})");
  p->description = "d";
  p->created_at = 5;
  EXPECT_EQ(*from_text<Prompt>(to_compact(*p)), *p);
}

TEST(SkillRecords, ImportSelections) {
  EXPECT_EQ(value_read_error<ImportSkillSelection>(R"({"apps":{"claude":true}})"),
            "missing field `directory`");
  auto one = from_value<ImportSkillSelection>(*json::parse(R"(["pdf-tools"])"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->apps, SkillApps{});
  auto list = read_import_selections(
      *json::parse(R"([{"directory":"a"},{"directory":"b","apps":{"codex":true}}])"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].apps, SkillApps{});
  SkillApps codex_only;
  codex_only.codex = true;
  EXPECT_EQ((*list)[1].apps, codex_only);
  EXPECT_FALSE(read_import_selections(*json::parse(R"([{"directory":"a"},{}])")));
  EXPECT_EQ(value_read_error<SkillApps>(R"({"claude":null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(value_read_error<SkillApps>(R"(7)"), "invalid type: integer `7`, expected struct SkillApps");
}

}  // namespace
}  // namespace tallowby::models
