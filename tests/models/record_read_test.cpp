// Reading records from JSON text, from parsed values and from buffered content: the key
// rules, presence, the array form and the exact failure texts.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "models/record.hpp"
#include "models/record_impl.hpp"
#include "models/record_test_types.hpp"

namespace tallowby::models::testing {
namespace {

// Reads `input` both ways: from text in one pass, and parsed first then read as a value.
// Returns the bare failure message or "" on success.
template <class T>
std::string text_error(std::string_view input) {
  auto r = from_text<T>(input);
  return r ? std::string() : r.error().message;
}

template <class T>
std::string value_error(std::string_view input) {
  auto v = json::parse(input);
  if (!v) {
    return "<malformed> " + v.error().message;
  }
  auto r = from_value<T>(*v);
  return r ? std::string() : r.error().message;
}

constexpr const char* kSame = "=";

struct ReadCase {
  const char* input;
  const char* text_msg;   // "" = reads
  const char* value_msg;  // kSame = as from text
};

template <class T>
void run_cases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_error<T>(c.input), c.text_msg);
    const std::string want_value = c.value_msg == kSame ? c.text_msg : c.value_msg;
    EXPECT_EQ(value_error<T>(c.input), want_value);
  }
}

TEST(RecordRead, CustomEndpointRules) {
  run_cases<CustomEndpoint>({
      {R"({"url":"u","addedAt":1})", "", kSame},
      {R"({"url":"u","addedAt":1,"lastUsed":null})", "", kSame},
      {R"({"url":"u","addedAt":-1,"lastUsed":-5})", "", kSame},
      {R"({"addedAt":1,"lastUsed":2})", "missing field `url`", kSame},
      {R"({})", "missing field `url`", kSame},
      {R"({"url":"u"})", "missing field `addedAt`", kSame},
      // The first failure in document order wins over a missing field.
      {R"({"addedAt":"x"})", "invalid type: string \"x\", expected i64", kSame},
      // Duplicates exist only in text: a parsed value holds the key once.
      {R"({"url":"u","url":"v","addedAt":1})", "duplicate field `url`", ""},
      {R"({"url":"u","url":null,"addedAt":1})", "duplicate field `url`",
       "invalid type: null, expected a string"},
      {R"({"url":"u","addedAt":1,"extra":{"deep":[1,2,3]}})", "", kSame},
      {R"({"url":"u","addedAt":1,"extra":[1,})", "expected value", "<malformed> expected value"},
      {R"({"URL":"u","addedAt":1})", "missing field `url`", kSame},
      {R"({"u\u0072l":"u","addedAt":1})", "", kSame},
      {R"(["u",1,2])", "", kSame},
      {R"(["u",1,null])", "", kSame},
      {R"(["u",1])", "invalid length 2, expected struct CustomEndpoint with 3 elements", kSame},
      {R"([])", "invalid length 0, expected struct CustomEndpoint with 3 elements", kSame},
      {R"(["u",1,2,3])", "trailing characters",
       "invalid length 4, expected fewer elements in array"},
      {R"(["u",1,2,])", "trailing comma", "<malformed> trailing comma"},
      {R"([1,1,2,3])", "invalid type: integer `1`, expected a string", kSame},
      {R"({"url":"u","addedAt":1.0})", "invalid type: floating point `1.0`, expected i64", kSame},
      {R"({"url":"u","addedAt":1e3})", "invalid type: floating point `1000.0`, expected i64",
       kSame},
      {R"({"url":"u","addedAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64", kSame},
      {R"({"url":"u","addedAt":"1"})", "invalid type: string \"1\", expected i64", kSame},
      {R"({"url":5,"addedAt":1})", "invalid type: integer `5`, expected a string", kSame},
      {R"({"url":null,"addedAt":1})", "invalid type: null, expected a string", kSame},
      {R"({"url":["u"],"addedAt":1})", "invalid type: sequence, expected a string", kSame},
      {R"({"url":{},"addedAt":1})", "invalid type: map, expected a string", kSame},
      {R"({"url":"a\"b","addedAt":true})", "invalid type: boolean `true`, expected i64", kSame},
      {R"(null)", "invalid type: null, expected struct CustomEndpoint", kSame},
      {R"("x")", "invalid type: string \"x\", expected struct CustomEndpoint", kSame},
      {R"(3.5)", "invalid type: floating point `3.5`, expected struct CustomEndpoint", kSame},
      {R"({"url":"u","addedAt":1,})", "trailing comma", "<malformed> trailing comma"},
      {R"({"url":"u" "addedAt":1})", "expected `,` or `}`", "<malformed> expected `,` or `}`"},
      {R"({"url" "u"})", "expected `:`", "<malformed> expected `:`"},
      {R"({1:2})", "key must be a string", "<malformed> key must be a string"},
      {R"({"url":"u","addedAt":1} x)", "trailing characters", "<malformed> trailing characters"},
      {"", "EOF while parsing a value", "<malformed> EOF while parsing a value"},
      {"  \n ", "EOF while parsing a value", "<malformed> EOF while parsing a value"},
      {R"({"url":"u")", "EOF while parsing an object", "<malformed> EOF while parsing an object"},
      {R"(["u",1)", "EOF while parsing a list", "<malformed> EOF while parsing a list"},
      {R"({"url":nul,"addedAt":1})", "expected ident", "<malformed> expected ident"},
  });
}

