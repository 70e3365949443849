#pragma once
// Registers the deep-link schemes the application context declares with the desktop: a
// hidden .desktop entry in <data_home>/applications whose Exec is this executable with %u,
// then `xdg-mime default` for each scheme. Start-up calls `register_url_schemes_at_startup`
// with the context's list; failures are only logged.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tallowby::shell {

inline constexpr const char* kSchemeHandlerFile = "quillmark-tallowby-handler.desktop";

struct SchemeRegistration {
  std::filesystem::path applications_dir;
  std::string exe_path;
  // Runs a helper program from its argv (argv[0] is searched on PATH); the exit code.
  std::function<Result<int>(const std::vector<std::string>&)> run;
  std::vector<std::string> schemes;
};

// True when TALLOWBY_TEST_HOME is set or TALLOWBY_NO_SCHEME_REGISTRATION=1.
bool scheme_registration_disabled();
std::string render_scheme_handler_entry(const std::string& exe_path,
                                        const std::vector<std::string>& schemes);
// Writes the entry (when its text changed) and makes it the default handler.
Status register_url_schemes(const SchemeRegistration& reg);
// The registration for this process and user, unless switched off; logs the outcome.
void register_url_schemes_at_startup(const std::vector<std::string>& schemes);

}  // namespace tallowby::shell
