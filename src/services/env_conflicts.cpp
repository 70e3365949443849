#include "services/env_conflicts.hpp"

#include <algorithm>
#include <cctype>

#include "core/unicode.hpp"

namespace tallowby::services {

namespace {

struct Patterns {
  bool prefix;
  std::vector<std::string_view> names;
};

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

Patterns patterns_for(std::string_view app) {
  std::string id = core::ascii_lower(app);
  if (id == "claude") {
    return {true, {"ANTHROPIC"}};
  }
  if (id == "codex") {
    return {true, {"OPENAI"}};
  }
  if (id == "gemini") {
    return {true, {"GEMINI", "GOOGLE_GEMINI"}};
  }
  if (id == "grok" || id == "grokbuild") {
    return {false, {"XAI_API_KEY", "GROK_DEFAULT_MODEL"}};
  }
  return {false, {}};
}

bool matches(const Patterns& p, std::string_view name) {
  std::string upper = ascii_upper(name);
  return std::any_of(p.names.begin(), p.names.end(), [&](std::string_view pat) {
    return p.prefix ? std::string_view(upper).starts_with(pat) : upper == pat;
  });
}

}  // namespace

json::Value to_json(const EnvConflict& c) {
  json::Value v = json::Value::object();
  v["varName"] = c.var_name;
  v["varValue"] = c.var_value;
  v["sourceType"] = c.source_type;
  v["sourcePath"] = c.source_path;
  return v;
}

bool env_var_matches_app(std::string_view app, std::string_view var_name) {
  return matches(patterns_for(app), var_name);
}

std::vector<EnvConflict> check_env_conflicts(std::string_view app,
                                             const platform::EnvSource& source) {
  Patterns p = patterns_for(app);
  std::vector<EnvConflict> out;
  auto scan = [&](const std::vector<platform::EnvVarEntry>& entries) {
    for (const auto& e : entries) {
      if (matches(p, e.name)) {
        out.push_back(EnvConflict{e.name, e.value, "file", e.source_path});
      }
    }
  };
  scan(source.user_entries());
  scan(source.system_entries());
  return out;
}

std::vector<EnvConflict> check_env_conflicts(std::string_view app) {
  return check_env_conflicts(app, *platform::default_env_source());
}

}  // namespace tallowby::services
