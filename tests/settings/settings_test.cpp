// The settings record's JSON form: defaults, reading rules and errors, written forms.

#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_json.hpp"

namespace tallowby::settings {
namespace {

std::vector<std::string> keys_of(const json::Value& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    out.push_back(it.key());
  }
  return out;
}

TEST(AppSettingsRecord, EmptyObjectIsTheDefaultAndWritesTheAlwaysKeysInOrder) {
  auto read = app_settings_from_text("{}");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, AppSettings{});
  EXPECT_TRUE(read->codex_quota_protection.enabled);
  EXPECT_EQ(read->codex_quota_protection.five_hour_threshold, 95);
  EXPECT_EQ(read->codex_quota_protection.weekly_threshold, 98);

  const std::vector<std::string> expected = {"showInTray",
                                             "minimizeToTrayOnClose",
                                             "useAppWindowControls",
                                             "enableClaudePluginIntegration",
                                             "copilotVscode",
                                             "skipClaudeOnboarding",
                                             "launchOnStartup",
                                             "silentStartup",
                                             "lightweightMode",
                                             "enableLocalProxy",
                                             "enableStackMode",
                                             "sessionAutoSyncEnabled",
                                             "sessionContentSearchEnabled",
                                             "enableFailoverToggle",
                                             "showProfileSwitcher",
                                             "showProviderSearch",
                                             "checkToolUpdatesOnStartup",
                                             "autoUpdateEnabled",
                                             "nativeTrayMenu",
                                             "preserveCodexOfficialAuthOnSwitch",
                                             "codexQuotaProtection",
                                             "codexProxyWithoutOfficialLogin",
                                             "unifyCodexSessionHistory",
                                             "codexStackClassicTools",
                                             "skillSyncMethod",
                                             "skillStorageLocation"};
  const std::string pretty = app_settings_to_pretty(*read);
  EXPECT_EQ(keys_of(parse_json(pretty)), expected);
  EXPECT_EQ(pretty.find('\n'), 1u) << "pretty form starts with a brace on its own line";
  EXPECT_NE(pretty.back(), '\n');
  EXPECT_NE(
      pretty.find("\n  \"copilotVscode\": {\n    \"enabled\": false,\n    \"targets\": []\n  },"),
      std::string::npos)
      << pretty;
  EXPECT_EQ(app_settings_to_compact(*read).find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(parse_json(app_settings_to_compact(*read)), parse_json(pretty));
}

TEST(AppSettingsRecord, EmptyArrayIsTheDefaultRecord) {
  auto read = app_settings_from_value(json::Value::array());
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, AppSettings{});
}

// Read from a parsed object; `error` empty means the read succeeds.
struct ErrorCase {
  const char* input;
  const char* error;
};

TEST(AppSettingsRecord, ValueReaderRefusesBrokenMembersWithTheReaderMessage) {
  const ErrorCase cases[] = {
      {R"({"showInTray":null})", "invalid type: null, expected a boolean"},
      {R"({"backupRetainCount":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"backupRetainCount":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"backupRetainCount":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"backupRetainCount":"12"})", "invalid type: string \"12\", expected u32"},
      {R"({"qoderEdition":"CN"})", "unknown variant `CN`, expected `global` or `cn`"},
      {R"({"skillSyncMethod":"hardlink"})",
       "unknown variant `hardlink`, expected one of `auto`, `symlink`, `copy`"},
      {R"({"appOrder":["claude",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"codexQuotaProtection":{"fiveHourThreshold":300}})",
       "invalid value: integer `300`, expected u8"},
      {R"({"codexQuotaProtection":{"fiveHourThreshold":256}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"codexQuotaProtection":{"weeklyThreshold":-1}})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"codexQuotaProtection":{"weeklyThreshold":99.5}})",
       "invalid type: floating point `99.5`, expected u8"},
      {R"({"codexQuotaProtection":{"weeklyThreshold":95.0}})",
       "invalid type: floating point `95.0`, expected u8"},
      {R"({"copilotVscode":{"targets":null}})", "invalid type: null, expected a sequence"},
      {R"({"copilotVscode":null})", "invalid type: null, expected struct SyncSettings"},
      {R"({"usageDisplay":{"exchangeRates":null}})", "invalid type: null, expected a map"},
      {R"({"usageDisplay":{"rateFetchedAt":1.5}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"usageDisplay":{"requestLogColumns":{"model":1}}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"webdavSync":{"enabled":null}})", "invalid type: null, expected a boolean"},
      {R"({"webdavSync":{"status":{"lastSyncAt":1.5}}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"webdavSync":{"status":{"lastSyncAt":9223372036854775808}}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"s3Sync":[true,false,"","","","","","","","","",{},1]})",
       "invalid length 13, expected fewer elements in array"},
      {R"({"localMigrations":{"codexProviderTemplateV1":{}}})", "missing field `completedAt`"},
  };
  for (const auto& c : cases) {
    auto read = app_settings_from_value(parse_json(c.input));
    ASSERT_FALSE(read.has_value()) << c.input;
    EXPECT_EQ(read.error().display(), c.error) << c.input;
  }
}

