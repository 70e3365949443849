// url_citation annotations placed as markdown links around code and existing links.

#include "proxy/converters/citations.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "convert_cases.hpp"
#include "proxy/converters/markdown_regions.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;

// Start and end count characters, with the end exclusive. Nothing is checked here, so rows can
// pass empty spans, other schemes or indexes past the end. The title shows up only in the Sources
// line, since a link placed in the text uses the words it covers.
json::Value cite(std::string_view url, int start, int end, std::string_view title = "T") {
  return json::make_object({{"type", "url_citation"},
                            {"url", std::string(url)},
                            {"title", std::string(title)},
                            {"start_index", start},
                            {"end_index", end}});
}

// The value form's text; the document form, reading the same annotations from their nodes,
// must write the same.
std::string cited(std::string_view text, std::vector<json::Value> annotations) {
  std::string out = annotations_to_citations(text, annotations);
  const std::string listed = json::dump_compact(json::Value(annotations));
  auto doc = json::Document::parse(listed);
  // A failed parse is recorded, and the value form's text is still returned so that the caller's
  // comparison runs as well.
  EXPECT_TRUE(doc.has_value());
  if (doc) {
    EXPECT_EQ(annotations_to_citations(text, doc->root().items()), out) << text;
  }
  return out;
}

// A citation ends in one of three ways. It becomes a link around its span, it moves to the Sources
// line when the span cannot hold a link, or it vanishes when its URL is already linked or is not
// http. In the first row characters 4 to 13 are "two words", and the blank in the URL becomes %20.
TEST(Citations, PlacementTable) {
  // Spans are placed by start, not by list order: in "alpha beta" the span at 0 is linked although
  // the one at 6 is listed first, and the second use of that URL is dropped. On equal starts the
  // shorter span wins, and the loser goes to Sources.
  struct Case {
    const char* name;
    // Code, line breaks and existing links rule out a link in place. An image does not count as
    // linking its URL, and an escaped bracket opens no link. Fences in a list item or a quote end
    // with their container, so the text after them can be linked again.
    const char* text;
    // Only non-negative integers are accepted as indexes, so -1, 1.0, "1" and 1e0 all send the
    // citation to Sources. Without a usable title, the escaped URL is shown in its place. Entries
    // with another type, no type or a URL that is not a string leave no trace.
    std::vector<json::Value> annotations;
    // Two line breaks come before Sources even when the text already ends in one, and an open
    // fence is closed first. Empty text gets neither.
    const char* expected;
  } cases[] = {
      {"link with blank in url",
       "See two words here.",
       {cite("https://a.example/x y", 4, 13)},
       "See [two words](https://a.example/x%20y) here."},
      {"same url twice links the first span only",
       "alpha beta",
       {cite("https://a.example", 6, 10), cite("https://a.example", 0, 5)},
       "[alpha](https://a.example) beta"},
      {"span in a fence goes to sources",
       "```\ncode here\n```\n",
       {cite("https://a.example", 4, 8)},
       "```\ncode here\n```\n\n\nSources: [T](https://a.example)"},
      {"span across a line break",
       "one\ntwo",
       {cite("https://a.example", 0, 7)},
       "one\ntwo\n\nSources: [T](https://a.example)"},
      {"span in a code span",
       "use `make all` now",
       {cite("https://a.example", 5, 9)},
       "use `make all` now\n\nSources: [T](https://a.example)"},
      {"already an autolink",
       "see <https://a.example> ok",
       {cite("https://a.example", 0, 3)},
       "see <https://a.example> ok"},
      {"already an inline link, span inside it",
       "[docs](https://a.example) here",
       {cite("https://a.example", 1, 5)},
       "[docs](https://a.example) here"},
      {"inside another link",
       "[docs](https://b.example) here",
       {cite("https://a.example", 1, 5)},
       "[docs](https://b.example) here\n\nSources: [T](https://a.example)"},
      {"already a reference link",
       "[docs][d] here\n\n[D]: https://a.example\n",
       {cite("https://a.example", 10, 14)},
       "[docs][d] here\n\n[D]: https://a.example\n"},
      {"an image does not link its url",
       "![pic](https://a.example) word",
       {cite("https://a.example", 26, 30)},
       "![pic](https://a.example) [word](https://a.example)"},
      {"escaped bracket is no link",
       "\\[x](https://b.example) word",
       {cite("https://a.example", 2, 3)},
       "\\[[x](https://a.example)](https://b.example) word"},
      {"no start index",
       "text",
       {J(R"({"type":"url_citation","url":"https://a.example","end_index":2})")},
       "text\n\nSources: [https\\:\\/\\/a\\.example](https://a.example)"},
      {"other scheme disappears", "text", {cite("ftp://a.example", 0, 2)}, "text"},
      {"indexes that are no count, a blank or missing title",
       "abcdef",
       {J(R"({"type":"url_citation","url":"https://a.example","start_index":-1,"end_index":2})"),
        J(R"({"type":"url_citation","url":"https://b.example","start_index":1.0,"end_index":2,)"
          R"("title":" "})"),
        J(R"({"type":"url_citation","url":"https://c.example","start_index":"1","end_index":2,)"
          R"("title":7})"),
        J(R"({"type":"url_citation","url":"https://d.example","start_index":0,"end_index":1e0})"),
        J(R"({"type":"url_citation","url":"https://e.example","start_index":4,"end_index":6})")},
       "abcd[ef](https://e.example)\n\nSources: [https\\:\\/\\/a\\.example](https://a.example), "
       "[https\\:\\/\\/b\\.example](https://b.example), "
       "[https\\:\\/\\/c\\.example](https://c.example), "
       "[https\\:\\/\\/d\\.example](https://d.example)"},
      {"what is no usable url_citation is passed over",
       "abc",
       {J(R"({"type":"file_citation","url":"https://a.example","start_index":0,"end_index":1})"),
        J(R"({"type":"url_citation","url":7,"start_index":0,"end_index":1})"),
        J(R"({"url":"https://b.example","start_index":0,"end_index":1})"), J("3"),
        J(R"({"type":"url_citation","url":" https://c.example ","start_index":0,"end_index":1})")},
       "[a](https://c.example)bc"},
      {"overlap: the earlier start wins",
       "abcdef",
       {cite("https://b.example", 2, 6, "B"), cite("https://a.example", 0, 4, "A")},
       "[abcd](https://a.example)ef\n\nSources: [B](https://b.example)"},
      {"equal starts: the shorter wins",
       "abcdef",
       {cite("https://b.example", 0, 6, "B"), cite("https://a.example", 0, 3, "A")},
       "[abc](https://a.example)def\n\nSources: [B](https://b.example)"},
      {"title escaping",
       "x",
       {cite("https://a.example", 0, 0, "A & [B]")},
       "x\n\nSources: [A &amp; \\[B\\]](https://a.example)"},
      {"unclosed fence is closed first",
       "```\ncode",
       {cite("https://a.example", 0, 1)},
       "```\ncode\n```\n\nSources: [T](https://a.example)"},
      {"end index at the end",
       "abc",
       {cite("https://a.example", 1, 3)},
       "a[bc](https://a.example)"},
      {"end index past the end",
       "abc",
       {cite("https://a.example", 1, 4)},
       "abc\n\nSources: [T](https://a.example)"},
      {"indexes count characters",
       "\xC3\xA9t\xC3\xA9 ok",
       {cite("https://a.example", 1, 3)},
       "\xC3\xA9[t\xC3\xA9](https://a.example) ok"},
      {"indexes past a long ASCII run and non-ASCII text, non-ASCII white space in a span",
       "0123456789abcdef\xC3\xA9\xE4\xB8\xAD\xE6\x96\x87ghij k\xC2\xA0l",
       {cite("https://a.example", 19, 23), cite("https://b.example", 16, 19),
        cite("https://c.example", 24, 26)},
       "0123456789abcdef[\xC3\xA9\xE4\xB8\xAD\xE6\x96\x87](https://b.example)[ghij](https://a.example)"
       " k\xC2\xA0l\n\nSources: [T](https://c.example)"},
      {"link text escaped",
       "a_b*c",
       {cite("https://a.example", 0, 5)},
       "[a\\_b\\*c](https://a.example)"},
      {"empty text gives the sources line alone",
       "",
       {cite("https://a.example", 0, 1)},
       "Sources: [T](https://a.example)"},
      {"fence inside a list item ends at a blank line",
       "- ```\n  code\n\nafter",
       {cite("https://a.example", 14, 19)},
       "- ```\n  code\n\n[after](https://a.example)"},
      {"more citations than are held in place, out of order, one overlapping, one past the end",
       "a b c d e f g h i j",
       {cite("https://n.example/9", 18, 19), cite("https://n.example/8", 16, 17),
        cite("https://n.example/0", 0, 1), cite("https://n.example/1", 2, 5),
        cite("https://n.example/2", 4, 7, "CD"), cite("https://n.example/3", 6, 7),
        cite("https://n.example/4", 8, 9), cite("https://n.example/5", 10, 11),
        cite("https://n.example/6", 12, 13), cite("https://n.example/7", 14, 15),
        cite("https://n.example/x", 30, 31, "Far")},
       "[a](https://n.example/0) [b c](https://n.example/1) [d](https://n.example/3) "
       "[e](https://n.example/4) [f](https://n.example/5) [g](https://n.example/6) "
       "[h](https://n.example/7) [i](https://n.example/8) [j](https://n.example/9)\n\n"
       "Sources: [Far](https://n.example/x), [CD](https://n.example/2)"},
      {"fence inside a quote ends at a line without >",
       "> ```\n> x\nplain",
       {cite("https://a.example", 10, 15)},
       "> ```\n> x\n[plain](https://a.example)"},
  };
  // In the long row "b c" takes 2 to 5, so CD at 4 to 7 loses. The d at 6 is still linked, because
  // a span is tested against those placed and not against the losers. Sources then lists Far,
  // which could never be placed, before CD, which lost an overlap.
  for (const auto& c : cases) {
    EXPECT_EQ(cited(c.text, c.annotations), c.expected) << c.name;
  }
}

// The URL cleaner, the scheme test, the text escaper and the index conversion, each checked
// directly and not through a placed citation.
TEST(Citations, SanitizeAndEscape) {
  // Outer blanks are trimmed and the scheme keeps its case. Parentheses, inner blanks, angle
  // brackets and the backslash are percent-encoded, as they could end or break a markdown link
  // destination.
  EXPECT_EQ(sanitize_citation_url("  HTTPS://a.example/(x) <y>\\ "),
            "HTTPS://a.example/%28x%29%20%3Cy%3E%5C");
  // A control character rejects the whole URL instead of being encoded. The next line does the
  // same with U+0085, a control character that takes two bytes in UTF-8.
  EXPECT_FALSE(sanitize_citation_url("https://a.example/\x01"));
  EXPECT_FALSE(sanitize_citation_url("https://a.example/\xC2\x85x"));
  EXPECT_FALSE(sanitize_citation_url("mailto:x@y"));
  struct {
    const char* text;
    bool http;
  } schemes[] = {{"http://", true},   {"HtTpS://a", true}, {"https:/", false},
                 {"http:/x", false},  {"https//a", false}, {"httpx://a", false},
                 {"htt://a.b", false}, {"ftp://a.b", false}, {"", false}};
  for (const auto& c : schemes) {
    EXPECT_EQ(has_http_scheme(c.text), c.http) << c.text;
  }
  // A tab turns into a blank, the other control character into U+FFFD, angle brackets and the
  // ampersand into entities, and the exclamation mark gets a backslash.
  EXPECT_EQ(escape_link_text("a\tb\x01<>&!"), "a b\xEF\xBF\xBD&lt;&gt;&amp;\\!");
  // The first character takes two bytes, so index 1 is byte 2.
  EXPECT_EQ(char_index_to_byte_offset("\xC3\xA9x", 1), 2u);
  // The index equal to the character count is valid and gives the byte length, which lets a span
  // end at the end of the text. One more gives nothing.
  EXPECT_EQ(char_index_to_byte_offset("\xC3\xA9x", 2), 3u);
  EXPECT_FALSE(char_index_to_byte_offset("\xC3\xA9x", 3));
}

TEST(MarkdownRegions, BlocksAndSpans) {
  // Tests the first place where needle occurs, so a row needs a needle that does not occur earlier
  // in its text.
  auto code_at = [](std::string_view text, std::string_view needle) {
    const auto r = scan_markdown_regions(text);
    return r.in_code(text.find(needle));
  };
  // An indented line cannot interrupt a paragraph, so it goes on with "para" and is not code.
  EXPECT_FALSE(code_at("para\n    indented\n", "indented")) << "indented line after a paragraph";
  EXPECT_TRUE(code_at("para\n\n    indented\n", "indented")) << "after a blank line";
  // The unindented "lazy" starts a new paragraph, and the indented line after it belongs to that
  // paragraph.
  EXPECT_FALSE(code_at("para\n\n    code\nlazy\n    more\n", "more"))
      << "a paragraph line ends the indented block";
  EXPECT_TRUE(code_at("para\n\n    code\n\n    more\n", "more")) << "a blank line does not";
  EXPECT_TRUE(code_at("```\nplain\n```\n", "plain")) << "a paragraph-like line in a fence";
  EXPECT_FALSE(code_at("```\nx\n```\nplain `q` b\n", "b")) << "after the fence closes";
  EXPECT_TRUE(code_at("```\nx\n```\nplain `q` b\n", "q"));
  // A backtick in the info string means the line opens no fence, so x is ordinary text.
  EXPECT_FALSE(code_at("``` a`b\nx\n", "x")) << "backtick in the info string";
  EXPECT_TRUE(code_at("~~~ a`b\nx\n", "x")) << "tilde fences take backticks";
  // A code span closes only at a run of backticks as long as the one that opened it.
  EXPECT_FALSE(code_at("``a` b ```", "b")) << "two backticks closed by neither one nor three";
  EXPECT_TRUE(code_at("``a` b``", "b"));
  EXPECT_FALSE(code_at("\\`a` b", "a")) << "escaped backtick opens nothing";
  const auto open = scan_markdown_regions("text\n~~~~\ncode\n");
  // open_fence is dereferenced next, so the test has to stop here if it is empty.
  ASSERT_TRUE(open.open_fence);
  EXPECT_EQ(open.open_fence->ch, '~');
  // The real length is reported, not the minimum of three, since a closing fence must be at least
  // as long as the opening one.
  EXPECT_EQ(open.open_fence->length, 4u);
  EXPECT_FALSE(scan_markdown_regions("> ```\n> code\n").open_fence)
      << "nested fences are not reported";
  EXPECT_FALSE(scan_markdown_regions("```\ncode\n```\n").open_fence);
}

TEST(MarkdownRegions, ExistingLinks) {
  // Passes the URL both raw and cleaned. The cleaned form is dereferenced unchecked, so each URL
  // used here must be one the cleaner accepts.
  auto linked = [](std::string_view text, std::string_view url) {
    const auto r = scan_markdown_regions(text);
    return url_already_linked(text, r, url, *sanitize_citation_url(url));
  };
  // A title after the destination does not hide the link.
  EXPECT_TRUE(linked("[a](https://x.example/p \"title\")", "https://x.example/p"));
  // Angle brackets allow a raw blank in the destination. The next line matches the encoded form of
  // the same URL instead.
  EXPECT_TRUE(linked("[a](<https://x.example/a b>)", "https://x.example/a b"));
  EXPECT_TRUE(linked("[a](https://x.example/a%20b)", "https://x.example/a b"));
  // Neither an image nor a link inside a code span counts.
  EXPECT_FALSE(linked("![a](https://x.example/p)", "https://x.example/p"));
  EXPECT_FALSE(linked("`[a](https://x.example/p)`", "https://x.example/p"));
  // Reference labels match without regard to case or the width of white space, and empty brackets
  // take the link's own text as the label.
  EXPECT_TRUE(linked("[Foo  Bar][] and [x][foo bar]\n[FOO BAR]: https://x.example/p\n",
                     "https://x.example/p"));
  // A definition alone links nothing: some reference has to use its label.
  EXPECT_FALSE(linked("[x][other]\n[foo]: https://x.example/p\n", "https://x.example/p"));
  EXPECT_FALSE(linked("<https://x.example/a\\b>", "https://x.example/a\\b"));
  EXPECT_FALSE(linked("\\<https://x.example/p>", "https://x.example/p"));
  // The result counts the bytes up to and including the closing parenthesis, here blank, quoted
  // title, blank and parenthesis, 1 + 3 + 1 + 1 = 6.
  EXPECT_EQ(link_destination_tail(" 'x' )"), 6u);
  EXPECT_EQ(link_destination_tail(")rest"), 1u);
  // Text after the destination that is not a quoted title makes it no link at all.
  EXPECT_FALSE(link_destination_tail(" x)"));
}

}  // namespace
}  // namespace tallowby::proxy::converters
