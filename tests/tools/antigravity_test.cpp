// Antigravity: the live import, the gateway target and patch, model options and effort names,
// desktop-entry discovery, the private terminal profile and the old shell wrapper's removal.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/use_future.hpp>
#include <fstream>

#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/database.hpp"
#include "live/json_edit.hpp"
#include "platform/credential_store.hpp"
#include "settings/settings_store.hpp"
#include "tool_test_files.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/gateway.hpp"
#include "tools/antigravity/install.hpp"
#include "tools/antigravity/terminal.hpp"
#include "tools/antigravity/wrapper.hpp"

namespace tallowby::tools::antigravity {
namespace {

namespace stdfs = std::filesystem;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

using tallowby::testing::write_text;

using tallowby::testing::mode_of;

using tallowby::testing::j;

// An override may name a folder inside .gemini; it is then lifted to .gemini itself, as
// /x/.gemini/config becomes /x/.gemini. Folders such as /x/other are kept as given.
TEST(AgyFolders, OverrideNormalisation) {
  struct Case {
    const char* override_dir;
    const char* root;
  };
  const Case cases[] = {{"/x/.gemini/antigravity-cli", "/x/.gemini"},
                        {"/x/.gemini/config", "/x/.gemini"},
                        {"/x/.gemini/antigravity", "/x/.gemini"},
                        {"/x/Antigravity-CLI", "/x/Antigravity-CLI"},
                        {"/x/other", "/x/other"}};
  for (const auto& c : cases) {
    // "/h" is the home folder. It must not show up in these results, since an override takes its
    // place.
    EXPECT_EQ(agy_config_dir(normalize_agy_config_dir_override(stdfs::path(c.override_dir)), "/h"),
              c.root)
        << c.override_dir;
  }
  EXPECT_EQ(agy_config_dir(std::nullopt, "/h"), "/h/.gemini");
  EXPECT_EQ(agy_profile_folder_name("card1"), "card1");
  // An id with characters unfit for a folder name is reduced to the fit ones, followed by a dash
  // and 16 more characters: "my card!" gives "mycard-" (7) plus 16, so 23 in all. The suffix keeps
  // it apart from a card whose id is plainly "mycard".
  const std::string derived = agy_profile_folder_name("my card!");
  EXPECT_EQ(derived.substr(0, 7), "mycard-");
  EXPECT_EQ(derived.size(), 7u + 16u);
  // Length counts as well as the characters: 65 plain letters are not used as they stand.
  EXPECT_NE(agy_profile_folder_name(std::string(65, 'a')), std::string(65, 'a'));
  EXPECT_EQ(agy_profile_folder_name("").size(), 17u);
  // Dots and slashes in an id must not move the profile; it stays a direct child of /app/agy.
  EXPECT_EQ(agy_profile_dir("/app", "../..").parent_path(), "/app/agy");
}

// An enabled gateway in config.json is turned back into card settings; otherwise the model in the
// CLI's settings.json is used, and with neither file there is an error. "enabled" must be the
// boolean true, so the text "true" falls back to settings.json. A config.json that does not parse
// is an error and does not fall back.
TEST(AgyLive, ReadsGatewayElseCliSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> config_json;
    std::optional<std::string> settings_json;
    std::string expected;  // compact JSON, or "error:<key or text>"
  };
  // In the long genai row the key header is dropped, since agy_gateway_target adds it again when
  // the card is written; under openai it is kept as an ordinary header. Model ids are trimmed. The
  // limits 0 and 1.5 and the false flag are left out, so m1 keeps two options and m2, with nothing
  // left, gets no modelOptions entry.
  const Case cases[] = {
      {"key and url only", R"({"gateway":{"enabled":true,"apiKey":" k ","url":"https://u"}})",
       std::nullopt,
       R"({"env":{"GEMINI_API_KEY":"k","GOOGLE_GEMINI_BASE_URL":"https://u"},"config":{}})"},
      {"enabled as a string falls back", R"({"gateway":{"enabled":"true","apiKey":"k"}})",
       R"({"model":"gemini-x"})", R"({"env":{},"config":{"model":{"name":"gemini-x"}}})"},
      {"no model in settings", std::nullopt, R"({"theme":1})",
       R"({"env":{},"config":{"model":{"name":null}}})"},
      {"nothing at all", std::nullopt, std::nullopt, "error:agy.config.missing"},
      {"broken gateway file", "{", R"({})", "error:Invalid agy config.json"},
      {"genai drops its own key header, models and options",
       R"({"gateway":{"enabled":true,"apiKey":"k","customHeaders":{"X-Goog-Api-Key":"k","x-a":"1"}},
           "models":{"defaultModelId":"m1","list":[{"modelId":" m1 ","maxTokens":0,"maxOutputTokens":5,
           "supportsImages":false,"supportsThinking":true},{"modelId":"m2","maxTokens":1.5}]},
           "caCertPath":" /ca.pem "})",
       std::nullopt,
       R"({"env":{"GEMINI_API_KEY":"k"},"config":{},"gateway":{"customHeaders":{"x-a":"1"},)"
       R"("models":["m1","m2"],"modelOptions":{"m1":{"maxOutputTokens":5,"supportsThinking":true}},)"
       R"("defaultModel":"m1","caCertPath":"/ca.pem"}})"},
      {"openai keeps the key header",
       R"({"gateway":{"enabled":true,"apiKey":"k","wireProtocol":"openai","customHeaders":{"x-goog-api-key":"k"}}})",
       std::nullopt,
       R"({"env":{"GEMINI_API_KEY":"k"},"config":{},"gateway":{"wireProtocol":"openai","customHeaders":{"x-goog-api-key":"k"}}})"},
      {"defaultModelId without models is ignored",
       R"({"gateway":{"enabled":true,"apiKey":"k"},"models":{"defaultModelId":"m"}})", std::nullopt,
       R"({"env":{"GEMINI_API_KEY":"k"},"config":{}})"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that a file written for one row cannot answer for the next.
    TempDir dir;
    const stdfs::path root = dir.path() / ".gemini";
    // A row without text writes no file at all, which is a different case from a file holding an
    // empty object.
    if (c.config_json) {
      write_text(agy_config_json_path(root), *c.config_json);
    }
    if (c.settings_json) {
      write_text(agy_settings_json_path(root), *c.settings_json);
    }
    auto out = agy_read_live(root);
    if (c.expected.starts_with("error:")) {
      ASSERT_FALSE(out) << c.name;
      // Cuts off the six characters of "error:".
      const std::string want = c.expected.substr(6);
      // The row may name an error key or the start of its text. A prefix is enough, so whatever
      // follows it may vary.
      EXPECT_TRUE(out.error().key == want || out.error().text.starts_with(want))
          << c.name << ": " << out.error().display();
    } else {
      ASSERT_TRUE(out) << c.name << ": " << out.error().display();
      // Comparing dumped text and not values makes the order of the keys part of the check.
      EXPECT_EQ(json::dump_compact(*out), c.expected) << c.name;
    }
  }
}

TEST(AgyLive, ProviderEnvQuestions) {
  auto env = agy_provider_env(j(R"({"env":{"GEMINI_API_KEY":" k ","GEMINI_MODEL":"g"},
                                    "config":{"model":{"name":" "}}})"));
  // The key comes back untrimmed, so a caller that needs it clean has to trim it.
  EXPECT_EQ(env.api_key, " k ");
  // The blank name under config.model decides, and GEMINI_MODEL does not step in for it.
  EXPECT_EQ(env.model, std::nullopt);
  // A model alone already counts as a gateway value, with no key or address beside it.
  EXPECT_TRUE(agy_settings_has_gateway_values(j(R"({"env":{"GEMINI_MODEL":"g"}})")));
  // A key made of spaces counts as no key.
  EXPECT_FALSE(agy_settings_has_api_key(j(R"({"env":{"GEMINI_API_KEY":"  "}})")));
}

TEST(AgyGateway, BaseUrlsProtocolsAndHeaders) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c :
       {Case{"https://h/v1beta/", "https://h"}, Case{"https://h/v1/v1beta", "https://h/v1"},
        Case{"https://h/api", "https://h/api"}, Case{" https://h/v1// ", "https://h"}}) {
    EXPECT_EQ(normalize_gateway_base_url(c.in), c.out) << c.in;
  }
  // The card brings its own key header in capitals. Header names match without regard to case, so
  // the value "mine" stays and no second x-goog-api-key with "k" is added. With no address on the
  // card, Google's public endpoint is filled in.
  auto genai = agy_gateway_target(
      j(R"({"env":{"GEMINI_API_KEY":"k"},"gateway":{"customHeaders":{"X-GOOG-API-KEY":"mine"}}})"),
      false);
  EXPECT_EQ(json::dump_compact(genai.config["gateway"]),
            R"({"enabled":true,"url":"https://generativelanguage.googleapis.com","apiKey":"k",)"
            R"("wireProtocol":"genai","customHeaders":{"X-GOOG-API-KEY":"mine"}})");
  // Without a header of its own, a genai card gets x-goog-api-key made from its API key.
  auto plain = agy_gateway_target(j(R"({"env":{"GEMINI_API_KEY":"k"}})"), false);
  EXPECT_EQ(plain.config["gateway"]["customHeaders"], j(R"({"x-goog-api-key":"k"})"));
  // Names and values are trimmed; a blank name, a blank value and a non-text value drop out.
  const json::Value padded = j(
      R"({"env":{"GEMINI_API_KEY":"k"},"gateway":{"customHeaders":{" X-Team ":" blue ",)"
      R"("  ":"v","X-Blank":"  ","X-Num":3,"X-On":true}}})");
  EXPECT_EQ(json::dump_compact(agy_gateway_target(padded, false).config["gateway"]["customHeaders"]),
            R"({"X-Team":"blue","x-goog-api-key":"k"})");
  const std::vector<std::pair<std::string, std::string>> listed = {{"X-Team", "blue"}};
  // gateway_custom_headers gives only what the card lists. The key header seen just above is added
  // later, by agy_gateway_target.
  EXPECT_EQ(gateway_custom_headers(padded), listed);
  auto openai = agy_gateway_target(
      j(R"({"env":{"GEMINI_API_KEY":"k"},"gateway":{"wireProtocol":"openai"}})"), false);
  // The key header belongs to genai, so an openai card without headers has no customHeaders object
  // at all.
  EXPECT_FALSE(openai.config["gateway"].contains("customHeaders"));
  // The second argument marks an official card. Its target is empty even though a key is present;
  // agy_config_patch then takes the gateway out of the file.
  auto official = agy_gateway_target(j(R"({"env":{"GEMINI_API_KEY":"k"}})"), true);
  EXPECT_TRUE(official.config.empty());
}

