#include "ui/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tallowby::ui {

namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kTrayPanel = "tray-panel";

// The shell's default set, held by both windows.
constexpr std::string_view kDefaultSet[] = {
    // Application information.
    "plugin:app|name",
    "plugin:app|version",
    "plugin:app|identifier",
    "plugin:app|bundle_type",
    "plugin:app|shell_version",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    // Events.
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    // Images.
    "plugin:image|new",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|rgba",
    "plugin:image|size",
    // Menus.
    "plugin:menu|new",
    "plugin:menu|append",
    "plugin:menu|prepend",
    "plugin:menu|insert",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|items",
    "plugin:menu|get",
    "plugin:menu|popup",
    "plugin:menu|create_default",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|text",
    "plugin:menu|set_text",
    "plugin:menu|is_enabled",
    "plugin:menu|set_enabled",
    "plugin:menu|set_accelerator",
    "plugin:menu|is_checked",
    "plugin:menu|set_checked",
    "plugin:menu|set_icon",
    // Paths.
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|normalize",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|basename",
    "plugin:path|is_absolute",
    // Resource handles.
    "plugin:resources|close",
    // Tray icons.
    "plugin:tray|new",
    "plugin:tray|get_by_id",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // Webview queries.
    "plugin:webview|get_all_webviews",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    // Window queries.
    "plugin:window|get_all_windows",
    "plugin:window|scale_factor",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|is_fullscreen",
    "plugin:window|is_minimized",
    "plugin:window|is_maximized",
    "plugin:window|is_focused",
    "plugin:window|is_decorated",
    "plugin:window|is_resizable",
    "plugin:window|is_maximizable",
    "plugin:window|is_minimizable",
    "plugin:window|is_closable",
    "plugin:window|is_visible",
    "plugin:window|is_enabled",
    "plugin:window|is_always_on_top",
    "plugin:window|title",
    "plugin:window|theme",
    "plugin:window|current_monitor",
    "plugin:window|primary_monitor",
    "plugin:window|available_monitors",
    "plugin:window|monitor_from_point",
    "plugin:window|cursor_position",
    "plugin:window|internal_toggle_maximize",
};

// Held by "main" alone: window control, page zoom, dialogs, link opening, process, logging.
constexpr std::string_view kMainOnly[] = {
    "plugin:window|close",
    "plugin:window|minimize",
    "plugin:window|toggle_maximize",
    "plugin:window|start_dragging",
    "plugin:window|set_decorations",
    "plugin:window|set_skip_taskbar",
    "plugin:webview|set_webview_zoom",
    "plugin:dialog|message",
    "plugin:dialog|ask",
    "plugin:dialog|confirm",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:log|log",
};

void add(std::vector<OperationGrants>& table, std::string_view op, std::string_view window) {
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const OperationGrants& g) { return g.operation == op; });
  if (it == table.end()) {
    table.push_back(OperationGrants{op, {}});
    it = std::prev(table.end());
  }
  it->grants.push_back(Grant{window, true});
}

// `find` looks operations up by binary search.
void sort_by_operation(std::vector<OperationGrants>& table) {
  std::sort(table.begin(), table.end(), [](const OperationGrants& a, const OperationGrants& b) {
    return a.operation < b.operation;
  });
}

const OperationGrants* find(const std::vector<OperationGrants>& table, std::string_view op) {
  auto it = std::lower_bound(
      table.begin(), table.end(), op,
      [](const OperationGrants& g, std::string_view name) { return g.operation < name; });
  return it != table.end() && it->operation == op ? &*it : nullptr;
}

bool matches(const OperationGrants* entry, std::string_view window, std::string_view webview,
             bool local) {
  if (entry == nullptr) {
    return false;
  }
  for (const auto& g : entry->grants) {
    if (g.local_only && !local) {
      continue;
    }
    if (wildcard_match(g.window, window)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with back-tracking to the last star.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

AccessControl build_access_control() {
  AccessControl acl;
  for (auto op : kDefaultSet) {
    add(acl.grants, op, kMain);
    add(acl.grants, op, kTrayPanel);
  }
  // The main window's maximised query has a second entry of its own, as the shell's window
  // control set repeats it; one match suffices.
  add(acl.grants, "plugin:window|is_maximized", kMain);
  for (auto op : kMainOnly) {
    add(acl.grants, op, kMain);
  }
  sort_by_operation(acl.grants);
  acl.opener_scope.allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  return acl;
}

AccessControl build_setup_access_control() {
  AccessControl acl;
  for (auto op : kDefaultSet) {
    add(acl.grants, op, kMain);
  }
  add(acl.grants, "plugin:window|start_dragging", kMain);
  sort_by_operation(acl.grants);
  return acl;
}

std::vector<std::string_view> granted_operations(const AccessControl& acl,
                                                 std::string_view window) {
  std::vector<std::string_view> out;
  for (const auto& g : acl.grants) {
    if (matches(&g, window, window, true)) {
      out.push_back(g.operation);
    }
  }
  return out;
}

std::optional<std::string> check_call(const AccessControl& acl, std::string_view operation,
                                      std::string_view window_label, std::string_view webview_label,
                                      bool local) {
  if (!operation.starts_with("plugin:") && !acl.check_own_commands) {
    return std::nullopt;
  }
  if (operation == kChannelOperation) {
    return std::nullopt;
  }
  if (!matches(find(acl.denies, operation), window_label, webview_label, local) &&
      matches(find(acl.grants, operation), window_label, webview_label, local)) {
    return std::nullopt;
  }
  return fmt::format("Command {} not allowed by ACL", operation);
}

std::optional<std::string> check_open_url(const AccessControl& acl, std::string_view url) {
  for (auto p : acl.opener_scope.deny) {
    if (wildcard_match(p, url)) {
      return fmt::format("Not allowed to open url {}", url);
    }
  }
  for (auto p : acl.opener_scope.allow) {
    if (wildcard_match(p, url)) {
      return std::nullopt;
    }
  }
  return fmt::format("Not allowed to open url {}", url);
}

}  // namespace tallowby::ui
