/*
 * Reduces a stream of installer messages to a stage name, a percentage and the last error text.
 * InstallProgress::handle takes each message under the mutex and branches on its kind: error texts
 * are stored, action starts are looked up in the stage table, and progress texts and action data
 * move the counters. recompute then turns the counters into a percentage, and send hands stage and
 * percentage to the sink. The counters carry over between messages, so messages must arrive in the
 * order the installer sent them.
 */
#include "setup/progress.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace tallowby::setup {

namespace {

struct StageRow {
  std::string_view stage;
  std::initializer_list<std::string_view> actions;
};

// Stage and action names are views of string literals, so a stage returned by stage_of_action
// stays valid for the whole run. An action belongs under one stage only, because the lookup stops
// at the first match.
const StageRow kStages[] = {
    {"检查安装条件",
     {"AppSearch", "LaunchConditions", "FindRelatedProducts", "CostInitialize", "FileCost",
      "CostFinalize", "InstallValidate", "InstallInitialize"}},
    {"关闭正在运行的 Tallowby", {"WixCloseApplications", "WixCheckRebootRequired"}},
    {"移除旧版本", {"RemoveExistingProducts"}},
    {"复制程序文件", {"RemoveFiles", "MoveFiles", "PatchFiles", "InstallFiles", "DuplicateFiles"}},
    {"写入设置",
     {"WriteIniValues", "WriteRegistryValues", "RemoveRegistryValues", "RegisterClassInfo",
      "RegisterProgIdInfo", "RegisterExtensionInfo"}},
    {"创建快捷方式",
     {"CreateShortcuts", "RemoveShortcuts", "CreateDesktopShortcut", "RemoveDesktopShortcut"}},
    {"登记卸载入口", {"RegisterUser", "RegisterProduct", "PublishFeatures", "PublishProduct"}},
    {"收尾", {"InstallFinalize"}},
};

// The action name of an action-start text: the first ": "-separated piece that, cut at its
// first "." or "。", is a plain identifier.
std::optional<std::string_view> action_name(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const auto sep = text.find(": ", start);
    std::string_view piece =
        text.substr(start, sep == std::string_view::npos ? text.npos : sep - start);
    const auto dot = piece.find('.');
    const auto ideo = piece.find("\xE3\x80\x82");
    // npos is the largest value, so min picks whichever stop comes first and keeps the whole piece
    // when there is neither. "Action 12:34:56: InstallFiles. Copying" splits into "Action
    // 12:34:56", rejected for its space and colons, and "InstallFiles. Copying", which is cut to
    // "InstallFiles".
    piece = core::trim_ascii_space(piece.substr(0, std::min(dot, ideo)));
    bool ok = !piece.empty();
    for (char c : piece) {
      const bool word =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      ok = ok && word;
    }
    if (ok) {
      return piece;
    }
    if (sep == std::string_view::npos) {
      return std::nullopt;
    }
    start = sep + 2;
  }
}

template <class T>
bool parse_int(std::string_view s, T& out) {
  // std::from_chars accepts no leading plus, so one is removed by hand. The second sign check
  // stops "+-5" from then being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
      return false;
    }
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole token must be a number that fits T: "12x", an empty token and an overflowing value
  // all fail.
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Fields 1 to 4 of a progress text; missing fields are 0.
std::array<std::int64_t, 5> progress_fields(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    const std::size_t b = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    if (i > b) {
      tokens.push_back(text.substr(b, i - b));
    }
  }
  // Index 0 stays unused so that f[n] is field n: "1: 0 2: 1000 3: 0 4: 1" gives f[1]=0,
  // f[2]=1000, f[3]=0 and f[4]=1.
  std::array<std::int64_t, 5> f{};
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    std::string_view tok = tokens[t];
    if (tok.size() < 2 || tok.back() != ':') {
      continue;
    }
    std::uint64_t n = 0;
    std::string_view label = tok.substr(0, tok.size() - 1);
    if (label.front() == '-' || !parse_int(label, n)) {
      continue;
    }
    if (t + 1 >= tokens.size()) {
      break;
    }
    std::int64_t value = 0;
    const bool ok = parse_int(tokens[t + 1], value);
    ++t;  // the value token (or the skipped one) is consumed
    if (ok && n >= 1 && n <= 4) {
      f[n] = value;
    }
  }
  return f;
}

}  // namespace

