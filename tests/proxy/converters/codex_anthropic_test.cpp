// Codex requests as Anthropic Messages requests (and the one-pass writer of that request over a
// compact document against the tree road), and Anthropic answers (whole, or an event stream
// received whole) as Responses objects.

#include "proxy/converters/codex_anthropic.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "convert_cases.hpp"
#include "core/json_doc.hpp"
#include "core/log.hpp"
#include "core/scoped_temp_home.hpp"
#include "models/rewrite_settings.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/cache_injector.hpp"
#include "proxy/converters/codex_anthropic_request_doc.hpp"
#include "test_source_dir.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

// Runs the tree conversion on request text and hands back either the Anthropic request or the
// converter's error. `default_max` is the `max_tokens` value used when the request brings no
// usable limit, so the 32000 seen in many expected answers below comes from here.
std::expected<json::Value, std::string> convert(std::string_view request,
                                                std::uint64_t default_max = 32000) {
  // The tally is required by the call but thrown away on return. Tests that check what was dropped
  // call the converter themselves with a tally of their own.
  DropTally dropped;
  return responses_to_anthropic_request(J(request), default_max, dropped);
}

// Folds success and failure into one string, so a single comparison covers both. The success text
// keeps the member order of the converted value, which means the tests that use it pin the order
// of members as well as their values.
std::string convert_text(std::string_view request) {
  auto out = convert(request);
  return out ? json::dump_compact(*out) : "error: " + out.error();
}

// A signed thinking block as Codex sends it back, as a reasoning item.
std::string replay_item(std::string_view block) {
  // A helper that returns a string cannot use the ASSERT macros, since those return without a
  // value. A block that cannot be encoded is therefore reported by EXPECT, and `value_or("")` lets
  // the helper finish with an empty `encrypted_content` instead of reading an empty result.
  auto replay = encode_thinking_replay(J(block));
  EXPECT_TRUE(replay.has_value());
  return json::dump_compact(json::Value{{"type", "reasoning"},
                                        {"summary", json::Value::array()},
                                        {"encrypted_content", replay.value_or("")}});
}

TEST(CodexAnthropicRequest, PlainRequestKeepsOnlyModelMessagesAndLimit) {
  // `store`, `include` and `prompt_cache_key` have no place in the converted request and vanish. A
  // plain string `input` becomes one user message with one text block, and because the request
  // names no limit the default of 32000 is written last.
  EXPECT_EQ(convert_text(R"({"model":"claude-sonnet-4-5","input":"hi","store":false,
                             "include":["x"],"prompt_cache_key":"k"})"),
            ordered(R"({"model":"claude-sonnet-4-5",
                        "messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],
                        "max_tokens":32000})"));
}

// Each request here must make the whole conversion fail, not just lose an item. Input that is
// blank, holds developer text alone, or ends up with no messages after the repairs gives the same
// "empty messages" error, and so does a body that is a JSON array.
TEST(CodexAnthropicRequest, FailuresNameTheirCause) {
  const std::string replay = replay_item(R"({"type":"thinking","thinking":"t","signature":"s"})");
  // `message` holds the start of the expected error, not all of it. The text for invalid arguments
  // stops after the colon, because what follows there is detail this test does not pin down.
  struct Case {
    std::string request;
    std::string message;
  } cases[] = {
      {R"({"model":"m","input":"   "})", "cannot convert Codex request: empty messages"},
      {R"({"model":"m","input":[{"role":"developer","content":"only rules"}]})",
       "cannot convert Codex request: empty messages"},
      {R"([1,2])", "cannot convert Codex request: empty messages"},
      // The only assistant turn made a call nobody answered: nothing is left.
      {R"({"model":"m","input":[{"type":"function_call","call_id":"a","name":"f","arguments":"{}"}]})",
       "cannot convert Codex request: empty messages"},
      // A final assistant text of spaces only disappears with its message.
      {R"({"model":"m","input":[{"role":"assistant","content":"  \n"}]})",
       "cannot convert Codex request: empty messages"},
      {R"({"model":"m","input":[{"type":"function_call","call_id":"a","name":"shell","arguments":"[1]"}]})",
       "Function call arguments for 'shell' must be a JSON object"},
      {R"({"model":"m","input":[{"type":"function_call","call_id":"a","name":"shell","arguments":"{"}]})",
       "Invalid function_call arguments for 'shell': "},
      // A model that requires thinking, with tool results no replayed thinking vouches for.
      {R"({"model":"claude-mythos-5","input":[
            {"role":"user","content":"go"},
            {"type":"function_call","call_id":"a","name":"f","arguments":"{}"},
            {"type":"function_call_output","call_id":"a","output":"ok"}]})",
       "Anthropic model requires thinking, but the tool history has no signed thinking block to "
       "replay"},
      {R"({"model":"claude-mythos-5","input":[{"role":"user","content":"go"}],
           "tools":[{"type":"function","name":"f","parameters":{}}],
           "tool_choice":{"type":"function","name":"f"}})",
       "Anthropic model requires adaptive thinking and cannot honor a forced tool_choice"},
  };
  for (const auto& c : cases) {
    auto out = convert(c.request);
    ASSERT_FALSE(out.has_value()) << c.request;
    EXPECT_TRUE(out.error().starts_with(c.message)) << out.error();
  }
}

// The same broken arguments, a lone `{`, make the conversion fail in the test above when the call
// carries no status. Here `status` is `incomplete`, and that has to win: the call goes away, the
// request still converts, and the user's text is left on its own.
TEST(CodexAnthropicRequest, IncompleteCallIsDroppedEvenWithBrokenArguments) {
  EXPECT_EQ(
      convert_text(R"({"model":"m","input":[{"role":"user","content":"go"},
      {"type":"function_call","status":"incomplete","call_id":"a","name":"f","arguments":"{"}]})"),
      ordered(R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"go"}]}],
                        "max_tokens":32000})"));
}

TEST(CodexAnthropicRequest, SystemTextJoinsInstructionsAndDeveloperTexts) {
  // Three sources feed the system text. The instructions lose their outer spaces, the developer
  // message gives "use tools" while its image part adds nothing, and the blank system message is
  // skipped, so no stray separator appears. What remains is joined by one empty line, in order.
  auto out = convert(R"({"model":"m","instructions":"  be brief  ","input":[
      {"role":"developer","content":[{"type":"input_text","text":"  use tools "},
                                     {"type":"input_image","image_url":"https://x/i.png"}]},
      {"role":"system","content":"   "},
      {"role":"user","content":"hi"}]})");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["system"], "be brief\n\nuse tools");
  // Developer and system items must not show up as conversation turns as well, which leaves the
  // single user message.
  EXPECT_EQ((*out)["messages"].size(), 1u);
}

TEST(CodexAnthropicRequest, OutputLimitFallsBackToTheDefault) {
  // Zero, a negative number, a fraction and a number written as a string are all unusable as a
  // limit. None of them is an error or gets rounded or parsed: 1024.5 does not become 1024 and
  // "4096" is not read as 4096. Each gives the default instead.
  for (const char* limit : {"0", "-5", "1024.5", "\"4096\""}) {
    auto out =
        convert(std::string(R"({"model":"m","input":"x","max_output_tokens":)") + limit + "}");
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["max_tokens"], 32000) << limit;
  }
  auto out = convert(R"({"model":"m","input":"x","max_output_tokens":4096})");
  EXPECT_EQ((*out)["max_tokens"], 4096);
}

// `pair_tool_turns` is called directly on messages already in Anthropic form. The rule under test
// is that a turn of calls survives when the user turn right after it answers exactly the same ids.
// Otherwise both the calls and their results go, while other text in the answering turn stays.
TEST(CodexAnthropicRequest, ToolTurnsArePairedExactly) {
  // Each character of `ids` becomes one `tool_use` block, so "ab" means two calls with ids a and
  // b, and "aa" means one id used twice. All of them name the same tool with empty input, because
  // pairing is tested by id alone.
  const auto assistant = [](std::string_view ids) {
    std::string content;
    for (char id : ids) {
      // The conditional is wrapped in `std::string` so that the following `+` joins strings. Two
      // plain literals there would give a pointer, and a pointer plus a literal does not compile.
      // The same form is used in the lambda for the results.
      content += std::string(content.empty() ? "" : ",") + R"({"type":"tool_use","id":")" + id +
                 R"(","name":"f","input":{}})";
    }
    return R"({"role":"assistant","content":[)" + content + "]}";
  };
  const auto results = [](std::string_view ids, bool with_text) {
    std::string content;
    for (char id : ids) {
      content += std::string(content.empty() ? "" : ",") +
                 R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":"ok"})";
    }
    // The text goes behind the results, since Anthropic wants the `tool_result` blocks first in
    // the turn that answers calls.
    if (with_text) {
      content += std::string(content.empty() ? "" : ",") + R"({"type":"text","text":"more"})";
    }
    return R"({"role":"user","content":[)" + content + "]}";
  };
  const std::string user = R"({"role":"user","content":[{"type":"text","text":"go"}]})";
  const std::string more = R"({"role":"user","content":[{"type":"text","text":"more"}]})";
  // In "one call unanswered" the calls are a and b but just a is answered: the assistant turn and
  // the result for a disappear, and "more" stays behind as its own user message. The two user
  // messages are not merged. With no such text the emptied message goes too. In the first case the
  // results come as b, a for calls a, b, which counts as a full answer and is left in that order.
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"answered in another order",
       "[" + user + "," + assistant("ab") + "," + results("ba", false) + "]",
       "[" + user + "," + assistant("ab") + "," + results("ba", false) + "]"},
      {"one call unanswered", "[" + user + "," + assistant("ab") + "," + results("a", true) + "]",
       "[" + user + "," + more + "]"},
      {"answer only results", "[" + user + "," + assistant("ab") + "," + results("a", false) + "]",
       "[" + user + "]"},
      {"duplicate ids", "[" + user + "," + assistant("aa") + "," + results("aa", false) + "]",
       "[" + user + "]"},
      {"calls last", "[" + user + "," + assistant("a") + "]", "[" + user + "]"},
      {"results answer an older turn",
       "[" + user + "," + assistant("a") + "," + results("a", false) + "," +
           R"({"role":"assistant","content":[{"type":"text","text":"done"}]})" + "," +
           results("a", true) + "]",
       "[" + user + "," + assistant("a") + "," + results("a", false) + "," +
           R"({"role":"assistant","content":[{"type":"text","text":"done"}]})" + "," + more + "]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump_compact(pair_tool_turns(J(c.in))), ordered(c.out)) << c.name;
  }
}

