/*
 * Rewrites .env text as a list of lines that are carried, rewritten or dropped, and joins the
 * survivors at the end. patch_env_text checks every value to be set before it reads the text, then
 * splits it and applies clears, sets and removals to the same list. Dropped lines stay in the list
 * under a flag, so each later step must skip them. Nothing here touches the disk; the result is
 * the new text.
 */
#include "live/env_edit.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/env_text.hpp"

namespace tallowby::live {
namespace {

struct Line {
  std::string_view text;  // as read (for carried lines)
  std::string rewritten;  // set lines
  bool is_rewritten = false;
  std::optional<std::string_view> key;
  bool dropped = false;

  // For a rewritten line the view points into this very object, so take it only once the list has
  // stopped growing and moving its lines.
  std::string_view view() const { return is_rewritten ? std::string_view(rewritten) : text; }
};

// Where a trailing comment starts in an assignment's value (the blanks before a "#" that
// follows a blank, outside a leading quoted part); npos when there is none.
std::size_t trailing_comment_start(std::string_view raw) {
  // With a quoted start the search begins after the closing quote: in "x # y" # z, quotes
  // included, the first # is passed over and the result is 7, the blank after the quote. An
  // unclosed quote counts as having no comment.
  std::size_t from = 0;
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    const std::size_t close = raw.find(raw.front(), 1);
    if (close == std::string_view::npos) {
      return std::string_view::npos;
    }
    from = close + 1;
  }
  for (std::size_t hash = raw.find('#', from); hash != std::string_view::npos;
       hash = raw.find('#', hash + 1)) {
    // A # counts only after a blank, so a#b has no comment, while abc  # note gives 3, the first
    // of the two blanks.
    if (hash > 0 && (raw[hash - 1] == ' ' || raw[hash - 1] == '\t')) {
      std::size_t start = hash;
      while (start > 0 && (raw[start - 1] == ' ' || raw[start - 1] == '\t')) {
        --start;
      }
      return start;
    }
  }
  return std::string_view::npos;
}

// Whether the assignment line already gives `value`: as written or unquoted, with a trailing
// comment cut. Such a line stays as it is, so re-writing a value writes nothing.
bool line_holds_value(std::string_view raw, std::string_view value) {
  const std::string_view bare = raw.substr(0, trailing_comment_start(raw));
  return raw == value || env_text::env_unquote(raw) == value || bare == value ||
         env_text::env_unquote(bare) == value;
}

}  // namespace

LiveResult<std::string> patch_env_text(const EnvPatch& patch, std::string_view path,
                                       std::optional<std::string_view> bytes) {
  // All sets are checked before anything is built, so one bad entry refuses the whole patch.
  for (const auto& [key, value] : patch.sets) {
    if (!env_text::is_env_key(key)) {
      return std::unexpected(LiveError::io_other(
          std::string(path), fmt::format("refusing to write invalid variable name {:?}", key)));
    }
    if (!env_text::is_single_line_value(value)) {
      return std::unexpected(LiveError::io_other(
          std::string(path),
          fmt::format("refusing to write {}: the value contains a line break or NUL", key)));
    }
  }

  bool crlf = false;
  bool final_newline = true;
  std::vector<Line> lines;
  if (bytes) {
    auto text = live_text_utf8(path, *bytes);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    std::string_view body = *text;
    // Lines are stored without their endings, so one CRLF anywhere makes every line of the output
    // end in CRLF.
    crlf = body.find("\r\n") != std::string_view::npos;
    final_newline = body.empty() || body.ends_with('\n');
    // The final break ends the last line and does not start another: "A=1\n\nB=2\n" is three
    // lines, the middle one blank. Left in place, it would add a fourth.
    if (body.ends_with('\n')) {
      body.remove_suffix(1);
    }
    if (!body.empty()) {
      std::size_t start = 0;
      while (true) {
        const std::size_t end = body.find('\n', start);
        std::string_view line =
            body.substr(start, end == std::string_view::npos ? body.npos : end - start);
        if (line.ends_with('\r')) {
          line.remove_suffix(1);
        }
        lines.push_back({line, {}, false, env_text::env_line_key(line), false});
        if (end == std::string_view::npos) {
          break;
        }
        start = end + 1;
      }
    }
  }

  auto is_set_key = [&](std::string_view key) {
    return std::any_of(patch.sets.begin(), patch.sets.end(),
                       [&](const auto& kv) { return kv.first == key; });
  };

  if (patch.clear) {
    for (auto& l : lines) {
      // A key that is also set is spared here, so the set below can reuse its line and position.
      if (l.key && patch.clear(*l.key) && !is_set_key(*l.key)) {
        l.dropped = true;
      }
    }
  }

  for (const auto& [key, value] : patch.sets) {
    bool seen = false;
    for (auto& l : lines) {
      if (l.dropped || !l.key || *l.key != key) {
        continue;
      }
      const std::string_view raw = env_text::env_line_value(l.text);
      // The first line with the key takes the value and later ones are dropped: K=1 and K=2 with K
      // set to 3 become a single K=3. A first line that already holds the value is carried
      // untouched, comment included.
      if (!seen && line_holds_value(raw, value)) {
        seen = true;
      } else if (!seen) {
        const bool exported = env_text::has_export_prefix(l.text);
        l.rewritten = fmt::format("{}{}={}", exported ? "export " : "", key, value);
        l.is_rewritten = true;
        seen = true;
      } else {
        l.dropped = true;
      }
    }
    if (!seen) {
      Line l;
      l.rewritten = fmt::format("{}={}", key, value);
      l.is_rewritten = true;
      // This view refers to the key inside the patch, which outlives the list.
      l.key = key;
      lines.push_back(std::move(l));
    }
  }

  for (auto& l : lines) {
    if (l.dropped || !l.key || is_set_key(*l.key)) {
      continue;
    }
    if (std::find(patch.removes.begin(), patch.removes.end(), *l.key) != patch.removes.end()) {
      l.dropped = true;
    }
  }

  for (const auto& op : patch.remove_if_equal) {
    if (is_set_key(op.key)) {
      continue;
    }
    for (auto& l : lines) {
      if (l.dropped || !l.key || *l.key != op.key) {
        continue;
      }
      // Reading the original text is enough: only set keys have rewritten lines, and those were
      // skipped above.
      const std::string_view value = env_text::env_unquote(env_text::env_line_value(l.text));
      if (std::find(op.values.begin(), op.values.end(), value) != op.values.end()) {
        l.dropped = true;
      }
    }
  }

  const std::string_view nl = crlf ? "\r\n" : "\n";
  std::string out;
  std::size_t kept = 0;
  for (const auto& l : lines) {
    if (l.dropped) {
      continue;
    }
    // The break goes between kept lines, so dropped ones leave no gap; if no line is kept the
    // result is empty, without a final break.
    if (kept > 0) {
      out += nl;
    }
    out += l.view();
    ++kept;
  }
  if (final_newline && kept > 0) {
    out += nl;
  }
  return out;
}

}  // namespace tallowby::live
