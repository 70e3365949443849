/*
 * Runs the tray's wording and its quota display against fixed expectations. The first tests pick a
 * language from a setting or the locale, take its row table from tray_texts and fill the
 * placeholders of a row. The next ones turn a utilization into a QuotaLine and fold several tiers
 * into one line per group. The last ones wrap such lines in a TrayQuotaDisplay and ask
 * quota_reset_note for a note at a chosen time of day. Many rows are addressed by bare number, so
 * a row inserted in the middle of the table shifts the expectations here.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "core/rfc3339.hpp"
#include "core/scoped_temp_home.hpp"
#include "services/tray/quota_lines.hpp"
#include "services/tray/texts.hpp"

namespace tallowby::services::tray {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

// The match is case-sensitive: "zh-tw" and "EN" miss their languages and land on Zh, just as the
// unlisted "fr" and the empty code do.
TEST(TrayTexts, LanguageSelectionIsExactAndFallsBackToSimplifiedChinese) {
  struct Case {
    std::string_view code;
    TrayLanguage expected;
  };
  for (const Case& c : {Case{"zh-TW", TrayLanguage::ZhTw}, Case{"zh-tw", TrayLanguage::Zh},
                        Case{"en", TrayLanguage::En}, Case{"EN", TrayLanguage::Zh},
                        Case{"ja", TrayLanguage::Ja}, Case{"ko", TrayLanguage::Ko},
                        Case{"de", TrayLanguage::De}, Case{"ru", TrayLanguage::Ru},
                        Case{"tr", TrayLanguage::Tr}, Case{"fr", TrayLanguage::Zh},
                        Case{"zh", TrayLanguage::Zh}, Case{"", TrayLanguage::Zh}}) {
    EXPECT_EQ(tray_language_for(c.code), c.expected) << c.code;
  }
}

TEST(TrayTexts, EveryLanguageHasEveryTextAndItsOwnWording) {
  for (TrayLanguage l : {TrayLanguage::En, TrayLanguage::Zh, TrayLanguage::ZhTw, TrayLanguage::Ja,
                         TrayLanguage::Ko, TrayLanguage::De, TrayLanguage::Ru, TrayLanguage::Tr}) {
    const TrayTexts t = tray_texts(l, false);
    for (std::size_t i = 0; i < kTrayTextCount; ++i) {
      EXPECT_FALSE(t[i].empty()) << i;
    }
    EXPECT_EQ(t[38], "Fable");
    EXPECT_EQ(t[44], "Pro");
  }
  EXPECT_EQ(tray_texts(TrayLanguage::Ko, false)[47], "프리미엄 요청");
  EXPECT_EQ(tray_texts(TrayLanguage::De, false)[0], "Quillmark Tallowby öffnen");
  // This row is a date pattern in strftime notation, not plain words; the "-" drops the zero
  // padding, so a translation has to keep the % fields intact.
  EXPECT_EQ(tray_texts(TrayLanguage::ZhTw, false)[64], "%-m 月 %-d 日");
  // The second argument does not swap rows: with it set, the "left" row still holds the "left"
  // wording, and quota_line picks between left and used from the table it is given.
  EXPECT_EQ(tray_texts(TrayLanguage::Zh, true)[kQuotaLineLeft], "{labelSp}剩余 {value}%");
}

// Every language words every row itself: only the rows that read the same everywhere (model
// names, "Credits" outside Korean, and in German the two mode names) match the English text.
TEST(TrayTexts, EveryLanguageWordsEveryRowItself) {
  const TrayTexts en = tray_texts(TrayLanguage::En, false);
  struct Case {
    TrayLanguage language;
    std::vector<std::size_t> as_english;
  };
  // A row forgotten in English turns up as an extra index, and a shared row that gets translated
  // as an absent one. Korean drops 47 because it words that row itself; German adds 18 and 19.
  const std::vector<std::size_t> shared = {38, 44, 45, 46, 47};
  const Case cases[] = {
      {TrayLanguage::Zh, shared},     {TrayLanguage::ZhTw, shared},
      {TrayLanguage::Ja, shared},     {TrayLanguage::Ko, {38, 44, 45, 46}},
      {TrayLanguage::De, {18, 19, 38, 44, 45, 46, 47}},
      {TrayLanguage::Ru, shared},     {TrayLanguage::Tr, shared},
  };
  for (const auto& c : cases) {
    const TrayTexts t = tray_texts(c.language, false);
    // Filled in ascending order and compared as a whole vector, so the expected lists above must
    // be ascending too.
    std::vector<std::size_t> same;
    for (std::size_t i = 0; i < kTrayTextCount; ++i) {
      if (t[i] == en[i]) {
        same.push_back(i);
      }
      // The placeholders of a row are those of its English form ("{labelSp}" standing in for
      // "{label}" in the Chinese forms).
      for (std::string_view p : {"{name}", "{app}", "{count}", "{value}", "{when}", "{version}",
                                 "{port}", "{mode}", "{reason}", "{problem}"}) {
        // Compares only whether a placeholder occurs in both forms, not how often, so a
        // translation may repeat one but may not lose or invent one.
        EXPECT_EQ(en[i].find(p) == std::string_view::npos, t[i].find(p) == std::string_view::npos)
            << static_cast<int>(c.language) << " row " << i << " " << p;
      }
    }
    EXPECT_EQ(same, c.as_english) << static_cast<int>(c.language);
  }
  EXPECT_EQ(tray_texts(TrayLanguage::De, false)[kHeaderDirect], "Direkt");
  EXPECT_EQ(tray_texts(TrayLanguage::De, false)[24], "Anbieter hinzufügen…");
}

// With no language set the tray follows the system's locale, as the window does; a language
// that is set wins over the locale.
TEST(TrayTexts, NoLanguageSetFollowsTheSystemLocale) {
  struct Case {
    const char* lang;
    TrayLanguage expected;
  };
  // An unsupported locale such as fr_FR gives English here, whereas the unsupported code "fr"
  // given to tray_language_for gives Simplified Chinese. The two fallbacks differ on purpose of
  // these expectations and must be changed separately.
  const Case cases[] = {
      {"C.UTF-8", TrayLanguage::En},     {"en_US.UTF-8", TrayLanguage::En},
      {"de_DE.UTF-8", TrayLanguage::De}, {"ja_JP.UTF-8", TrayLanguage::Ja},
      {"ko_KR.UTF-8", TrayLanguage::Ko}, {"ru_RU.UTF-8", TrayLanguage::Ru},
      {"tr_TR.UTF-8", TrayLanguage::Tr}, {"zh_TW.UTF-8", TrayLanguage::ZhTw},
      {"zh_CN.UTF-8", TrayLanguage::Zh}, {"fr_FR.UTF-8", TrayLanguage::En},
  };
  // LC_ALL and LC_MESSAGES outrank LANG in the POSIX order, so a value from the developer's shell
  // would decide each case; with both unset, LANG alone varies.
  tallowby::testing::ScopedEnv all("LC_ALL", std::nullopt);
  tallowby::testing::ScopedEnv messages("LC_MESSAGES", std::nullopt);
  for (const auto& c : cases) {
    tallowby::testing::ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(tray_language_of_setting(std::nullopt), c.expected) << c.lang;
    EXPECT_EQ(tray_language_of_setting(std::string("ko")), TrayLanguage::Ko) << c.lang;
  }
  // The locale now stands for English, so a result other than English can only come from the code
  // that is passed in.
  tallowby::testing::ScopedEnv lang("LANG", "C.UTF-8");
  for (const auto& [code, expected] : std::vector<std::pair<std::string, TrayLanguage>>{
           {"en", TrayLanguage::En}, {"zh", TrayLanguage::Zh}, {"zh-TW", TrayLanguage::ZhTw},
           {"ja", TrayLanguage::Ja}, {"ko", TrayLanguage::Ko}, {"de", TrayLanguage::De},
           {"ru", TrayLanguage::Ru}, {"tr", TrayLanguage::Tr}}) {
    EXPECT_EQ(tray_language_of_setting(code), expected) << code;
  }
}

TEST(TrayTexts, TemplatesReplaceEveryOccurrenceAndLeaveUnknownPlaceholders) {
  const TrayTexts en = tray_texts(TrayLanguage::En, false);
  EXPECT_EQ(fill_tray_template(en[32], {{"app", "Codex"}, {"name", "A"}}),
            "Codex switched to A. Restart Codex to apply");
  // The value is itself a placeholder: it is inserted once and not scanned again, so a name
  // containing braces cannot trigger a second replacement. {other} has no value and stays as
  // written.
  EXPECT_EQ(fill_tray_template("{app} {other}", {{"app", "{app}"}}), "{app} {other}");
}

// {labelSp} looks at the label's last character: "Pro" and "30d" end in an ASCII letter and get a
// space before the Chinese text, while "Claude 5 小时" ends in a Chinese character and gets none.
TEST(TrayTexts, LabelSpaceOnlyAfterAsciiLetterOrDigit) {
  const TrayTexts zh = tray_texts(TrayLanguage::Zh, false);
  EXPECT_EQ(fill_label_template(zh[kQuotaLineLeft], "Claude 5 小时", {{"value", "40"}}),
            "Claude 5 小时剩余 40%");
  EXPECT_EQ(fill_label_template(zh[kQuotaLineLeft], "Pro", {{"value", "40"}}), "Pro 剩余 40%");
  EXPECT_EQ(fill_label_template(zh[kQuotaLineLeft], "30d", {{"value", "1"}}), "30d 剩余 1%");
}

// The ellipsis counts towards the limit: at limit 2, "abc" keeps one character plus "…", and at 3
// it fits whole. The Chinese text has 6 characters but 18 UTF-8 bytes, so counting bytes would cut
// it elsewhere.
TEST(TrayTexts, TruncationCountsCharactersAfterTrimming) {
  EXPECT_EQ(truncate_with_ellipsis("  abc  ", 2), "a…");
  EXPECT_EQ(truncate_with_ellipsis("  abc  ", 3), "abc");
  EXPECT_EQ(truncate_with_ellipsis("额度额度额度", 4), "额度额…");
  EXPECT_EQ(truncate_with_ellipsis(std::string(30, 'x'), 24), std::string(23, 'x') + "…");
}

// The rounding is done on what remains: 99.5 used leaves 0.5, which becomes 1, while rounding the
// used side first would give 0. Overshoot is held at 0, so 140 reads "used up", and 12.4 leaves
// 87.6, shown as 88 left or 12 used.
TEST(TrayQuotaLines, RemainingIsRoundedAwayFromHalvesAndShownLeftOrUsed) {
  const TrayTexts left = tray_texts(TrayLanguage::En, false);
  const TrayTexts used = tray_texts(TrayLanguage::En, true);
  struct Case {
    const TrayTexts* texts;
    double utilization;
    double remaining;
    std::string text;
  };
  for (const Case& c : {Case{&left, 99.5, 1, "5-hour 1% left"}, Case{&left, 100.4, 0, "5-hour used up"},
                        Case{&used, 12.4, 88, "5-hour 12% used"}, Case{&left, 140, 0, "5-hour used up"},
                        Case{&left, 0, 100, "5-hour 100% left"}}) {
    const QuotaLine line = quota_line(*c.texts, "5-hour", "5h", c.utilization, std::nullopt);
    EXPECT_EQ(line.remaining, c.remaining) << c.utilization;
    EXPECT_EQ(line.text, c.text) << c.utilization;
  }
}

TEST(TrayQuotaLines, OneLinePerGroupFromItsMostUsedFiniteTier) {
  const TrayTexts en = tray_texts(TrayLanguage::En, false);
  // Both seven-day tiers fall into one group, where 55 beats 30, so the line shows 45% left and
  // carries that tier's reset "r". The NaN tier and the unknown name yield no line, which leaves
  // two of five.
  const auto lines = known_tier_lines(
      en, {{"seven_day", 30, std::nullopt},
           {"seven_day_opus", 55, "r"},
           {"five_hour", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
           {"30_day", 10, std::nullopt},
           {"unknown", 50, std::nullopt}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Weekly 45% left");
  EXPECT_EQ(lines[0].short_label, "7d");
  EXPECT_EQ(lines[0].resets_at, "r");
  EXPECT_EQ(lines[1].short_label, "30d");
  EXPECT_EQ(lines[1].label, "30-day");
  EXPECT_TRUE(known_tier_lines(en, {{"five_hour", INFINITY, std::nullopt}}).empty());
}

class TrayResetNote : public ::testing::Test {
 protected:
  // Today at 10:00 local time, so that two hours later is still today.
  system_clock::time_point now_ = [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = 10;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // mktime reads the fields as local time, the same zone in which the note prints its hours.
    return system_clock::from_time_t(std::mktime(&tm));
  }();
  TrayTexts en_ = tray_texts(TrayLanguage::En, false);

  // Labels count up from L1 in row order, so the expected text shows which row was chosen.
  TrayQuotaDisplay lines(std::vector<std::pair<double, std::optional<std::string>>> rows) {
    std::vector<QuotaLine> out;
    int n = 0;
    for (auto& [remaining, reset] : rows) {
      out.push_back({.text = "x", .resets_at = reset, .remaining = remaining,
                     .label = "L" + std::to_string(++n)});
    }
    return TrayQuotaDisplay::of_lines(std::move(out));
  }
  // The reset is written in UTC while the note is expected in local time, so the tests also cover
  // the conversion between them.
  std::string at(system_clock::duration d) { return core::format_rfc3339_utc(now_ + d); }
};

TEST_F(TrayResetNote, TodayShowsTheTimeTomorrowTheDatePastOrUnreadableNothing) {
  EXPECT_EQ(quota_reset_note(en_, lines({{10, at(hours(2))}}), now_), "L1 quota resets at 12:00");
  // The date changes with the day of the run, so the expected text is built with the same kind of
  // pattern instead of being written out.
  const auto tomorrow = now_ + hours(24);
  std::time_t t = system_clock::to_time_t(tomorrow);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%b %-d", &tm);
  EXPECT_EQ(quota_reset_note(en_, lines({{10, at(hours(24))}}), now_),
            std::string("L1 quota resets ") + date);
  EXPECT_EQ(quota_reset_note(en_, lines({{10, at(-hours(1))}}), now_), std::nullopt);
  EXPECT_EQ(quota_reset_note(en_, lines({{10, "soon"}}), now_), std::nullopt);
  EXPECT_EQ(quota_reset_note(en_, lines({{10, std::nullopt}}), now_), std::nullopt);
  // This reset is as valid as the first one; only the 20 percent remaining silences it. The next
  // test still gets a note at 15, so the cutoff lies above 15 and no higher than 20.
  EXPECT_EQ(quota_reset_note(en_, lines({{20, at(hours(2))}}), now_), std::nullopt);
}

TEST_F(TrayResetNote, TheMostExhaustedLineWinsTheFirstOfEquals) {
  EXPECT_EQ(quota_reset_note(en_, lines({{15, at(hours(1))}, {15, at(hours(2))}}), now_),
            "L1 quota resets at 11:00");
  // The second row wins with 10 against 15 although it resets later, so what remains decides and
  // not the reset time.
  EXPECT_EQ(quota_reset_note(en_, lines({{15, at(hours(1))}, {10, at(hours(2))}}), now_),
            "L2 quota resets at 12:00");
}

TEST_F(TrayResetNote, ErrorsShowTheirTextAndNoneShowsNothing) {
  EXPECT_EQ(quota_reset_note(en_, TrayQuotaDisplay::error(1), now_),
            "Quota unavailable: sign-in expired");
  EXPECT_EQ(quota_reset_note(en_, TrayQuotaDisplay::error(0), now_), "Quota unavailable");
  EXPECT_EQ(quota_reset_note(en_, TrayQuotaDisplay::none(), now_), std::nullopt);
}

}  // namespace
}  // namespace tallowby::services::tray
