/*
 * Checks how a complete chat response becomes a responses object, how its usage block is mapped,
 * and how the id and tool input helpers behave. The whole-response tests share one tool context,
 * because the declared tools decide which kind of output item a chat tool call turns into. Literal
 * JSON goes in, and the result is compared either as one compact dump or member by member.
 * Failures come back as error text in the result, so one table can cover both statuses and errors.
 */
#include "proxy/converters/chat_to_responses.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

// Built on first use and kept for the whole run, so every test reads the same context through the
// reference. The function declared inside the namespace is called from chat by the joined name
// mcp__read.
const ToolContext& tools() {
  static const ToolContext ctx = build_tool_context(J(R"({"tools":[
    {"type":"function","name":"shell","parameters":{"type":"object"}},
    {"type":"custom","name":"apply_patch"},
    {"type":"tool_search"},
    {"type":"namespace","name":"mcp","tools":[{"type":"function","name":"read"}]}]})"));
  return ctx;
}

// For chats that must convert. A failure is recorded with its error text but does not stop the
// test: the caller goes on with a default value, so its own checks then fail too.
json::Value convert(std::string_view chat) {
  auto r = chat_response_to_responses(J(chat), tools());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : json::Value();
}

// The ids derive from one another: chatcmpl-9 gives resp_chatcmpl-9, the reasoning item puts rs_
// before that and _0 after it, and the message puts msg_ before the chat id. The inline think
// block is left out of the answer text, and the summary comes from reasoning_content.
TEST(ChatResponseToResponses, BuildsTheResponseObjectInOrder) {
  const json::Value r = convert(R"({"id":"chatcmpl-9","created":5,"model":"m","choices":[{
    "message":{"reasoning_content":"think","content":"<think>x</think>Answer","tool_calls":[
      {"id":"c1","function":{"name":"shell","arguments":"{\"b\":1,\"a\":2}"},
       "extra_content":{"google":{"thought_signature":"s"}}}]},
    "finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":5}})");
  // The call's argument string is written anew with its keys sorted, so b,a comes out as a,b. The
  // call also carries the turn's reasoning and its own extra_content. With no total in the usage,
  // 10 + 5 gives 15.
  EXPECT_EQ(json::dump_compact(r), ordered(R"({"id":"resp_chatcmpl-9","object":"response",
    "created_at":5,"status":"completed","model":"m","output":[
    {"id":"rs_resp_chatcmpl-9_0","type":"reasoning","summary":[{"type":"summary_text","text":"think"}]},
    {"id":"msg_chatcmpl-9","type":"message","status":"completed","role":"assistant",
     "content":[{"type":"output_text","text":"Answer","annotations":[]}]},
    {"id":"fc_c1","type":"function_call","status":"completed","call_id":"c1","name":"shell",
     "arguments":"{\"a\":2,\"b\":1}","reasoning_content":"think",
     "extra_content":{"google":{"thought_signature":"s"}}}],
    "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15,
     "input_tokens_details":{"cached_tokens":0},"output_tokens_details":{"reasoning_tokens":0}}})"));
}

// Each call exercises another argument form: a JSON wrapper around a custom tool's input, plain
// text, an empty string and an object instead of a string.
TEST(ChatResponseToResponses, ToolCallsComeBackAsTheirTools) {
  const json::Value r = convert(R"({"choices":[{"message":{"tool_calls":[
    {"function":{"name":"  "}},
    {"function":{"name":"apply_patch","arguments":"{\"input\":\"patch\"}"}},
    {"id":"c3","function":{"name":"tool_search","arguments":"find"}},
    {"id":"c4","function":{"name":"mcp__read","arguments":""}},
    {"id":"c5","function":{"name":"unknown","arguments":{"x":1}}}]}}]})");
  const json::Value& out = r["output"];
  // Must stop the test on a wrong size, since the checks below index up to out[3].
  ASSERT_EQ(out.size(), 4u) << "the unnamed call is dropped";
  // The call has no id, so one is made from its index in tool_calls: index 1 gives call_1, and the
  // custom tool item puts ctc_ before it.
  EXPECT_EQ(out[0]["id"], "ctc_call_1") << "positions count dropped calls";
  EXPECT_EQ(out[0]["input"], "patch");
  // Text that is not JSON becomes the query member, and arguments is an object here, not a string.
  EXPECT_EQ(json::dump_compact(out[1]), ordered(R"({"type":"tool_search_call","call_id":"c3",
    "status":"completed","execution":"client","arguments":{"query":"find"}})"));
  // mcp__read is split back into the tool's own name and its namespace, and empty arguments become
  // an empty JSON object.
  EXPECT_EQ(out[2]["name"], "read");
  EXPECT_EQ(out[2]["namespace"], "mcp");
  EXPECT_EQ(out[2]["arguments"], "{}");
  // A name the context does not declare is kept, with its object arguments turned into text.
  EXPECT_EQ(out[3]["name"], "unknown");
  EXPECT_EQ(out[3]["arguments"], R"({"x":1})");
  // The chat carried no id, so the fixed fallback is used.
  EXPECT_EQ(r["id"], "resp_tallowby");
}

