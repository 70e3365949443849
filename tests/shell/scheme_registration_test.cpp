/*
 * Checks how the program makes itself the desktop's handler for its URL schemes: it writes a
 * desktop entry file, then runs a helper command to make that entry the default. The tests pass in
 * a temporary folder and a function in place of the real helper, so the machine's own settings
 * stay untouched. The last test covers the environment variables that turn registration off.
 */
#include "shell/scheme_registration.hpp"

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"

namespace tallowby::shell {
namespace {

using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

TEST(SchemeRegistration, WritesTheHandlerEntryAndSetsItAsDefaultForEachScheme) {
  TempDir d;
  std::vector<std::vector<std::string>> calls;
  // The program path contains a space on purpose, so the Exec line must put it in quotes.
  SchemeRegistration reg{d.path() / "applications", "/opt/Tallowby App/quillmark-tallowby",
                         [&](const std::vector<std::string>& argv) -> Result<int> {
                           calls.push_back(argv);
                           return 0;
                         },
                         {"quillmark-tallowby", "x-other"}};
  ASSERT_TRUE(register_url_schemes(reg).has_value());
  EXPECT_EQ(read_file(d.path() / "applications" / kSchemeHandlerFile),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quillmark Tallowby\n"
            "Exec=\"/opt/Tallowby App/quillmark-tallowby\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/quillmark-tallowby;x-scheme-handler/x-other;\n");
  // Both schemes go into one helper call, as trailing arguments in the order given.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"xdg-mime", "default", kSchemeHandlerFile,
                                                "x-scheme-handler/quillmark-tallowby",
                                                "x-scheme-handler/x-other"}));
}

TEST(SchemeRegistration, HelperFailuresAreReported) {
  TempDir d;
  // The helper ran but exited with 1, which must count as failure just like the second case, where
  // it could not be started.
  SchemeRegistration exits_1{d.path(), "/x", [](const auto&) -> Result<int> { return 1; }};
  EXPECT_FALSE(register_url_schemes(exits_1).has_value());
  SchemeRegistration missing{d.path(), "/x", [](const auto&) -> Result<int> {
                               return fail(AppError::message("xdg-mime not found on PATH"));
                             }};
  EXPECT_FALSE(register_url_schemes(missing).has_value());
}

TEST(SchemeRegistration, SwitchedOffUnderATestHomeOrByTheVariable) {
  struct Case {
    std::optional<std::string> test_home;
    std::optional<std::string> no_reg;
    bool disabled;
  };
  // A test home made only of spaces counts as unset, and "0" leaves registration on. Either
  // variable is enough to switch it off: "/tmp/h" alone does, and so does "1" alone.
  const Case cases[] = {
      {"/tmp/h", std::nullopt, true},      {"   ", std::nullopt, false},
      {std::nullopt, "1", true},           {std::nullopt, "0", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // An empty optional removes the variable, so values from the surrounding environment can't
    // affect a case.
    ScopedEnv h("TALLOWBY_TEST_HOME", c.test_home);
    ScopedEnv n("TALLOWBY_NO_SCHEME_REGISTRATION", c.no_reg);
    EXPECT_EQ(scheme_registration_disabled(), c.disabled)
        << c.test_home.value_or("-") << " " << c.no_reg.value_or("-");
  }
}

}  // namespace
}  // namespace tallowby::shell
