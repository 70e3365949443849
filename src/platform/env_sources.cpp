#include "platform/env_sources.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "core/paths.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/xdg.hpp"
#include "core/fs.hpp"

namespace tallowby::platform {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_blank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

std::string unquote(std::string_view v) {
  v = trim(v);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    char q = v.front();
    std::size_t close = v.find(q, 1);
    if (close != std::string_view::npos) {
      return std::string(v.substr(1, close - 1));
    }
  }
  return std::string(v);
}

std::vector<EnvVarEntry> read_file(const std::filesystem::path& p) {
  auto text = core::fs::read_file_bytes(p);
  if (!text) {
    return {};
  }
  return parse_env_file(*text, p.string());
}

}  // namespace

std::vector<EnvVarEntry> parse_env_file(std::string_view text, const std::string& source_path) {
  std::vector<EnvVarEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) {
      line = trim(line.substr(7));
    }
    if (line.empty() || !is_name_start(line.front())) {
      continue;
    }
    std::size_t n = 1;
    while (n < line.size() && is_name_char(line[n])) {
      ++n;
    }
    if (n >= line.size() || line[n] != '=') {
      continue;
    }
    out.push_back(EnvVarEntry{std::string(line.substr(0, n)),
                              lossy_utf8(unquote(line.substr(n + 1))), source_path});
  }
  return out;
}

FileEnvSource::FileEnvSource(std::filesystem::path home, std::filesystem::path config_home,
                             std::filesystem::path system_root)
    : home_(std::move(home)),
      config_home_(std::move(config_home)),
      system_root_(std::move(system_root)) {}

std::vector<std::filesystem::path> FileEnvSource::user_files() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(config_home_ / "environment.d", ec);
  if (!ec) {
    std::vector<std::filesystem::path> confs;
    for (const auto& e : it) {
      if (e.path().extension() == ".conf") {
        confs.push_back(e.path());
      }
    }
    std::sort(confs.begin(), confs.end(),
              [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
    files.insert(files.end(), confs.begin(), confs.end());
  }
  for (const char* name : {".profile", ".bash_profile", ".bashrc", ".zshrc", ".zprofile"}) {
    files.push_back(home_ / name);
  }
  return files;
}

std::vector<EnvVarEntry> FileEnvSource::user_entries() const {
  std::vector<EnvVarEntry> out;
  for (const auto& f : user_files()) {
    auto part = read_file(f);
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return out;
}

std::vector<EnvVarEntry> FileEnvSource::system_entries() const {
  return read_file(system_root_ / "environment");
}

std::unique_ptr<EnvSource> default_env_source() {
  return std::make_unique<FileEnvSource>(core::get_home_dir(), config_home(), "/etc");
}

}  // namespace tallowby::platform
