#include "services/tools_install/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "services/tool_ops.hpp"

namespace tallowby::services::tools_install {

namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

std::optional<std::string> own_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) {
    return std::nullopt;
  }
  return std::string(v);
}

std::optional<std::string> persistent_value(const std::string& name,
                                            const platform::EnvSource& source) {
  for (const auto& list : {source.user_entries(), source.system_entries()}) {
    for (const auto& e : list) {
      if (e.name == name) {
        return e.value;
      }
    }
  }
  return std::nullopt;
}

bool is_environment_d_file(const std::string& path) {
  return path.find("/environment.d/") != std::string::npos;
}

}  // namespace

std::string expand_env_refs(std::string_view text, const platform::EnvSource& source,
                            std::vector<std::string>& stack) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto dollar = text.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, dollar - i));
    std::size_t name_start = dollar + 1;
    std::size_t name_end = name_start;
    bool braced = name_start < text.size() && text[name_start] == '{';
    if (braced) {
      ++name_start;
      name_end = name_start;
    }
    if (name_end < text.size() && is_name_start(text[name_end])) {
      ++name_end;
      while (name_end < text.size() && is_name_char(text[name_end])) {
        ++name_end;
      }
    }
    std::size_t after = name_end;
    if (braced) {
      if (name_end >= text.size() || text[name_end] != '}' || name_end == name_start) {
        out.push_back('$');
        i = dollar + 1;
        continue;
      }
      after = name_end + 1;
    }
    if (name_end == name_start) {
      out.push_back('$');
      i = dollar + 1;
      continue;
    }
    const std::string name(text.substr(name_start, name_end - name_start));
    const std::string_view written = text.substr(dollar, after - dollar);
    if (auto v = own_env(name)) {
      out.append(*v);
    } else if (stack.size() < 32 && std::ranges::find(stack, name) == stack.end()) {
      if (auto found = persistent_value(name, source)) {
        stack.push_back(name);
        out.append(expand_env_refs(*found, source, stack));
        stack.pop_back();
      } else {
        out.append(written);
      }
    } else {
      out.append(written);
    }
    i = after;
  }
  return out;
}

std::vector<std::filesystem::path> fnm_default_dirs(const std::optional<std::string>& fnm_dir,
                                                    const std::filesystem::path& home) {
  std::vector<std::filesystem::path> roots;
  auto push = [&](const std::filesystem::path& p) {
    if (std::ranges::find(roots, p) == roots.end()) {
      roots.push_back(p);
    }
  };
  if (fnm_dir && !fnm_dir->empty()) {
    push(*fnm_dir);
  }
  if (!home.empty()) {
    push(home / ".local/share/fnm");
    push(home / ".fnm");
  }
  std::vector<std::filesystem::path> out;
  for (const auto& r : roots) {
    out.push_back(r / "aliases" / "default" / "bin");
  }
  return out;
}

std::string effective_path(const platform::EnvSource& source) {
  std::vector<std::string> texts;
  texts.push_back(own_env("PATH").value_or(""));
  for (const auto& e : source.user_entries()) {
    if (e.name == "PATH" && is_environment_d_file(e.source_path)) {
      std::vector<std::string> stack{"PATH"};
      texts.push_back(expand_env_refs(e.value, source, stack));
    }
  }
  for (const auto& e : source.system_entries()) {
    if (e.name == "PATH") {
      std::vector<std::string> stack{"PATH"};
      texts.push_back(expand_env_refs(e.value, source, stack));
    }
  }
  std::string fnm;
  for (const auto& d : fnm_default_dirs(own_env("FNM_DIR"), core::get_home_dir())) {
    std::error_code ec;
    if (std::filesystem::is_directory(d, ec)) {
      fnm += d.string() + ":";
    }
  }
  texts.push_back(fnm);
  std::vector<std::string> kept;
  for (const auto& t : texts) {
    std::size_t start = 0;
    while (start <= t.size()) {
      auto end = t.find(':', start);
      if (end == std::string::npos) {
        end = t.size();
      }
      const std::string piece(
          core::trim_white_space(std::string_view(t).substr(start, end - start)));
      start = end + 1;
      if (!piece.empty() && std::ranges::find(kept, piece) == kept.end()) {
        kept.push_back(piece);
      }
    }
  }
  std::string out;
  for (const auto& k : kept) {
    if (!out.empty()) {
      out.push_back(':');
    }
    out += k;
  }
  return out;
}

