#include "live/yaml_lines.hpp"

namespace tallowby::live {

std::vector<std::string_view> split_lines_keep_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

std::string_view detect_line_ending(std::string_view text) {
  std::size_t nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::string with_line_ending(std::string_view lf_text, std::string_view eol) {
  if (eol == "\n") {
    return std::string(lf_text);
  }
  std::string out;
  out.reserve(lf_text.size() + lf_text.size() / 16);
  for (char c : lf_text) {
    if (c == '\n') {
      out += eol;
    } else {
      out += c;
    }
  }
  return out;
}

bool has_unsupported_yaml_construct(std::string_view line) {
  bool token_start = true;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == '"') {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quote = 0;
      }
      continue;
    }
    if (quote == '\'') {
      if (c == '\'') {
        if (i + 1 < line.size() && line[i + 1] == '\'') {
          ++i;
        } else {
          quote = 0;
        }
      }
      continue;
    }
    bool space = c == ' ' || c == '\t';
    if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return false;
    }
    if (c == ':' && i >= 2 && line.substr(i - 2, 2) == "<<") {
      return true;
    }
    if (token_start && (c == '!' || c == '&' || c == '*')) {
      return true;
    }
    if (token_start && (c == '"' || c == '\'')) {
      quote = c;
      token_start = false;
      continue;
    }
    if (space || c == '\r' || c == '\n') {
      continue;  // white space keeps a token start open
    }
    if (c == ':' || c == ',' || c == '[' || c == '{') {
      token_start = true;
    } else if ((c == '-' || c == '?') &&
               (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t' ||
                line[i + 1] == '\r' || line[i + 1] == '\n')) {
      token_start = true;
    } else {
      token_start = false;
    }
  }
  return false;
}

}  // namespace tallowby::live