// One model with effort variants becomes several list entries, one per effort. The flag picks how
// the effort is put into the id: "@effort-high" when true, "-high" when false.
TEST(AgyGateway, ModelOptionsAndEffortNames) {
  const json::Value gateway = j(R"j({"models":["gemini-4-neon"," gemini-4-neon ",7,"m2"],
      "defaultModel":"gemini-4-neon",
      "modelOptions":{"gemini-4-neon":{"displayName":"Neon (High)","effortVariants":["high","low","max"],
                                       "defaultEffort":"max","supportsImages":true},
                      "m2":{"maxOutputTokens":8192}}})j");
  // The repeated name merges after trimming and the number 7 is dropped. Of the variants high, low
  // and max, only low and high come out, in that order, so the default "max" ends up as high. The
  // "(High)" in the display name is replaced for the low entry, not added to. m2 loses its output
  // limit, which has no context window beside it.
  auto effort = agy_model_options(&gateway, true);
  ASSERT_TRUE(effort);
  EXPECT_EQ(
      json::dump_compact(*effort),
      R"j({"defaultModelId":"gemini-4-neon@effort-high","list":[)j"
      R"j({"modelId":"gemini-4-neon@effort-low","displayName":"Neon (Low)","supportsImages":true},)j"
      R"j({"modelId":"gemini-4-neon@effort-high","displayName":"Neon (High)","supportsImages":true},)j"
      R"j({"modelId":"m2"}]})j");
  auto dash = agy_model_options(&gateway, false);
  EXPECT_EQ((*dash)["defaultModelId"], "gemini-4-neon-high");
  EXPECT_EQ((*dash)["list"][0]["modelId"], "gemini-4-neon-low");

  auto models = agy_gateway_models(json::Value{{"gateway", gateway}});
  ASSERT_TRUE(models);
  EXPECT_EQ((*models)["models"][0]["name"], "models/gemini-4-neon@effort-low");
  // Index 2, because the two effort entries of the first model come before m2.
  EXPECT_EQ((*models)["models"][2]["name"], "models/m2");
  EXPECT_EQ((*models)["models"][2].contains("outputTokenLimit"), false);

  struct Split {
    const char* name;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  // The split is made at the last marker, so "a@effort-low@effort-high" gives "a@effort-low" and
  // "high". The short form "@high" is read too. An unknown level or nothing in front of the marker
  // gives no parts.
  const Split splits[] = {{"gemini-4-neon@effort-high", std::pair{"gemini-4-neon", "high"}},
                          {"gemini-4-neon@high", std::pair{"gemini-4-neon", "high"}},
                          {"gemini-4-neon@effort-ultra", std::nullopt},
                          {"a@effort-low@effort-high", std::pair{"a@effort-low", "high"}},
                          {"@effort-high", std::nullopt},
                          {"plain", std::nullopt}};
  for (const auto& s : splits) {
    EXPECT_EQ(agy_model_effort(s.name), s.parts) << s.name;
  }
  // This counts the levels of the model itself, not the variants a card selected.
  EXPECT_EQ(agy_model_effort_levels("gemini-4-neon", true).size(), 3u);
  EXPECT_EQ(agy_known_model_options("gemini-4-argon").value()["maxOutputTokens"], 32768);
}

