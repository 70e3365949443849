/*
 * Covers the IP location record: which inputs it accepts, the error messages it gives, and its
 * written form. Inputs in the rules table go through a helper that reads them by two routes and
 * demands the same outcome. The second test then compares addresses by value and checks that
 * writing and reading back loses nothing.
 */
#include "models/ip_location.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace tallowby::models {
namespace {

// Reads the text directly and again through a parsed value, requiring equal success and equal
// messages, then returns the message or an empty string on success. The text must be valid JSON,
// because the parse result is dereferenced unchecked.
std::string read_error(std::string_view text) {
  auto t = from_text<IpLocation>(text);
  auto p = from_value<IpLocation>(*json::parse(text));
  EXPECT_EQ(t.has_value(), p.has_value()) << text;
  if (!t && !p) {
    EXPECT_EQ(t.error().message, p.error().message) << text;
  }
  return t ? std::string() : t.error().message;
}

TEST(IpLocation, ReadingRules) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Everything but ip may be missing. The address must match exactly, so a trailing space fails.
  // The largest u32 is 4294967295, so an asn of 4294967296 is one too many.
  const Case cases[] = {
      {R"({"ip":"1.2.3.4"})", ""},
      {R"({"ip":"2001:db8::1","country":"X","timezone":{"id":"Z","utc":"+01:00"}})", ""},
      {R"({"country":"X"})", "missing field `ip`"},
      {R"({"ip":"not-an-ip"})", "invalid IP address syntax"},
      {R"({"ip":"1.2.3"})", "invalid IP address syntax"},
      {R"({"ip":"1.2.3.4 "})", "invalid IP address syntax"},
      {R"({"ip":42})", "invalid type: integer `42`, expected IP address"},
      {R"({"ip":"1.2.3.4","connection":{"asn":13335,"isp":"N"}})", ""},
      {R"({"ip":"1.2.3.4","connection":{"asn":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"ip":"1.2.3.4","connection":{"asn":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"ip":"1.2.3.4","connection":{"asn":"13335"}})",
       "invalid type: string \"13335\", expected u32"},
      {R"({"ip":"1.2.3.4","extra":{"a":[1]},"type":"IPv4"})", ""},
      {R"(["1.2.3.4",null,null,null,[1,"i","o"],["z","u"]])", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.input), c.error) << c.input;
  }
}

TEST(IpLocation, AddressFormsAndWrittenForm) {
  auto a = from_text<IpLocation>(R"({"ip":"2001:0DB8:0000:0000:0000:0000:0000:0001"})");
  auto b = from_text<IpLocation>(R"({"ip":"2001:db8::1"})");
  ASSERT_TRUE(a && b);
  // The long upper-case spelling and the short one are the same address, since parsed values are
  // compared and not the text.
  EXPECT_EQ(a->ip, b->ip);
  EXPECT_NE(a->ip, IpAddress::parse("2001:db8::2"));
  // The address is written in its short form whatever form was read, and unset fields appear as
  // null.
  EXPECT_EQ(to_compact(*a),
            R"({"ip":"2001:db8::1","country":null,"region":null,"city":null,)"
            R"("connection":null,"timezone":null})");

  IpLocation full = *from_text<IpLocation>(
      R"({"ip":"8.8.8.8","city":"C","connection":{"asn":15169},"timezone":{"id":"T"}})");
  // Nulls are also written inside nested objects: only asn was given, so isp and org are added as
  // null.
  EXPECT_EQ(to_compact(full),
            R"({"ip":"8.8.8.8","country":null,"region":null,"city":"C",)"
            R"("connection":{"asn":15169,"isp":null,"org":null},"timezone":{"id":"T","utc":null}})");
  auto back = from_text<IpLocation>(to_compact(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

}  // namespace
}  // namespace tallowby::models
