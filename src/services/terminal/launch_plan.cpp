#include "services/terminal/launch_plan.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "proxy/child_proxy_env.hpp"

namespace tallowby::services::terminal {

namespace {

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

bool is_proxy_name(std::string_view name) {
  return core::ascii_iequals(name, "HTTP_PROXY") || core::ascii_iequals(name, "HTTPS_PROXY") ||
         core::ascii_iequals(name, "ALL_PROXY");
}

}  // namespace

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto ch = core::decode_utf8(s, i);
    if (is_control(ch.code_point)) {
      return true;
    }
    i += ch.len;
  }
  return false;
}

LauncherSpec to_launcher_spec(const TerminalLaunchSpec& spec,
                              const std::optional<std::filesystem::path>& cwd) {
  LauncherSpec out;
  out.program = spec.program;
  out.args = spec.args;
  out.env = spec.env;
  out.env.insert(out.env.end(), spec.proxy_env.begin(), spec.proxy_env.end());
  if (cwd) {
    out.cwd = cwd->string();
  }
  out.banner = spec.banner;
  if (spec.config_path && !spec.banner.empty() && spec.banner.ends_with(':')) {
    out.banner += " " + spec.config_path->string();
  }
  for (const auto& f : spec.temp_files) {
    out.temp_files.push_back(f.string());
  }
  return out;
}

void remove_spec_temp_files(const TerminalLaunchSpec& spec) {
  for (const auto& f : spec.temp_files) {
    std::error_code ec;
    std::filesystem::remove(f, ec);
  }
}

std::expected<std::optional<std::string>, std::string> validate_terminal_cwd(
    const std::optional<std::string>& dir) {
  if (!dir || core::trim_white_space(*dir).empty()) {
    return std::optional<std::string>();
  }
  const std::string& text = *dir;
  if (text.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(std::string("目录路径包含非法换行符"));
  }
  struct stat st{};
  if (::stat(text.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("目录不存在: {}", text));
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(text, ec);
  if (ec) {
    return std::unexpected(fmt::format("解析目录失败: {}", ec.message()));
  }
  if (!std::filesystem::is_directory(canonical, ec)) {
    return std::unexpected(fmt::format("选择的路径不是文件夹: {}", canonical.string()));
  }
  return std::optional<std::string>(canonical.string());
}

std::expected<std::vector<std::string>, std::string> split_extra_args(
    const std::optional<std::string>& text) {
  std::vector<std::string> args;
  if (!text) {
    return args;
  }
  const std::string_view s = *text;
  std::string current;
  bool in_arg = false;
  char32_t quote = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto ch = core::decode_utf8(s, i);
    const std::string_view bytes = s.substr(i, ch.len);
    i += ch.len;
    if (quote != 0) {
      if (ch.code_point == quote) {
        quote = 0;
      } else if (is_control(ch.code_point)) {
        return std::unexpected(std::string("附加参数里不能有换行等控制字符"));
      } else {
        current.append(bytes);
      }
      continue;
    }
    if (core::is_white_space(ch.code_point)) {
      if (in_arg) {
        args.push_back(std::move(current));
        current.clear();
        in_arg = false;
      }
      continue;
    }
    if (is_control(ch.code_point)) {
      return std::unexpected(std::string("附加参数里不能有换行等控制字符"));
    }
    in_arg = true;
    if (ch.code_point == '"' || ch.code_point == '\'') {
      quote = ch.code_point;
    } else {
      current.append(bytes);
    }
  }
  if (quote != 0) {
    return std::unexpected(std::string("附加参数里的引号没有配对"));
  }
  if (in_arg) {
    args.push_back(std::move(current));
  }
  if (args.size() > kMaxExtraArgs) {
    return std::unexpected(fmt::format("附加参数最多 {} 个", kMaxExtraArgs));
  }
  return args;
}

std::expected<void, std::string> check_terminal_args(TerminalLaunchSpec& spec,
                                                     const std::vector<std::string>& args) {
  if (args.size() > kMaxExtraArgs) {
    return std::unexpected(fmt::format("附加参数最多 {} 个", kMaxExtraArgs));
  }
  for (const auto& a : args) {
    if (has_control_character(a)) {
      return std::unexpected(std::string("附加参数里不能有换行等控制字符"));
    }
  }
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return {};
}

std::string_view permission_skip_flag_of(std::string_view tool) {
  if (tool == "grok") {
    return "--always-approve";
  }
  if (tool == "copilot") {
    return "--allow-all";
  }
  if (tool == "codex") {
    return "--dangerously-bypass-approvals-and-sandbox";
  }
  return "--dangerously-skip-permissions";
}

void permission_skip_flag(TerminalLaunchSpec& spec) {
  spec.args.emplace_back(permission_skip_flag_of(spec.tool));
}

std::vector<std::pair<std::string, std::string>> provider_env_vars(const json::Value& settings,
                                                                   std::string_view app) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!settings.is_object()) {
    return out;
  }
  if (auto env = settings.find("env"); env != settings.end() && env->is_object()) {
    for (const auto& [k, v] : env->items()) {
      if (v.is_string()) {
        out.emplace_back(k, v.get<std::string>());
      }
    }
  }
  auto top = [&](const char* key) -> std::optional<std::string> {
    auto it = settings.find(key);
    if (it != settings.end() && it->is_string()) {
      return it->get<std::string>();
    }
    return std::nullopt;
  };
  if (app == "gemini") {
    if (auto k = top("api_key")) {
      out.emplace_back("GEMINI_API_KEY", *k);
    }
  } else if (app == "codex") {
    if (auto k = top("auth")) {
      out.emplace_back("OPENAI_API_KEY", *k);
    }
  }
  return out;
}

void add_proxy_env(TerminalLaunchSpec& spec, const json::Value* provider_env,
                   const std::optional<std::string>& proxy_url) {
  if (!proxy_url) {
    return;
  }
  std::vector<std::string> present;
  if (provider_env != nullptr && provider_env->is_object()) {
    for (const auto& [k, v] : provider_env->items()) {
      present.push_back(k);
    }
  }
  for (const auto& e : spec.env) {
    present.push_back(e.name);
  }
  for (const auto& n : present) {
    if (is_proxy_name(n)) {
      return;
    }
  }
  const bool agy = spec.tool == "agy";
  // The agy terminal gets no no-proxy pair: the child env "names" NO_PROXY already.
  std::map<std::string, std::string> child_env;
  if (agy) {
    child_env["NO_PROXY"] = "";
  }
  for (auto& [name, value] : proxy::proxy_env_for_child(*proxy_url, true, child_env, false)) {
    bool taken = false;
    for (const auto& n : present) {
      taken = taken || core::ascii_iequals(n, name);
    }
    if (!taken) {
      spec.proxy_env.push_back({name, value});
    }
  }
}

}  // namespace tallowby::services::terminal
