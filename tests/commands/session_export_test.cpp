// The session page's Markdown export through its registered runner: the save dialog it asks for
// and the file it writes at the chosen path.

#include <gtest/gtest.h>

#include <mutex>

#include "commands/fake_invocation.hpp"
#include "commands/sessions.hpp"
#include "core/scoped_temp_home.hpp"
#include "shell/dialogs.hpp"

namespace tallowby::commands {
namespace {

TEST(SessionMarkdownExport, AsksForAMarkdownFileUnderTheProposedName) {
  tallowby::testing::TempDir home;
  cmdtest::FakeShell shell;
  std::mutex mu;
  std::vector<shell::FileDialogOptions> asked;  // guarded by mu
  std::optional<std::string> answer;            // what the dialog gives back
  auto dialogs = std::make_shared<shell::Dialogs>();
  dialogs->save = [&](const shell::FileDialogOptions& o) {
    std::lock_guard lock(mu);
    asked.push_back(o);
    return answer;
  };
  shell.app->manage(dialogs);
  constexpr auto kExport = &run_task<&export_session_markdown, "defaultName", "content">;

  // Cancelled: nothing written, null answered.
  auto cancelled =
      shell.call<kExport>("export_session_markdown", {{"defaultName", "a b"}, {"content", "# s"}});
  ASSERT_TRUE(cancelled.ok) << cancelled.body;
  EXPECT_EQ(cancelled.body, "null");

  const std::string path = (home.path() / "s.md").string();
  answer = path;
  auto saved = shell.call<kExport>(
      "export_session_markdown", {{"defaultName", "List the files please.md"}, {"content", "# s"}});
  ASSERT_TRUE(saved.ok) << saved.body;
  EXPECT_EQ(saved.body, json::dump_compact(json::Value(path)));
  EXPECT_EQ(tallowby::testing::read_file(path), "# s");

  std::lock_guard lock(mu);
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& o : asked) {
    EXPECT_EQ(o.title, "");
    ASSERT_EQ(o.filters.size(), 1u);
    EXPECT_EQ(o.filters[0].name, "Markdown");
    EXPECT_EQ(o.filters[0].extensions, std::vector<std::string>{"md"});
    EXPECT_FALSE(o.directory || o.multiple);
  }
  // The proposed name goes in unchanged: no extension added, nothing replaced.
  EXPECT_EQ(asked[0].default_path, "a b");
  EXPECT_EQ(asked[1].default_path, "List the files please.md");
}

}  // namespace
}  // namespace tallowby::commands