TEST(CodexAnthropicRequest, RepairsOpeningAndClosingTurns) {
  // An assistant turn first gets a user turn in front; the final assistant text loses its
  // trailing white space.
  EXPECT_EQ(convert_text(R"({"model":"m","input":[
      {"role":"assistant","content":[{"type":"output_text","text":"Hello  \n"}]}]})"),
            ordered(R"j({"model":"m","messages":[
      {"role":"user","content":[{"type":"text","text":"(continuing the conversation)"}]},
      {"role":"assistant","content":[{"type":"text","text":"Hello"}]}],"max_tokens":32000})j"));
}

// The thinking decision over the model families, the effort and whether the tool history
// replays signed thinking. Only the keys the decision writes are compared, with `temperature`
// showing whether thinking is on.
TEST(CodexAnthropicRequest, ThinkingDecisionPerModelFamily) {
  // A signed thinking block placed ahead of the call in the history is what lets a later turn
  // think again. The two tool histories that follow are the same but for this item, so a differing
  // result between them comes from the replay alone.
  const std::string replayed =
      replay_item(R"({"type":"thinking","thinking":"plan","signature":"sig"})");
  const std::string signed_history =
      R"([{"role":"user","content":"go"},)" + replayed +
      R"(,{"type":"function_call","call_id":"a","name":"f","arguments":"{}"},
        {"type":"function_call_output","call_id":"a","output":"ok"}])";
  const std::string unsigned_history = R"([{"role":"user","content":"go"},
        {"type":"function_call","call_id":"a","name":"f","arguments":"{}"},
        {"type":"function_call_output","call_id":"a","output":"ok"}])";
  const std::string plain = R"([{"role":"user","content":"go"}])";
  // The rows show three kinds of model. With `claude-sonnet-4-5` an effort turns into a token
  // budget, 2048 for low and 16000 for high. With `claude-opus-4-6` and `claude-opus-5` it turns
  // into adaptive thinking with an effort, which can be switched off. With `claude-mythos-5` and
  // `claude-sonnet-5-5` adaptive thinking stays on, and "off" becomes effort low.
  struct Case {
    const char* model;
    const char* effort;  // null: no reasoning member
    // A pointer and not a copy, because the failure message below finds the name of the history by
    // comparing addresses with `plain` and `signed_history`.
    const std::string* history;
    // Place matters as well as value: `thinking` stands before `max_tokens` when it is adaptive or
    // disabled, and after it when it is enabled with a budget. `temperature` is expected where
    // thinking is off or absent, and is missing where thinking is on.
    const char* expected;  // the decision's keys, in order
  } cases[] = {
      {"claude-sonnet-4-5", "high", &plain,
       R"({"max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":16000}})"},
      {"claude-sonnet-4-5", "off", &plain,
       R"({"thinking":{"type":"disabled"},"max_tokens":32000,"temperature":0.2})"},
      {"claude-sonnet-4-5", "off", &unsigned_history, R"({"max_tokens":32000,"temperature":0.2})"},
      {"claude-sonnet-4-5", "high", &unsigned_history, R"({"max_tokens":32000,"temperature":0.2})"},
      {"claude-sonnet-4-5", "low", &signed_history,
       R"({"max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":2048}})"},
      {"claude-sonnet-4-5", "sideways", &plain, R"({"max_tokens":32000,"temperature":0.2})"},
      {"claude-opus-4-6", "medium", &plain,
       R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"medium"},"max_tokens":32000})"},
      {"claude-opus-4.6", nullptr, &plain, R"({"max_tokens":32000,"temperature":0.2})"},
      {"claude-opus-4-6", "low", &unsigned_history,
       R"({"thinking":{"type":"disabled"},"max_tokens":32000,"temperature":0.2})"},
      {"claude-opus-4-6", nullptr, &unsigned_history, R"({"max_tokens":32000,"temperature":0.2})"},
      {"claude-opus-4-6", "none", &signed_history,
       R"({"thinking":{"type":"disabled"},"max_tokens":32000,"temperature":0.2})"},
      {"claude-opus-5", nullptr, &plain, R"({"thinking":{"type":"adaptive"},"max_tokens":32000})"},
      {"claude-opus-5", " XHIGH ", &plain,
       R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"max"},"max_tokens":32000})"},
      {"claude-opus-5", "off", &plain,
       R"({"thinking":{"type":"disabled"},"max_tokens":32000,"temperature":0.2})"},
      {"claude-opus-5", "high", &unsigned_history,
       R"({"thinking":{"type":"disabled"},"max_tokens":32000,"temperature":0.2})"},
      {"claude-opus-5", "high", &signed_history,
       R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"high"},"max_tokens":32000})"},
      {"claude-mythos-5", "off", &plain,
       R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"low"},"max_tokens":32000})"},
      {"claude-mythos-5", nullptr, &signed_history,
       R"({"thinking":{"type":"adaptive"},"max_tokens":32000})"},
      {"claude-sonnet-5-5", "medium", &unsigned_history,
       R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"medium"},"max_tokens":32000})"},
      {"claude-sonnet-5-5", "off", &unsigned_history,
       R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"low"},"max_tokens":32000})"},
  };
  for (const auto& c : cases) {
    // The temperature goes into each request so that its presence in the answer can serve as a
    // sign. For `claude-opus-5` with effort " XHIGH ", the spaces and capitals are ignored, the
    // effort becomes "max" and the temperature is gone, since thinking is on.
    json::Value request{{"model", c.model}, {"input", J(*c.history)}, {"temperature", 0.2}};
    // A missing `reasoning` member is a case of its own and not the same as "off". Without it
    // `claude-opus-4-6` gets no `thinking` member at all, while "off" or "none" writes a disabled
    // one, and `claude-opus-5` without it gets adaptive thinking.
    if (c.effort != nullptr) {
      request["reasoning"] = {{"effort", c.effort}};
    }
    auto out = convert(json::dump_compact(request));
    ASSERT_TRUE(out.has_value()) << c.model << " " << out.error();
    json::Value keys = json::Value::object();
    // Copies the wanted members in the order the converter wrote them, so the comparison still
    // sees their relative order. Model, messages and the rest are left out because this table is
    // not about them.
    for (auto it = out->begin(); it != out->end(); ++it) {
      if (it.key() == "thinking" || it.key() == "output_config" || it.key() == "max_tokens" ||
          it.key() == "temperature") {
        keys[it.key()] = it.value();
      }
    }
    EXPECT_EQ(json::dump_compact(keys), ordered(c.expected))
        << c.model << " effort=" << (c.effort ? c.effort : "-") << " history="
        << (c.history == &plain            ? "plain"
            : c.history == &signed_history ? "signed"
                                           : "unsigned");
  }
}

