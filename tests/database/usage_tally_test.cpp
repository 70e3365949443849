// The day tallies of first-token times: the blob form, the connection functions that keep it,
// and a damaged tally met by the statistics.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "database/usage_aggregates.hpp"
#include "database/usage_queries.hpp"
#include "usage_fixture.hpp"

namespace tallowby::database {
namespace {

using testing_usage::LogRow;
using testing_usage::UsageDbTest;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

FirstTokenTally read_all(std::string_view blob, bool* bad = nullptr) {
  FirstTokenTallyReader reader(blob);
  FirstTokenTally out;
  std::uint64_t ms = 0;
  std::int64_t rows = 0;
  while (reader.next(ms, rows)) {
    out.emplace_back(ms, rows);
  }
  if (bad != nullptr) {
    *bad = reader.bad();
  }
  return out;
}

class UsageTallyTest : public UsageDbTest {
 protected:
  // hex(expr) on the database's connection, or the error text.
  std::string eval(std::string_view expr, Params params = {}) {
    auto guard = db().lock_conn();
    auto r = (*guard)->query_opt_text(fmt::format("SELECT hex({})", expr), params);
    return r ? r->value_or("NULL") : "error: " + r.error().display();
  }
};

struct TallyCase {
  const char* name;
  const char* expr;
  FirstTokenTally want;
};

TEST_F(UsageTallyTest, FunctionsAddMergeAndBuildTallies) {
  const std::vector<TallyCase> cases = {
      {"one time", "usage_ft_add(NULL, 250, 1)", {{250, 1}}},
      {"negative time counts as 0", "usage_ft_add(NULL, -5, 2)", {{0, 2}}},
      {"time before the first",
       "usage_ft_merge(usage_ft_add(NULL, 500, 1), usage_ft_add(NULL, 20, 2))",
       {{20, 2}, {500, 1}}},
      {"entry falling to no rows leaves, the next is rewritten from 0",
       "usage_ft_merge(usage_ft_add(usage_ft_add(NULL, 100, 1), 70000, 300), usage_ft_add(NULL, "
       "100, -1))",
       {{70000, 300}}},
      {"entries after the change keep their bytes",
       "usage_ft_add(usage_ft_add(usage_ft_add(usage_ft_add(NULL, 10, 1), 20, 1), 30, 1), "
       "4000000000, "
       "1)",
       {{10, 1}, {20, 1}, {30, 1}, {4000000000, 1}}},
      {"large times and counts",
       "usage_ft_add(usage_ft_add(NULL, 4611686018427387904, 1000000), 3, -7)",
       {{3, -7}, {4611686018427387904, 1000000}}},
      {"all rows gone", "usage_ft_add(usage_ft_add(NULL, 9, 1), 9, -1)", {}},
      {"group built from unordered rows",
       "(SELECT usage_ft_build(column1, column2) FROM (VALUES (300, 1), (100, 2), (300, 4), (-1, "
       "1), (0, 1), (200, 1), (200, -1)))",
       {{0, 2}, {100, 2}, {300, 5}}},
  };
  for (const TallyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eval(c.expr), hex(encode_first_token_tally(c.want)));
  }
  EXPECT_EQ(eval("usage_ft_merge(usage_ft_add(NULL, 10, 1), usage_ft_add(NULL, 10, 2))"),
            eval("usage_ft_add(usage_ft_add(NULL, 10, 2), 10, 1)"));
}

TEST_F(UsageTallyTest, DamagedTalliesAreRefused) {
  // A varint cut short, an entry with no rows, a time repeated.
  for (const char* blob : {"X'80'", "X'0500'", "X'0502'||X'0002'"}) {
    SCOPED_TRACE(blob);
    EXPECT_NE(eval(fmt::format("usage_ft_merge({}, NULL)", blob)).find("not a first-token tally"),
              std::string::npos);
    EXPECT_NE(eval(fmt::format("usage_ft_add({}, 1, 1)", blob)).find("not a first-token tally"),
              std::string::npos);
  }
  bool bad = false;
  read_all(std::string_view("\x05\x02\x00\x02", 4), &bad);
  EXPECT_TRUE(bad);
}

// Random tallies merged by the connection function against sums kept in a map.
TEST_F(UsageTallyTest, MergeMatchesEntryWiseSums) {
  std::mt19937_64 rng(63);
  auto random_tally = [&]() {
    std::map<std::uint64_t, std::int64_t> m;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t ms = rng() % 4 == 0 ? rng() >> 1 : rng() % 3000;
      const auto rows = static_cast<std::int64_t>(rng() % 400) - 100;
      if (rows != 0) {
        m[ms] = rows;
      }
    }
    return m;
  };
  for (int round = 0; round < 300; ++round) {
    auto a = random_tally();
    auto b = random_tally();
    if (round % 3 == 0 && !a.empty()) {
      b[a.begin()->first] = -a.begin()->second;  // an entry that cancels out
    }
    FirstTokenTally ta(a.begin(), a.end()), tb(b.begin(), b.end());
    std::map<std::uint64_t, std::int64_t> sum = a;
    for (const auto& [ms, rows] : b) {
      sum[ms] += rows;
    }
    FirstTokenTally want;
    for (const auto& [ms, rows] : sum) {
      if (rows != 0) {
        want.emplace_back(ms, rows);
      }
    }
    const std::string ea = encode_first_token_tally(ta);
    const std::string eb = encode_first_token_tally(tb);
    EXPECT_EQ(read_all(ea), ta);
    auto blob = [](const std::string& s) { return SqlValue(SqlValue::Blob(s.begin(), s.end())); };
    ASSERT_EQ(eval("usage_ft_merge(?1, ?2)", {blob(ea), blob(eb)}),
              hex(encode_first_token_tally(want)))
        << "round " << round;
  }
}

TEST_F(UsageTallyTest, StatisticsReportADamagedDayTally) {
  for (int i = 0; i < 3; ++i) {
    LogRow r;
    r.request_id = "r" + std::to_string(i);
    r.first_token_ms = 100 * i;
    r.created_at = 1774746000 + i;
    add_log(r);
  }
  ASSERT_TRUE(get_provider_stats(db(), {}, {}).has_value());
  exec("UPDATE usage_log_first_token_days SET counts = X'80'");
  auto stats = get_provider_stats(db(), {}, {});
  ASSERT_FALSE(stats.has_value());
  EXPECT_NE(stats.error().display().find("tally is damaged"), std::string::npos);
  auto models = get_model_stats(db(), {}, {});
  EXPECT_FALSE(models.has_value());
}

}  // namespace
}  // namespace tallowby::database