TEST(AppSettingsRecord, NullIsRefusedForEnumerationsThatAreNotOptional) {
  auto read = app_settings_from_value(parse_json(R"({"skillSyncMethod":null})"));
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message.starts_with("invalid type: null, expected"))
      << read.error().message;
}

// Read an object, write it compactly, and look at one key of the written object.
struct RoundTrip {
  const char* input;
  const char* key;
  const char* written;  // nullptr: the key is not written
};

TEST(AppSettingsRecord, RoundTripKeepsDropsAndCompletesMembers) {
  const RoundTrip cases[] = {
      {R"({"proxyConfirmed":null})", "proxyConfirmed", nullptr},
      {R"({"proxyConfirmed":false})", "proxyConfirmed", "false"},
      {R"({"officialQuotaManualOnly":true})", "officialQuotaManualOnly", "true"},
      {R"({"officialQuotaManualOnly":false})", "officialQuotaManualOnly", nullptr},
      {R"({"backupRetainCount":4294967295})", "backupRetainCount", "4294967295"},
      {R"({"qoderEdition":null})", "qoderEdition", nullptr},
      {R"({"qoderEdition":{"cn":null}})", "qoderEdition", R"("cn")"},
      {R"({"skillStorageLocation":"unified"})", "skillStorageLocation", R"("unified")"},
      {R"({"appOrder":[]})", "appOrder", "[]"},
      {R"({"someFutureKey":{"deep":[1,2,3]}})", "someFutureKey", nullptr},
      {R"({"webdavBackup":{"b":[1,"x",null],"a":true}})", "webdavBackup",
       R"({"b":[1,"x",null],"a":true})"},
      {R"({"webdavBackup":7})", "webdavBackup", "7"},
      {R"({"webdavBackup":null})", "webdavBackup", nullptr},
      {R"({"localMigrations":{}})", "localMigrations", "{}"},
      {R"({"localMigrations":{"codexQuotaProtectionDefaultOnV1":null,"other":1}})",
       "localMigrations", "{}"},
      {R"({"codexQuotaProtection":{"weeklyThreshold":90}})", "codexQuotaProtection",
       R"({"enabled":true,"fiveHourThreshold":95,"weeklyThreshold":90})"},
      {R"({"codexQuotaProtection":{"enabled":false}})", "codexQuotaProtection",
       R"({"enabled":false,"fiveHourThreshold":95,"weeklyThreshold":98})"},
      {R"({"codexQuotaProtection":[false]})", "codexQuotaProtection",
       R"({"enabled":false,"fiveHourThreshold":95,"weeklyThreshold":98})"},
      {R"({"codexQuotaProtection":{"fiveHourThreshold":0}})", "codexQuotaProtection",
       R"({"enabled":true,"fiveHourThreshold":0,"weeklyThreshold":98})"},
      {R"({"copilotVscode":{"enabled":true}})", "copilotVscode",
       R"({"enabled":true,"targets":[]})"},
      {R"({"usageDisplay":{}})", "usageDisplay", "{}"},
      {R"({"usageDisplay":{"exchangeRates":{},"currency":null}})", "usageDisplay", "{}"},
      {R"({"usageDisplay":{"sidebarTodayItems":[]}})", "usageDisplay",
       R"({"sidebarTodayItems":[]})"},
      {R"({"usageDisplay":{"exchangeRates":{"USD":1,"EUR":0.9}}})", "usageDisplay",
       R"({"exchangeRates":{"EUR":0.9,"USD":1.0}})"},
      {R"({"usageDisplay":{"rateFetchedAt":-3,"rateProvider":"p"}})", "usageDisplay",
       R"({"rateFetchedAt":-3,"rateProvider":"p"})"},
      {R"({"webdavSync":{}})", "webdavSync",
       R"({"enabled":false,"autoSync":false,"baseUrl":"","username":"","password":"",)"
       R"("remoteRoot":"tallowby-sync","profile":"default","encryptionKey":"","status":{}})"},
      {R"({"webdavSync":{"status":{"lastSyncAt":-5,"other":1,"lastError":null}}})", "webdavSync",
       R"({"enabled":false,"autoSync":false,"baseUrl":"","username":"","password":"",)"
       R"("remoteRoot":"tallowby-sync","profile":"default","encryptionKey":"",)"
       R"("status":{"lastSyncAt":-5}})"},
      {R"({"s3Sync":[true]})", "s3Sync",
       R"({"enabled":true,"autoSync":false,"region":"","bucket":"","accessKeyId":"",)"
       R"("secretAccessKey":"","endpoint":"","remoteRoot":"tallowby-sync","profile":"default",)"
       R"("preset":"","encryptionKey":"","status":{}})"},
  };
  for (const auto& c : cases) {
    auto read = app_settings_from_value(parse_json(c.input));
    ASSERT_TRUE(read.has_value()) << c.input << ": " << read.error().display();
    json::Value written = parse_json(app_settings_to_compact(*read));
    auto it = written.find(c.key);
    if (c.written == nullptr) {
      EXPECT_EQ(it, written.end()) << c.input;
    } else {
      ASSERT_NE(it, written.end()) << c.input;
      EXPECT_EQ(json::dump_compact(*it), c.written) << c.input;
    }
    // The text reader agrees with the value reader.
    auto from_text = app_settings_from_text(c.input);
    ASSERT_TRUE(from_text.has_value()) << c.input;
    EXPECT_EQ(*from_text, *read) << c.input;
  }
}