// The check is by id and not just by the presence of a thinking block. In the fifth case thinking
// stands before the call a, but the answer also holds a result for b, which that turn did not
// make, so thinking is refused. A history without tools allows it, and a thinking block with
// neither call nor result after it does not.
TEST(CodexAnthropicRequest, HistoryAllowsThinkingOnlyAfterReplayedThinkingThatMadeTheCalls) {
  const std::string thinking = R"({"type":"thinking","thinking":"t","signature":"s"})";
  const std::string use_a = R"({"type":"tool_use","id":"a","name":"f","input":{}})";
  const std::string result_a = R"({"type":"tool_result","tool_use_id":"a","content":"ok"})";
  const std::string result_b = R"({"type":"tool_result","tool_use_id":"b","content":"ok"})";
  auto msg = [](std::string_view role, const std::string& blocks) {
    return R"({"role":")" + std::string(role) + R"(","content":[)" + blocks + "]}";
  };
  struct Case {
    std::string messages;
    bool allowed;
  } cases[] = {
      {R"([{"role":"user","content":"plain"}])", true},
      {"[" + msg("user", result_a) + "]", false},
      {"[" + msg("assistant", thinking + "," + use_a) + "," + msg("user", result_a) + "]", true},
      {"[" + msg("assistant", use_a) + "," + msg("user", result_a) + "]", false},
      {"[" + msg("assistant", thinking + "," + use_a) + "," +
           msg("user", result_a + "," + result_b) + "]",
       false},
      {"[" + msg("assistant", thinking) + "]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_allows_thinking(J(c.messages)), c.allowed) << c.messages;
  }
}

// Every model family against every kind of effort and tool history, one line each, against a
// checked-in table (TALLOWBY_UPDATE_GOLDEN=1 writes it again).
TEST(CodexAnthropicRequest, GoldenThinkingDecisionTable) {
  namespace fs = std::filesystem;
  const std::string replayed =
      replay_item(R"({"type":"thinking","thinking":"plan","signature":"sig"})");
  // This piece also carries the `]` that closes the input array. The two histories below that hold
  // calls open the array and depend on this text to end it, so it has to come last when they are
  // put together.
  const std::string calls = R"({"type":"function_call","call_id":"a","name":"f","arguments":"{}"},
        {"type":"function_call_output","call_id":"a","output":"ok"}])";
  const std::pair<const char*, std::string> histories[] = {
      {"plain", R"([{"role":"user","content":"go"}])"},
      {"replayed", R"([{"role":"user","content":"go"},)" + replayed + "," + calls},
      {"unreplayed", R"([{"role":"user","content":"go"},)" + calls},
  };
  // Five models, six efforts and three histories give 90 lines, collected in one string and
  // compared at the end. The nesting of the loops fixes the order of the lines, so reordering a
  // list changes the checked-in table even when no decision has changed.
  std::string got;
  for (const char* model : {"claude-opus-4-6", "claude-opus-5", "claude-mythos-5",
                            "claude-sonnet-5-5", "claude-sonnet-4-5"}) {
    for (const char* effort : {"", "low", "medium", "xhigh", "off", "turbo"}) {
      for (const auto& [history_name, history] : histories) {
        json::Value request{{"model", model}, {"input", J(history)}, {"temperature", 0.2}};
        // The empty string stands for a request with no `reasoning` member and is printed as "-"
        // in the table. "turbo" is there as an effort the converter has no meaning for.
        if (*effort != '\0') {
          request["reasoning"] = {{"effort", effort}};
        }
        auto out = convert(json::dump_compact(request));
        std::string line =
            fmt::format("{} effort={} history={} => ", model, *effort ? effort : "-", history_name);
        // A refused request is a valid row too. Its error text goes into the table, so a change in
        // wording shows up there just like a change in the decision.
        if (!out) {
          line += "error: " + out.error();
        } else {
          // The keys are looked up in a fixed order, so this table does not depend on where the
          // converter puts them. A missing key writes nothing. Each value is followed by a space,
          // so a row that lists members ends in one, and the fixture has to keep that trailing
          // space to match.
          for (const char* key : {"thinking", "output_config", "max_tokens", "temperature"}) {
            if (const json::Value* v = json::find_member(*out, key)) {
              line += fmt::format("{}={} ", key, json::dump_compact(*v));
            }
          }
        }
        got += line + "\n";
      }
    }
  }
  const fs::path file = fs::path(tallowby::testing::source_dir()) /
                        "tests/proxy/converters/fixtures/codex_anthropic_thinking.txt";
  // Writing the table ends the test without a comparison, so a run with this variable set says
  // nothing about whether the decisions are right. Binary mode keeps the line ends as plain `\n`
  // on Windows as well.
  if (std::getenv("TALLOWBY_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(file, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, tallowby::testing::read_file(file));
}

TEST(CodexAnthropicRequest, SmallOutputLimitLeavesNoRoomForABudget) {
  // Effort high asks for a budget of 16000 elsewhere, but the limit here is 1500, so the answer
  // has no `thinking` member at all instead of a reduced budget. With thinking absent,
  // `temperature` and `top_p` pass through, as does `stream`.
  auto out = convert(R"({"model":"claude-sonnet-4-5","input":"x","max_output_tokens":1500,
                         "reasoning":{"effort":"high"},"temperature":0.5,"top_p":0.9,"stream":true})");
  ASSERT_TRUE(out);
  EXPECT_EQ(
      json::dump_compact(*out),
      ordered(
          R"({"model":"claude-sonnet-4-5","messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],
                        "max_tokens":1500,"temperature":0.5,"top_p":0.9,"stream":true})"));
}

TEST(CodexAnthropicRequest, ToolChoiceMapping) {
  // One tool of each kind that matters to a choice: a function whose schema has the wrong type, a
  // function inside a namespace, a custom tool, and a hosted `web_search` for which no Anthropic
  // tool is written.
  const std::string tools =
      R"("tools":[{"type":"function","name":"f","parameters":{"type":"array"}},
      {"type":"namespace","name":"ns","tools":[{"type":"function","name":"x"}]},
      {"type":"custom","name":"apply_patch"},{"type":"web_search"}])";
  // A choice inside a namespace has to name the tool as it is sent, so `x` in `ns` becomes
  // `ns__x`. Strings other than the known ones, other JSON kinds and `web_search` fall back to
  // auto. Turning parallel calls off needs a choice object to hold the flag, so auto is written
  // even when none was given, while `true` adds nothing.
  struct Case {
    const char* choice;  // null: none given
    const char* parallel;
    const char* expected;
  } cases[] = {
      {R"("required")", nullptr, R"({"type":"any"})"},
      {R"("none")", nullptr, R"({"type":"none"})"},
      {R"("whatever")", nullptr, R"({"type":"auto"})"},
      {"[1]", nullptr, R"({"type":"auto"})"},
      {R"({"type":"function","name":"x","namespace":"ns"})", nullptr,
       R"({"type":"tool","name":"ns__x"})"},
      {R"({"type":"custom","name":"apply_patch"})", nullptr,
       R"({"type":"tool","name":"apply_patch"})"},
      {R"({"type":"tool_search"})", nullptr, R"({"type":"tool","name":"tool_search"})"},
      {R"({"type":"web_search"})", nullptr, R"({"type":"auto"})"},
      {nullptr, "false", R"({"type":"auto","disable_parallel_tool_use":true})"},
      {R"("none")", "false", R"({"type":"none","disable_parallel_tool_use":true})"},
      {nullptr, "true", nullptr},
  };
  for (const auto& c : cases) {
    std::string request = R"({"model":"m","input":"x",)" + tools;
    if (c.choice != nullptr) {
      request += std::string(R"(,"tool_choice":)") + c.choice;
    }
    if (c.parallel != nullptr) {
      request += std::string(R"(,"parallel_tool_calls":)") + c.parallel;
    }
    auto out = convert(request + "}");
    ASSERT_TRUE(out);
    const json::Value* choice = json::find_member(*out, "tool_choice");
    // The word "none" stands for a missing `tool_choice` on both sides. It cannot be mistaken for
    // the choice of type none, because that one is dumped as a JSON object.
    EXPECT_EQ(choice ? json::dump_compact(*choice) : "none",
              c.expected ? ordered(c.expected) : "none")
        << request;
  }
  // The same tools with no choice, to look at the list itself. Four entries go in and three come
  // out. The array schema is replaced by an object one, the tool without a schema gets an empty
  // object schema, and the custom tool gets one required string named `input`, with its definition
  // kept in the description, its members sorted by name.
  auto out = convert(R"({"model":"m","input":"x",)" + tools + "}");
  EXPECT_EQ(json::dump_compact((*out)["tools"]),
            ordered(R"([{"name":"f","input_schema":{"type":"object"}},
                        {"name":"ns__x","input_schema":{"type":"object","properties":{}}},
                        {"name":"apply_patch","input_schema":{"type":"object","properties":{"input":{"type":"string",
                         "description":"Raw string input for the original custom tool. Preserve formatting exactly and follow the original tool definition embedded in the description."}},"required":["input"]},
                         "description":"Original tool definition:\n```json\n{\"name\":\"apply_patch\",\"type\":\"custom\"}\n```"}])"));
}

// Removing `output_config` moves the last member (`tools`) into its place.
TEST(CodexAnthropicRequest, ForcedChoiceTurnsOptionalThinkingOff) {
  // With this model and effort, adaptive thinking with effort high would normally be sent. Forcing
  // a function rules that out, so thinking becomes disabled and the effort goes away.
  // `temperature` and `top_p` then have to be present, because they are held back just when
  // thinking is on.
  auto out = convert(R"({"model":"claude-opus-4-6","input":"x","reasoning":{"effort":"high"},
      "temperature":0.1,"top_p":0.5,"tools":[{"type":"function","name":"f"}],
      "tool_choice":{"type":"function","name":"f"}})");
  ASSERT_TRUE(out);
  EXPECT_EQ(
      json::dump_compact(*out),
      ordered(
          R"({"model":"claude-opus-4-6","messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],
                        "thinking":{"type":"disabled"},
                        "tools":[{"name":"f","input_schema":{"type":"object","properties":{}}}],
                        "max_tokens":32000,"temperature":0.1,"top_p":0.5,"tool_choice":{"type":"tool","name":"f"}})"));
}

TEST(CodexAnthropicRequest, CompactionTurnSendsNoTools) {
  // The trigger item is turned into a prompt for the model to read. It lands as a second text
  // block in the user message already open, behind "hi", which is why the test reads `content[1]`
  // of the first message. Even `tool_choice` "required" must go, since there are no tools left to
  // choose.
  auto out = convert(
      R"({"model":"m","input":[{"role":"user","content":"hi"},{"type":"compaction_trigger"}],
      "tools":[{"type":"function","name":"f"}],"tool_choice":"required"})");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->contains("tools"));
  EXPECT_FALSE(out->contains("tool_choice"));
  // A reference into `out`, so no copy of the prompt is made. It stays good as long as `out` is
  // not changed, which holds to the end of the test.
  const std::string& prompt =
      (*out)["messages"][0]["content"][1]["text"].get_ref<const std::string&>();
  // The length together with the start and the end pins the prompt without repeating it here. A
  // change to its wording that alters the length has to change this number too.
  EXPECT_EQ(prompt.size(), 426u);
  EXPECT_TRUE(prompt.starts_with("You are performing a CONTEXT CHECKPOINT COMPACTION."));
  EXPECT_TRUE(prompt.ends_with("continue the work.\n"));
}

