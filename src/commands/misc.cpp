/*
 * Opens links, sets the window theme, fills the clipboard, reports a portable install and refuses
 * the update commands with a fixed text. A link passes through `validate_external_url` first, and
 * only the text that function returns goes to the desktop's handler, not the text received.
 * Clipboard writing is sent to a blocking worker; the other commands do their work directly in the
 * coroutine.
 */
#include "commands/misc.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <filesystem>

#include "services/updates/update_service.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "platform/desktop_entry.hpp"
#include "shell/application.hpp"
#include "shell/clipboard.hpp"
#include "shell/opener.hpp"

namespace tallowby::commands {

namespace {

constexpr std::string_view kInvalidLink = "链接格式无效";
constexpr std::string_view kSchemeRefused = "只能打开 http、https 或 mailto 链接";

// Whether the text begins with a scheme as a URL parser reads one: a letter, then letters,
// digits, '+', '-' or '.', then ':'.
bool has_scheme(std::string_view s) {
  // The cast matters: `isalpha` is undefined for negative values, which bytes of non-ASCII text
  // can be where `char` is signed.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  for (std::size_t i = 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ':') {
      return true;
    }
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

// Returns the bare `unexpected`, which converts to a `Result` of whatever value type the caller
// has.
std::unexpected<AppError> refuse(std::string_view text) {
  return fail(AppError::message(std::string(text)));
}

}  // namespace

Result<std::string> validate_external_url(std::string_view text) {
  const std::string_view trimmed = core::trim_ascii_space(text);
  boost::urls::url url;
  if (has_scheme(trimmed)) {
    auto parsed = boost::urls::parse_absolute_uri(trimmed);
    if (!parsed) {
      return refuse(kInvalidLink);
    }
    url = *parsed;
  } else {
    // A relative reference without a base: read as an https address.
    const std::string with_scheme = "https://" + std::string(trimmed);
    auto parsed = boost::urls::parse_absolute_uri(with_scheme);
    if (!parsed) {
      return refuse(kInvalidLink);
    }
    url = *parsed;
  }
  // Lowercases the scheme, so that "HTTPS" passes the exact comparisons below.
  url.normalize_scheme();
  const std::string scheme(url.scheme());
  // A mail link has no host, so it must leave before the authority check; apart from its scheme it
  // is returned as parsed.
  if (scheme == "mailto") {
    return std::string(url.buffer());
  }
  if (scheme != "http" && scheme != "https") {
    return refuse(kSchemeRefused);
  }
  // Catches what parses without naming a host, such as "http:foo".
  if (!url.has_authority() || url.encoded_host().empty()) {
    return refuse(kInvalidLink);
  }
  url.normalize_authority();
  // A bare host gets the path "/".
  std::string out = scheme + "://" + std::string(url.encoded_authority());
  out += url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
  if (url.has_query()) {
    out += "?" + std::string(url.encoded_query());
  }
  if (url.has_fragment()) {
    out += "#" + std::string(url.encoded_fragment());
  }
  return out;
}

Result<ToolAction> parse_tool_action(std::string_view text) {
  if (text == "install") {
    return ToolAction::Install;
  }
  if (text == "update") {
    return ToolAction::Update;
  }
  return fail(AppError::message(fmt::format("Unsupported tool action: {}", text)));
}

awaitable<Result<bool>> open_external(std::string url) {
  auto normalised = validate_external_url(url);
  if (!normalised) {
    co_return fail(std::move(normalised.error()));
  }
  // Success means the handler call reported no error; the command answers true or fails, never
  // false.
  if (auto st = shell::open_with_default_handler(*normalised); !st) {
    co_return fail(AppError::message(fmt::format("打开链接失败: {}", st.error().display())));
  }
  co_return true;
}

awaitable<Result<bool>> is_portable_mode() { co_return services::updates::is_portable_install(); }

awaitable<Result<bool>> check_for_updates(const CommandContext&) {
  co_return refuse(kUpdateRefusal);
}

awaitable<Result<bool>> open_portable_update_download(const CommandContext&, std::string) {
  co_return refuse(kUpdateRefusal);
}

awaitable<Status> set_window_theme(const CommandContext& ctx, std::string theme) {
  // No application and an unknown window label both give a null window and the same error.
  auto window = ctx.app ? ctx.app->window(ctx.window_label) : nullptr;
  if (!window) {
    co_return fail(AppError::message(fmt::format("window not found: {}", ctx.window_label)));
  }
  // Exactly "dark" or "light"; anything else follows the system.
  co_return window->set_theme(theme == "dark" || theme == "light" ? theme : std::string());
}

awaitable<Status> copy_text_to_clipboard(std::string text) {
  auto work = runtime::erased_job(
      [text = std::move(text)]() -> Status { return shell::write_clipboard_text(text); });
  // Two results are nested: the outer one tells whether the job ran, the inner one whether the
  // clipboard took the text. The outer must be checked first, as `*outcome` has no value
  // otherwise.
  auto outcome = co_await runtime::blocking(std::move(work));
  if (!outcome) {
    co_return fail(
        AppError::message(fmt::format("剪贴板任务执行失败: {}", outcome.error().display())));
  }
  if (!*outcome) {
    co_return fail(
        AppError::message(fmt::format("写入系统剪贴板失败: {}", outcome->error().display())));
  }
  co_return Status{};
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::open_external, "url");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::is_portable_mode);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::check_for_updates);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::open_portable_update_download, "version");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_window_theme, "theme");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::copy_text_to_clipboard, "text");
