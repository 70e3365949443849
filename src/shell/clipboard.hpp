#pragma once
// Writing text to the desktop's clipboard through the desktop's own helper (wl-copy on
// Wayland, else xclip or xsel), the text passed on the helper's standard input. Blocking:
// callers run it on a blocking worker.

#include <string_view>

#include "core/result.hpp"

namespace tallowby::shell {

Status write_clipboard_text(std::string_view text);

}  // namespace tallowby::shell