TEST(CodexAnthropicItems, ThinkingReplayRoundTripsAndIsPlacedFirst) {
  // The unknown member `extra` and the character outside ASCII are there to show that the block
  // comes back whole, with its members in the same order. The signature belongs to the exact
  // content, so a block that was tidied on the way would be of no use to the upstream.
  const char* block = R"({"type":"thinking","thinking":"why ☃","signature":"s1","extra":1})";
  auto replay = encode_thinking_replay(J(block));
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->starts_with(kThinkingReplayPrefix));
  // The text is written without padding, and the decoder holds to that form: the same text with
  // one `=` added is refused further down.
  EXPECT_EQ(replay->find('='), std::string::npos);
  auto decoded = decode_thinking_replay(*replay);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(json::dump_compact(*decoded), ordered(block));
  EXPECT_FALSE(decode_thinking_replay(*replay + "="));
  // A block can be replayed when it has a signature to vouch for it. Neither a missing signature
  // nor an empty one is encoded, so such blocks do not reach Codex in the first place.
  EXPECT_FALSE(encode_thinking_replay(J(R"({"type":"thinking","thinking":"t"})")));
  EXPECT_FALSE(encode_thinking_replay(J(R"({"type":"thinking","signature":""})")));
  // A replay whose block lost its signature is dropped on the way back.
  const std::string unsigned_replay =
      std::string(kThinkingReplayPrefix) + replay->substr(kThinkingReplayPrefix.size(), 4);
  // The prefix is right, but just the first four characters of the payload follow it, so the
  // decoder has no whole block to return. It answers with nothing instead of an error.
  EXPECT_FALSE(decode_thinking_replay(unsigned_replay));

  // Redacted thinking has no `signature` and no readable text, yet it can be replayed through its
  // `data`. The item is still made, with an empty summary because there is nothing to show.
  auto item =
      thinking_block_to_reasoning_item("rs_1", J(R"({"type":"redacted_thinking","data":"d"})"));
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["summary"], json::Value::array());

  // The second reasoning item comes after the assistant's text in the input. All of these items
  // fall into one assistant message, and both thinking blocks are expected ahead of the text, in
  // the order they came. The last item holds content in a foreign form, cannot be decoded, and is
  // counted as the one dropped reasoning item.
  const std::string second = replay_item(R"({"type":"thinking","thinking":"T2","signature":"s2"})");
  DropTally dropped;
  auto messages = responses_items_to_anthropic_messages(
      J(R"([{"role":"user","content":"q"},)" + replay_item(block) +
        R"(,{"role":"assistant","content":[{"type":"output_text","text":"a"}]},)" + second +
        R"(,{"type":"reasoning","encrypted_content":"gAAAA-foreign"}])"),
      ToolContext{}, dropped);
  ASSERT_TRUE(messages);
  EXPECT_EQ(
      json::dump_compact((*messages)[1]["content"]),
      "[" + json::dump_compact(J(block)) +
          R"(,{"type":"thinking","thinking":"T2","signature":"s2"},{"type":"text","text":"a"}])");
  EXPECT_EQ(dropped.summary(), "reasoning x1");
}

TEST(CodexAnthropicItems, ToolCallsAndResultsKeepAnthropicOrder) {
  DropTally dropped;
  // The conversion needs this context to name tools as they were declared. With it the call to `x`
  // in namespace `ns` becomes `ns__x`, and `apply_patch` is known to be custom.
  const ToolContext tools =
      build_tool_context(J(R"({"tools":[{"type":"custom","name":"apply_patch"},
      {"type":"tool_search"},{"type":"namespace","name":"ns","tools":[{"type":"function","name":"x"}]}]})"));
  // Each item has one oddity. Blank arguments and the bare `q` both become an empty input object.
  // The search call has an `id` but no `call_id`, so the `id` is used. The `Read` call has
  // neither, so its id is empty, and its empty `pages` argument is left out. The raw patch text is
  // wrapped in an `input` member.
  auto messages = responses_items_to_anthropic_messages(J(R"([
      {"role":"user","content":[{"type":"input_text","text":"go"},{"type":"input_file","file_id":"f1"}]},
      {"role":"assistant","content":[{"type":"output_text","text":"calling"}]},
      {"type":"function_call","call_id":"a","name":"x","namespace":"ns","arguments":"  "},
      {"type":"custom_tool_call","call_id":"b","name":"apply_patch","input":"*** Begin"},
      {"type":"tool_search_call","id":"c","arguments":"q"},
      {"type":"function_call","name":"Read","arguments":"{\"pages\":\"\",\"file\":\"a\"}"},
      {"type":"function_call_output","call_id":"a","output":[{"type":"output_text","text":"[tallowby:tool-result-error]"},
                                                              {"type":"input_text","text":"failed"},
                                                              {"type":"input_image","image_url":"ftp://x"}]},
      {"role":"user","content":"note"},
      {"type":"custom_tool_call_output","call_id":"b","output":{"ok":true}},
      {"type":"tool_search_output","call_id":"c"},
      {"role":"tool","content":"as user"}])"),
                                                        tools, dropped);
  ASSERT_TRUE(messages);
  // "note" arrives between two outputs but is expected after all three results, because the
  // results have to open the turn that answers the calls. The error marker is taken out of the
  // content and becomes `is_error`. An image with an unusable address stays as JSON text, and an
  // output item without `output` is sent as its own JSON, minus nothing but member order.
  EXPECT_EQ(json::dump_compact(*messages), ordered(R"([
      {"role":"user","content":[{"type":"text","text":"go"}]},
      {"role":"assistant","content":[{"type":"text","text":"calling"},
        {"type":"tool_use","id":"a","name":"ns__x","input":{}},
        {"type":"tool_use","id":"b","name":"apply_patch","input":{"input":"*** Begin"}},
        {"type":"tool_use","id":"c","name":"tool_search","input":{}},
        {"type":"tool_use","id":"","name":"Read","input":{"file":"a"}}]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"failed"},
           {"type":"text","text":"{\"image_url\":\"ftp://x\",\"type\":\"input_image\"}"}],"is_error":true},
        {"type":"tool_result","tool_use_id":"b","content":"{\"ok\":true}"},
        {"type":"tool_result","tool_use_id":"c","content":"{\"call_id\":\"c\",\"type\":\"tool_search_output\"}"},
        {"type":"text","text":"note"},{"type":"text","text":"as user"}]}])"));
  // The file part in the first message has just a `file_id`, for which no block is made. It is
  // counted here and does not stop the conversion.
  EXPECT_EQ(dropped.summary(), "input_file x1");
}