// The patch gets the target the last card wrote and the one to write now. It needs the first to
// tell the card's own values from the user's: caCertPath goes because the file still holds the old
// card's /old.pem.
TEST(AgyGateway, ConfigPatchReplacesOnlyWhatTheCardOwned) {
  const std::string live =
      R"({"gateway":{"enabled":true},"models":{"list":[]},"caCertPath":"/old.pem","theme":"dark"})";
  // Stands for the card that was applied before; its certificate path equals the one in the live
  // text.
  auto previous = agy_gateway_target(
      j(R"({"env":{"GEMINI_API_KEY":"a"},"gateway":{"caCertPath":"/old.pem"}})"), false);
  auto next = agy_gateway_target(j(R"({"env":{"GEMINI_API_KEY":"b"}})"), false);
  auto out = live::patch_json_text(agy_config_patch(&previous, next), "config.json", live);
  ASSERT_TRUE(out);
  json::Value v = *json::parse(*out);
  EXPECT_FALSE(v.contains("caCertPath"));
  // The next card lists no models, so the old list must go too, or agy would keep offering models
  // of a card no longer in use.
  EXPECT_FALSE(v.contains("models"));
  EXPECT_EQ(v["gateway"]["apiKey"], "b");
  EXPECT_EQ(v["theme"], "dark");
  // A certificate path the user changed stays; the official card takes gateway and models only.
  const std::string edited = R"({"gateway":{},"models":{},"caCertPath":"/mine.pem","theme":1})";
  auto official = live::patch_json_text(agy_config_patch(&previous, agy_gateway_target({}, true)),
                                        "config.json", edited);
  EXPECT_EQ(json::dump_compact(*json::parse(*official)), R"({"caCertPath":"/mine.pem","theme":1})");
}