TEST(RecordRead, ReadValuesAreKept) {
  auto a = from_text<CustomEndpoint>(R"({"lastUsed":7,"addedAt":-3,"url":"x\ty"})");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(*a, (CustomEndpoint{"x\ty", -3, 7}));

  // A parsed value holding a repeated key reads the last value.
  auto v = json::parse(R"({"url":"u","url":"v","addedAt":1})");
  ASSERT_TRUE(v);
  auto b = from_value<CustomEndpoint>(*v);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->url, "v");

  auto c = from_text<CustomEndpoint>(R"(["u",1,null])");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (CustomEndpoint{"u", 1, std::nullopt}));
}

TEST(RecordRead, PositionsFollowWhereTheFailureWasFound) {
  struct PosCase {
    const char* input;
    const char* display;
  };
  const PosCase cases[] = {
      // Missing: at the end of the object, after its closing brace.
      {R"({"addedAt":1})", "missing field `url` at line 1 column 13"},
      {"{\n  \"addedAt\": 1\n}", "missing field `url` at line 3 column 1"},
      // Duplicate: at the repeated key, before its value is read.
      {"{\"url\":\"u\",\n \"url\":[1,", "duplicate field `url` at line 2 column 6"},
      // Other failures: at the value.
      {"{\"url\":\"u\",\n\"addedAt\":true}",
       "invalid type: boolean `true`, expected i64 at line 2 column 14"},
      {R"({"url":5,"addedAt":1})",
       "invalid type: integer `5`, expected a string at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = from_text<CustomEndpoint>(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
  // A failure from a parsed value has no position.
  auto r = from_value<CustomEndpoint>(json::parse(R"({"addedAt":1})").value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "missing field `url`");
}

TEST(RecordRead, OptionalRecordReadsNullAsNone) {
  auto a = from_text<std::optional<CustomEndpoint>>(" null ");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->has_value());
  auto b = from_value<std::optional<CustomEndpoint>>(json::Value(nullptr));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_value());
  auto c = from_text<std::optional<CustomEndpoint>>(R"({"url":"u","addedAt":2})");
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->added_at, 2);
  EXPECT_EQ(text_error<std::optional<CustomEndpoint>>("[]"),
            "invalid length 0, expected struct CustomEndpoint with 3 elements");
}

TEST(RecordRead, ByteOrderMarkIsNotWhiteSpace) {
  EXPECT_EQ(text_error<CustomEndpoint>("\xEF\xBB\xBF{\"url\":\"u\",\"addedAt\":1}"),
            "expected value");
}

