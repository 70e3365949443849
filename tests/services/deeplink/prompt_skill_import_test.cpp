// The imports of confirmed prompt and skill links: the request checks with their texts, the
// prompt's slug id, record and enabling over recording fakes, the repository record, and one run
// of each through the real services.

#include "services/deeplink/prompt_skill.hpp"

#include <gtest/gtest.h>

#include "database/dao/prompts.hpp"
#include "database/dao/skills.hpp"
#include "models/base64_text.hpp"
#include "services/prompts/prompt_service.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::services::deeplink {
namespace {

using models::AppType;
using models::DeepLinkImportRequest;

// Runs prompt and skill links through their import functions and compares the returned id or key,
// the exact error text and what reached storage. The helpers build valid requests, and the fault
// cases mostly spoil one field at a time. Prompt cases use recording callbacks with a fixed clock,
// so whole ids can be compared, and one further case goes through the prompt service and its
// database. Skill cases save into a local list or an in-memory database. Decoding failures name
// the field they were given, which the expected texts rely on.
Result<std::string> decode_plain_text(std::string_view text, std::string_view name) {
  auto bytes = models::base64_decode(text);
  if (!bytes) {
    return fail(AppError::invalid_input(fmt::format("Invalid Base64 in '{}'", name)));
  }
  return std::move(*bytes);
}

// Encodes the content here, so callers pass plain bytes, even ones that are not UTF-8.
// Description, directory and the enabled flag stay unset until a test sets them.
DeepLinkImportRequest prompt_request(std::string app, std::string name, std::string_view content) {
  DeepLinkImportRequest r;
  r.version = "v1";
  r.resource = "prompt";
  r.app = std::move(app);
  r.name = std::move(name);
  r.content = models::base64_encode(content);
  return r;
}

DeepLinkImportRequest skill_request(std::string repo) {
  DeepLinkImportRequest r;
  r.version = "v1";
  r.resource = "skill";
  r.repo = std::move(repo);
  return r;
}

// Keeps each call as one line of text, so that order, tool and id are compared together, and the
// stored records beside them. A non-empty enable_error makes enabling fail.
struct FakePrompts {
  std::vector<std::string> calls;
  std::vector<models::Prompt> stored;
  std::string enable_error;

