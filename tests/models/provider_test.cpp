#include "models/provider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "models/record_impl.hpp"
#include "models/universal_provider.hpp"

namespace tallowby::models {
namespace {

// Reads from text and from a parsed value; both must agree. Returns "" or the bare message.
template <class T>
std::string read_error(std::string_view text) {
  auto t = from_text<T>(text);
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  auto p = from_value<T>(*v);
  EXPECT_EQ(t.has_value(), p.has_value()) << text;
  if (!t && !p) {
    EXPECT_EQ(t.error().message, p.error().message) << text;
  }
  return t ? std::string() : t.error().message;
}

TEST(Provider, ReadingRules) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":"a","name":"A","settingsConfig":null})", ""},
      {R"({"id":"a","name":"A","settingsConfig":{},"inFailoverQueue":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"a","name":"A","settingsConfig":{},"createdAt":-5})", ""},
      {R"({"id":"a","name":"A","settingsConfig":{},"createdAt":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"a","name":"A","settingsConfig":{},"sortIndex":-1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"id":"a","name":"A","settingsConfig":{},"isCurrent":true})", ""},
      {R"({"id":"a","name":"A"})", "missing field `settingsConfig`"},
      {R"({"name":"A","settingsConfig":{}})", "missing field `id`"},
      {R"({"id":"a","name":"A","settingsConfig":{},"meta":null})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<Provider>(c.input), c.error) << c.input;
  }

  auto p = from_text<Provider>(R"({"id":"a","name":"A","settingsConfig":null,"meta":null})");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->settings_config.is_null());
  EXPECT_FALSE(p->meta);
  EXPECT_FALSE(p->website_url || p->category || p->created_at || p->sort_index || p->notes ||
               p->icon || p->icon_color);
  EXPECT_FALSE(p->in_failover_queue);
}

TEST(Provider, WriteThenReadKeepsTheRecordAndOmitsAbsentFields) {
  Provider p;
  p.id = "p1";
  p.name = "One";
  p.settings_config = *json::parse(R"({"env":{"K":"v"}})");
  EXPECT_EQ(
      to_compact(p),
      R"({"id":"p1","name":"One","settingsConfig":{"env":{"K":"v"}},"inFailoverQueue":false})");
  p.category = "custom";
  p.created_at = 17;
  p.sort_index = 3;
  p.meta = ProviderMeta{};
  p.icon_color = "#D4915D";
  p.in_failover_queue = true;
  EXPECT_EQ(
      to_compact(p),
      R"({"id":"p1","name":"One","settingsConfig":{"env":{"K":"v"}},"category":"custom",)"
      R"("createdAt":17,"sortIndex":3,"meta":{},"iconColor":"#D4915D","inFailoverQueue":true})");
  auto back = from_text<Provider>(to_compact(p));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, p);
}

TEST(Provider, MetaIsTheMetadataRecordAndRoundTrips) {
  // Text as the interface and the legacy file carry it: meta keys in record order, unknown
  // meta keys dropped on the way back.
  const std::string in =
      R"({"id":"p","name":"P","settingsConfig":{},"meta":{"zzz":1,"providerType":"codex_oauth",)"
      R"("custom_endpoints":{"https://a":{"url":"https://a","addedAt":5}},"billingMultiplier":"1.5",)"
      R"("authBinding":{"source":"managed_account","authProvider":"codex_oauth","accountId":"acc"}},)"
      R"("inFailoverQueue":false})";
  const std::string out =
      R"({"id":"p","name":"P","settingsConfig":{},"meta":{"custom_endpoints":{"https://a":)"
      R"({"url":"https://a","addedAt":5}},"billingMultiplier":"1.5","authBinding":)"
      R"({"source":"managed_account","authProvider":"codex_oauth","accountId":"acc"},)"
      R"("providerType":"codex_oauth"},"inFailoverQueue":false})";
  auto p = from_text<Provider>(in);
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_TRUE(p->meta);
  EXPECT_EQ(p->meta->provider_type, "codex_oauth");
  EXPECT_EQ(p->meta->bound_account_id("codex_oauth"), "acc");
  EXPECT_EQ(to_compact(*p), out);
  auto again = from_text<Provider>(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);

  // The same record from a parsed value, from buffered content (the legacy multi-app file) and
  // the stored meta column text agree.
  auto value = json::parse(in);
  ASSERT_TRUE(value);
  auto from_v = from_value<Provider>(*value);
  auto from_b = from_buffered<Provider>(*value);
  ASSERT_TRUE(from_v && from_b);
  EXPECT_EQ(*from_v, *p);
  EXPECT_EQ(*from_b, *p);
  auto column = read_provider_meta_text(write_provider_meta(*p->meta));
  ASSERT_TRUE(column);
  EXPECT_EQ(*column, *p->meta);

  // An empty object is metadata, distinct from none.
  auto empty = from_text<Provider>(R"({"id":"a","name":"A","settingsConfig":{},"meta":{}})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->meta);
  EXPECT_EQ(*empty->meta, ProviderMeta{});
}

TEST(Provider, FailingMetaFailsTheProviderAndItsManager) {
  EXPECT_EQ(read_error<Provider>(
                R"({"id":"a","name":"A","settingsConfig":{},"meta":{"custom_endpoints":null}})"),
            "invalid type: null, expected a map");
  EXPECT_EQ(read_error<Provider>(
                R"({"id":"a","name":"A","settingsConfig":{},"meta":{"isPartner":"yes"}})"),
            "invalid type: string \"yes\", expected a boolean");
  auto legacy = json::parse(R"({"providers":{"a":{"id":"a","name":"A","settingsConfig":{},)"
                            R"("meta":{"custom_endpoints":null}}},"current":"a"})");
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(from_buffered<ProviderManager>(*legacy));
  auto no_meta = json::parse(
      R"({"providers":{"a":{"id":"a","name":"A","settingsConfig":{},"meta":null}},"current":"a"})");
  auto m = from_buffered<ProviderManager>(*no_meta);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_FALSE(m->providers.at("a").meta);
}

TEST(ProviderManager, KeepsProviderOrderAndFailsOnABadProvider) {
  const std::string text =
      R"({"providers":{"zeta":{"id":"zeta","name":"Z","settingsConfig":{},"inFailoverQueue":false},)"
      R"("alpha":{"id":"alpha","name":"A","settingsConfig":{},"inFailoverQueue":false}},"current":"alpha"})";
  auto m = from_text<ProviderManager>(text);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->providers.begin()->first, "zeta");
  EXPECT_EQ(m->current, "alpha");
  EXPECT_EQ(to_compact(*m), text);

  EXPECT_EQ(read_error<ProviderManager>(
                R"({"providers":{"a":{"id":"a","settingsConfig":{}}},"current":"a"})"),
            "missing field `name`");
  EXPECT_EQ(read_error<ProviderManager>(R"({"providers":{}})"), "missing field `current`");
}

