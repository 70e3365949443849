/*
 * Renders a desktop entry for the given URL schemes, writes it into the applications folder and
 * then has `xdg-mime` make it the default handler. The start-up function is the wrapper: it checks
 * the switch, finds the executable's path and fills a `SchemeRegistration`, whose `run` member
 * starts the helper. The entry must be on disk first, as xdg-mime is given only its file name.
 * Errors travel back as results, and the wrapper logs them without stopping the start.
 */
#include "shell/scheme_registration.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "platform/atomic_write.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/spawn.hpp"
#include "platform/xdg.hpp"
#include "core/fs.hpp"

namespace tallowby::shell {

namespace {

constexpr const char* kTarget = "tallowby_lib";

Result<int> run_helper(const std::vector<std::string>& argv) {
  auto program = platform::find_program(argv.at(0));
  if (!program) {
    return fail(AppError::message(fmt::format("{} not found on PATH", argv.at(0))));
  }
  return platform::run_and_wait(*program, argv);
}

// A missing or unreadable file reads as empty, which never equals a rendered entry, so the caller
// writes it.
std::string read_all(const std::filesystem::path& p) {
  auto bytes = core::fs::read_file_bytes(p);
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

bool scheme_registration_disabled() {
  if (platform::test_home_active()) {
    return true;
  }
  // Only the exact value "1" switches registration off; "0" or "true" leave it on.
  const char* v = std::getenv("TALLOWBY_NO_SCHEME_REGISTRATION");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::string render_scheme_handler_entry(const std::string& exe_path,
                                        const std::vector<std::string>& schemes) {
  std::string mime;
  for (const auto& s : schemes) {
    // Each item ends with a semicolon: the schemes a and b give
    // x-scheme-handler/a;x-scheme-handler/b;
    mime += fmt::format("x-scheme-handler/{};", s);
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quillmark Tallowby\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType={}\n",
      platform::desktop_exec_arg(exe_path), mime);
}

Status register_url_schemes(const SchemeRegistration& reg) {
  std::error_code ec;
  std::filesystem::create_directories(reg.applications_dir, ec);
  if (ec) {
    return fail(AppError::io(reg.applications_dir.string(), ec));
  }
  std::filesystem::path file = reg.applications_dir / kSchemeHandlerFile;
  std::string text = render_scheme_handler_entry(reg.exe_path, reg.schemes);
  if (read_all(file) != text) {
    TRY_VOID(platform::write_file_atomic(file, text));
  }
  // One call covers all schemes. It runs even when the entry was unchanged, so a default that was
  // changed elsewhere is set again at the next registration.
  std::vector<std::string> argv{"xdg-mime", "default", kSchemeHandlerFile};
  for (const auto& s : reg.schemes) {
    argv.push_back(fmt::format("x-scheme-handler/{}", s));
  }
  int rc = TRY(reg.run(argv));
  if (rc != 0) {
    return fail(AppError::message(fmt::format("xdg-mime exited with status {}", rc)));
  }
  return {};
}

void register_url_schemes_at_startup(const std::vector<std::string>& schemes) {
  if (scheme_registration_disabled() || schemes.empty()) {
    TLOG_DEBUG(kTarget, "○ URL scheme registration skipped");
    return;
  }
  auto exe = platform::current_exe_path();
  if (!exe) {
    TLOG_WARN(kTarget, "✗ URL scheme registration failed: {}", exe.error().display());
    return;
  }
  SchemeRegistration reg{platform::data_home() / "applications", platform::lossy_utf8(*exe),
                         run_helper, schemes};
  if (auto st = register_url_schemes(reg); !st) {
    TLOG_WARN(kTarget, "✗ URL scheme registration failed: {}", st.error().display());
    return;
  }
  TLOG_INFO(kTarget, "✓ URL schemes registered");
}

}  // namespace tallowby::shell