TEST(CodexAnthropicItems, MediaInToolOutputsBecomeNativeBlocks) {
  // Sits inside the JSON text without escaping, which works because a data address of this kind
  // holds no quotes or backslashes. The same 9000 characters must come out as the image's `data`,
  // unbroken.
  const std::string image = "data:image/png;base64," + std::string(9000, 'A');
  DropTally dropped;
  auto messages = responses_items_to_anthropic_messages(
      J(R"([{"type":"function_call_output","call_id":"a","output":")" + image + R"("},
            {"type":"function_call_output","call_id":"b","output":[
               {"type":"input_image","image_url":{"url":"DATA:image/jpeg;base64,/9j="}},
               {"type":"input_file","filename":"r.pdf","file_data":"data:application/pdf;base64,JVB="},
               {"type":"note","content":[{"type":"input_image","image_url":"https://x/i.png"}]}]}])"),
      ToolContext{}, dropped);
  ASSERT_TRUE(messages);
  // Both outputs end up in one user message. An output string that is wholly an image address
  // becomes a short marker text plus an image block. In the second output the image and the file
  // are converted directly, with `DATA:` in capitals accepted. An image nested in the unknown
  // `note` part is lifted out: the note stays as JSON text with the marker in its place, and the
  // image follows it.
  EXPECT_EQ(json::dump_compact((*messages)[0]["content"]),
            ordered(R"([{"type":"tool_result","tool_use_id":"a","content":[
                {"type":"text","text":"[tallowby: tool result media attached as native media]"},
                {"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                    std::string(9000, 'A') + R"("}}]},
              {"type":"tool_result","tool_use_id":"b","content":[
                {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j="}},
                {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVB="},"title":"r.pdf"},
                {"type":"text","text":"{\"content\":[{\"text\":\"[tallowby: tool result media attached as native media]\",\"type\":\"input_text\"}],\"type\":\"note\"}"},
                {"type":"image","source":{"type":"url","url":"https://x/i.png"}}]}])"));
}

// Every part goes through both functions, so the table also shows that neither one picks up the
// other's parts. The two differ in small ways: `HTTPS:` in capitals is fine for an image but not
// for a file, and an empty payload after the comma gives an image block with empty data but no
// document. Where a file has both an address and data, the address is used.
TEST(CodexAnthropicBlocks, MediaParts) {
  struct Case {
    const char* part;
    const char* image;     // image_part_to_block, "none" for nothing
    const char* document;  // file_part_to_document_block
  } cases[] = {
      {R"({"type":"input_image","image_url":{"url":"DATA:image/jpeg;base64,abc"}})",
       R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"abc"}})",
       "none"},
      {R"({"image_url":"HTTPS://X/a.png"})",
       R"({"type":"image","source":{"type":"url","url":"HTTPS://X/a.png"}})", "none"},
      {R"({"image_url":"data:image/png;base64"})", "none", "none"},
      {R"({"image_url":"data:image/png;base64,"})",
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":""}})", "none"},
      {R"({"file_url":"https://x/f.pdf","file_data":"data:application/pdf;base64,AA"})", "none",
       R"({"type":"document","source":{"type":"url","url":"https://x/f.pdf"}})"},
      {R"({"file_url":"HTTPS://x/f.pdf"})", "none", "none"},
      {R"({"file_data":"data:application/pdf;base64,"})", "none", "none"},
  };
  for (const auto& c : cases) {
    auto image = image_part_to_block(J(c.part));
    auto document = file_part_to_document_block(J(c.part));
    // The expected text is viewed as a `string_view` because comparing a `const char*` with a
    // literal would compare addresses. The test on "none" also keeps that word, which is no JSON,
    // from being passed to `ordered`.
    EXPECT_EQ(image ? json::dump_compact(*image) : "none",
              std::string_view(c.image) == "none" ? "none" : ordered(c.image))
        << c.part;
    EXPECT_EQ(document ? json::dump_compact(*document) : "none",
              std::string_view(c.document) == "none" ? "none" : ordered(c.document))
        << c.part;
  }
}

// Codex's history with every kind of item the road carries, against a checked-in answer.
// With TALLOWBY_UPDATE_GOLDEN=1 the answer is written again (review the diff before keeping it).
TEST(CodexAnthropicRequest, GoldenCodexHistory) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::path(tallowby::testing::source_dir()) / "tests/proxy/converters/fixtures";
  json::Value request = J(tallowby::testing::read_file(dir / "codex_anthropic_request.json"));
  // The replay texts are made here so that the fixture shows the blocks they carry.
  for (auto& item : request["input"]) {
    // `replay_block` is a member of the fixture alone. It is replaced by the encoded text and then
    // erased, so the converter sees an item in the form Codex sends. `value()` throws if the block
    // cannot be encoded, which fails the test at once instead of sending an empty replay.
    if (item.contains("replay_block")) {
      item["encrypted_content"] = encode_thinking_replay(item["replay_block"]).value();
      item.erase("replay_block");
    }
  }
  DropTally dropped;
  auto out = responses_to_anthropic_request(std::move(request), 32000, dropped);
  ASSERT_TRUE(out.has_value()) << out.error();
  const std::string got = json::dump_pretty(*out) + "\n";
  const fs::path expected = dir / "codex_anthropic_expected.json";
  // The return comes before the check of the dropped items as well, so neither that count nor the
  // text is tested in a run that rewrites the file.
  if (std::getenv("TALLOWBY_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(expected, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, tallowby::testing::read_file(expected));
  EXPECT_EQ(dropped.summary(), "reasoning x1");
}

// --- Answers ----------------------------------------------------------------------------------

std::string answer_text(std::string_view body, const ToolContext& tools = {}) {
  DropTally dropped;
  auto out = anthropic_response_to_responses(J(body), tools, dropped);
  return out ? json::dump_compact(*out) : "error: " + out.error();
}

// An error in the body has to fail the conversion, or it would reach Codex as an empty but
// completed answer. The type and the message are both named when present. A plain string serves as
// the message, and an envelope without details gets a fixed sentence. The second body shows that
// an `error` member is enough without a `type`.
TEST(CodexAnthropicAnswer, ErrorEnvelopes) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "error: Anthropic upstream overloaded_error: Overloaded"},
      {R"({"error":"boom"})", "error: Anthropic upstream error: boom"},
      {R"({"type":"error"})",
       "error: Anthropic upstream error: Anthropic upstream returned an error envelope"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_text(c.body), c.error);
  }
}

TEST(CodexAnthropicAnswer, BlocksBecomeItemsInOrder) {
  // The way back needs the same kind of context as the way out. Since `apply_patch` is declared as
  // custom, its call is turned into a `custom_tool_call` and the text is taken out of the `input`
  // member that the request side wrapped it in.
  const ToolContext tools =
      build_tool_context(J(R"({"tools":[{"type":"custom","name":"apply_patch"}]})"));
  DropTally dropped;
  // Nine blocks become six items. The neighbouring texts A and B share one message, and the server
  // tool block and the unsigned thinking leave nothing behind. The number at the end of an id is
  // the position in the output, not in the content: C is the ninth block, but its message ends in
  // `_5` because five items come before it.
  auto out = anthropic_response_to_responses(J(R"({"id":"msg_01X","model":"claude-x","content":[
      {"type":"thinking","thinking":"hmm","signature":"sig"},
      {"type":"text","text":"A"},{"type":"text","text":"B"},
      {"type":"server_tool_use","id":"s","name":"web_search","input":{}},
      {"type":"tool_use","id":"t1","name":"Read","input":{"pages":"","file":"x"}},
      {"type":"tool_use","id":"t2","name":"apply_patch","input":{"input":"*** Begin"}},
      {"type":"tool_use","id":"t3","name":"ls"},
      {"type":"thinking","thinking":"unsigned"},
      {"type":"text","text":"C"}],
      "stop_reason":"pause_turn","usage":{"input_tokens":10,"output_tokens":5,
      "cache_read_input_tokens":100,"cache_creation_input_tokens":20}})"),
                                             tools, dropped);
  ASSERT_TRUE(out);
  const std::string replay =
      encode_thinking_replay(J(R"({"type":"thinking","thinking":"hmm","signature":"sig"})"))
          .value();
  // Anthropic counts cached tokens apart from `input_tokens`, while the Responses form counts them
  // in. So the input is 10 + 100 + 20 = 130 and the total is 130 + 5 = 135, with the cached shares
  // listed in the details. The stop reason `pause_turn` still gives the status completed.
  EXPECT_EQ(json::dump_compact(*out),
            ordered(R"({"id":"resp_msg_01X","object":"response","created_at":0,
      "status":"completed","model":"claude-x","output":[
      {"id":"rs_resp_msg_01X_0","type":"reasoning","summary":[{"type":"summary_text","text":"hmm"}],"encrypted_content":")" +
                    replay + R"("},
      {"id":"msg_msg_01X_1","type":"message","status":"completed","role":"assistant","content":[
        {"type":"output_text","text":"A","annotations":[]},{"type":"output_text","text":"B","annotations":[]}]},
      {"id":"fc_t1","type":"function_call","status":"completed","call_id":"t1","name":"Read","arguments":"{\"file\":\"x\"}"},
      {"id":"ctc_t2","type":"custom_tool_call","status":"completed","call_id":"t2","name":"apply_patch","input":"*** Begin"},
      {"id":"fc_t3","type":"function_call","status":"completed","call_id":"t3","name":"ls","arguments":"{}"},
      {"id":"msg_msg_01X_5","type":"message","status":"completed","role":"assistant","content":[
        {"type":"output_text","text":"C","annotations":[]}]}],
      "usage":{"input_tokens":130,"output_tokens":5,"total_tokens":135,"output_tokens_details":{"reasoning_tokens":0},
               "input_tokens_details":{"cached_tokens":100,"cache_write_tokens":20},"cache_creation_input_tokens":20}})"));
  EXPECT_EQ(dropped.summary(), "server_tool_use x1, thinking without signature x1");
}

TEST(CodexAnthropicAnswer, StopReasonsAndIds) {
  // An id that already starts with `resp_` is kept, and an empty or missing one gets a fixed name.
  // The reasons `max_tokens` and `refusal` make the answer incomplete, with the cause translated
  // and placed last. A body that is not an object yields an empty completed answer with zero
  // usage. No input details are written when no cache counts came.
  struct Case {
    const char* body;
    const char* tail;  // status ... end of the object
  } cases[] = {
      {R"({"id":"resp_kept","stop_reason":"max_tokens"})",
       R"({"id":"resp_kept","object":"response","created_at":0,"status":"incomplete","model":"","output":[],
           "usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}},
           "incomplete_details":{"reason":"max_output_tokens"}})"},
      {R"({"id":"","stop_reason":"refusal","usage":{"input_tokens":10,"output_tokens":5}})",
       R"({"id":"resp_tallowby","object":"response","created_at":0,"status":"incomplete","model":"","output":[],
           "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15,"output_tokens_details":{"reasoning_tokens":0}},
           "incomplete_details":{"reason":"content_filter"}})"},
      {R"("not an object")",
       R"({"id":"resp_tallowby","object":"response","created_at":0,"status":"completed","model":"","output":[],
           "usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_text(c.body), ordered(c.tail)) << c.body;
  }
}

// --- An event stream received whole ------------------------------------------------------------

std::string sse(std::initializer_list<std::string_view> datas) {
  // Every event gets the same name, `x`, on its `event:` line. The aggregator must therefore go by
  // the `type` inside the data, and a version that trusted the event name would fail the tests
  // below. The blank line after each one is what ends an event in this format.
  std::string out;
  for (auto d : datas) {
    out += "event: x\ndata: ";
    out += d;
    out += "\n\n";
  }
  return out;
}

TEST(CodexAnthropicAggregate, GathersBlocksStopAndUsage) {
  // The call at index 1 is opened before the text at index 0, and the answer must still list them
  // by index. Text pieces are joined as they come, while the two JSON pieces `{"a":` and `1}` make
  // sense just when joined, so they are parsed as a whole into `{"a":1}`.
  const std::string body =
      sse({
          R"({"type":"message_start","message":{"id":"m1","content":[],"usage":{"input_tokens":12,"output_tokens":1}}})",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
          R"({"type":"ping"})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})",
          R"({"type":"content_block_stop","index":0})",
          R"({"type":"content_block_stop","index":1})",
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":0,"output_tokens":30}})",
      }) +
      "data: {\"type\":\"message_stop\"}";  // the last event lacks its blank line
  auto out = aggregate_anthropic_sse(body);
  ASSERT_TRUE(out) << out.error();
  // The two usage reports are merged with care: the later output count 30 replaces 1, but the
  // later input count of 0 does not wipe out the 12 from the start. The stop reason comes from the
  // late event and is added at the end of the message.
  EXPECT_EQ(json::dump_compact(*out), ordered(R"({"id":"m1","content":[
      {"type":"text","text":"Hello"},{"type":"tool_use","id":"t","name":"f","input":{"a":1}}],
      "usage":{"input_tokens":12,"output_tokens":30},"stop_reason":"end_turn"})"));
}