// The proxy target keeps the card's protocol and model list but swaps address and key, so the real
// key "k" is not written to the file.
TEST(AgyGateway, ProxyGatewayCarriesEffortModelsOnlyForOpenai) {
  const json::Value card = j(R"({"env":{"GEMINI_API_KEY":"k"},
      "gateway":{"wireProtocol":"openai","models":["gemini-4-argon"],
                 "modelOptions":{"gemini-4-argon":{"effortVariants":["low","max"]}}}})");
  auto proxy = agy_proxy_gateway(agy_gateway_target(card, false), "http://127.0.0.1:15721/",
                                 "PROXY_MANAGED");
  EXPECT_EQ(json::dump_compact(proxy.config["gateway"]),
            R"({"enabled":true,"url":"http://127.0.0.1:15721/agy","apiKey":"PROXY_MANAGED",)"
            R"("wireProtocol":"openai"})");
  // No default effort is set on the card, and the default model becomes its low variant.
  EXPECT_EQ(proxy.config["models"]["defaultModelId"], "gemini-4-argon@effort-low");
  // Extra models go behind the card's own, which leaves the default model and the order of the
  // list as they were.
  append_agy_openai_models(proxy.config, {j(R"({"modelId":"extra"})")});
  EXPECT_EQ(proxy.config["models"]["list"].back()["modelId"], "extra");

  auto genai = agy_proxy_gateway(agy_gateway_target(j(R"({"env":{"GEMINI_API_KEY":"k"}})"), false),
                                 "http://h", "PROXY_MANAGED");
  EXPECT_FALSE(genai.config.contains("models"));
  EXPECT_EQ(genai.config["gateway"]["wireProtocol"], "genai");
}