TEST(RecordRead, NestingLimit) {
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(text_error<json::Value>(nested(127)), "");
  EXPECT_EQ(text_error<json::Value>(nested(128)), "recursion limit exceeded");
  // The record's own object counts as the first level.
  EXPECT_EQ(text_error<Prefs>("{\"opaque\":" + nested(126) + "}"), "");
  EXPECT_EQ(text_error<Prefs>("{\"opaque\":" + nested(127) + "}"), "recursion limit exceeded");
  // A skipped value is nested as deeply as a read one.
  EXPECT_EQ(text_error<Prefs>("{\"unknown\":" + nested(127) + "}"), "recursion limit exceeded");
}

TEST(RecordRead, Enumerations) {
  run_cases<DesktopMode>({
      {R"("proxy")", "", kSame},
      {R"({"proxy":null})", "", kSame},
      {R"({ "direct" : null })", "", kSame},
      {R"("Proxy")", "unknown variant `Proxy`, expected `direct` or `proxy`", kSame},
      {R"({"Proxy":null})", "unknown variant `Proxy`, expected `direct` or `proxy`", kSame},
      {R"({"proxy":1})", "invalid type: integer `1`, expected unit", kSame},
      {R"({"proxy":"x"})", "invalid type: string \"x\", expected unit", kSame},
      {R"(1)", "expected value", "invalid type: integer `1`, expected string or map"},
      {R"(null)", "expected value", "invalid type: null, expected string or map"},
      {R"(["proxy"])", "expected value", "invalid type: sequence, expected string or map"},
      {R"({"proxy":null,"direct":null})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({})", "expected value", "invalid value: map, expected map with a single key"},
  });
  EXPECT_EQ(*from_text<DesktopMode>(R"({"proxy":null})"), DesktopMode::Proxy);
  EXPECT_EQ(*from_value<DesktopMode>(json::Value("direct")), DesktopMode::Direct);
  EXPECT_EQ(text_error<SyncMethod>(R"("Auto")"),
            "unknown variant `Auto`, expected one of `auto`, `symlink`, `copy`");
  EXPECT_EQ(*from_text<SyncMethod>(R"("copy")"), SyncMethod::Copy);
}

TEST(RecordRead, BufferedContentSelectsVariantsByPosition) {
  EXPECT_EQ(from_buffered<DesktopMode>(json::Value(1)).value(), DesktopMode::Proxy);
  EXPECT_EQ(from_buffered<DesktopMode>(json::Value("direct")).value(), DesktopMode::Direct);
  auto two = from_buffered<DesktopMode>(json::Value(2));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // Only buffered content takes positions.
  EXPECT_EQ(value_error<DesktopMode>("1"), "invalid type: integer `1`, expected string or map");

  auto longer = from_buffered<CustomEndpoint>(json::parse(R"(["u",1,2,3])").value());
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message, "invalid length 4, expected 3 elements in sequence");
  auto one = from_buffered<ResetCredits>(json::parse("[1,2]").value());
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "invalid length 2, expected 1 element in sequence");
}

TEST(RecordRead, ArrayFormAndRecordTexts) {
  run_cases<QuotaTier>({
      {R"(["a",1,2])", "invalid length 3, expected struct QuotaTier with 5 elements", kSame},
      {R"(["a",1,2.5,null,true])", "", kSame},
      {R"("quota")", "invalid type: string \"quota\", expected struct QuotaTier", kSame},
      // A key differing only in case is unknown: skipped, and the field stays unset.
      {R"({"name":"a","used":1,"limit":2,"resetsat":"x","unlimited":true})", "", kSame},
  });
  EXPECT_FALSE(from_text<QuotaTier>(R"({"name":"a","used":1,"limit":2,"resetsat":"x",
                                        "unlimited":true})")
                   ->resets_at.has_value());
  run_cases<ResetCredits>({
      {R"([])", "invalid length 0, expected struct ResetCredits with 1 element", kSame},
      {R"([3])", "", kSame},
  });
  // Every field defaulted: missing positions take the defaults.
  run_cases<Protection>({{"[]", "", kSame}, {"[false]", "", kSame}});
  EXPECT_EQ(*from_text<Protection>("[false]"), (Protection{false, 95, 98}));
  EXPECT_EQ(*from_value<Protection>(json::Value::array()), (Protection{}));
  // An optional field without a default is not spared in the array form.
  EXPECT_EQ(text_error<Prefs>("[true]"),
            "invalid length 3, expected struct Prefs with 15 elements");
  EXPECT_EQ(text_error<Prefs>("[true,false,1]"),
            "invalid length 3, expected struct Prefs with 15 elements");
}

