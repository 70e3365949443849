#pragma once
// Which of the shell's own operations each window's page may call, and which addresses the
// link opener may open. Built once with the application context and read-only afterwards;
// the bridge runs `check_call` for every "plugin:<component>|<operation>" call of a page. The
// program's own commands are never looked up here.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::ui {

// The operation through which streamed results reach a page: allowed to every caller.
inline constexpr std::string_view kChannelOperation = "plugin:channel|fetch";

struct Grant {
  std::string_view window;  // a label pattern ("*" stands for any run of characters)
  bool local_only = true;   // applies to pages served from the embedded files only
};

struct OperationGrants {
  std::string_view operation;  // "plugin:window|minimize"
  std::vector<Grant> grants;
};

struct UrlScope {
  std::vector<std::string_view> allow;  // patterns in order
  std::vector<std::string_view> deny;
};

struct AccessControl {
  std::vector<OperationGrants> grants;  // sorted by operation name
  std::vector<OperationGrants> denies;  // none
  UrlScope opener_scope;
  bool check_own_commands = false;
};

AccessControl build_access_control();

// The setup program's grant: its window "main" holds the shell's default set and the start of
// a window drag, nothing that changes the window and no dialog. Its own commands pass.
AccessControl build_setup_access_control();

// Operations granted to one window label (in table order).
std::vector<std::string_view> granted_operations(const AccessControl& acl, std::string_view window);

// None when the call may go on, else its failure text. `operation` is the call's full name;
// a name without the "plugin:" prefix is one of the program's own commands and passes.
std::optional<std::string> check_call(const AccessControl& acl, std::string_view operation,
                                      std::string_view window_label, std::string_view webview_label,
                                      bool local);

// None when the opener may open `url`, else "Not allowed to open url <url>".
std::optional<std::string> check_open_url(const AccessControl& acl, std::string_view url);

// Wildcard match: '*' matches any run of characters, slashes included.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace tallowby::ui