TEST(AppSettingsRecord, KeysAreWrittenInDeclarationOrderWhateverTheInputOrder) {
  auto read = app_settings_from_text(
      R"({"localMigrations":{},"language":"en","backupIntervalHours":2,"showInTray":false})");
  ASSERT_TRUE(read.has_value());
  auto keys = keys_of(parse_json(app_settings_to_compact(*read)));
  auto pos = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(pos("showInTray"), pos("language"));
  EXPECT_LT(pos("language"), pos("backupIntervalHours"));
  EXPECT_LT(pos("backupIntervalHours"), pos("localMigrations"));
  EXPECT_EQ(keys.back(), "localMigrations");
}

TEST(AppSettingsRecord, TextReaderRefusesRepeatedKeysWithAPosition) {
  auto top = app_settings_from_text("{\"showInTray\": true,\n \"showInTray\": false}");
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().message, "duplicate field `showInTray`");
  ASSERT_TRUE(top.error().position.has_value());
  EXPECT_EQ(top.error().position->line, 2u);

  const char* nested = R"({"copilotVscode":{"enabled":true,"enabled":false}})";
  auto text = app_settings_from_text(nested);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().display().starts_with("duplicate field `enabled` at line 1 column"))
      << text.error().display();
  // A parsed object holds the later value once.
  auto value = app_settings_from_value(parse_json(nested));
  ASSERT_TRUE(value.has_value());
  EXPECT_FALSE(value->copilot_vscode.enabled);
}

TEST(AppSettingsRecord, ValidationRefusesThresholdsOutsideOneToNinetyNine) {
  struct Case {
    int five_hour;
    int weekly;
    bool ok;
  };
  const Case cases[] = {
      {1, 99, true}, {95, 98, true}, {0, 98, false}, {95, 100, false}, {255, 1, false}};
  for (const auto& c : cases) {
    AppSettings s;
    s.codex_quota_protection.enabled = false;  // checked whatever `enabled` says
    s.codex_quota_protection.five_hour_threshold = static_cast<std::uint8_t>(c.five_hour);
    s.codex_quota_protection.weekly_threshold = static_cast<std::uint8_t>(c.weekly);
    auto r = validate_settings(s);
    EXPECT_EQ(r.has_value(), c.ok) << c.five_hour << "/" << c.weekly;
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::Config);
      EXPECT_EQ(r.error().text, "Codex quota protection thresholds must be integers from 1 to 99");
    }
  }
}

}  // namespace
}  // namespace tallowby::settings
