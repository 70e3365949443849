// The request-log query builders: filter conditions (tool, shown provider name, model family),
// the model-family folding over the price index, the duplicate-exclusion forms and the reuse
// rule of the cached request-log total.

#include "database/request_log_queries.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/usage_pricing.hpp"
#include "database/usage_queries.hpp"
#include "usage_fixture.hpp"

namespace tallowby::database {
namespace {

using testing_usage::LogRow;
using testing_usage::UsageDbTest;

// Turns each candidate into one string, so a single list comparison checks the ids, their order
// and the prefix flag. A candidate that may not be used as a prefix gets the " (no prefix)" mark.
std::vector<std::string> candidate_ids(std::string_view model) {
  std::vector<std::string> out;
  for (const auto& c : pricing_lookup_candidates(model)) {
    out.push_back(c.id + (c.prefix_allowed ? "" : " (no prefix)"));
  }
  return out;
}

// The expected lists run from the most specific name to the least, and their order is part of the
// check. For "anthropic/claude-sonnet-4-5-20250929[1m]" the provider path and the bracket suffix
// go first, then the dated id is listed before the undated one. Placeholder names such as "
// Unknown " and "x/null" expand to nothing, whatever their padding, case or path.
TEST(PricingCandidatesTest, NamesExpandIntoOrderedCandidates) {
  struct Case {
    const char* model;
    std::vector<std::string> ids;
  };
  // The "us.anthropic." case yields six ids: after ":0" is cut there are three stages (with "-v2",
  // without it, without the date), and each stage is listed with and without the region and vendor
  // prefix. Dotted versions likewise add a hyphenated twin at each stage.
  const Case cases[] = {
      {"anthropic/claude-sonnet-4-5-20250929[1m]",
       {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5"}},
      {"us.anthropic.claude-3-5-sonnet-20241022-v2:0",
       {"us.anthropic.claude-3-5-sonnet-20241022-v2", "claude-3-5-sonnet-20241022-v2",
        "us.anthropic.claude-3-5-sonnet-20241022", "claude-3-5-sonnet-20241022",
        "us.anthropic.claude-3-5-sonnet", "claude-3-5-sonnet"}},
      {"claude-3.7-sonnet-thinking",
       {"claude-3.7-sonnet-thinking", "claude-3-7-sonnet-thinking", "claude-3.7-sonnet",
        "claude-3-7-sonnet"}},
      {"gemini-2.5-flash-tiered", {"gemini-2.5-flash-tiered", "gemini-2.5-flash (no prefix)"}},
      {"gemini-flash-worker-agy", {"gemini-flash-worker-agy", "gemini-4-hydrogen (no prefix)"}},
      {"claude-glm-4.6", {"claude-glm-4.6", "glm-4.6"}},
      {"deepseek-v3.2", {"deepseek-v3.2"}},
      {"o3-mini-2025-01-31", {"o3-mini-2025-01-31", "o3-mini"}},
      {"  Unknown ", {}},
      {"x/null", {}},
      {"gpt-5[1m][1m]", {"gpt-5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_ids(c.model), c.ids) << c.model;
  }
  // The number of hyphens alone does not decide: "o3-mini" and "glm-4.6" both have one, but only
  // the first may match by prefix. The dotted "claude-3.7-sonnet" is refused while the hyphenated
  // "claude-3-5-sonnet" is accepted.
  EXPECT_FALSE(allows_prefix_pricing("claude-3.7-sonnet"));
  EXPECT_TRUE(allows_prefix_pricing("claude-3-5-sonnet"));
  EXPECT_FALSE(allows_prefix_pricing("glm-4.6"));
  EXPECT_TRUE(allows_prefix_pricing("o3-mini"));
  EXPECT_FALSE(allows_prefix_pricing("gemini-2.5-flash-tiered"));
}

// Which logged rows a price change of one model id touches (the back-fill's selection).
TEST(PricingCandidatesTest, RowsTouchedByAPriceChange) {
  // The changed price id is expanded into candidates and compared with the names stored in the
  // row. A row whose model is "unknown" is still found through its request model "gpt-5". A row
  // priced as "gpt-5-mini" is not touched by a change of the shorter id "gpt-5".
  struct Case {
    const char* changed;
    const char* model;
    std::optional<std::string> request_model;
    std::optional<std::string> pricing_model;
    bool touched;
  };
  const Case cases[] = {
      {"claude-sonnet-4-5", "anthropic/claude-sonnet-4-5-20250929", {}, {}, true},
      {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5", {}, {}, true},  // prefix of the id
      {"claude-3-7-sonnet-20250219", "claude-3.7-sonnet", {}, {}, true},  // dotted variant
      {"claude-3-7-sonnet-20250219", "claude-3-7", {}, {}, false},        // two hyphens: no prefix
      {"gpt-5", "unknown", "gpt-5", {}, true},
      {"gpt-5", "other", {}, "gpt-5-mini", false},
      {"gpt-5-mini", "other", {}, "gpt-5", false},  // "gpt-5" has one hyphen: no prefix pass
      {"glm-4.6", "claude-glm-4.6", {}, {}, true},
      {"unknown", "unknown", {}, {}, false},
  };
  for (const auto& c : cases) {
    RequestLogDetail row;
    row.model = c.model;
    row.request_model = c.request_model;
    row.pricing_model = c.pricing_model;
    EXPECT_EQ(usage_row_matches_pricing_candidates(row, pricing_lookup_candidates(c.changed)),
              c.touched)
        << c.changed << " / " << c.model;
  }
}

// The "-tiered" ending is recognised in either case, while the remaining text keeps its own case
// and provider path. There is no base model when the name is not a Gemini one, when nothing stands
// before the suffix, or when the version is not numeric, as in "gemini-x.5".
TEST(PricingCandidatesTest, TieredBaseModel) {
  EXPECT_EQ(tiered_base_model("gemini-2.5-flash-tiered"), "gemini-2.5-flash");
  EXPECT_EQ(tiered_base_model("Google/Gemini-2.5-Flash-TIERED"), "Google/Gemini-2.5-Flash");
  EXPECT_EQ(tiered_base_model("gemini-4-hydrogen-tiered"), "gemini-4-hydrogen");
  EXPECT_EQ(tiered_base_model("gpt-5-tiered"), std::nullopt);
  EXPECT_EQ(tiered_base_model("-tiered"), std::nullopt);
  EXPECT_EQ(tiered_base_model("gemini-x.5-flash-tiered"), std::nullopt);
}

TEST(SqlFilterTest, JoinsConditionsAndKeepsParameters) {
  SqlFilter f;
  // An empty filter must give empty text, since a bare WHERE would break the statement it is added
  // to.
  EXPECT_EQ(usage_filter_and(f).first, "");
  f.push_condition("a = 1");
  f.push_i64("b = ?", 7);
  f.push_text("c = ?", "x");
  auto [where, params] = usage_filter_and(f);
  EXPECT_EQ(where, "WHERE a = 1 AND b = ? AND c = ?");
  // Three conditions but two parameters: "a = 1" has no placeholder, so it must not add a value
  // and shift the others.
  EXPECT_EQ(params.size(), 2u);
  // This form consumes the filter, so it comes last and f is not read again. Its text starts with
  // AND because it continues a WHERE clause that already exists.
  auto [suffix, params2] = std::move(f).into_and_suffix();
  EXPECT_EQ(suffix, "AND a = 1 AND b = ? AND c = ?");
  EXPECT_EQ(params2.size(), 2u);
}

// A trigger's form of a constant list answers as IN does, NULL and unlisted values included.
TEST(ConstantInListTest, ComparisonChainAnswersAsIn) {
  EXPECT_EQ(constant_in_list("x", "'a', 'b'", false), "x IN ('a', 'b')");
  EXPECT_EQ(constant_in_list("x", "'a', 'b'", true), "(x = 'a' OR x = 'b')");
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn) << conn.error().display();
  const std::string list = "'codex', 'gemini', 'grokbuild', 'agy'";
  for (const char* value : {"'codex'", "'agy'", "'claude'", "''", "'Codex'", "NULL", "1"}) {
    // Wrapping the value in a subquery gives both forms the same left-hand expression, which the
    // OR chain has to repeat for each list entry.
    const std::string lhs = fmt::format("(SELECT {} AS v)", value);
    // quote() turns a NULL answer into the text NULL. Without it one NULL operand would make the
    // whole concatenation NULL, and the two answers could not be compared.
    const std::string sql =
        fmt::format("SELECT quote({}) || ' ' || quote({})", constant_in_list(lhs, list, false),
                    constant_in_list(lhs, list, true));
    auto both = conn->query_row(sql, {}, [](const Row& r) { return r.get_text(0); });
    ASSERT_TRUE(both) << both.error().display();
    const std::string& answers = *both;
    // The answers are 0, 1 or NULL, none of which contains a space, so the first space separates
    // the two forms.
    const auto space = answers.find(' ');
    EXPECT_EQ(answers.substr(0, space), answers.substr(space + 1)) << value;
  }
}

// Filters are checked through the usage summary, by how many of the inserted rows they let
// through, and not by the wording of the SQL.
class RequestLogFilterTest : public UsageDbTest {
 protected:
  // Returns -1 when the query fails, a value no case expects, so an error can't pass for a count
  // of 0.
  std::int64_t count(const UsageFilters& filters) {
    auto s = get_usage_summary(db(), {}, filters);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return s ? s->total_requests : -1;
  }
  int next_id_ = 0;
  // The counter keeps request ids unique and times rising. It is raised before the time is set, so
  // the first row is "r0" at 1001 and the second "r1" at 1002.
  void add(std::string app, std::string provider, std::string model,
           std::optional<std::string> pricing_model = std::nullopt) {
    LogRow r;
    r.request_id = "r" + std::to_string(next_id_++);
    r.app_type = std::move(app);
    r.provider_id = std::move(provider);
    r.model = std::move(model);
    r.pricing_model = std::move(pricing_model);
    r.created_at = 1000 + next_id_;
    add_log(r);
  }
};

TEST_F(RequestLogFilterTest, ToolAndProviderFilters) {
  // Only p1 gets a provider record. The other rows show how a name is found without one:
  // "_codex_session" appears as "Codex (Session)", and "unknown-id" appears as itself.
  add_provider("p1", "claude", "My Relay");
  add("claude", "p1", "m");
  add("claude-desktop", "p2", "m");
  add("Claude", "p3", "m");
  add("codex", "_codex_session", "m");
  add("codex", "unknown-id", "m");
  struct Case {
    std::optional<std::string> app, provider;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"claude", std::nullopt, 2},  // Claude Desktop rows count as Claude
      {"claude-desktop", std::nullopt, 0},
      {"Claude", std::nullopt, 1},  // exact, case-sensitive
      {"codex", std::nullopt, 2},
      {std::nullopt, "My Relay", 1},
      {std::nullopt, "p1", 0},  // the shown name, not the id
      {std::nullopt, "Codex (Session)", 1},
      {std::nullopt, "unknown-id", 1},
      {"claude", "My Relay", 1},
      {std::nullopt, std::nullopt, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count({c.app, c.provider, std::nullopt}), c.expected)
        << c.app.value_or("-") << " / " << c.provider.value_or("-");
  }
}

// The filter on a model name counts the rows the model list puts under that name: the texts
// whose price entry it is (case and provider forms folded), and the name itself.
TEST_F(RequestLogFilterTest, ModelFilterCountsWhatTheModelListShowsUnderTheName) {
  // fam-1 and fam-1-high cost the same on purpose. Equal prices must not merge them in the list,
  // so the filter counts 1 and 3 rows for them and not 4 for either.
  add_price("fam-1", "3", "15");
  add_price("fam-1-high", "3", "15");
  add_price("fam-1-low", "1", "5");
  add("claude", "p", "fam-1");
  add("claude", "p", "x", "FAM-1-HIGH");  // the pricing model wins over the model
  add("claude", "p", "fam-1-HIGH");
  add("claude", "p", "fam-1-low");
  add("claude", "p", "Fam-1-high");
  add("claude", "p", "vendor/fam-1-low");
  add("claude", "p", "unpriced");
  struct Case {
    const char* model;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"fam-1", 1},     {"fam-1-high", 3}, {"fam-1-low", 2},          {"unpriced", 1},
      {"fam-1-HIGH", 1},  // a text that is no row of the list filters its own rows only
      {"other", 0},     {"x' OR '1'='1", 0},                           // a bound value, never SQL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count({std::nullopt, std::nullopt, std::string(c.model)}), c.expected) << c.model;
  }
  // Every row of the list, filtered by its own name, counts its own requests.
  auto rows = get_model_stats(db(), {}, {});
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  // Seven logged rows end up under four names: fam-1 (1), fam-1-high (3), fam-1-low (2) and
  // unpriced (1).
  ASSERT_EQ(rows->size(), 4u);
  for (const auto& r : *rows) {
    EXPECT_EQ(count({std::nullopt, std::nullopt, r.model}), static_cast<std::int64_t>(r.request_count))
        << r.model;
  }
}

TEST_F(RequestLogFilterTest, ModelFilterBindsItsTexts) {
  add_price("modèle", "1", "1");
  add_price("modèle-high", "1", "1");
  add("claude", "p", "modèle-high");
  add("claude", "p", "Modèle");
  // The slot starts empty and is filled by the query builder when it needs the price table, which
  // the check after the bound values confirms.
  PricingSlot slot;
  SqlFilter f;
  {
    // The lock is held only while the SQL is built. count() goes through db() again further down,
    // so the guard has to end before that.
    auto guard = db().lock_conn();
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(usage_query_sql(**guard, {std::nullopt, std::nullopt, std::string("modèle")}, slot,
                                "l", "p", f)
                    .has_value());
  }
  ASSERT_EQ(f.conditions.size(), 1u);
  // The model name must not appear in the SQL text itself; it may only travel as a parameter.
  EXPECT_EQ(f.conditions[0].find("modèle"), std::string::npos);
  std::vector<std::string> bound;
  for (const auto& p : f.params) {
    // std::get throws if the parameter holds another type, so this also checks that the values are
    // bound as text.
    bound.push_back(std::get<std::string>(p.variant()));
  }
  // The name, then the texts the list folds into it; "modèle-high" has a price of its own.
  EXPECT_EQ(bound, (std::vector<std::string>{"modèle", "Modèle"}));
  EXPECT_TRUE(slot.has_value());
  // The counted row is "Modèle". The name "modèle" is bound too although no row here is logged
  // under exactly that text.
  EXPECT_EQ(count({std::nullopt, std::nullopt, std::string("modèle")}), 1);
  EXPECT_EQ(count({std::nullopt, std::nullopt, std::string("modèle-high")}), 1);
}

// A name with an effort suffix folds into its base model only when both prices are numerically
// equal. "3" and "15.00" equal "3.0" and "15", so fam-2-xhigh becomes fam-2; 15.000001 differs
// from 15, so fam-2-minimal stays itself. A name without a price is returned unchanged.
TEST_F(RequestLogFilterTest, PricingFamilyComparesPricesAsDecimals) {
  add_price("fam-2", "3.0", "15");
  add_price("fam-2-xhigh", "3", "15.00");
  add_price("fam-2-minimal", "3", "15.000001");
  PricingSlot slot;
  {
    auto guard = db().lock_conn();
    ASSERT_TRUE(load_pricing_table_once(slot, **guard).has_value());
  }
  EXPECT_EQ(pricing_family_model(*slot, "fam-2-xhigh").value(), "fam-2");
  EXPECT_EQ(pricing_family_model(*slot, "fam-2-minimal").value(), "fam-2-minimal");
  EXPECT_EQ(pricing_family_model(*slot, "fam-2").value(), "fam-2");
  EXPECT_EQ(pricing_family_model(*slot, "unpriced-high").value(), "unpriced-high");
}

// A session row that duplicates a successful proxy row is left out, whichever form the
// exclusion takes.
TEST_F(RequestLogFilterTest, SessionDuplicatesAreExcludedInBothForms) {
  // Proxy and session rows share their token figures, so only time, model and status decide a
  // case. The models differ in provider path and letter case, "anthropic/Claude-X" against
  // "claude-x", and must still match.
  auto proxy = [&](std::string id, std::int64_t t, std::int64_t status = 200) {
    LogRow r;
    r.request_id = std::move(id);
    r.model = "anthropic/Claude-X";
    r.input = 10;
    r.output = 20;
    r.created_at = t;
    r.status = status;
    add_log(r);
  };
  auto session = [&](std::string id, std::int64_t t, std::string model = "claude-x") {
    LogRow r;
    r.request_id = std::move(id);
    r.model = std::move(model);
    r.input = 10;
    r.output = 20;
    r.created_at = t;
    r.data_source = "session_log";
    add_log(r);
  };
  {
    auto guard = db().lock_conn();
    // With an empty log there is nothing to exclude, and the condition is a constant that is true
    // for every row. Callers can therefore append it without testing for an empty string.
    EXPECT_EQ(session_dedup_condition(**guard, "l", std::nullopt, std::nullopt).value(), "1 = 1");
  }
  proxy("p1", 10000);
  session("s1", 10600);             // exactly 600 s away: duplicate
  session("s2", 20000);             // far away: kept
  session("s3", 10100, "other-m");  // other model: kept
  proxy("p2", 50000, 500);          // failed proxy row never hides anything
  session("s4", 50000);
  // Three session rows, one successful proxy row: the set form.
  {
    auto guard = db().lock_conn();
    // At this point s1 to s4 stand against p1 as the one successful proxy row. Which form is built
    // depends on these row counts, so adding rows above can change the text expected here.
    auto cond = session_dedup_condition(**guard, "l", std::nullopt, std::nullopt);
    ASSERT_TRUE(cond.has_value());
    EXPECT_NE(cond->find("rowid NOT IN"), std::string::npos);
    EXPECT_NE(cond->find("-4611686018427387904"), std::string::npos);
  }
  // Six rows were added and only s1 is dropped, since it lies 600 s from p1 with the same model
  // and tokens.
  EXPECT_EQ(count({}), 5);  // p1, s2, s3, p2, s4
  // More successful proxy rows than session rows: the per-row form, same answer.
  for (int i = 0; i < 5; ++i) {
    // These rows sit 40000 s after the last session row, so they hide nothing. They only raise the
    // number of successful proxy rows to six, which is more than the four session rows.
    proxy("extra" + std::to_string(i), 90000 + i);
  }
  {
    auto guard = db().lock_conn();
    auto cond = session_dedup_condition(**guard, "l", std::nullopt, std::nullopt);
    ASSERT_TRUE(cond.has_value());
    // rfind with start position 0 can match only at the beginning, so this is a starts-with test.
    EXPECT_EQ(cond->rfind("NOT (", 0), 0u);
  }
  // The five rows kept before plus the five new proxy rows; s1 is still left out.
  EXPECT_EQ(count({}), 10);
}

TEST_F(RequestLogFilterTest, CountCacheReuseRules) {
  LogRow r;
  r.request_id = "a";
  r.created_at = 500;
  add_log(r);
  auto guard = db().lock_conn();
  ASSERT_TRUE(guard.has_value());
  Connection& conn = **guard;
  // Read after the insert, so the stored counts belong to the current state of the log. A later
  // write on this connection raises the number and makes them stale.
  const auto changes = read_total_changes(conn).value();
  // One fixed start time with the ages added to it tests the 60 s limit exactly, without waiting.
  const auto t0 = std::chrono::steady_clock::now();

  models::LogFilters open_filter;
  open_filter.app_type = "claude";
  models::LogFilters bounded = open_filter;
  // The end lies before the only logged row, at 500, which leaves room to move it with and without
  // passing that row.
  bounded.end_date = 400;

  RequestLogCountCache open_cache;
  // 7 and 3 are invented totals that the one-row table could not produce, so getting them back
  // proves that the answer came from the cache.
  store_request_log_count(open_cache, open_filter, changes, 7, t0);
  RequestLogCountCache bounded_cache;
  store_request_log_count(bounded_cache, bounded, changes, 3, t0);

  auto with_end = [&](std::optional<std::int64_t> e) {
    models::LogFilters f = open_filter;
    f.end_date = e;
    return f;
  };
  models::LogFilters other_app = open_filter;
  other_app.app_type = "codex";
  models::LogFilters none_app = open_filter;
  none_app.app_type.reset();

  struct Case {
    const char* name;
    const RequestLogCountCache* cache;
    models::LogFilters filters;
    std::chrono::steady_clock::duration age;
    std::optional<std::uint32_t> expected;
  };
  // A bounded count may serve a later end if no row was logged in between. Moving the end from 400
  // to 499 adds nothing, so 3 still holds; 500 takes in the row at 500, as the end is inclusive.
  // An earlier end is a miss, because the old total may include rows past it.
  const Case cases[] = {
      {"open, same filter", &open_cache, open_filter, std::chrono::seconds(10), 7},
      {"exactly 60 s", &open_cache, open_filter, std::chrono::seconds(60), 7},
      {"older than 60 s", &open_cache, open_filter, std::chrono::milliseconds(60001), std::nullopt},
      {"other key", &open_cache, other_app, {}, std::nullopt},
      {"absent vs present", &open_cache, none_app, {}, std::nullopt},
      {"open cache, end given", &open_cache, with_end(400), {}, std::nullopt},
      {"bounded, same end", &bounded_cache, with_end(400), {}, 3},
      {"bounded, no end", &bounded_cache, with_end(std::nullopt), {}, std::nullopt},
      {"bounded, earlier end", &bounded_cache, with_end(399), {}, std::nullopt},
      {"bounded, later end, nothing between", &bounded_cache, with_end(499), {}, 3},
      {"bounded, later end, a row between", &bounded_cache, with_end(500), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The outer result says whether the lookup worked, the inner optional whether the cache could
    // answer. A miss is not an error.
    auto got = cached_request_log_count(*c.cache, conn, c.filters, t0 + c.age);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
  // The update changes no field used by the filter, yet it counts as a write. The same filter at
  // the same moment must now miss.
  ASSERT_TRUE(conn.execute("UPDATE proxy_request_logs SET latency_ms = 5").has_value());
  EXPECT_EQ(cached_request_log_count(open_cache, conn, open_filter, t0).value(), std::nullopt);
  EXPECT_EQ(cached_request_log_count(RequestLogCountCache{}, conn, open_filter, t0).value(),
            std::nullopt);
}

TEST(RequestLogCountKeyTest, TextsCannotImitateOtherFields) {
  models::LogFilters a;
  // Joining the fields with "|" and writing "-" for an absent one would give these two filters the
  // same key. The key has to keep field borders and absence distinct from stored text.
  a.app_type = "x|-";
  models::LogFilters b;
  b.app_type = "x";
  b.provider_name = "-";
  models::LogFilters c;
  c.model = "";
  models::LogFilters d;
  models::LogFilters e = d;
  e.end_date = 99;  // not part of the key
  EXPECT_NE(request_log_count_key(a), request_log_count_key(b));
  EXPECT_NE(request_log_count_key(c), request_log_count_key(d));
  // The end date stays out of the key because the reuse rule compares it separately; otherwise a
  // bounded count could never serve a later end.
  EXPECT_EQ(request_log_count_key(d), request_log_count_key(e));
}

}  // namespace
}  // namespace tallowby::database
