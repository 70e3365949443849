// The personal-data detectors: what each finds, what the surrounding bytes rule out, and the
// order of the findings.

#include "proxy/privacy_filter/pii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowby::proxy::privacy_filter {
namespace {

using K = RedactionKind;

// Each finding as (kind, covered text), in the detectors' order.
std::vector<std::pair<K, std::string>> found(std::string_view text) {
  std::vector<std::pair<K, std::string>> out;
  for (const RedactionSpan& s : detect_pii(text)) {
    out.emplace_back(s.kind, std::string(text.substr(s.start, s.end - s.start)));
  }
  return out;
}

struct Case {
  std::string text;
  std::vector<std::pair<K, std::string>> expected;
};

TEST(DetectPii, FindsAndRejectsByContext) {
  const Case cases[] = {
      {"mail a@x.io and b.c@y.org", {{K::Email, "a@x.io"}, {K::Email, "b.c@y.org"}}},
      {"clone git@github.com:me/repo.git", {}},
      {"contact: dev@corp.com: see", {{K::Email, "dev@corp.com"}}},
      {"ssh admin@host.example.com\nadmin@host.example.com",
       {{K::Email, "admin@host.example.com"}}},
      {"call 13812345678 now", {{K::Phone, "13812345678"}}},
      {"213812345678", {}},
      {"138123456789", {}},
      {"tel +86 13812345678", {{K::Phone, "+86 13812345678"}}},
      {"tel 86-13812345678", {{K::Phone, "86-13812345678"}}},
      // A no-break space counts as white space after the country code.
      {"tel +86\u00a013812345678", {{K::Phone, "+86\u00a013812345678"}}},
      {"id 11010519491231002X", {{K::IdCard, "11010519491231002X"}}},
      {"id 1101051949123100212", {}},
      {"hosts 127.0.0.1 0.0.0.0 255.255.255.255 10.0.0.1", {{K::Ip, "10.0.0.1"}}},
      {"v 1.2.3.4.5", {}},
      {"ip 10.0.0.01", {{K::Ip, "10.0.0.01"}}},
      {"pay 4111111111111111", {{K::BankCard, "4111111111111111"}}},
      {"pay 4111111111111112", {}},
      {"x 1234567812345670", {}},
      {"card no 1234567812345670", {{K::BankCard, "1234567812345670"}}},
      {"银行卡 1234567812345670", {{K::BankCard, "1234567812345670"}}},
      {"scard no 1234567812345670", {}},   // "card" inside a word is no keyword
      {"卡card no 1234567812345670", {}},  // nor after a CJK letter (a Unicode word character)
      {"pay 411111111111116", {}},         // Luhn-valid, 15 digits: the table wants 16 for 4xxx
      {"plain words only", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(found(c.text), c.expected) << c.text;
  }
}

TEST(DetectPii, IdCardThatIsAlsoACardNumberKeepsDetectorOrder) {
  // 18 digits, Luhn-valid, beginning with 62: both detectors find the same span.
  const std::string n = "622202020000000005";
  const auto f = found("n " + n);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], (std::pair<K, std::string>{K::IdCard, n}));
  EXPECT_EQ(f[1], (std::pair<K, std::string>{K::BankCard, n}));
}

TEST(DetectPii, DigitBoundedLooksAtSingleBytes) {
  EXPECT_TRUE(digit_bounded("12", 0, 2));
  EXPECT_FALSE(digit_bounded("123", 1, 3));
  EXPECT_FALSE(digit_bounded("123", 0, 2));
  EXPECT_TRUE(digit_bounded("a1b", 1, 2));
}

}  // namespace
}  // namespace tallowby::proxy::privacy_filter