TEST(CodexAnthropicAggregate, EdgeCases) {
  // The smallest events that still open a message, open a text block and add to it. The cases
  // leave one out or stop early, so each failure has a single cause.
  const char* start = R"({"type":"message_start","message":{"id":"m","content":[]}})";
  const char* text_start =
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})";
  const char* delta =
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})";
  // A stream cut after some text is still worth keeping: it comes back with the stop reason
  // `max_tokens`, which the answer conversion above reports as incomplete. A cut with no block at
  // all is an error. In the broken call the initial input `{"x":1}` is not used as a fallback.
  // Once fragments came and failed to parse, the input is empty.
  struct Case {
    const char* name;
    std::string body;
    const char* expected;  // JSON, or "error: ..."
  } cases[] = {
      {"no message_start", sse({text_start, delta}),
       "error: anthropic SSE aggregation: missing message_start event"},
      {"cut without blocks", sse({start}),
       "error: anthropic SSE aggregation: stream ended before message_stop"},
      {"cut after text", sse({start, text_start, delta}),
       R"({"id":"m","content":[{"type":"text","text":"x"}],"stop_reason":"max_tokens"})"},
      {"error event", sse({start, R"({"type":"error","error":{"type":"overloaded_error"}})"}),
       "error: anthropic SSE error event: upstream anthropic SSE error"},
      {"broken tool input",
       sse({start,
            R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{"x":1}}})",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
            R"({"type":"content_block_stop","index":0})", R"({"type":"message_stop"})"}),
       R"({"id":"m","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]})"},
      {"data over two lines",
       "data: {\"type\":\"message_start\",\ndata: \"message\":{\"id\":\"m\"}}\n\n" +
           sse({R"({"type":"message_stop"})"}),
       R"({"id":"m","content":[]})"},
  };
  for (const auto& c : cases) {
    auto out = aggregate_anthropic_sse(c.body);
    const std::string got = out ? json::dump_compact(*out) : "error: " + out.error();
    const std::string_view e = c.expected;
    // The prefix tells which kind of row this is. An error is compared as it stands, and anything
    // else is JSON that has to be brought into the dumped form first.
    EXPECT_EQ(got, e.starts_with("error: ") ? std::string(e) : ordered(e)) << c.name;
  }
}

// Fragments that do not form JSON still run the tool with {}, but never without a word.
TEST(CodexAnthropicAggregate, BrokenToolInputIsLoggedWithToolAndSize) {
  std::vector<std::string> warnings;
  // The capture is shared by the whole process and holds a reference to the local `warnings`. Each
  // message is copied into a string there, since a view need not outlive the call that passes it.
  log::set_capture([&](log::Level level, std::string_view, std::string_view msg) {
    if (level == log::Level::Warn) {
      warnings.emplace_back(msg);
    }
  });
  auto out = aggregate_anthropic_sse(sse({
      R"({"type":"message_start","message":{"id":"m","content":[]}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"shell","input":{}}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\":"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"message_stop"})",
  }));
  // This must come before the first ASSERT. A failing ASSERT leaves the function at once, and a
  // capture still in place would then write to a vector that no longer exists.
  log::set_capture({});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["content"][0]["input"], json::Value::object());
  // An ASSERT because the lines after it read the first element. Exactly one warning is wanted, so
  // a second one for the same call would be noticed as well.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("tool=shell"), std::string::npos) << warnings[0];
  // The one fragment, `{"cmd":`, is seven bytes long: the brace, five for the quoted name, and the
  // colon. The warning gives the size and not the fragment, as far as these checks go.
  EXPECT_NE(warnings[0].find("bytes=7"), std::string::npos) << warnings[0];
}

// --- The one-pass request writer --------------------------------------------------------------
// Where it answers, the same bytes and the same dropped kinds as the tree road (the conversion,
// the adaptive thinking a model takes by default, the cache breakpoints, the sorted text);
// every request the tree road refuses, and the shapes the writer leaves to it, decline.


struct Roads {
  std::optional<std::string> tree;  // none where the tree road fails
  std::optional<std::string> fast;
  // Both summaries are filled in when their road answers. An empty one can thus mean that nothing
  // was dropped or that the road gave no answer, so look at the matching optional first.
  std::string tree_dropped;
  std::string fast_dropped;
};

// Runs one request down both roads. The tree side repeats here, step by step, what the writer does
// in one pass, so a step added to the real road has to be added here too or the texts will differ.
// The steps come in order: convert, default thinking, breakpoints, and the sorted dump at the end.
Roads both_roads(const std::string& text, bool cache) {
  Roads r;
  DropTally tree_dropped;
  auto converted = responses_to_anthropic_request(testing::J(text), 32000, tree_dropped);
  if (converted) {
    const std::string* model = json::find_string(*converted, "model");
    // The model is passed as a copy because `model` points into the very value this call may
    // change. Adding a member could move the string it points to.
    add_adaptive_thinking(*converted,
                          model != nullptr ? std::optional<std::string>(*model) : std::nullopt);
    models::OptimizerConfig config;
    config.enabled = true;
    // The same flag steers both roads, here and in `edits` below. Set on one side alone, it would
    // make the texts differ over breakpoints and not over a real mistake.
    config.cache_injection = cache;
    inject_cache_breakpoints(*converted, config);
    r.tree = json::dump_sorted(*converted);
    r.tree_dropped = tree_dropped.summary();
  }
  auto doc = json::Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  CodexAnthropicEdits edits;
  // The tree steps above do not touch the "[1m]" suffix of a model name, so the writer must leave
  // it alone here as well. The last test in the file covers the stripping.
  edits.strip_one_m = false;
  edits.cache_breakpoints = cache;
  DropTally fast_dropped;
  // An empty result is the writer's way to decline, and the caller then has the tree road to fall
  // back on. It is not reported as a failure here, because the table says for each request whether
  // an answer is due.
  if (auto written = codex_request_to_anthropic_text(doc->root(), edits, fast_dropped)) {
    r.fast = std::move(written->text);
    r.fast_dropped = fast_dropped.summary();
  }
  return r;
}

// An encrypted_content that replays `block`.
std::string replay_text(const char* block) {
  // The result is used without a check, so `block` must be one the encoder accepts: thinking with
  // a signature that is not empty, or redacted thinking with its data.
  return *encode_thinking_replay(testing::J(block));
}

std::string reasoning_item(const char* block) {
  return R"({"type":"reasoning","summary":[],"encrypted_content":")" + replay_text(block) + R"("})";
}

const char* const kThinking = R"({"type":"thinking","thinking":"plan","signature":"sig-1"})";

// A false `fast` says that the writer must decline, and nothing about the tree road, which may
// answer the request or refuse it.
struct Case {
  const char* name;
  std::string request;
  bool fast;  // the one-pass road answers
};