TEST(AgyAdmin, FirstXdgFolderHoldingTheFileDecides) {
  TempDir home;
  // Puts the search for /etc/xdg under the temporary home, as the path expected below shows, so
  // the machine's own admin settings play no part.
  ScopedEnv env{"TALLOWBY_TEST_HOME", home.path().string()};
  const auto file = home.path() / "etc" / "xdg" / "Antigravity" / "admin_settings.json";
  EXPECT_EQ(agy_admin_settings_path(home.path()), std::nullopt);
  // The text "true" does not switch the gateway on; as in the live import, only the boolean does.
  write_text(file, R"({"gateway":{"enabled":"true"}})");
  EXPECT_EQ(agy_admin_settings_path(home.path()), std::nullopt);
  write_text(file, R"({"gateway":{"enabled":true}})");
  EXPECT_EQ(agy_admin_settings_path(home.path()), file);
}

// Applies a gateway card and then the official one to the same file. The user's text must come
// back byte for byte, with its two-space indent and final newline.
TEST(AgyLiveWrite, GatewayCardThenOfficialThroughTheJournal) {
  TempDir home;
  ScopedEnv env{"TALLOWBY_TEST_HOME", home.path().string()};
  settings::testing::reset_settings_cell();
  settings::SettingsStore store(std::make_shared<platform::FakeCredentialStore>());
  auto db = *database::Database::open_in_memory();
  const auto root = home.path() / ".gemini";
  const auto file = agy_config_json_path(root);
  write_text(file, "{\n  \"theme\": \"dark\"\n}\n");
  const auto state = home.path() / ".quillmark-tallowby";
  auto card = agy_gateway_target(
      j(R"({"env":{"GEMINI_API_KEY":"k"},"gateway":{"caCertPath":"/ca.pem"}})"), false);
  // No previous target: nothing in the file belongs to a card yet.
  ASSERT_TRUE(write_agy_live_files(db, state, "apply",
                                   {agy_config_live_edit(file, std::nullopt, card)}, {}));
  json::Value written = *json::parse(read_file(file));
  EXPECT_EQ(written["gateway"]["apiKey"], "k");
  EXPECT_EQ(written["caCertPath"], "/ca.pem");
  // The first card is passed as the previous target, so its certificate path is known as the
  // card's and taken out along with the gateway.
  ASSERT_TRUE(write_agy_live_files(
      db, state, "apply", {agy_config_live_edit(file, card, agy_gateway_target({}, true))}, {}));
  EXPECT_EQ(read_file(file), "{\n  \"theme\": \"dark\"\n}\n");
  settings::testing::reset_settings_cell();
}

// A display name may be "Antigravity" alone, or followed by "Desktop" or a version with or without
// "v". Another word after it, as in "Antigravity Tools", means a different program.
TEST(AgyDesktop, DisplayNamesVersionsAndIcons) {
  struct Name {
    const char* name;
    bool matches;
  };
  for (const Name& n : {Name{"Antigravity", true}, Name{"antigravity 1.4.2", true},
                        Name{"Antigravity Desktop", true}, Name{"Antigravity v2.0", true},
                        Name{"Antigravity Tools", false}, Name{"Antigravity-2", false}}) {
    EXPECT_EQ(agy_display_name_matches(n.name), n.matches) << n.name;
  }
  // The version is read out of the entry's display name; the remaining fields stay empty here.
  EXPECT_EQ(agy_entry_version({"Antigravity 1.4.2", {}, {}, {}}), "1.4.2");
  EXPECT_EQ(agy_entry_version({"Antigravity Desktop", {}, {}, {}}), std::nullopt);
  EXPECT_EQ(normalize_agy_version("v1.2"), "1.2");
  // Text without a version number gives none, not an error.
  EXPECT_EQ(normalize_agy_version("beta"), std::nullopt);

  TempDir dir;
  // First the folders searched for desktop entries, then the default install folders.
  AgyDesktopSearch search{{dir.path() / "apps"}, {dir.path() / "opt" / "Antigravity"}};
  const stdfs::path app = dir.path() / "inst";
  write_text(app / "antigravity", "bin");
  // Icon and Exec both lead to the same program, with Exec quoted and followed by the %U field
  // code. The second group repeats Name to check that only the [Desktop Entry] group counts.
  write_text(search.application_dirs[0] / "antigravity.desktop",
             "[Desktop Entry]\nName=Antigravity 1.4.2\nIcon=" + (app / "antigravity").string() +
                 "\nExec=\"" + (app / "antigravity").string() + "\" %U\n[Other]\nName=x\n");
  EXPECT_EQ(find_agy_desktop(search), (AgyDesktopInstall{app / "antigravity", "1.4.2"}));
  // The version in the entry's name is left out of the comparison, so "Antigravity 1.4.2" answers
  // for "Antigravity", but not for "Antigravity Desktop".
  EXPECT_TRUE(uninstall_entry_present(search, "Antigravity"));
  EXPECT_FALSE(uninstall_entry_present(search, "Antigravity Desktop"));

  // A folder with resources/app/product.json is refused; the default folder wins without a
  // version since the entry had candidates.
  write_text(app / "resources" / "app" / "product.json", "{}");
  write_text(search.default_folders[0] / "antigravity", "bin");
  EXPECT_EQ(find_agy_desktop(search),
            (AgyDesktopInstall{search.default_folders[0] / "antigravity", std::nullopt}));
}