// An unnamed tool call is an error only when the turn was not cut off: with finish_reason length
// the same loss gives an incomplete response. A chat wrapped in a data member is unwrapped first.
TEST(ChatResponseToResponses, StatusAndFailures) {
  const struct {
    const char* chat;
    const char* status_or_error;
  } cases[] = {
      {R"({"choices":[{"message":{"content":"a"},"finish_reason":"length"}]})", "incomplete"},
      {R"({"choices":[{"message":{"content":"a"},"finish_reason":"content_filter"}]})",
       "incomplete"},
      {R"({"data":{"choices":[{"message":{"content":"a"},"finish_reason":"stop"}]}})", "completed"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{}}]},"finish_reason":"length"}]})",
       "incomplete"},
      {R"({"choices":{}})", "No choices in chat response"},
      {R"({"choices":[]})", "Empty choices in chat response"},
      {R"({"choices":[{}]})", "No message in chat choice"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{}},{"function":{"name":""}}]}}]})",
       "Upstream returned 2 tool call(s) without a function name, leaving no usable tool call in "
       "this turn"},
      {R"({"choices":[{"message":{"reasoning_content":"r","content":" "}}]})",
       "Upstream returned reasoning without any assistant message or tool call"},
  };
  for (const auto& c : cases) {
    auto r = chat_response_to_responses(J(c.chat), tools());
    // One column serves both outcomes: the status when conversion succeeds, the error text when it
    // fails.
    EXPECT_EQ(r ? (*r)["status"].get<std::string>() : r.error(), c.status_or_error) << c.chat;
  }
  // length and content_filter share the status incomplete, so the cause is checked separately.
  auto cut = chat_response_to_responses(
      J(R"({"choices":[{"message":{"content":"a"},"finish_reason":"length"}]})"), tools());
  EXPECT_EQ((*cut)["incomplete_details"], J(R"({"reason":"max_output_tokens"})"));
}

// A total given upstream is kept, 99 here and not 10 + 5. The float 10.0 counts as 0, and
// input_tokens does not step in for it. A cache read of 0 gives way to prompt_cache_hit_tokens, so
// 6 is reported, and only the nonzero cache members are repeated at the top level.
TEST(ChatUsageToResponsesUsage, MapsCountsAndCacheMembers) {
  const struct {
    const char* usage;
    const char* expected;
  } cases[] = {
      {"null", R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,
        "total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}})"},
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":99})",
       R"({"input_tokens":10,"output_tokens":5,"total_tokens":99,
        "input_tokens_details":{"cached_tokens":0},"output_tokens_details":{"reasoning_tokens":0}})"},
      {R"({"prompt_tokens":10.0,"input_tokens":4,"prompt_tokens_details":{"cached_tokens":4}})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,
        "input_tokens_details":{"cached_tokens":4,"cache_write_tokens":0},
        "output_tokens_details":{"reasoning_tokens":0}})"},
      {R"({"cache_read_input_tokens":7,"cache_creation_input_tokens":3,
        "completion_tokens_details":{"audio":1}})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,
        "input_tokens_details":{"cached_tokens":7,"cache_write_tokens":3},
        "output_tokens_details":{"audio":1,"reasoning_tokens":0},
        "cache_read_input_tokens":7,"cache_creation_input_tokens":3})"},
      {R"({"cache_read_input_tokens":0,"prompt_cache_hit_tokens":6})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,
        "input_tokens_details":{"cached_tokens":6,"cache_write_tokens":0},
        "output_tokens_details":{"reasoning_tokens":0}})"},
  };
  for (const auto& c : cases) {
    // The null row passes a pointer to a JSON null, not a null pointer.
    const json::Value usage = J(c.usage);
    EXPECT_EQ(json::dump_compact(chat_usage_to_responses_usage(&usage)), ordered(c.expected))
        << c.usage;
  }
}

TEST(ChatToResponsesIds, FollowTheResponseId) {
  EXPECT_EQ(responses_id("chatcmpl-1"), "resp_chatcmpl-1");
  // An id that already has the prefix is not prefixed twice.
  EXPECT_EQ(responses_id("resp_x"), "resp_x");
  // The resp_ prefix is taken off before msg_ and the index are added.
  EXPECT_EQ(output_item_id("resp_abc", 2), "msg_abc_2");
  // Blank text is no answer, while a refusal, or a call with empty arguments, is one.
  EXPECT_FALSE(
      is_answer_item(J(R"({"type":"message","content":[{"type":"output_text","text":" "}]})")));
  EXPECT_TRUE(
      is_answer_item(J(R"({"type":"message","content":[{"type":"refusal","refusal":"no"}]})")));
  EXPECT_TRUE(is_answer_item(J(R"({"type":"function_call","arguments":""})")));
  // Text that does not parse is taken as the input itself, and blank text gives an empty input.
  EXPECT_EQ(custom_tool_input_from_arguments("not json"), "not json");
  EXPECT_EQ(custom_tool_input_from_arguments("  "), "");
}

}  // namespace
}  // namespace tallowby::proxy::converters
