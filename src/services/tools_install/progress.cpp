#include "services/tools_install/progress.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/unicode_case.hpp"
#include "services/tool_ops.hpp"

namespace tallowby::services::tools_install {

namespace {

constexpr std::string_view kLogTarget = "tallowby_lib::commands::misc::tool_lifecycle_progress";
constexpr auto kInterval = std::chrono::milliseconds(150);

const re2::RE2& escape_pattern() {
  static const re2::RE2 kPattern(
      "\\x1b\\[[0-?]*[ -/]*[@-~]|\\x1b\\][^\\x07\\x1b]*(?:\\x07|\\x1b\\\\)|\\x1b[@-_]");
  return kPattern;
}

const re2::RE2& cursor_move_pattern() {
  static const re2::RE2 kPattern("\\x1b\\[[0-?]*[ -/]*[ADEFGHJKf]");
  return kPattern;
}

std::string id_list(const std::vector<std::string>& tools) {
  std::string out = "[";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += "\"" + tools[i] + "\"";
  }
  return out + "]";
}

// Decodes one UTF-8 character at `i`; advances `i`.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
  if (i + static_cast<std::size_t>(len) > s.size()) {
    len = 1;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3f);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

}  // namespace

json::Value progress_payload(const std::vector<std::string>& tools, LifecycleStage stage,
                             const std::optional<std::string>& line) {
  json::Value v = json::Value::object();
  v["tools"] = tools;
  v["stage"] = stage == LifecycleStage::Queued    ? "queued"
               : stage == LifecycleStage::Running ? "running"
                                                  : "output";
  if (line) {
    v["line"] = *line;
  }
  return v;
}

ProgressReporter::ProgressReporter(std::vector<std::string> tools, ProgressEmitter emit)
    : tools_(std::move(tools)), emit_(std::make_shared<const ProgressEmitter>(std::move(emit))) {}

void ProgressReporter::report(LifecycleStage stage, std::optional<std::string> line) const {
  if (stage == LifecycleStage::Queued) {
    TLOG_INFO(kLogTarget, "[tool-lifecycle] {} 排队等待前一个写入结束", id_list(tools_));
  } else if (stage == LifecycleStage::Running) {
    TLOG_INFO(kLogTarget, "[tool-lifecycle] {} 开始执行", id_list(tools_));
  }
  if (*emit_) {
    (*emit_)(progress_payload(tools_, stage, line));
  }
}

std::optional<std::string> clean_progress_line(std::string_view segment) {
  std::string text(segment);
  re2::RE2::GlobalReplace(&text, escape_pattern(), "");
  std::string kept;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = next_char(text, i);
    if (cp == '\t') {
      kept.push_back(' ');
    } else if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      continue;
    } else {
      kept.append(text, start, i - start);
    }
  }
  const std::string trimmed(core::trim_white_space(kept));
  bool any = false;
  std::size_t count = 0;
  std::size_t cut = trimmed.size();
  for (std::size_t j = 0; j < trimmed.size();) {
    if (count == 200) {
      cut = j;
    }
    const char32_t cp = next_char(trimmed, j);
    any = any || core::is_alphanumeric(cp);
    ++count;
  }
  if (!any) {
    return std::nullopt;
  }
  if (count > 200) {
    return trimmed.substr(0, cut) + "\u2026";
  }
  return trimmed;
}

OutputThrottle::OutputThrottle(const ProgressReporter& reporter, Clock clock)
    : reporter_(reporter),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void OutputThrottle::handle_line(std::string_view raw) {
  if (raw.empty()) {
    return;
  }
  const std::string text = decode_process_output(raw);
  // Split at cursor movements: the newest state of a redrawn line is the last segment.
  std::vector<std::string_view> segments;
  {
    re2::StringPiece input(text);
    re2::StringPiece match;
    std::size_t pos = 0;
    while (pos <= text.size() &&
           cursor_move_pattern().Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
      const auto at = static_cast<std::size_t>(match.data() - text.data());
      segments.push_back(std::string_view(text).substr(pos, at - pos));
      pos = at + match.size();
      if (match.empty()) {
        ++pos;
      }
    }
    segments.push_back(std::string_view(text).substr(std::min(pos, text.size())));
  }
  std::optional<std::string> line;
  for (auto it = segments.rbegin(); it != segments.rend() && !line; ++it) {
    line = clean_progress_line(*it);
  }
  if (!line) {
    return;
  }
  const auto now = clock_();
  {
    std::lock_guard lock(mu_);
    if (last_report_ && now - *last_report_ < kInterval) {
      pending_ = std::move(line);
      return;
    }
    last_report_ = now;
    pending_.reset();
  }
  reporter_.report(LifecycleStage::Output, std::move(line));
}

void OutputThrottle::flush() {
  std::optional<std::string> line;
  {
    std::lock_guard lock(mu_);
    line = std::exchange(pending_, std::nullopt);
  }
  if (line) {
    reporter_.report(LifecycleStage::Output, std::move(line));
  }
}

Result<platform::CapturedOutput> run_with_progress(const platform::CapturedRunner& run,
                                                   platform::CapturedRun command,
                                                   const ProgressReporter& reporter, Clock clock) {
  OutputThrottle throttle(reporter, std::move(clock));
  command.on_line = [&throttle](platform::OutputStream, std::string_view line) {
    throttle.handle_line(line);
  };
  auto out = run(command);
  if (!out) {
    return out;
  }
  throttle.flush();
  return out;
}

}  // namespace tallowby::services::tools_install