// Of three files named agy, the first two must be passed over: one carries the wrapper marker near
// its start, one has no execute permission. The search goes on after each, in the order of the
// folders.
TEST(AgyCli, SkipsTheWrapperAndNonExecutables) {
  TempDir dir;
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "b";
  const auto c = dir.path() / "c";
  write_text(a / "agy", "#!/bin/sh\n# tallowby-agy-wrapper\n");
  write_text(b / "agy", "not executable");
  // Here the marker comes after 300 other characters, too far in to count, so the file is taken as
  // a real agy.
  write_text(c / "agy", std::string(300, '#') + "tallowby-agy-wrapper");
  // b is left out, which keeps its file non-executable.
  for (const auto& d : {a, c}) {
    stdfs::permissions(d / "agy", stdfs::perms::owner_all);
  }
  EXPECT_EQ(find_agy_in({a, b, c}), c / "agy");
  // The folders of PATH come first, in their own order, so the user's choice there beats the fixed
  // places behind them.
  auto dirs = agy_cli_search_dirs("/p1:/p2", "/h", "/data");
  EXPECT_EQ(dirs, (std::vector<stdfs::path>{"/p1", "/p2", "/h/.local/bin", "/data/agy/bin",
                                            "/h/.gemini/bin"}));
}

// The next look finds an agy installed since the last one; it runs on a blocking worker.
TEST(AgyCli, RedetectFindsAnInstallMadeSinceTheLastLook) {
  TempDir home;
  ScopedEnv test_home{"TALLOWBY_TEST_HOME", home.path().string()};
  // PATH names a folder that is not created, so an agy installed on the machine cannot be found
  // through it.
  ScopedEnv path{"PATH", (home.path() / "bin").string()};
  runtime::Runtime rt(1, 1);
  // get() blocks the test's thread until the coroutine ends, so the coroutine has to run on the
  // runtime's own threads.
  auto look = [&] {
    return boost::asio::co_spawn(rt.io(), redetect_agy_install(rt), boost::asio::use_future).get();
  };
  auto before = look();
  ASSERT_TRUE(before) << before.error().display();
  // Finding nothing is a success that holds no path; an error would mean the look itself failed.
  EXPECT_EQ(*before, std::nullopt);
  const auto agy = home.path() / ".local" / "bin" / "agy";
  write_text(agy, "#!/bin/sh\n");
  // Without the execute permission the file would be skipped, as the test above shows.
  stdfs::permissions(agy, stdfs::perms::owner_all);
  // Same process and same runtime as the first look, so an answer remembered from then would fail
  // here.
  auto after = look();
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(*after, agy);
}

// Sets up a user's .gemini folder and a separate app folder. plan() asks for the terminal
// environment of one card, which builds that card's private profile under the app folder; calling
// it again updates the same profile.
class AgyProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(real_ / "config.json", R"({"theme":"dark","gateway":{"enabled":false}})");
    write_text(real_ / "mcp.json", "{}");
    stdfs::create_directories(real_ / "skills");
    write_text(root_ / "antigravity-cli" / "settings.json", R"({"model":"x"})");
  }
  models::Provider card() {
    models::Provider p;
    // An id with slashes and dots, so the profile folder gets a derived name. profile() repeats
    // this text and must be changed together with it.
    p.id = "card/../1";
    p.name = "Card";
    p.settings_config = j(R"({"env":{"GEMINI_API_KEY":"card-key"}})");
    return p;
  }
  Result<AgyTerminalPlan> plan() { return agy_terminal_env(card(), {root_, std::nullopt, app_}); }
  stdfs::path profile() { return agy_profile_dir(app_, "card/../1"); }

  TempDir dir_;
  // This path and the two below build on the members before them, so the order of declaration
  // matters.
  stdfs::path root_ = dir_.path() / ".gemini";
  stdfs::path real_ = root_ / "config";
  stdfs::path app_ = dir_.path() / "app";
};