TEST(CodexRequestToAnthropicText, WritesWhatTheTreeRoadWritesOrLeavesItToIt) {
  const std::string think = reasoning_item(kThinking);
  // The `cache_control` inside the replayed block is part of what was signed and has to be sent
  // back. It also takes up one of the four breakpoints a request may hold, which the cases about
  // held breakpoints rely on.
  const std::string think_cached = reasoning_item(
      R"({"type":"thinking","thinking":"p","signature":"s","cache_control":{"type":"ephemeral"}})");
  const std::string redacted = reasoning_item(R"({"type":"redacted_thinking","data":"opaque"})");
  // The thinking comes before the call and the call is answered, so the history allows thinking.
  // With effort high and a limit of 40000, this row is the one that takes the writer through an
  // enabled budget after tool use.
  const std::string calls_after_thinking =
      R"({"model":"claude-sonnet-4-5","reasoning":{"effort":"high"},"max_output_tokens":40000,
          "input":[{"role":"user","content":"go"},)" +
      think +
      R"(,{"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"cmd\":\"ls\"}"},
          {"type":"function_call_output","call_id":"c1","output":"a\nb"}]})";
  // Twenty tools, one with twenty properties named out of order (past the writer's inline
  // room), and calls to the last ones; the same with a namespace, which takes the tree's tools.
  const auto many_tools = [](bool with_namespace) {
    // The names are scattered by multiplying by 7 modulo 20. Counting down, i = 19 gives 133 % 20
    // = 13 and so `p13`, then i = 18 gives `p06`. As 7 and 20 share no factor, all twenty names
    // differ, and sorting them is real work for the writer.
    std::string properties;
    for (int i = 19; i >= 0; --i) {
      properties += fmt::format(R"({}"p{:02}":{{"type":"string"}})", i == 19 ? "" : ",", (i * 7) % 20);
    }
    // The tools are `t0` to `t19`, and just `t3` gets the long property list. Doubled braces stand
    // for single ones in the output, so the three in a row around the properties are one literal
    // brace plus the placeholder.
    std::string tools;
    for (int i = 0; i < 20; ++i) {
      tools += fmt::format(R"({}{{"type":"function","name":"t{}","parameters":{{"type":"object",)"
                           R"("properties":{{{}}}}}}})",
                           i == 0 ? "" : ",", i, i == 3 ? properties : "");
    }
    // The tool in the namespace is also called `t3`, like a plain one in the same list. The call
    // with id b names it together with `ns`, so a lookup by the bare name would find the wrong
    // tool.
    if (with_namespace) {
      tools += R"(,{"type":"namespace","name":"ns","tools":[{"type":"function","name":"t3"}]})";
    }
    return fmt::format(
        R"({{"model":"m","tools":[{}],"input":[{{"role":"user","content":"go"}},)"
        R"({{"type":"function_call","call_id":"a","name":"t18","arguments":"{{}}"}},)"
        R"({{"type":"function_call","call_id":"b","name":"t3","namespace":"ns","arguments":"{{}}"}},)"
        R"({{"type":"function_call_output","call_id":"a","output":"1"}},)"
        R"({{"type":"function_call_output","call_id":"b","output":"2"}}]}})",
        tools);
  };
  // The rows marked false fall into a few groups: no usable messages, a body or arguments that are
  // not objects, thinking that is required but impossible, tools announced inside the input, and
  // names with a leading underscore in a schema or a replayed block. Such a name in call arguments
  // is no reason to decline, as the `Read` row with `_k` shows. A new shape for the writer needs a
  // row here.
  const Case cases[] = {
      {"strings in every spelling", testing::spelled_responses_request("claude-sonnet-4-5"), true},
      {"many tools, a schema of many members", many_tools(false), true},
      {"many tools and a namespace", many_tools(true), true},
      {"input as a string", R"({"model":"claude-sonnet-4-5","input":"hi","max_output_tokens":100})",
       true},
      {"input as a blank string (no messages)", R"({"model":"m","input":" \n"})", false},
      {"no input, input of another kind", R"({"model":"m","input":5})", false},
      {"a request that is no object", R"([1])", false},
      {"messages of each role, parts of every kind",
       R"({"model":"claude-haiku-4-5","instructions":"  be brief \n","stream":true,
           "input":[{"type":"message","role":"developer","content":"dev text "},
           {"role":"system","content":[{"type":"input_text","text":" sys "},{"type":"text","text":""},
           {"type":"output_text","text":"two"},{"type":"input_image","image_url":"https://x/i.png"}]},
           {"role":"user","content":[{"type":"input_text","text":"look é"},
           {"type":"input_image","image_url":"data:image/png;base64,iVBORw0KGgo="},
           {"type":"input_image","image_url":{"url":"HTTPS://x/a.png"}},
           {"type":"input_image","image_url":"ftp://x"},{"type":"input_image"},
           {"type":"input_file","file_url":"https://x/f.pdf","filename":"f.pdf"},
           {"type":"input_file","file_data":"data:application/pdf;base64,JVBERi0="},
           {"type":"input_file","file_data":"data:application/pdf;base64,"},
           {"type":"input_file","file_url":"ftp://x"},{"type":"input_audio"},{"text":"untyped"},
           "odd",{"type":"input_text","text":"   "}]},
           {"role":"assistant","content":[{"type":"output_text","text":"answer"},
           {"type":"refusal","refusal":"no"},{"type":"refusal","text":"ignored"}]},
           {"role":"tool","content":"an unknown role is the user's"},
           {"type":"message","role":"user"},{"role":"user","content":{"a":1}},
           {"type":"input_text","text":"a loose text"},
           {"type":"input_image","image_url":"https://x/loose.png"},{"type":"input_image"},
           7,{"type":"mystery","role":"assistant","content":"typed oddly"}]})",
       true},
      {"function calls and their outputs of every shape",
       R"({"model":"claude-sonnet-4-5","tools":[{"type":"function","name":"shell",
           "parameters":{"type":"object","properties":{"cmd":{"type":"string"}}}},
           {"type":"function","name":"Read"},{"type":"custom","name":"apply_patch"},
           {"type":"namespace","name":"mcp","tools":[{"type":"function","name":"get"}]},
           {"type":"tool_search"}],
           "input":[{"role":"user","content":"go"},
           {"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"z\":1,\"a\":[true,null]}"},
           {"type":"function_call","id":"c2","name":"Read","arguments":"{\"path\":\"p\",\"pages\":\"\"}"},
           {"type":"function_call","call_id":"c3","name":"get","namespace":"mcp","arguments":" "},
           {"type":"custom_tool_call","call_id":"c4","name":"apply_patch","input":"*** patch"},
           {"type":"custom_tool_call","call_id":"c5","name":"apply_patch"},
           {"type":"tool_search_call","call_id":"c6","arguments":{"query":"q"}},
           {"type":"function_call","call_id":"c7","name":"shell","status":"incomplete","arguments":"x"},
           {"type":"function_call_output","call_id":"c1","output":"plain"},
           {"type":"function_call_output","call_id":"c2","output":[{"type":"input_text","text":"r"},
           {"type":"output_text","text":"[tallowby:tool-result-error]"},{"type":"output_text"},
           {"type":"input_image","image_url":"https://x/i.png"},{"type":"input_image"},
           {"type":"input_file","file_url":"https://x/f"},{"type":"input_file"},{"b":2,"a":1}]},
           {"type":"function_call_output","call_id":"c3","output":{"ok":true}},
           {"type":"custom_tool_call_output","call_id":"c4","output":" {\"json\":[1]}"},
           {"type":"custom_tool_call_output","call_id":"c5"},
           {"type":"tool_search_output","call_id":"c6","output":"[1,2]","tools":[]},
           {"type":"message","role":"user","content":"thanks"}]})",
       true},
      {"a Read call's pages kept when it is not empty, Read with a private-looking key",
       R"({"model":"m","input":[{"role":"user","content":"go"},
           {"type":"function_call","call_id":"c","name":"Read","arguments":"{\"pages\":\"1\",\"_k\":2}"},
           {"type":"function_call_output","call_id":"c","output":"ok"}]})",
       true},
      {"calls that are not answered exactly, results without calls",
       R"({"model":"m","input":[{"role":"user","content":"go"},
           {"type":"function_call","call_id":"a","name":"f","arguments":"{}"},
           {"type":"function_call","call_id":"b","name":"f","arguments":"{}"},
           {"type":"function_call_output","call_id":"a","output":"only a"},
           {"role":"assistant","content":"text"},
           {"type":"function_call","call_id":"d","name":"f","arguments":"{}"},
           {"role":"assistant","content":"after the call"},
           {"type":"function_call_output","call_id":"x","output":"orphan"},
           {"type":"function_call","call_id":"e","name":"f","arguments":"{}"},
           {"type":"function_call","call_id":"e","name":"f","arguments":"{}"},
           {"type":"function_call_output","call_id":"e","output":"1"},
           {"type":"function_call_output","call_id":"e","output":"2"},
           {"type":"function_call","name":"f","arguments":"{}"},
           {"type":"function_call_output","output":"no id"},
           {"role":"user","content":"end"}]})",
       true},
      {"arguments that are no JSON object", R"({"model":"m","input":[{"role":"user","content":"go"},
           {"type":"function_call","call_id":"a","name":"f","arguments":"[1]"}]})",
       false},
      {"arguments that are no JSON", R"({"model":"m","input":[
           {"type":"function_call","call_id":"a","name":"f","arguments":"{oops"}]})",
       false},
      {"reasoning items with and without replayable content, placed before the turn's texts",
       R"({"model":"claude-sonnet-4-5","input":[{"role":"user","content":"q"},
           {"role":"assistant","content":"text first"},)" +
           think + "," + redacted +
           R"(,{"type":"reasoning","summary":[{"type":"summary_text","text":"s"}]},
           {"type":"reasoning","encrypted_content":"tallowby-anthropic-thinking-v1:bm90IGpzb24"},
           {"type":"reasoning","encrypted_content":"tallowby-anthropic-thinking-v1:eyJ9=="},
           {"type":"reasoning","encrypted_content":"gAAAA-openai-blob"},
           {"role":"user","content":"next"},)" +
           think + "]}",
       true},
      {"thinking enabled after a replayed block that made the calls", calls_after_thinking, true},
      {"adaptive thinking with an effort, sampling left out",
       R"({"model":"claude-opus-4-6","reasoning":{"effort":"xhigh"},"temperature":0.3,"top_p":1,
           "input":"hi"})",
       true},
      {"thinking off by effort, sampling kept",
       R"({"model":"claude-opus-4-6","reasoning":{"effort":" OFF "},"temperature":0.3,
           "top_p":{"odd":1},"input":"hi"})",
       true},
      {"a model that thinks by default gets adaptive thinking",
       R"({"model":"claude-opus-5","input":"hi"})", true},
      {"a model that must think but cannot replay its tool history",
       R"({"model":"claude-fable-5","input":[{"role":"user","content":"go"},
           {"type":"function_call","call_id":"a","name":"f","arguments":"{}"},
           {"type":"function_call_output","call_id":"a","output":"r"}]})",
       false},
      {"a small output limit leaves no room for a budget",
       R"({"model":"claude-sonnet-4-5","reasoning":{"effort":"low"},"max_output_tokens":1500,
           "input":"hi"})",
       true},
      {"tools of every kind, a choice of a function and calls off in parallel",
       R"({"model":"claude-sonnet-4-5","parallel_tool_calls":false,
           "tool_choice":{"type":"function","name":"get","namespace":"mcp"},
           "tools":[{"type":"function","function":{"name":" chat_form ","description":"d",
           "parameters":{"type":"object","properties":{"q":{"type":"string"}},"required":["q"]}}},
           {"type":"function","name":"flat","description":"fd","strict":true,
           "parameters":{"type":"array"}},{"type":"function","name":"flat"},
           {"type":"function","name":"no_params","description":null},
           "a_string_tool",{"type":"custom","name":"patch","format":{"type":"grammar"}},
           {"type":"namespace","name":"mcp","tools":[{"type":"function","name":"get",
           "parameters":{"type":"object","properties":{"id":{"type":"integer"}}}}]},
           {"type":"tool_search"},{"type":"web_search"},{"type":"function"},7],
           "input":"hi"})",
       true},
      {"a plain tool set: schemas normalised at every depth, calls named through it",
       R"({"model":"claude-sonnet-4-5","tool_choice":{"type":"function","name":" shell "},
           "tools":[{"type":"function","name":" shell ","description":"run","strict":true,
           "parameters":{"type":"string","encrypted":true,"required":"cmd",
           "properties":{"cmd":{"type":"string","encrypted":1},"opts":{"type":"object",
           "additionalProperties":false,"properties":{"deep":{"items":[{"required":{}},
           {"type":"x","additionalProperties":false}]}}},"alt":{"anyOf":[{"not":{"encrypted":2}},
           [{"encrypted":3}],5],"oneOf":"odd"}},"$defs":{"d":{"additionalProperties":false,
           "required":["k"]}},"patternProperties":3}},
           {"type":"function","name":"empty","parameters":{}},
           {"type":"function","name":"listed","parameters":[1],"description":{"not":"text"}},
           {"type":"custom","name":"patch","description":"apply","format":{"type":"grammar",
           "syntax":"lark"}},{"type":"function","name":"shell"},{"type":"web_search"},
           {"type":"function","name":"  "},{"name":"untyped"},3],
           "input":[{"role":"user","content":"go"},
           {"type":"function_call","call_id":"a","name":"shell","arguments":"{}"},
           {"type":"function_call","call_id":"b","name":" shell","arguments":"{}"},
           {"type":"function_call","call_id":"c","name":"get","namespace":" mcp ","arguments":"{}"},
           {"type":"function_call","call_id":"d","name":"a_name_of_more_than_sixty_four_bytes_which_the_chat_side_replaces_xx","arguments":"{}"},
           {"type":"custom_tool_call","call_id":"e","name":" patch ","input":"diff"},
           {"type":"function_call","call_id":"f","name":"","arguments":"{}"},
           {"type":"function_call_output","call_id":"a","output":"1"},
           {"type":"function_call_output","call_id":"b","output":"2"},
           {"type":"function_call_output","call_id":"c","output":"3"},
           {"type":"function_call_output","call_id":"d","output":"4"},
           {"type":"custom_tool_call_output","call_id":"e","output":"5"},
           {"type":"function_call_output","call_id":"f","output":"6"}]})",
       true},
      {"a plain tool whose name the chat side would replace",
       R"({"model":"m","tools":[{"type":"function","name":"a_name_of_more_than_sixty_four_bytes_which_the_chat_side_replaces_xx"}],
           "input":"x"})",
       true},
      {"a choice of a custom tool in a plain set, calls in parallel off",
       R"({"model":"m","tool_choice":{"type":"custom","name":"patch"},"parallel_tool_calls":false,
           "tools":[{"type":"custom","name":"patch"}],"input":"x"})",
       true},
      {"tool choices of each form",
       R"({"model":"m","tool_choice":"required","tools":[{"type":"function","name":"f"}],"input":"x"})",
       true},
      {"tool choice none with calls in parallel off",
       R"({"model":"m","tool_choice":"none","parallel_tool_calls":false,
           "tools":[{"type":"function","name":"f"}],"input":"x"})",
       true},
      {"tool choice of a custom tool, of tool search, of an unknown type, as a number",
       R"({"model":"m","tool_choice":{"type":"custom","name":"patch"},
           "tools":[{"type":"custom","name":"patch"}],"input":"x"})",
       true},
      {"tool choice of tool search", R"({"model":"m","tool_choice":{"type":"tool_search"},
           "tools":[{"type":"tool_search"}],"input":"x"})",
       true},
      {"tool choice of another kind", R"({"model":"m","tool_choice":5,"parallel_tool_calls":true,
           "tools":[{"type":"function","name":"f"}],"input":"x"})",
       true},
      {"a choice without tools to choose from",
       R"({"model":"m","tool_choice":"required","parallel_tool_calls":false,"input":"x"})", true},
      {"a forced choice turns optional thinking off",
       R"({"model":"claude-opus-4-6","reasoning":{"effort":"high"},"temperature":1,
           "tool_choice":"required","tools":[{"type":"function","name":"f"}],"input":"x"})",
       true},
      {"a forced choice for a model that must think",
       R"({"model":"claude-sonnet-5-5","tool_choice":{"type":"function","name":"f"},
           "tools":[{"type":"function","name":"f"}],"input":"x"})",
       false},
      {"a compaction turn sends no tools",
       R"({"model":"m","tools":[{"type":"function","name":"f"}],"tool_choice":"required",
           "input":[{"role":"user","content":"long talk"},{"type":"compaction_trigger"}]})",
       true},
      {"compaction items with and without content",
       R"({"model":"m","input":[{"type":"compaction","encrypted_content":"opaque"},
           {"type":"compaction_summary"},{"role":"user","content":"go on"}]})",
       true},
      {"tools announced inside the input",
       R"({"model":"m","input":[{"role":"user","content":"x"},
           {"type":"additional_tools","tools":[{"type":"function","name":"late"}]}]})",
       false},
      {"a private member in a tool schema",
       R"({"model":"m","tools":[{"type":"function","name":"f","parameters":{"type":"object",
           "properties":{"_x":{"type":"string"}}}}],"input":"x"})",
       false},
      {"a private member in a replayed block",
       R"({"model":"m","input":[{"role":"user","content":"q"},)" +
           reasoning_item(R"({"type":"thinking","thinking":"t","signature":"s","_p":1})") +
           R"(,{"role":"assistant","content":"a"}]})",
       false},
      {"odd members: a model that is no string, limits that are no positive integer",
       R"({"model":5,"max_output_tokens":"9","stream":"yes","input":"x"})", true},
      {"a negative limit", R"({"model":"m","max_output_tokens":-3,"input":"x"})", true},
      {"a zero limit, a float limit", R"({"model":"m","max_output_tokens":0,"input":"x"})", true},
      {"no model at all", R"({"input":"x","max_output_tokens":2.5})", true},
      {"the first turn is the assistant's; the last text loses its trailing white space",
       R"({"model":"m","input":[{"role":"assistant","content":"prefill \n\t"}]})", true},
      {"the last assistant text is white space after a tool result",
       R"({"model":"m","input":[{"role":"user","content":"x"},
           {"role":"assistant","content":[{"type":"output_text","text":"a"},
           {"type":"refusal","refusal":" sorry  "}]}]})",
       true},
      {"breakpoints: tools, system, the latest turn and the user turn before it",
       R"({"model":"claude-sonnet-4-5","instructions":"sys","tools":[{"type":"function","name":"f"}],
           "input":[{"role":"user","content":"one"},{"role":"assistant","content":"two"},
           {"role":"user","content":"three"},{"role":"assistant","content":"four"},)" +
           think + R"(]})",
       true},
      {"breakpoints the replayed blocks already hold count against the four",
       R"({"model":"m","input":[{"role":"user","content":"one"},)" + think_cached + "," +
           think_cached + "," + think_cached +
           R"(,{"role":"assistant","content":"two"},{"role":"user","content":"three"},
           {"role":"assistant","content":"four"},{"role":"user","content":"five"}]})",
       true},
      {"four held breakpoints leave the request as it is",
       R"({"model":"m","instructions":"s","input":[{"role":"user","content":"one"},)" +
           think_cached + "," + think_cached + "," + think_cached + "," + think_cached +
           R"(,{"role":"user","content":"two"}]})",
       true},
      {"a turn of thinking alone takes no breakpoint",
       R"({"model":"m","input":[{"role":"user","content":"one"},)" + think + "]}", true},
  };
  // The whole table runs twice, since breakpoints add members inside messages, tools and the
  // system text. Without them the system text can stay a plain string, so the second round reaches
  // other paths of the writer.
  for (const bool cache : {true, false}) {
    for (const Case& c : cases) {
      // Adds the name of the row and the round to the message of each failure inside this pass,
      // including those raised within `both_roads`.
      SCOPED_TRACE(::testing::Message() << c.name << (cache ? "" : " (no breakpoints)"));
      const Roads r = both_roads(c.request, cache);
      if (!c.fast) {
        // Reading `r.fast` in the message is fine because the streamed part is evaluated just when
        // the check fails, and then there is a value to show.
        EXPECT_FALSE(r.fast.has_value()) << *r.fast;
        continue;
      }
      // The order of the checks matters: the tree's answer is confirmed first, so that the next
      // line can print it when the writer declined, and the comparison after that can read both.
      // An answer from the writer where the tree failed would stop here.
      ASSERT_TRUE(r.tree.has_value());
      ASSERT_TRUE(r.fast.has_value()) << *r.tree;
      // Compared byte for byte, not as parsed JSON, so member order, escapes and number spelling
      // all have to agree. The dropped kinds are compared as well, since a writer that skips a
      // part silently could still give equal text.
      EXPECT_EQ(*r.fast, *r.tree);
      EXPECT_EQ(r.fast_dropped, r.tree_dropped);
    }
  }
}

