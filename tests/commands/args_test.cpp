#include "commands/args.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/fake_invocation.hpp"

namespace tallowby::commands {
namespace {

using cmdtest::AnswerBox;
using cmdtest::FakeShell;

shell::Invocation inv_with(json::Value payload, std::string command = "some_command") {
  shell::Invocation inv;
  inv.command = std::move(command);
  inv.payload = std::move(payload);
  return inv;
}

// Reads `key` as T and gives the failure text, or "" when it was taken.
template <class T>
std::string failure_of(const json::Value& payload) {
  auto r = arg<T>(inv_with(payload), "k");
  return r ? "" : r.error();
}

TEST(CommandArgs, FailureTextsOfJsonArguments) {
  const std::string pre = "invalid args `k` for command `some_command`: ";
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {failure_of<std::string>(json::Value::object()),
       pre + "command some_command missing required key k"},
      // A payload that is not an object has no members.
      {failure_of<std::string>(json::Value::array({1})),
       pre + "command some_command missing required key k"},
      {failure_of<std::string>({{"k", 5}}), pre + "invalid type: integer `5`, expected a string"},
      {failure_of<std::string>({{"k", nullptr}}), pre + "invalid type: null, expected a string"},
      {failure_of<bool>({{"k", "true"}}),
       pre + "invalid type: string \"true\", expected a boolean"},
      {failure_of<std::uint64_t>({{"k", -1}}), pre + "invalid value: integer `-1`, expected u64"},
      {failure_of<std::uint64_t>({{"k", 1.5}}),
       pre + "invalid type: floating point `1.5`, expected u64"},
      {failure_of<std::uint32_t>({{"k", 5000000000ULL}}),
       pre + "invalid value: integer `5000000000`, expected u32"},
      {failure_of<std::int64_t>({{"k", 18446744073709551615ULL}}),
       pre + "invalid value: integer `18446744073709551615`, expected i64"},
      {failure_of<double>({{"k", "1"}}), pre + "invalid type: string \"1\", expected f64"},
      {failure_of<std::vector<std::string>>({{"k", {"a", 1}}}),
       pre + "invalid type: integer `1`, expected a string"},
      {failure_of<std::vector<std::string>>({{"k", "a"}}),
       pre + "invalid type: string \"a\", expected a sequence"},
      {failure_of<std::map<std::string, bool>>({{"k", json::Value::array()}}),
       pre + "invalid type: sequence, expected a map"},
      {failure_of<std::optional<bool>>({{"k", 0}}),
       pre + "invalid type: integer `0`, expected a boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(CommandArgs, ValuesAreTakenAndExtraMembersIgnored) {
  json::Value payload = {{"providerId", "p1"},
                         {"id", 18446744073709551615ULL},
                         {"n", -3},
                         {"on", false},
                         {"ratio", 2},
                         {"extra", {1, 2}},
                         {"list", {"a", "b"}}};
  auto inv = inv_with(payload);
  EXPECT_EQ(*arg<std::string>(inv, "providerId"), "p1");
  EXPECT_EQ(*arg<std::uint64_t>(inv, "id"), 18446744073709551615ULL);
  EXPECT_EQ(*arg<std::int64_t>(inv, "n"), -3);
  EXPECT_EQ(*arg<bool>(inv, "on"), false);
  EXPECT_EQ(*arg<double>(inv, "ratio"), 2.0);
  EXPECT_EQ(*arg<std::vector<std::string>>(inv, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*arg<json::Value>(inv, "extra"), json::Value({1, 2}));
}

TEST(CommandArgs, OptionalArgumentMissingOrNullIsAbsent) {
  EXPECT_EQ(*opt_arg<std::string>(inv_with(json::Value::object()), "model"), std::nullopt);
  EXPECT_EQ(*opt_arg<std::string>(inv_with({{"model", nullptr}}), "model"), std::nullopt);
  EXPECT_EQ(*opt_arg<std::string>(inv_with({{"model", "m"}}), "model"), "m");
  EXPECT_FALSE(opt_arg<std::string>(inv_with({{"model", 1}}), "model"));
}

TEST(CommandArgs, BytesPayloadHasNoJsonArguments) {
  auto inv = inv_with(json::Value::object(), "upload");
  inv.bytes_payload = true;
  const std::string expected =
      "invalid args `data` for command `upload`: command upload expected a value for key data "
      "but the IPC call used a bytes payload";
  EXPECT_EQ(arg<std::string>(inv, "data").error(), expected);
  EXPECT_EQ(opt_arg<std::string>(inv, "data").error(), expected);
}

struct Registered {
  int value = 7;
};
struct NeverRegistered {};

TEST(CommandArgs, ManagedStatesComeFromTheRegistryOnly) {
  FakeShell shell;
  AnswerBox box;
  shell.app->manage(std::make_shared<Registered>());
  auto inv = shell.invocation("get_providers", {{"state", {{"value", 1}}}}, box);
  auto reg = state<Registered>(inv, "state");
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)->value, 7);
  EXPECT_EQ(state<NeverRegistered>(inv, "state").error(),
            "state not managed for field `state` on command `get_providers`. You must call "
            "`.manage()` before using this command");
}

TEST(CommandArgs, TheFirstParameterThatFailsIsReported) {
  FakeShell shell;
  AnswerBox box;
  auto inv = shell.invocation("set_hermes_memory", {{"kind", 1}, {"content", 2}, {"x", true}}, box);
  auto args = take_args(inv, State<NeverRegistered>{"state"}, Json<std::string>{"kind"},
                        Json<std::string>{"content"});
  EXPECT_EQ(args.error(),
            "state not managed for field `state` on command `set_hermes_memory`. You must call "
            "`.manage()` before using this command");
  auto later =
      take_args(inv, Json<bool>{"x"}, Json<std::string>{"kind"}, Json<std::string>{"content"});
  EXPECT_EQ(later.error(),
            "invalid args `kind` for command `set_hermes_memory`: invalid type: integer `1`, "
            "expected a string");
  auto ok = take_args(inv, Json<bool>{"x"}, Opt<std::string>{"missing"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<0>(*ok), true);
  EXPECT_EQ(std::get<1>(*ok), std::nullopt);
}

TEST(CommandArgs, ChannelArguments) {
  auto ok = channel_arg(inv_with({{"onChunk", "__CHANNEL__:42"}}), "onChunk");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id(), 42u);
  for (const char* bad : {"42", "__CHANNEL__:", "__CHANNEL__:x1", "channel:__CHANNEL__:1"}) {
    EXPECT_EQ(channel_arg(inv_with({{"onChunk", bad}}), "onChunk").error(),
              fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` "
                          "format",
                          bad));
  }
  EXPECT_EQ(channel_arg(inv_with({{"onChunk", 3}}), "onChunk").error(),
            "invalid args `onChunk` for command `some_command`: invalid type: integer `3`, "
            "expected a string");
}

enum class MemoryKind { Memory, User };
const models::EnumDesc<MemoryKind>& enum_desc(models::Tag<MemoryKind>) {
  static const auto d = models::enumeration<MemoryKind>(
      "MemoryKind", {{MemoryKind::Memory, "memory"}, {MemoryKind::User, "user"}});
  return d;
}

// Enumerations (and records) are read by the same readers as everywhere else, so their
// failures carry the same wording.
TEST(CommandArgs, EnumerationArgumentsUseTheRecordReaders) {
  auto inv = inv_with({{"kind", "MEMORY"}, {"other", "user"}});
  EXPECT_EQ(arg<MemoryKind>(inv, "kind").error(),
            "invalid args `kind` for command `some_command`: unknown variant `MEMORY`, expected "
            "`memory` or `user`");
  EXPECT_EQ(*arg<MemoryKind>(inv, "other"), MemoryKind::User);
}

TEST(CommandArgs, OutcomesBecomeAnswers) {
  struct Case {
    std::function<void(const shell::Responder&)> run;
    bool ok;
    std::string body;
  } cases[] = {
      {[](const auto& r) { answer(r, Result<int>(3)); }, true, "3"},
      {[](const auto& r) { answer(r, Status{}); }, true, "null"},
      {[](const auto& r) { answer(r, Result<int>(fail(AppError::http_status(429, "slow")))); },
       false, "HTTP 429: slow"},
      {[](const auto& r) {
         answer(r, std::expected<std::string, std::string>(std::unexpected("own text")));
       },
       false, "own text"},
      {[](const auto& r) { resolve_with(r, std::optional<std::string>()); }, true, "null"},
      {[](const auto& r) { resolve_with(r, std::vector<std::string>{"a"}); }, true, R"(["a"])"},
  };
  for (const auto& c : cases) {
    AnswerBox box;
    c.run(box.responder());
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->body, c.body);
  }
}

}  // namespace
}  // namespace tallowby::commands