// The profile mirrors the user's config folder with links, so the user's skills and tools stay
// shared. config.json is the exception: it is a real file that joins the user's content with the
// card's gateway.
TEST_F(AgyProfile, LinksMadeRepointedAndPruned) {
  auto first = plan();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->private_profile);
  EXPECT_EQ(first->gemini_dir, profile());
  EXPECT_EQ(first->env_remove.size(), 8u);
  EXPECT_EQ(profile().parent_path(), app_ / "agy");
  const auto mirror = profile() / "config";
  EXPECT_EQ(stdfs::read_symlink(mirror / "skills"), real_ / "skills");
  EXPECT_EQ(stdfs::read_symlink(mirror / "mcp.json"), real_ / "mcp.json");
  EXPECT_FALSE(stdfs::is_symlink(mirror / "config.json"));
  json::Value gateway = *json::parse(read_file(mirror / "config.json"));
  EXPECT_EQ(gateway["gateway"]["apiKey"], "card-key");
  EXPECT_EQ(gateway["theme"], "dark");
  // The file holds the card's key, so only its owner may read it.
  EXPECT_EQ(mode_of(mirror / "config.json"), 0600u);
  EXPECT_EQ(mode_of(profile() / "antigravity-cli" / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(profile()), 0700u);
  // The CLI settings start empty: the user's {"model":"x"} is not carried over to the card's
  // terminal.
  EXPECT_EQ(read_file(profile() / "antigravity-cli" / "settings.json"), "{}");

  // The user removes a folder, adds one, and a link points elsewhere.
  stdfs::remove_all(real_ / "skills");
  stdfs::create_directories(real_ / "plugins");
  stdfs::remove(mirror / "mcp.json");
  stdfs::create_symlink(dir_.path() / "elsewhere", mirror / "mcp.json");
  // The second run brings the mirror in line with the folder: the link to the removed folder goes,
  // the new folder gets one, and the link pointing elsewhere is set right.
  ASSERT_TRUE(plan());
  // symlink_status looks at the link itself. A plain exists() follows it and would report a
  // leftover dangling link as absent, hiding the failure.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(mirror / "skills")));
  EXPECT_EQ(stdfs::read_symlink(mirror / "plugins"), real_ / "plugins");
  EXPECT_EQ(stdfs::read_symlink(mirror / "mcp.json"), real_ / "mcp.json");
}

// Covers a profile whose entries were changed by hand between two runs.
TEST_F(AgyProfile, ConfigJsonLinkIsNeverWrittenThroughAndRealFilesStay) {
  ASSERT_TRUE(plan());
  const auto mirror = profile() / "config";
  stdfs::remove(mirror / "config.json");
  // Writing through this link would put the card's gateway and key into the user's own
  // config.json. The link has to be replaced by a real file instead.
  stdfs::create_symlink(real_ / "config.json", mirror / "config.json");
  stdfs::remove(mirror / "mcp.json");
  // A real file in place of a link is somebody's content, so the next run must leave it alone and
  // not put the link back.
  write_text(mirror / "mcp.json", "my own");
  ASSERT_TRUE(plan());
  EXPECT_EQ(read_file(real_ / "config.json"), R"({"theme":"dark","gateway":{"enabled":false}})");
  EXPECT_FALSE(stdfs::is_symlink(mirror / "config.json"));
  EXPECT_EQ((*json::parse(read_file(mirror / "config.json")))["gateway"]["apiKey"], "card-key");
  EXPECT_EQ(read_file(mirror / "mcp.json"), "my own");
}

