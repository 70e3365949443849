// The shell operations the interface calls on its logical windows.

#include "shell/operations.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/runtime.hpp"
#include "eventually.hpp"
#include "shell/application.hpp"

namespace tallowby::shell {
namespace {

struct Answer {
  bool ok = false;
  std::string body;
};

class ShellOperationsTest : public ::testing::Test {
 protected:
  ShellOperationsTest() : rt_(2, 1), app_(std::make_shared<Application>(rt_)) {
    app_->create_window(kMainWindow);
    ops_.app_name = "Quillmark Tallowby";
    ops_.version = "4.0.50";
    ops_.identifier = "com.quillmark.tallowby";
    // An empty optional means the address is allowed; a string is the refusal text that becomes
    // the body of the failed answer.
    ops_.url_scope = [](std::string_view url) -> std::optional<std::string> {
      if (url.starts_with("https://")) {
        return std::nullopt;
      }
      return "Not allowed to open url " + std::string(url);
    };
    ops_.launch = [this](const std::vector<std::string>& argv) -> Status {
      launched_.push_back(argv);
      return {};
    };
    // Only the body decides the answer, so a test picks true or false through its message text.
    ops_.dialogs.question = [](const std::string&, const std::string& body, const std::string&,
                       const std::string&) { return body == "yes?"; };
  }
  // Stops the runtime while the members are still alive, since work running on it could otherwise
  // touch the window state or `launched_` during their destruction.
  ~ShellOperationsTest() override { rt_.stop(); }

  // Runs one operation against the main window and turns its callback answer into a return value.
  // The responder fulfils a promise, and the caller waits on the matching future, so it makes no
  // difference whether the answer comes at once or from another thread.
  Answer call(std::string name, json::Value payload = json::Value::object()) {
    // A promise can't be copied but a Responder can, so the callback holds it through a shared
    // pointer.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto done = promise->get_future();
    Invocation inv;
    inv.command = std::move(name);
    inv.payload = std::move(payload);
    inv.window_label = kMainWindow;
    inv.app = app_;
    inv.responder = Responder([promise](bool ok, std::string body) {
      promise->set_value(Answer{ok, std::move(body)});
    });
    // True only means that the name was recognised; success or failure of the operation itself
    // arrives through the responder.
    EXPECT_TRUE(handle_shell_operation(*app_, std::move(inv), ops_));
    EXPECT_EQ(done.wait_for(tallowby::testing::kWaitLimit), std::future_status::ready);
    return done.get();
  }

  // Declared first because `app_` is built from it; the application is then also destroyed before
  // the runtime.
  runtime::Runtime rt_;
  std::shared_ptr<Application> app_;
  ShellOperations ops_;
  std::vector<std::vector<std::string>> launched_;
};

TEST_F(ShellOperationsTest, WindowControlChangesTheLogicalWindowAndQueriesReadIt) {
  auto w = app_->window(kMainWindow);
  // Bodies are JSON text, so a boolean reads as false or true without quotes, while the strings in
  // the next test keep theirs.
  EXPECT_EQ(call("plugin:window|is_maximized").body, "false");
  EXPECT_TRUE(call("plugin:window|toggle_maximize").ok);
  EXPECT_EQ(call("plugin:window|is_maximized").body, "true");
  EXPECT_TRUE(call("plugin:window|minimize").ok);
  EXPECT_TRUE(w->is_minimized());
  EXPECT_EQ(call("plugin:window|is_minimized").body, "true");
  EXPECT_TRUE(call("plugin:window|set_decorations", {{"value", false}}).ok);
  EXPECT_EQ(call("plugin:window|is_decorated").body, "false");
  EXPECT_TRUE(call("plugin:window|set_skip_taskbar", {{"value", true}}).ok);
  EXPECT_TRUE(w->skip_taskbar());
  EXPECT_TRUE(call("plugin:window|start_dragging").ok);
  EXPECT_TRUE(call("plugin:webview|set_webview_zoom", {{"value", 1.25}}).ok);
  EXPECT_DOUBLE_EQ(w->zoom(), 1.25);
  // A zoom that is not a number fails the call instead of being ignored.
  EXPECT_FALSE(call("plugin:webview|set_webview_zoom", {{"value", "big"}}).ok);
}

TEST_F(ShellOperationsTest, ApplicationInformationAndUnusedOperations) {
  EXPECT_EQ(call("plugin:app|version").body, "\"4.0.50\"");
  EXPECT_EQ(call("plugin:app|name").body, "\"Quillmark Tallowby\"");
  EXPECT_EQ(call("plugin:app|identifier").body, "\"com.quillmark.tallowby\"");
  auto unused = call("plugin:menu|new");
  EXPECT_FALSE(unused.ok);
  EXPECT_EQ(unused.body, "plugin:menu|new is not supported on this platform");
}

TEST_F(ShellOperationsTest, TheOpenerKeepsToItsScope) {
  auto refused = call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "Not allowed to open url file:///etc/passwd");
  // The scope is checked before launching, so a refused address never reaches the launcher.
  EXPECT_TRUE(launched_.empty());
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.com/a?b"}}).ok);
  ASSERT_EQ(launched_.size(), 1u);
  // The whole address travels as one argument, with its question mark untouched.
  EXPECT_EQ(launched_[0], (std::vector<std::string>{"xdg-open", "https://example.com/a?b"}));
}

TEST_F(ShellOperationsTest, DialogsAnswerFromTheDialogLayer) {
  EXPECT_EQ(call("plugin:dialog|ask", {{"message", "yes?"}}).body, "true");
  EXPECT_EQ(call("plugin:dialog|confirm", {{"message", "no?"}}).body, "false");
  // An empty optional, as given by a cancelled chooser, must become JSON null in a successful
  // answer.
  ops_.dialogs.open = [](const FileDialogOptions&) { return std::nullopt; };
  EXPECT_EQ(call("plugin:dialog|open", {{"directory", true}}).body, "null");
}

TEST_F(ShellOperationsTest, OtherNamesAreNotShellOperations) {
  Invocation inv;
  inv.command = "get_settings";
  inv.app = app_;
  // False tells the caller that the command belongs to some other handler.
  EXPECT_FALSE(handle_shell_operation(*app_, std::move(inv), ops_));
}

}  // namespace
}  // namespace tallowby::shell
