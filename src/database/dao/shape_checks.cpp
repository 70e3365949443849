#include "database/dao/shape_checks.hpp"

#include <array>
#include <cmath>

namespace tallowby::database::dao {

namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;

bool is_finite_or_absent(const json::Value& v) { return is_finite_number(v); }

bool is_compaction(const json::Value& v) {
  if (!v.is_object()) {
    return false;
  }
  auto it = v.find("type");
  return it != v.end() && it->is_string() &&
         (it->get_ref<const std::string&>() == "native" ||
          it->get_ref<const std::string&>() == "summary");
}

bool is_cost_object(const json::Value& v) {
  if (!v.is_object()) {
    return false;
  }
  auto input = v.find("input");
  auto output = v.find("output");
  if (input == v.end() || !is_finite_number(*input) || output == v.end() ||
      !is_finite_number(*output)) {
    return false;
  }
  static constexpr std::array<FieldCheck, 2> kTable = {{
      {"tier", &check_cost_tier},
      {"cache", &check_cost_cache},
  }};
  return !find_mistyped_field(v, kTable);
}

bool string_equals_one_of(const json::Value& v, std::string_view a, std::string_view b) {
  if (!v.is_string()) {
    return false;
  }
  const auto& s = v.get_ref<const std::string&>();
  return s == a || s == b;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

bool is_string_array(const json::Value& v) {
  if (!v.is_array()) {
    return false;
  }
  for (const auto& e : v) {
    if (!e.is_string()) {
      return false;
    }
  }
  return true;
}

std::optional<std::string_view> find_mistyped_field(const json::Value& value,
                                                    std::span<const FieldCheck> table) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  for (const auto& [name, check] : table) {
    auto it = value.find(std::string(name));
    if (it != value.end() && !check(*it)) {
      return name;
    }
  }
  return std::nullopt;
}

bool is_finite_number(const json::Value& v) {
  return v.is_number() && std::isfinite(v.get<double>());
}

bool is_exact_integer(const json::Value& v) {
  if (v.is_number_integer()) {
    // Signed and unsigned 64-bit integers: compare through their float value, as a float
    // reader would see them.
    const double d = v.get<double>();
    return std::fabs(d) <= kMaxSafeInteger;
  }
  if (!v.is_number_float()) {
    return false;
  }
  const double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMaxSafeInteger;
}

bool check_capabilities(const json::Value& v) {
  if (!v.is_object()) {
    return false;
  }
  auto tools = v.find("tools");
  auto input = v.find("input");
  auto output = v.find("output");
  return tools != v.end() && tools->is_boolean() && input != v.end() && is_string_array(*input) &&
         output != v.end() && is_string_array(*output);
}

bool check_variants(const json::Value& v) {
  if (!v.is_array()) {
    return false;
  }
  static constexpr std::array<FieldCheck, 3> kTable = {{
      {"settings", &check_model_settings},
      {"headers", &check_string_object},
      {"body", &check_object},
  }};
  for (const auto& element : v) {
    if (!element.is_object()) {
      return false;
    }
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) {
      return false;
    }
    if (find_mistyped_field(element, kTable)) {
      return false;
    }
  }
  return true;
}

bool check_cost(const json::Value& v) {
  if (v.is_array()) {
    for (const auto& element : v) {
      if (!is_cost_object(element)) {
        return false;
      }
    }
    return true;
  }
  return is_cost_object(v);
}

bool check_cost_tier(const json::Value& v) {
  if (!v.is_object()) {
    return false;
  }
  auto type = v.find("type");
  auto size = v.find("size");
  return type != v.end() && type->is_string() && type->get_ref<const std::string&>() == "context" &&
         size != v.end() && is_exact_integer(*size);
}

bool check_cost_cache(const json::Value& v) {
  if (!v.is_object()) {
    return false;
  }
  static constexpr std::array<FieldCheck, 2> kTable = {{
      {"read", &is_finite_or_absent},
      {"write", &is_finite_or_absent},
  }};
  return !find_mistyped_field(v, kTable);
}

bool check_limit(const json::Value& v) {
  if (!v.is_object()) {
    return false;
  }
  static constexpr std::array<FieldCheck, 3> kTable = {{
      {"context", &is_exact_integer},
      {"input", &is_exact_integer},
      {"output", &is_exact_integer},
  }};
  return !find_mistyped_field(v, kTable);
}

bool check_max_tokens_field(const json::Value& v) {
  return string_equals_one_of(v, "max_tokens", "max_completion_tokens");
}

bool check_transport(const json::Value& v) { return string_equals_one_of(v, "websocket", "http"); }

bool check_timeout(const json::Value& v) {
  return (v.is_boolean() && !v.get<bool>()) || is_finite_number(v);
}

bool check_model_settings(const json::Value& v) {
  if (!v.is_object()) {
    return false;
  }
  static constexpr std::array<FieldCheck, 1> kTable = {{{"compaction", &is_compaction}}};
  return !find_mistyped_field(v, kTable);
}

bool check_string_object(const json::Value& v) {
  if (!v.is_object()) {
    return false;
  }
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) {
      return false;
    }
  }
  return true;
}

bool check_object(const json::Value& v) { return v.is_object(); }

bool is_database_backup_file(std::string_view name) { return ends_with(name, ".db"); }

bool is_env_backup_file(std::string_view name) {
  return starts_with(name, "env-backup-") && ends_with(name, ".json");
}

bool is_legacy_config_backup_file(std::string_view name) {
  return starts_with(name, "backup_") && ends_with(name, ".json");
}

bool is_legacy_config_archive_file(std::string_view name) { return name == "config.json.migrated"; }

bool is_legacy_db_upgrade_file(std::string_view name) {
  return starts_with(name, "tallowby.db.") && name.find("-backup-") != std::string_view::npos;
}

std::string pi_resume_command(std::string_view session_path) {
  std::string out = "pi --session '";
  for (char c : session_path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace tallowby::database::dao