TEST(ProviderSortUpdate, ReadsAListAndRefusesNegativeIndexes) {
  auto v = *json::parse(R"([{"id":"a","sortIndex":0},{"id":"b","sortIndex":5}])");
  auto list = from_value<std::vector<ProviderSortUpdate>>(v);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1], (ProviderSortUpdate{"b", 5}));
  EXPECT_EQ(read_error<ProviderSortUpdate>(R"({"id":"a","sortIndex":-1})"),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(read_error<ProviderSortUpdate>(R"({"id":"a"})"), "missing field `sortIndex`");
}

constexpr const char* kSixKeys =
    R"("id":"u","name":"U","providerType":"t","apps":{},"baseUrl":"https://x","apiKey":"k")";

TEST(UniversalProvider, ReadingRules) {
  struct Case {
    std::string input;
    const char* error;
  };
  const std::string six = kSixKeys;
  const Case cases[] = {
      {"{" + six + "}", ""},
      {"{" + six + R"(,"enabled":true})", ""},
      {R"({"id":"u","providerType":"t","baseUrl":"b","apiKey":"k"})", "missing field `name`"},
      {R"({"id":"u","name":"U","providerType":"t","baseUrl":"b","apiKey":"k"})",
       "missing field `apps`"},
      {R"({"id":"u","name":"U","providerType":"t","apps":{"claude":null},"baseUrl":"b","apiKey":"k"})",
       "invalid type: null, expected a boolean"},
      {"{" + six + R"(,"models":{"claude":null}})", ""},
      {"{" + six + R"(,"sortIndex":-1})", "invalid value: integer `-1`, expected usize"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<UniversalProvider>(c.input), c.error) << c.input;
  }
}

TEST(UniversalProvider, DefaultsAndWrittenForm) {
  auto u = from_text<UniversalProvider>(std::string("{") + kSixKeys + "}");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->apps, UniversalProviderApps{});
  EXPECT_EQ(u->models, UniversalProviderModels{});
  EXPECT_FALSE(u->meta || u->website_url || u->created_at || u->sort_index);
  EXPECT_EQ(to_compact(*u),
            R"({"id":"u","name":"U","providerType":"t","apps":{"claude":false,"codex":false,)"
            R"("gemini":false},"baseUrl":"https://x","apiKey":"k","models":{}})");

  auto apps = from_text<UniversalProviderApps>("[true]");
  ASSERT_TRUE(apps);
  EXPECT_EQ(*apps, (UniversalProviderApps{true, false, false}));

  auto m = from_text<UniversalProviderModels>(R"({"claude":{},"codex":{"model":"m"}})");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->claude);
  EXPECT_EQ(*m->claude, ClaudeModelConfig{});
  EXPECT_EQ(to_compact(*m), R"({"claude":{},"codex":{"model":"m"}})");

  u->meta = ProviderMeta{};
  u->meta->api_format = "openai_chat";
  u->sort_index = 2;
  EXPECT_NE(to_compact(*u).find(R"(,"meta":{"apiFormat":"openai_chat"},"sortIndex":2})"),
            std::string::npos);
  u->models.gemini = GeminiModelConfig{"g"};
  auto back = from_text<UniversalProvider>(to_compact(*u));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *u);
}

}  // namespace
}  // namespace tallowby::models