TEST(RecordRead, PresenceDefaultsAndFieldTypes) {
  auto empty = from_text<Prefs>("{}");
  ASSERT_TRUE(empty) << empty.error().display();
  Prefs want;
  want.interval = 30;  // DefaultFn
  EXPECT_EQ(*empty, want);
  EXPECT_EQ(*from_value<Prefs>(json::Value::object()), want);

  run_cases<Prefs>({
      // A default applies to an absent key only, never to null.
      {R"({"showInTray":null})", "invalid type: null, expected a boolean", kSame},
      {R"({"interval":null})", "invalid type: null, expected i64", kSame},
      {R"({"protection":null})", "invalid type: null, expected struct Protection", kSame},
      {R"({"method":null})", "expected value", "invalid type: null, expected string or map"},
      {R"({"weights":null})", "invalid type: null, expected a map", kSame},
      // Optional values read null as none.
      {R"({"confirmed":null,"language":null,"extraProtection":null,"mode":null,"order":null,
           "opaque":null,"refreshMs":null})",
       "", kSame},
      {R"({"refreshMs":4294967295})", "", kSame},
      {R"({"refreshMs":4294967296})", "invalid value: integer `4294967296`, expected u32", kSame},
      {R"({"refreshMs":-1})", "invalid value: integer `-1`, expected u32", kSame},
      {R"({"refreshMs":1.5})", "invalid type: floating point `1.5`, expected u32", kSame},
      {R"({"protection":{"enabled":"yes"}})", "invalid type: string \"yes\", expected a boolean",
       kSame},
      {R"({"protection":{"fiveHourThreshold":256}})", "invalid value: integer `256`, expected u8",
       kSame},
      {R"({"order":["a",1]})", "invalid type: integer `1`, expected a string", kSame},
      {R"({"order":"a"})", "invalid type: string \"a\", expected a sequence", kSame},
      {R"({"weights":[]})", "invalid type: sequence, expected a map", kSame},
      {R"({"weights":{"a":2147483648}})", "invalid value: integer `2147483648`, expected i32",
       kSame},
      {R"({"method":"Auto"})", "unknown variant `Auto`, expected one of `auto`, `symlink`, `copy`",
       kSame},
      // Alternative keys name the same field; the main key is reported.
      {R"({"claudeDesktop":"a","claude-desktop":"b"})", "duplicate field `claude-desktop`", kSame},
      {R"({"claude_desktop":"a","claudeDesktop":"b"})", "duplicate field `claude-desktop`", kSame},
  });

  auto full = from_text<Prefs>(R"({
    "showInTray": false, "manualOnly": true, "interval": -4, "confirmed": false,
    "language": "", "refreshMs": 0, "protection": {"weeklyThreshold": 50},
    "extraProtection": {}, "method": {"symlink": null}, "mode": "proxy", "order": [],
    "opaque": {"k": [1, 2.0]}, "claude_desktop": "/d", "weights": {"a": 1, "b": 2, "a": 3},
    "raw": null, "unknownKey": {"ignored": [true]}
  })");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_FALSE(full->show_in_tray);
  EXPECT_TRUE(full->manual_only);
  EXPECT_EQ(full->interval, -4);
  EXPECT_EQ(full->confirmed, false);
  EXPECT_EQ(full->language, "");
  EXPECT_EQ(full->refresh_ms, 0u);
  // A nested record given in part takes its own defaults, not the outer member's.
  EXPECT_EQ(full->protection, (Protection{true, 95, 50}));
  EXPECT_EQ(full->extra_protection, Protection{});
  EXPECT_EQ(full->method, SyncMethod::Symlink);
  EXPECT_EQ(full->mode, DesktopMode::Proxy);
  EXPECT_EQ(full->order, std::vector<std::string>{});
  EXPECT_EQ(json::dump_compact(*full->opaque), R"({"k":[1,2.0]})");
  EXPECT_EQ(full->desktop_dir, "/d");
  EXPECT_EQ(full->weights, (std::map<std::string, std::int32_t>{{"a", 3}, {"b", 2}}));
  EXPECT_TRUE(full->raw.is_null());
  EXPECT_EQ(*from_value<Prefs>(json::parse(R"({"raw":[1]})").value()), [] {
    Prefs p;
    p.interval = 30;
    p.raw = json::Value::array({1});
    return p;
  }());
}

