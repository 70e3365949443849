#pragma once
// The abstract tray menu: one submenu (or an "add provider" item) per listed tool, with its
// header, provider entries, reset note, projects and page link, and the top level around them.
// The native menu and the quick panel are both built from these items; their ids are what the
// event handler parses.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "services/tray/failover_items.hpp"
#include "services/tray/model.hpp"
#include "services/tray/texts.hpp"

namespace tallowby::services::tray {

struct TrayPlainItem {
  std::string id;
  std::string text;
  bool enabled = true;
  friend bool operator==(const TrayPlainItem&, const TrayPlainItem&) = default;
};
struct TraySeparator {
  friend bool operator==(const TraySeparator&, const TraySeparator&) = default;
};
struct TraySubmenu;
using TrayItem = std::variant<TrayPlainItem, TrayCheckItem, TraySubmenu, TraySeparator>;
struct TraySubmenu {
  std::string id;
  std::string title;
  std::vector<TrayItem> children;
  std::optional<models::AppType> app;
  friend bool operator==(const TraySubmenu&, const TraySubmenu&) = default;
};

// The id of an item, empty for a separator.
std::string_view tray_item_id(const TrayItem& item);

std::string tray_problem_id(const TrayProblem& problem);
std::string tray_problem_text(const TrayTexts& texts, const TrayProblem& problem);
std::string tray_feedback_text(const TrayTexts& texts, const TrayFeedback& feedback);

std::optional<std::string> tray_additive_summary(const TrayTexts& texts, const TrayAppEntry& entry);
std::string tray_app_title(const TrayTexts& texts, const TrayAppEntry& entry);
std::vector<TrayItem> tray_app_children(const TrayTexts& texts, const TrayAppEntry& entry,
                                        std::chrono::system_clock::time_point now);
TrayItem tray_app_menu_entry(const TrayTexts& texts, const TrayAppEntry& entry,
                             std::chrono::system_clock::time_point now);

// Provider labels in entry order: the name cut to 32 characters; names that collide get
// " · <detail>" or " #<position among the colliding ones>".
std::vector<std::string> tray_provider_labels(const std::vector<TrayProviderEntry>& providers);

struct TrayMenuOptions {
  bool lightweight_mode = false;
  bool website_configured = true;  // "open_website" is left out without a product-site address
};

// The top level: two problems (and "nav:main" for the rest), the feedback line, "show_main",
// the update entry, the tools, lightweight mode, the website and quit.
std::vector<TrayItem> lay_out_tray_menu(const TrayTexts& texts, const TrayModel& model,
                                        const TrayMenuOptions& options,
                                        std::chrono::system_clock::time_point now);

}  // namespace tallowby::services::tray
