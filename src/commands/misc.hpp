#pragma once
// Small interface commands of the window and the program itself: opening a web or mail link
// (with the rule that decides which links may open), the portable-install query, the two
// update commands this distribution refuses, the window theme and the clipboard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/handler.hpp"
#include "core/result.hpp"

namespace tallowby::commands {

inline constexpr std::string_view kUpdateRefusal =
    "Quillmark 定制版请使用同一发行版的新安装包更新。";

// The normalised URL text of a link the program may open: http and https with a host, and
// mailto; a text without a scheme is read as an https address. Else "链接格式无效" or
// "只能打开 http、https 或 mailto 链接".
Result<std::string> validate_external_url(std::string_view text);

// The action of the tool install command other than "uninstall": "install" or "update", exactly;
// anything else fails with "Unsupported tool action: {}".
enum class ToolAction : std::uint8_t { Install, Update };
Result<ToolAction> parse_tool_action(std::string_view text);

awaitable<Result<bool>> open_external(std::string url);
awaitable<Result<bool>> is_portable_mode();
awaitable<Result<bool>> check_for_updates(const CommandContext& ctx);
awaitable<Result<bool>> open_portable_update_download(const CommandContext& ctx,
                                                      std::string version);
awaitable<Status> set_window_theme(const CommandContext& ctx, std::string theme);
awaitable<Status> copy_text_to_clipboard(std::string text);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_external, "url");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::is_portable_mode);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::check_for_updates);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_portable_update_download, "version");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_window_theme, "theme");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::copy_text_to_clipboard, "text");