TEST(RecordRead, ExtrasKeepUnnamedMembersInDocumentOrder) {
  const char* text = R"({"z":1,"name":"m","a":{"b":[2]},"context":5,"z":3})";
  for (auto r : {from_text<OpenModel>(text), from_value<OpenModel>(json::parse(text).value())}) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->name, "m");
    EXPECT_EQ(r->context, 5u);
    EXPECT_EQ(json::dump_compact(r->extra), R"({"z":3,"a":{"b":[2]}})");
  }
  run_cases<OpenModel>({
      {R"(["m",5])", "invalid type: sequence, expected struct OpenModel", kSame},
      {R"({"name":"m","name":"n"})", "duplicate field `name`", ""},
      {R"({"x":[1,})", "expected value", "<malformed> expected value"},
  });
}

TEST(RecordRead, TypedExtrasAreReadAsBufferedContent) {
  const char* text = R"({"version":1,"claude":{"providers":{
      "b":{"id":"b","name":"B"},"a":{"id":"a","name":"A","mode":1},"b":{"id":"b2","name":"B2"}},
      "current":"a"},"codex":{"providers":{},"current":""}})";
  auto r = from_text<LegacyConfig>(text);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->version, 1u);
  ASSERT_EQ(r->apps.size(), 2u);
  EXPECT_EQ(r->apps.begin()->first, "claude");
  const auto& claude = r->apps.at("claude");
  std::vector<std::string> ids;
  for (const auto& [k, p] : claude.providers) {
    ids.push_back(k + "=" + p.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"b=b2", "a=a"}));
  // The integer variant is accepted because the provider came through buffered content.
  EXPECT_EQ(claude.providers.at("a").mode, DesktopMode::Proxy);
  EXPECT_TRUE(r->apps.at("codex").providers.empty());

  // One unreadable entry fails the whole record, at the end of the outer object.
  auto bad = from_text<LegacyConfig>(R"({"version":1,"other":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "invalid type: integer `5`, expected struct ProviderManager at line 1 column 23");

  struct {
    const char* input;
    const char* msg;
  } managers[] = {
      {R"({"providers": {}, "current": ""})", ""},
      {R"({"current": "a"})", "missing field `providers`"},
      {R"({"providers": {}})", "missing field `current`"},
      {R"({})", "missing field `providers`"},
      {R"({"providers": null, "current": ""})", "invalid type: null, expected a map"},
      {R"({"providers": {}, "current": null})", "invalid type: null, expected a string"},
      {R"([{}, "x"])", ""},
      {R"({"providers": {"p": {"id": "p"}}, "current": ""})", "missing field `name`"},
  };
  for (const auto& m : managers) {
    SCOPED_TRACE(m.input);
    auto got = from_buffered<ProviderManager>(json::parse(m.input).value());
    EXPECT_EQ(got ? std::string() : got.error().message, m.msg);
    // Inside the open record the same failure fails the whole record.
    auto outer = from_text<LegacyConfig>(std::string(R"({"claude":)") + m.input + "}");
    EXPECT_EQ(outer ? std::string() : outer.error().message, m.msg);
  }
}