std::string install_event_json(const InstallEvent& e) {
  json::Value v = json::Value::object();
  v["pct"] = e.pct;
  v["stage"] = e.stage;
  v["done"] = e.done;
  v["ok"] = e.ok;
  v["message"] = e.message;
  return json::dump_compact(v);
}

std::optional<std::string_view> stage_of_action(std::string_view action) {
  for (const auto& row : kStages) {
    for (auto a : row.actions) {
      if (a == action) {
        return row.stage;
      }
    }
  }
  return std::nullopt;
}

void InstallProgress::handle(std::uint32_t type, std::string_view text) {
  std::lock_guard lock(mu_);
  // The low 24 bits carry flags and are dropped: 0x0A000000 gives kind 10.
  const std::uint32_t kind = type >> 24;
  switch (kind) {
    case 0:
    case 1: {
      auto t = core::trim_ascii_space(text);
      // A blank text leaves the earlier error in place; otherwise the newest one wins.
      if (!t.empty()) {
        last_error_ = std::string(t);
      }
      return;
    }
    case 8: {
      auto name = action_name(text);
      if (!name) {
        return;
      }
      auto stage = stage_of_action(*name);
      // Several actions share a stage, so the sink hears only of a change: CostInitialize after
      // AppSearch sends nothing. An action outside the table keeps the current stage.
      if (!stage || *stage == stage_) {
        return;
      }
      stage_ = std::string(*stage);
      send();
      return;
    }
    case 9:
      // Action data moves the bar only after a progress message with field 1 = 1 and field 3 = 1
      // has switched ticking on and set the step.
      if (action_data_ticks_ && total_ > 0) {
        progress_ += forward_ ? step_ : -step_;
        recompute();
        send();
      }
      return;
    case 10: {
      const auto f = progress_fields(text);
      // Field 1 selects the meaning: 0 starts a new count, 1 sets the step for action data, 2
      // advances by field 2, and 3 enlarges the total.
      switch (f[1]) {
        case 0:
          total_ = f[2];
          forward_ = f[3] == 0;
          // A backward count starts full and runs down to 0. Ticking stays off until the next step
          // message turns it on.
          progress_ = forward_ ? 0 : total_;
          script_phase_ = f[4] == 1;
          action_data_ticks_ = false;
          break;
        case 1:
          step_ = f[2];
          action_data_ticks_ = f[3] == 1;
          break;
        case 2:
          if (total_ > 0) {
            progress_ += forward_ ? f[2] : -f[2];
          }
          break;
        case 3:
          total_ += f[2];
          break;
        default:
          break;
      }
      recompute();
      send();
      return;
    }
    default:
      return;
  }
}

// Maps the count to a share of the bar: the script phase covers 2 to 12, the rest 12 to 98. With
// 500 of 1000 done that is 2 + 5 = 7, or 12 + 43 = 55. Without a total, or while counting
// backward, the percentage stays as it is.
void InstallProgress::recompute() {
  if (total_ <= 0 || !forward_) {
    return;
  }
  double ratio = static_cast<double>(progress_) / static_cast<double>(total_);
  ratio = std::clamp(ratio, 0.0, 1.0);
  double value = std::round(script_phase_ ? 2 + 10 * ratio : 12 + 86 * ratio);
  value = std::clamp(value, 0.0, 4294967295.0);
  const auto v = static_cast<std::uint32_t>(value);
  // A new count starts again from a low ratio, so a smaller value is ignored: after 55, a restart
  // that works out to 12 leaves 55.
  if (v > pct_) {
    pct_ = std::min<std::uint32_t>(v, 98);
  }
}

// Runs with mu_ held by handle, and the mutex is not recursive: a sink that calls pct(), stage(),
// last_error() or handle() on the same object would deadlock. It must use its arguments instead.
void InstallProgress::send() {
  if (sink_) {
    sink_(stage_, pct_);
  }
}

std::uint32_t InstallProgress::pct() const {
  std::lock_guard lock(mu_);
  return pct_;
}
std::string InstallProgress::stage() const {
  std::lock_guard lock(mu_);
  return stage_;
}
std::string InstallProgress::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

}  // namespace tallowby::setup