std::string effective_path() { return effective_path(*platform::default_env_source()); }

std::string path_with_folder_of(const std::filesystem::path& executable, std::string_view path) {
  std::string out = executable.parent_path().string();
  if (!path.empty()) {
    out.push_back(':');
    out.append(path);
  }
  return out;
}

std::string last_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) {
      break;
    }
    start = nl + 1;
  }
  const std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) {
      out.push_back('\n');
    }
    out.append(lines[i]);
  }
  return out;
}

std::optional<std::string> describe_command_failure(const platform::CapturedOutput& out) {
  if (out.status == 0) {
    return std::nullopt;
  }
  const std::string err = decode_process_output(out.stderr_text);
  const std::string std_out = decode_process_output(out.stdout_text);
  const std::string_view err_trim = core::trim_white_space(err);
  const std::string detail(err_trim.empty() ? core::trim_white_space(std_out) : err_trim);
  std::vector<std::string_view> lines;
  {
    std::size_t start = 0;
    for (;;) {
      const auto nl = detail.find('\n', start);
      lines.push_back(std::string_view(detail).substr(
          start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) {
        break;
      }
      start = nl + 1;
    }
  }
  auto first_with = [&](std::string_view needle) -> std::optional<std::string_view> {
    for (auto l : lines) {
      if (l.find(needle) != std::string_view::npos) {
        return l;
      }
    }
    return std::nullopt;
  };
  std::string summary;
  const auto eexist = first_with("EEXIST");
  const auto exists = first_with("File exists:");
  if (eexist && exists) {
    summary = std::string(core::trim_white_space(*eexist)) + "\n" +
              std::string(core::trim_white_space(*exists));
  } else {
    summary = last_lines(detail, 8);
  }
  if (summary.empty()) {
    return fmt::format("命令执行失败 (exit code: Some({}))", out.status);
  }
  if (detail.find("EEXIST") != std::string::npos) {
    for (auto l : lines) {
      const auto at = l.find("File exists:");
      if (at == std::string_view::npos) {
        continue;
      }
      const std::string_view path = core::trim_white_space(l.substr(at + 12));
      if (path.empty()) {
        continue;
      }
      return fmt::format(
          "{}\n\nHint: npm could not create the executable because {} already exists. If it is a "
          "launcher from another installation, back it up or rename it (for example to {}.bak) "
          "and try again, or update the tool with the installation method that created it. Do "
          "not use npm --force unless you mean to overwrite the existing file.",
          summary, path, path);
    }
  }
  return summary;
}

std::string timed_out_text(std::chrono::seconds limit) {
  return fmt::format("Command timed out after {}s", limit.count());
}

std::expected<platform::CapturedOutput, std::string> run_version_bounded(
    const platform::CapturedRunner& run, const std::filesystem::path& executable,
    const std::string& path) {
  auto out = run({.program = executable,
                  .args = {"--version"},
                  .env = {{"PATH", path}},
                  .timeout = kProbeTimeout});
  if (!out) {
    if (out.error().code == std::errc::timed_out) {
      return std::unexpected(timed_out_text(kProbeTimeout));
    }
    return std::unexpected(out.error().display());
  }
  return std::move(*out);
}

std::optional<std::string> tool_wsl_distro(std::string_view) { return std::nullopt; }

}  // namespace tallowby::services::tools_install