  // The callbacks hold a pointer to this fake, so it must outlive the returned set and the import
  // that uses it.
  PromptImportDeps deps() {
    return {.decode_base64 = decode_plain_text,
            .now_millis = [] { return std::int64_t{1767225600123}; },
            .upsert = [this](AppType app, std::string_view id,
                             const models::Prompt& p) -> Status {
              calls.push_back(fmt::format("upsert:{}:{}", models::app_type_id(app), id));
              stored.push_back(p);
              return {};
            },
            .enable = [this](AppType app, std::string_view id) -> Status {
              // Recorded before the failure is decided, so a failed enabling still shows among the
              // calls.
              calls.push_back(fmt::format("enable:{}:{}", models::app_type_id(app), id));
              if (!enable_error.empty()) {
                return fail(AppError::message(enable_error));
              }
              return {};
            }};
  }
};

// Characters outside the kept set are dropped, not replaced: "Daily Review!" loses its space and
// mark and becomes "dailyreview". Letters beyond ASCII count as letters and are lowered too, and a
// name of punctuation alone gives an empty slug.
TEST(PromptSlug, KeepsLettersDigitsDashAndUnderscoreLowerCased) {
  EXPECT_EQ(prompt_slug("Daily Review!"), "dailyreview");
  EXPECT_EQ(prompt_slug("!!! ..."), "");
  EXPECT_EQ(prompt_slug("Code_Review-2"), "code_review-2");
  EXPECT_EQ(prompt_slug("Überprüfung 日本語"), "überprüfung日本語");
}

TEST(ImportPromptFromDeeplink, RequestFaultsInOrderStoreNothing) {
  // Takes the request by value, so the shared valid one stays unchanged from case to case.
  auto with = [](DeepLinkImportRequest r, auto change) {
    change(r);
    return r;
  };
  const auto ok = prompt_request("claude", "N", "text");
  struct Case {
    DeepLinkImportRequest request;
    const char* error;
  };
  // The last two cases decode as Base64 but fail as UTF-8 in different ways. "ok \xe2\x82" breaks
  // off inside a three-byte character that starts at index 3; in "\xe2\x28\xa1" the second byte
  // cannot continue the first, so one byte at index 0 is invalid.
  const Case cases[] = {
      {with(ok, [](auto& r) { r.resource = "mcp"; }),
       "无效输入: Expected prompt resource, got 'mcp'"},
      {with(ok, [](auto& r) { r.app.reset(); }), "无效输入: Missing 'app' field for prompt"},
      {with(ok, [](auto& r) { r.name.reset(); }), "无效输入: Missing 'name' field for prompt"},
      {with(ok, [](auto& r) { r.app = "vim"; }), "无效输入: Invalid app type: vim"},
      {with(ok, [](auto& r) { r.content.reset(); }), "无效输入: Missing 'content' field for prompt"},
      {with(ok, [](auto& r) { r.content = "***"; }), "无效输入: Invalid Base64 in 'content'"},
      {prompt_request("claude", "N", "ok \xe2\x82"),
       "无效输入: Invalid UTF-8 in content: incomplete utf-8 byte sequence from index 3"},
      {prompt_request("claude", "N", "\xe2\x28\xa1"),
       "无效输入: Invalid UTF-8 in content: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so an empty call list speaks for that case alone.
    FakePrompts fake;
    auto id = import_prompt_from_deeplink(fake.deps(), c.request);
    ASSERT_FALSE(id) << c.error;
    EXPECT_EQ(id.error().display(), c.error);
    EXPECT_TRUE(fake.calls.empty());
  }
}

TEST(ImportPromptFromDeeplink, BuildsTheRecordAndEnablesOnlyWhenAsked) {
  FakePrompts fake;
  // The link's spelling "grok-build" is accepted, while the calls below show the tool's own id,
  // "grokbuild".
  auto request = prompt_request("grok-build", "Daily Review!", "Review the day.");
  request.description = "each evening";
  request.directory = "ignored";
  auto id = import_prompt_from_deeplink(fake.deps(), request);
  ASSERT_TRUE(id) << id.error().display();
  // The id is the slug, a dash and the clock's milliseconds: "dailyreview", "-", 1767225600123.
  EXPECT_EQ(*id, "dailyreview-1767225600123");
  EXPECT_EQ(fake.calls, std::vector<std::string>{"upsert:grokbuild:dailyreview-1767225600123"});
  ASSERT_EQ(fake.stored.size(), 1u);
  const models::Prompt& p = fake.stored[0];
  EXPECT_EQ(p.id, *id);
  EXPECT_EQ(p.name, "Daily Review!");
  EXPECT_EQ(p.content, "Review the day.");
  EXPECT_EQ(p.description, "each evening");
  // The request leaves the enabled flag unset, which counts as no: the record is stored disabled
  // and no enabling call follows.
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.created_at, 1767225600123);
  EXPECT_EQ(p.updated_at, 1767225600123);

  FakePrompts enabling;
  request.enabled = true;
  // This name leaves an empty slug, which is no fault: the id is then the dash and the time alone.
  request.name = "?";
  ASSERT_EQ(import_prompt_from_deeplink(enabling.deps(), request).value(), "-1767225600123");
  // The order matters as well as the calls: the record is stored first, then enabled under the
  // same id.
  EXPECT_EQ(enabling.calls, (std::vector<std::string>{"upsert:grokbuild:-1767225600123",
                                                      "enable:grokbuild:-1767225600123"}));

  // The prompt stays stored, disabled; the enabling error is the import's.
  FakePrompts failing;
  failing.enable_error = "写入失败";
  auto failed = import_prompt_from_deeplink(failing.deps(), request);
  ASSERT_FALSE(failed);
  // The text comes through as the callback gave it, without the prefix that the request faults
  // carry.
  EXPECT_EQ(failed.error().display(), "写入失败");
  EXPECT_EQ(failing.stored.size(), 1u);
}

class PromptImportService : public tools::testing::ToolHomeTest {};

TEST_F(PromptImportService, AnEnabledLinkPromptBecomesTheToolsActivePrompt) {
  const prompts::PromptDeps service{.db = deps().db};
  auto request = prompt_request("claude", "Be Brief", "Answer in one line.");
  request.enabled = true;
  auto id = import_prompt_from_deeplink(prompt_import_deps(service, decode_plain_text), request);
  ASSERT_TRUE(id) << id.error().display();
  // The time at the end of the id is not fixed in this run, so only the slug and the dash are
  // compared.
  EXPECT_TRUE(id->starts_with("bebrief-"));
  auto stored = database::dao::get_prompts(deps().db, AppType::Claude);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->count(*id), 1u);
  EXPECT_TRUE(stored->at(*id).enabled);
  // Enabling reaches beyond the database: the prompt's text becomes the content of the tool's own
  // file.
  EXPECT_EQ(tallowby::testing::read_file(home() / ".claude" / "CLAUDE.md"), "Answer in one line.");
}