TEST(RecordRead, UntaggedTriesShapesInOrder) {
  run_cases<Message>({
      {R"({"role":"u","content":"hi"})", "", kSame},
      {R"({"role":"u","content":[{"type":"text","text":"x"},{"type":"image"}]})", "", kSame},
      {R"({"role":"u","content":[]})", "", kSame},
      {R"({"role":"u","content":5})",
       "data did not match any variant of untagged enum MessageContent", kSame},
      {R"({"role":"u","content":[{"text":"x"}]})",
       "data did not match any variant of untagged enum MessageContent", kSame},
      {R"({"role":"u","content":null})",
       "data did not match any variant of untagged enum MessageContent", kSame},
      {R"({"role":"u"})", "missing field `content`", kSame},
  });
  auto text = from_text<Message>(R"({"role":"u","content":"hi"})");
  EXPECT_EQ(std::get<std::string>(text->content.value), "hi");
  auto blocks = from_text<Message>(R"({"role":"u","content":[{"type":"image"}]})");
  EXPECT_EQ(std::get<1>(blocks->content.value), (std::vector<Block>{{"image", std::nullopt}}));
}

TEST(RecordRead, CustomFieldHook) {
  run_cases<Rate>({
      {R"({"code":"EUR","rate":"1.5"})", "", kSame},
      {R"({"code":"EUR","rate":2})", "", kSame},
      {R"({"code":"EUR"})", "", kSame},
      {R"({"code":"EUR","rate":"x"})", "invalid rate x", kSame},
      {R"({"code":"EUR","rate":true})", "invalid type: boolean `true`, expected f64", kSame},
      // A field carrying the default none may be left out of the array form.
      {R"(["EUR",1])", "", kSame},
      {R"(["EUR"])", "invalid length 1, expected struct Rate with 3 elements", kSame},
  });
  EXPECT_EQ(from_text<Rate>(R"({"code":"EUR","rate":"1.5"})")->rate, 1.5);
  EXPECT_EQ(from_text<Rate>(R"({"code":"EUR","rate":2})")->rate, 2.0);
}

TEST(RecordRead, OptionalStructDefaultsHooksAndTheCheckAfterReading) {
  run_cases<Knobs>({
      {R"({})", "", kSame},
      {R"({"plain":null,"kept":null,"stated":null,"shown":null})", "", kSame},
      {R"({"level":"L3","list":[1,2]})", "", kSame},
      {R"({"level":3})", "a level is L and a digit", kSame},
      {R"({"level":"L12"})", "level 12 is above 9", kSame},
      {R"(["a","b","c",1,[2],"L3"])", "", kSame},
      {R"(["a","b","c",1,[2],"L12"])", "level 12 is above 9", kSame},
      // Left out of the array form: kept and stated may be, shown (optional) may not.
      {R"(["a"])", "invalid length 3, expected struct Knobs with 6 elements", kSame},
  });
  // An absent optional goes back to none, UseDefault keeps the struct's value, Default
  // gives the stated one.
  const Knobs absent = from_text<Knobs>("{}").value();
  EXPECT_EQ(absent.plain, std::nullopt);
  EXPECT_EQ(absent.kept, "k");
  EXPECT_EQ(absent.stated, "d");
  EXPECT_EQ(from_value<Knobs>(json::Value::object()).value(), absent);
  const Knobs nulls = from_text<Knobs>(R"({"kept":null,"stated":null})").value();
  EXPECT_EQ(nulls.kept, std::nullopt);
  EXPECT_EQ(nulls.stated, std::nullopt);
  const Knobs short_array = from_text<Knobs>(R"(["a","b","c",null,[],"L1"])").value();
  EXPECT_EQ(short_array.plain, "a");
  EXPECT_EQ(short_array.level, 1);
  // The check after reading fails where the object ends.
  EXPECT_EQ(from_text<Knobs>(R"({"level":"L12"} )").error().display(),
            "level 12 is above 9 at line 1 column 15");
}

