// The lenient value pickers used by the pool, the converters, the session readers, the
// tray and the model-list fetch.

#include "models/value_readers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json_text.hpp"

namespace tallowby::models {
namespace {

TEST(KeepAliveTimeoutParam, Table) {
  const struct {
    const char* param;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {" TimeOut = 30 ", 30},
      {"timeout=+7", 7},
      {"timeout=18446744073709551615", 18446744073709551615ull},
      {"timeout=18446744073709551616", std::nullopt},
      {"timeout=-5", std::nullopt},
      {"timeout=", std::nullopt},
      {"timeout=+", std::nullopt},
      {"timeout=5s", std::nullopt},
      {"max=100", std::nullopt},
      {"timeout", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    EXPECT_EQ(keep_alive_timeout_param(c.param), c.want);
  }
}

TEST(WireApiFromLine, Table) {
  const struct {
    const char* line;
    std::optional<std::string> want;
  } cases[] = {
      {R"(  wire_api  =  "responses"  )", "responses"},
      {R"(wire_api = '"chat"'')", "chat"},
      {"wire_api =", ""},
      {"wire_api = chat # note", "chat # note"},
      {R"(model = "x" # wire_api = "chat")", std::nullopt},
      {R"(Wire_Api = "chat")", std::nullopt},
      {"wire_api", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(wire_api_from_line(c.line), c.want);
  }
}

TEST(PartText, ReasoningAndContentParts) {
  const struct {
    const char* part;
    std::optional<std::string> reasoning;
    std::optional<std::string> content;
  } cases[] = {
      {R"({"type":"summary_text","text":"s"})", "s", std::nullopt},
      {R"({"type":"reasoning_text","text":""})", "", ""},
      {R"({"type":"summary_text","text":5})", std::nullopt, std::nullopt},
      {R"({"text":"plain"})", std::nullopt, "plain"},
      {R"({"type":7,"text":"odd type"})", std::nullopt, "odd type"},
      {R"({"type":"input_text","text":"in"})", std::nullopt, "in"},
      {R"({"type":"output_text","text":"out"})", std::nullopt, "out"},
      {R"({"type":"text","text":"t"})", std::nullopt, "t"},
      {R"({"type":"image","text":"alt"})", std::nullopt, std::nullopt},
      {R"("text")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(reasoning_part_text(parse_json(c.part)), c.reasoning);
    EXPECT_EQ(content_part_text(parse_json(c.part)), c.content);
  }
}

TEST(ModelIdFromEntry, Table) {
  const struct {
    const char* entry;
    std::optional<std::string> strict;
    std::optional<std::string> plain;
  } cases[] = {
      {R"({"slug":"","id":"gpt-x"})", "gpt-x", "gpt-x"},
      {R"({"slug":"s","id":"i"})", "s", "s"},
      {R"({"name":"models/gemini-pro"})", "gemini-pro", "gemini-pro"},
      {R"({"name":"gemini-pro"})", std::nullopt, "gemini-pro"},
      {R"({"name":"models/"})", std::nullopt, std::nullopt},
      {R"({"id":5,"name":""})", std::nullopt, std::nullopt},
      {R"("gpt")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(model_id_from_entry(parse_json(c.entry), false), c.strict);
    EXPECT_EQ(model_id_from_entry(parse_json(c.entry), true), c.plain);
  }
}

struct Item {
  std::string id;
  bool official = false;
  bool route_blocked = false;
};

TEST(TrayProviderFilter, KeepsCurrentListedAndOfficial) {
  const std::vector<std::string> listed = {"a", "b"};
  const struct {
    Item item;
    std::optional<std::string> current;
    bool keep;
  } cases[] = {
      {{"cur", false, true}, "cur", true},       {{"a", false, true}, std::nullopt, false},
      {{"a", false, false}, std::nullopt, true}, {{"z", true, false}, "cur", true},
      {{"z", false, false}, "cur", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.id);
    EXPECT_EQ(tray_keeps_provider(c.item, c.current, listed), c.keep);
  }
  const std::vector<Item> items = {{"a", false, false}, {"b", true, false}, {"a", true, false}};
  ASSERT_NE(tray_item_by_id(items, "a"), nullptr);
  EXPECT_EQ(tray_item_by_id(items, "a"), &items[0]);
  EXPECT_EQ(tray_item_by_id(items, "A"), nullptr);
}

}  // namespace
}  // namespace tallowby::models
