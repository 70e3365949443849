/*
 * Follows a deep link from its entry points (a direct call, the arguments of a second start, the
 * open-url event) to the pending entry, the announcing event and the main window. A link that
 * cannot be parsed is parked too, as an error that carries its url, and the tests use this to tell
 * which link was taken. ShellFixture supplies the application, the event counts and the log lines.
 * Event counts add up within a test, so later checks work with totals or differences.
 */
#include "app/deeplink_entry.hpp"

#include <algorithm>

#include "app/lightweight_mode.hpp"
#include "app/shell_fixture.hpp"
#include "services/deeplink/pending_deeplink.hpp"

namespace tallowby::app {
namespace {

using testing::ShellFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This link names a provider but no app, so it has an accepted scheme and still fails to parse. It
// is then parked with its url, which pending_url can read.
constexpr const char* kLinkA = "quillmark-tallowby://v1/import?resource=provider&name=A";
constexpr const char* kLinkB = "tallowby://v1/import?resource=mcp&name=B";

// Gives an empty string both when nothing is pending and when the parked entry has no url, as with
// a link parsed into a request.
std::string pending_url(shell::Application& app) {
  auto entry = pending_deeplinks(app)->peek();
  if (!entry) {
    return "";
  }
  auto j = entry->to_json();
  return j["link"].value("url", "");
}

TEST(DeepLinkPrefix, OnlyTheProgramsSchemesAtTheVeryStart) {
  struct Case {
    const char* text;
    bool link;
  };
  const Case cases[] = {
      {"tallowby://v1/import?resource=provider", true},
      {"quillmark-tallowby://v1/import", true},
      {"TALLOWBY://v1/import", false},
      {"Quillmark-Tallowby://v1/import", false},
      {" tallowby://v1/import", false},
      {"--headless", false},
      {"https://example.com/?u=tallowby://x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_deep_link(c.text), c.link) << c.text;
  }
}

class DeepLinkEntry : public ShellFixture {};

TEST_F(DeepLinkEntry, UnparsedLinkIsParkedAsErrorAndAnnounced) {
  // A text with a foreign scheme returns false and raises no event, even though showing the window
  // was asked for.
  EXPECT_FALSE(handle_deep_link_url(*app_, "https://example.com", true, "get_current"));
  EXPECT_EQ(event_count(kDeepLinkPendingEvent), 0);

  EXPECT_TRUE(handle_deep_link_url(*app_, kLinkA, false, "get_current"));
  auto entry = pending_deeplinks(*app_)->peek();
  ASSERT_TRUE(entry.has_value());
  auto j = entry->to_json();
  EXPECT_EQ(j["link"]["kind"], "error");
  EXPECT_EQ(j["link"]["url"], kLinkA);
  EXPECT_EQ(j["link"]["error"], "无效输入: Missing 'app' parameter");
  EXPECT_EQ(event_count(kDeepLinkPendingEvent), 1);
  EXPECT_TRUE(logged("✓ Deep link URL detected from get_current: "));
  EXPECT_TRUE(logged("✗ Failed to parse deep link URL: "));
  // Not asked to show: the window stays hidden.
  EXPECT_FALSE(main_window()->is_visible());

  // Set beforehand so that the later check proves the flag was cleared and did not merely start
  // out false.
  ASSERT_TRUE(main_window()->set_skip_taskbar(true));
  EXPECT_TRUE(handle_deep_link_url(*app_, kLinkB, true, "on_open_url"));
  // Link A was parked just before, so this also shows that a newer link takes its place.
  EXPECT_EQ(pending_url(*app_), kLinkB);
  EXPECT_TRUE(main_window()->is_visible());
  EXPECT_TRUE(main_window()->is_focused());
  EXPECT_FALSE(main_window()->skip_taskbar());
  EXPECT_TRUE(logged("✓ Window shown and focused"));
}

TEST_F(DeepLinkEntry, ParsedLinkIsParkedAsItsRequest) {
  EXPECT_TRUE(handle_deep_link_url(
      *app_, "tallowby://v1/import?resource=skill&repo=acme/tools&name=ignored", false, "x"));
  auto entry = pending_deeplinks(*app_)->peek();
  ASSERT_TRUE(entry.has_value());
  // The name is missing from the request and logged as (none): for a skill link the parameter is
  // dropped without failing the parse.
  EXPECT_EQ(json::dump_compact(entry->to_json()["link"]),
            R"({"kind":"import","request":{"version":"v1","resource":"skill","repo":"acme/tools"}})");
  EXPECT_TRUE(logged("✓ Successfully parsed deep link: resource=skill, app=(none), name=(none)"));
}

TEST_F(DeepLinkEntry, LoggedLinksLoseTheirQueryAndUserInformation) {
  struct Case {
    const char* url;
    const char* logged;
  };
  // The query, the fragment and the user information must all go. The last case has a non-ASCII
  // host and port 99999, above the limit of 65535, so the removal must not depend on the link
  // being a valid URL.
  const Case cases[] = {
      {"tallowby://v1/import?resource=provider&apiKey=sk-secret-123456", "tallowby://v1/import"},
      {"tallowby://me:sk-secret-123456@v1/import#sk-secret-123456", "tallowby://v1/import"},
      {"quillmark-tallowby://me:sk-secret-123456@h\xC3\xB6st:99999/import",
       "quillmark-tallowby://h\xC3\xB6st:99999/import"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(handle_deep_link_url(*app_, c.url, false, "get_current")) << c.url;
    const std::string expected =
        std::string("✓ Deep link URL detected from get_current: ") + c.logged;
    // Kept in a variable so that the search result and end() belong to the same list.
    const auto all = lines();
    EXPECT_NE(std::ranges::find(all, expected), all.end()) << expected;
    // The refused link is shown back without the key as well.
    EXPECT_EQ(pending_url(*app_).find("sk-secret-123456"), std::string::npos) << c.url;
  }
  // Sweeps the whole log, since the key could also leak through the line that reports the parse
  // failure.
  for (const auto& l : lines()) {
    EXPECT_EQ(l.find("sk-secret-123456"), std::string::npos) << l;
  }
}

TEST_F(DeepLinkEntry, SecondStartTakesTheFirstLinkAndAlwaysShowsTheWindow) {
  // The program path and the option are passed over, and of the two links the first one wins with
  // a single event.
  handle_second_instance(*app_, {"/usr/bin/quillmark-tallowby", "--headless", kLinkA, kLinkB});
  EXPECT_EQ(pending_url(*app_), kLinkA);
  EXPECT_EQ(event_count(kDeepLinkPendingEvent), 1);
  EXPECT_TRUE(main_window()->is_visible());
  EXPECT_TRUE(logged("✓ Deep link URL detected from single_instance args: "));

  // Hidden again so that the window can only be visible below because the second call showed it.
  ASSERT_TRUE(main_window()->hide());
  handle_second_instance(*app_, {"/usr/bin/quillmark-tallowby"});
  EXPECT_TRUE(logged("ℹ No deep link URL found in args"));
  EXPECT_TRUE(main_window()->is_visible());
  // Still the one event from the first call, as a start without a link announces nothing.
  EXPECT_EQ(event_count(kDeepLinkPendingEvent), 1);
}

TEST_F(DeepLinkEntry, SecondStartInLightweightModeRecreatesTheWindowFirst) {
  ASSERT_TRUE(enter_lightweight_mode(*app_));
  ASSERT_EQ(main_window(), nullptr);
  on_second_instance(app_, {"quillmark-tallowby", kLinkB}, "/");
  // The callback may finish its work after returning, so the window and the link are each waited
  // for. The window can be visible before the link is parked.
  ASSERT_TRUE(eventually([&] { return main_window() && main_window()->is_visible(); }));
  EXPECT_FALSE(lightweight_mode_active());
  EXPECT_TRUE(eventually([&] { return pending_url(*app_) == kLinkB; }));
  EXPECT_TRUE(logged("=== Single Instance Callback Triggered ==="));
}

TEST_F(DeepLinkEntry, OpenUrlEventHandlesTheFirstLinkOfAnArray) {
  struct Case {
    const char* name;
    std::optional<json::Value> payload;
    bool handled;
  };
  // One entry that is not text rejects the whole array, even with a valid link ahead of it. The
  // accepted case comes last because the checks after the loop look at what it leaves behind.
  const Case cases[] = {
      {"no payload", std::nullopt, false},
      {"not an array", json::Value("tallowby://v1/import"), false},
      {"array with a non-text", json::Value::array({kLinkA, 5}), false},
      {"links", json::Value::array({"https://example.com", kLinkB, kLinkA}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events add up over the cases, so the difference is compared.
    long before = event_count(kDeepLinkPendingEvent);
    handle_open_url_event(*app_, shell::EventMessage{kOpenUrlEvent, c.payload});
    EXPECT_EQ(event_count(kDeepLinkPendingEvent) - before, c.handled ? 1 : 0);
  }
  EXPECT_EQ(pending_url(*app_), kLinkB);
  EXPECT_TRUE(main_window()->is_visible());
  // The logged number counts the whole array, including the https address that is skipped and the
  // link after the one handled.
  EXPECT_TRUE(logged("Received 3 URL(s)"));
}

}  // namespace
}  // namespace tallowby::app