TEST_F(AgyProfile, CardsWithoutKeyAndBadSettings) {
  auto official = card();
  official.category = "official";
  // The leftover key and address must not turn an official card into a gateway card.
  official.settings_config =
      j(R"({"env":{"GEMINI_API_KEY":"stale","GOOGLE_GEMINI_BASE_URL":"u"}})");
  write_text(real_ / "config.json", R"({"gateway":{"enabled":true}})");
  // An official login uses the user's own folder. With a gateway switched on there it would go
  // through that gateway, so the plan is refused.
  auto refused = agy_terminal_env(official, {root_, std::nullopt, app_});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "agy.terminal.gateway_active");
  EXPECT_NE(refused.error().en.find("\"Card\""), std::string::npos);
  write_text(real_ / "config.json", "{}");
  // With the gateway gone the plan points at the user's own folder, and no private profile is
  // made.
  auto plain = agy_terminal_env(official, {root_, root_, app_});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->private_profile);
  EXPECT_EQ(plain->gemini_dir, root_);

  struct Case {
    const char* settings;
    const char* error;
  };
  for (const Case& c :
       {Case{R"({"env":{"GOOGLE_GEMINI_BASE_URL":"u","GEMINI_API_KEY":" "}})",
             "Gemini config missing required field: GEMINI_API_KEY"},
        Case{R"({"env":{"GEMINI_API_KEY":"a\nb"}})",
             "Antigravity credentials, endpoint and model must be single-line values"},
        Case{R"({"env":{"GEMINI_API_KEY":"a","GEMINI_MODEL":5}})",
             "Antigravity credentials, endpoint and model must be strings"}}) {
    // A fresh copy of the key card for each row, with only the settings replaced.
    auto p = card();
    p.settings_config = j(c.settings);
    auto out = agy_terminal_env(p, {root_, std::nullopt, app_});
    ASSERT_FALSE(out) << c.settings;
    // Some errors carry their English in en and others only in text, so either may match.
    EXPECT_TRUE(out.error().en == c.error || out.error().text == c.error) << c.settings;
  }
  // Neither the refused plans nor the official one left a profile folder behind, so the checks
  // come before anything is written.
  EXPECT_FALSE(stdfs::exists(profile()));
}

// The wrapper consists of a script, an env file and a marked block in the shell start-up files.
// Removal takes out all three and keeps what the user wrote around the blocks.
TEST(AgyWrapper, RemovesBlocksOnceOrTwiceAndIsIdempotent) {
  TempDir dir;
  const auto home = dir.path() / "home";
  // The apostrophe in the path tests the quoting: inside single quotes a shell needs it written as
  // '\'' and the block must contain exactly that.
  const auto cli = home / ".gemini" / "it's" / "antigravity-cli";
  write_text(cli / "bin" / "agy", "#!/bin/sh\n# tallowby-agy-wrapper\n");
  write_text(cli / "env", "# tallowby agy wrapper\nexport X=1\n");
  const std::string block = agy_wrapper_block(cli / "bin");
  EXPECT_NE(block.find("it'\\''s"), std::string::npos);
  // This file holds nothing but the block, so after the removal it is deleted and not left empty.
  write_text(home / ".zshrc", block);
  // The block appears twice, and both copies must go while lines a, b and c stay.
  write_text(home / ".bashrc", "a\n" + block + "b\n" + block + "c\n");
  write_text(home / ".profile", "untouched\n");

  auto first = remove_agy_shell_wrapper(cli, home);
  ASSERT_TRUE(first) << first.error().display();
  // True says that something was removed. The second run below finds nothing and returns false, so
  // running it again does no harm.
  EXPECT_TRUE(*first);
  EXPECT_FALSE(stdfs::exists(cli / "bin"));
  EXPECT_FALSE(stdfs::exists(cli / "env"));
  EXPECT_FALSE(stdfs::exists(home / ".zshrc"));
  EXPECT_EQ(read_file(home / ".bashrc"), "a\nb\nc\n");
  EXPECT_EQ(read_file(home / ".profile"), "untouched\n");

  auto second = remove_agy_shell_wrapper(cli, home);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(home / ".bashrc"), "a\nb\nc\n");

  // As in the CLI search, a marker 300 characters in does not make the file a wrapper. The call
  // succeeds and leaves the file in place.
  write_text(cli / "bin" / "agy", std::string(300, ' ') + "tallowby-agy-wrapper");
  ASSERT_TRUE(remove_agy_shell_wrapper(cli, home));
  EXPECT_TRUE(stdfs::exists(cli / "bin" / "agy"));
}

}  // namespace
}  // namespace tallowby::tools::antigravity