// Reads `text` both ways, expects `want`, and writes it back as `written`.
template <class T>
void expect_round_trip(std::string_view text, const T& want, std::string_view written) {
  SCOPED_TRACE(text);
  auto a = from_text<T>(text);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(*a, want);
  auto b = from_value<T>(json::parse(text).value());
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(*b, want);
  EXPECT_EQ(to_compact(*a), written);
}

TEST(RecordRead, NestedContainersReadWriteAndFailInside) {
  using Grid = std::vector<std::optional<std::vector<std::int32_t>>>;
  using Modes = OrderedMap<std::vector<std::optional<DesktopMode>>>;
  using Endpoints = std::optional<std::map<std::string, CustomEndpoint>>;

  expect_round_trip<Grid>("[[1,2],null,[]]",
                          Grid{std::vector{1, 2}, std::nullopt, std::vector<int>{}},
                          "[[1,2],null,[]]");
  // A repeated key keeps its first place and takes its last value.
  Modes modes;
  modes["b"] = {std::nullopt};
  modes["a"] = {};
  modes["c"] = {DesktopMode::Proxy, DesktopMode::Direct};
  expect_round_trip<Modes>(R"({"b":["proxy",null],"a":[],"c":["proxy","direct"],"b":[null]})",
                           modes, R"({"b":[null],"a":[],"c":["proxy","direct"]})");
  expect_round_trip<Endpoints>("null", std::nullopt, "null");
  expect_round_trip<Endpoints>(R"({"y":{"url":"u","addedAt":2},"x":["v",1,null]})",
                               std::map<std::string, CustomEndpoint>{{"x", {"v", 1, std::nullopt}},
                                                                     {"y", {"u", 2, std::nullopt}}},
                               R"({"x":{"url":"v","addedAt":1},"y":{"url":"u","addedAt":2}})");

  run_cases<Grid>({
      {"[[1],[2,\"x\"]]", "invalid type: string \"x\", expected i32", kSame},
      {"[[1],{}]", "invalid type: map, expected a sequence", kSame},
      {"{}", "invalid type: map, expected a sequence", kSame},
  });
  run_cases<Modes>({
      {R"({"a":["proxy","auto"]})", "unknown variant `auto`, expected `direct` or `proxy`", kSame},
      {R"({"a":null})", "invalid type: null, expected a sequence", kSame},
      {"[]", "invalid type: sequence, expected a map", kSame},
  });
  run_cases<Endpoints>({
      {R"({"x":{"addedAt":1}})", "missing field `url`", kSame},
      {"[]", "invalid type: sequence, expected a map", kSame},
  });
  // From text the failure sits at the element that failed.
  EXPECT_EQ(from_text<Grid>("[[1],\n [2, true]]").error().display(),
            "invalid type: boolean `true`, expected i32 at line 2 column 9");
  EXPECT_EQ(from_text<Modes>("{\"a\": [\n\"x\"]}").error().display(),
            "unknown variant `x`, expected `direct` or `proxy` at line 2 column 3");
}

TEST(RecordRead, DecodeGivesStandardMessages) {
  EXPECT_EQ(decode<std::uint16_t>(json::Value(70000)).error(),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(decode<Usize>(json::Value(-1)).error(), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(decode<float>(json::Value("1")).error(), "invalid type: string \"1\", expected f32");
  EXPECT_EQ(decode<std::int8_t>(json::Value(-128)).value(), -128);
  EXPECT_EQ(decode<std::uint64_t>(json::Value(18446744073709551615ull)).value(),
            18446744073709551615ull);
}

}  // namespace
}  // namespace tallowby::models::testing