// The model and output limit of the edited tree stand in for the document's, and the road's
// own edits (the "[1m]" suffix, the identity) are made as the road makes them.
TEST(CodexRequestToAnthropicText, TakesTheEditedModelAndLimitAndTheRoadsEdits) {
  // The document's own model and limit are deliberately different from the edited ones, so either
  // of them turning up in the answer would show that the writer read the wrong source. The
  // instructions and the input still come from the document.
  const std::string text =
      R"({"model":"gpt-5","max_output_tokens":10,"instructions":"sys","input":"hi"})";
  auto doc = json::Document::parse(text);
  ASSERT_TRUE(doc);
  // `edits` keeps a pointer to this value, so it has to live until the writer has run. The suffix
  // is written with a capital M to show that its case does not matter.
  const json::Value edited =
      testing::J(R"({"model":"claude-opus-4-6[1M]","max_output_tokens":64000})");
  CodexAnthropicEdits edits;
  edits.edited = &edited;
  edits.identity = "I am the CLI.";
  DropTally dropped;
  auto written = codex_request_to_anthropic_text(doc->root(), edits, dropped);
  ASSERT_TRUE(written);
  // With an identity the system becomes a list, the identity first and the instructions second,
  // and the breakpoint goes on the last of the two. The user's text takes the other one. Members
  // are sorted by name at every level, which is why `max_tokens` leads and `cache_control` stands
  // before `text`.
  EXPECT_EQ(written->text,
            R"({"max_tokens":64000,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},)"
            R"("text":"hi","type":"text"}],"role":"user"}],"model":"claude-opus-4-6",)"
            R"("system":[{"text":"I am the CLI.","type":"text"},{"cache_control":{"type":"ephemeral"},)"
            R"("text":"sys","type":"text"}]})");
  // The writer reports that it removed the suffix and which model it wrote, because the text it
  // returns no longer shows that a suffix was there.
  EXPECT_TRUE(written->one_m_stripped);
  EXPECT_EQ(written->model, "claude-opus-4-6");

  // An edited tree replaces the document's members and is not laid over them. The model here is no
  // string and the limit is absent, yet neither "gpt-5" nor 10 is taken from the document: the
  // model is left out and the default of 32000 is written.
  const json::Value no_model = testing::J(R"({"model":7})");
  edits.edited = &no_model;
  edits.identity = {};
  edits.cache_breakpoints = false;
  written = codex_request_to_anthropic_text(doc->root(), edits, dropped);
  ASSERT_TRUE(written);
  // With no identity and no breakpoints nothing needs a list, so the system goes back to being a
  // plain string.
  EXPECT_EQ(written->text,
            R"({"max_tokens":32000,"messages":[{"content":[{"text":"hi","type":"text"}],)"
            R"("role":"user"}],"system":"sys"})");
  EXPECT_FALSE(written->model);
}

}  // namespace
}  // namespace tallowby::proxy::converters