TEST(ImportSkillFromDeeplink, RequestFaultsAndTheRefusedReferenceStoreNothing) {
  auto with = [](DeepLinkImportRequest r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    DeepLinkImportRequest request;
    const char* error;
  };
  // The last two cases have the right shape but are refused as references. "/tools" splits into
  // two parts with an empty owner, and its text names 'main' because the default branch is filled
  // in before the check. "main.lock" fails because Git allows no ref name ending in ".lock".
  const Case cases[] = {
      {with(skill_request("a/b"), [](auto& r) { r.resource = "prompt"; }),
       "无效输入: Expected skill resource, got 'prompt'"},
      {with(skill_request("a/b"), [](auto& r) { r.repo.reset(); }),
       "无效输入: Missing 'repo' field for skill"},
      {skill_request("acme"), "无效输入: Invalid repo format: expected 'owner/name', got 'acme'"},
      {skill_request("acme/tools/extra"),
       "无效输入: Invalid repo format: expected 'owner/name', got 'acme/tools/extra'"},
      {skill_request("/tools"),
       "无效输入: Invalid skill repository reference: '/tools' branch 'main'"},
      {with(skill_request("acme/tools"), [](auto& r) { r.branch = "main.lock"; }),
       "无效输入: Invalid skill repository reference: 'acme/tools' branch 'main.lock'"},
  };
  for (const auto& c : cases) {
    std::vector<models::SkillRepo> saved;
    // The callback writes to the list of its own case, so a refusal that still saved something
    // would show below.
    const SkillImportDeps deps{.save_repo = [&](const models::SkillRepo& r) -> Status {
      saved.push_back(r);
      return {};
    }};
    auto key = import_skill_from_deeplink(deps, c.request);
    ASSERT_FALSE(key) << c.error;
    EXPECT_EQ(key.error().display(), c.error);
    EXPECT_TRUE(saved.empty());
  }
}

TEST(ImportSkillFromDeeplink, SavesTheRepositoryOnMainEnabledAndAnswersItsKey) {
  auto db = database::Database::open_in_memory();
  ASSERT_TRUE(db) << db.error().display();
  auto request = skill_request("acme/tools");
  // A directory in the link changes neither the returned key nor the stored repository.
  request.directory = "skills/one";
  auto key = import_skill_from_deeplink(skill_import_deps(*db), request);
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_EQ(*key, "acme/tools");
  auto repos = database::dao::get_skill_repos(*db);
  ASSERT_TRUE(repos);
  // Looked up by owner, so other repositories in the list do not disturb the check.
  const auto it = std::find_if(repos->begin(), repos->end(),
                               [](const auto& r) { return r.owner == "acme"; });
  ASSERT_NE(it, repos->end());
  models::SkillRepo expected;
  expected.owner = "acme";
  expected.name = "tools";
  expected.branch = "main";
  // The link says nothing about enabling, and a repository is then stored enabled, unlike a
  // prompt.
  expected.enabled = true;
  EXPECT_EQ(*it, expected);

  // A second link for the same repository replaces it.
  request.branch = "dev";
  // An explicit false is kept and not overridden by that default.
  request.enabled = false;
  ASSERT_TRUE(import_skill_from_deeplink(skill_import_deps(*db), request));
  repos = database::dao::get_skill_repos(*db);
  EXPECT_EQ(std::count_if(repos->begin(), repos->end(),
                          [](const auto& r) { return r.owner == "acme" && r.branch == "dev" &&
                                                     !r.enabled; }),
            1);
}

}  // namespace
}  // namespace tallowby::services::deeplink
