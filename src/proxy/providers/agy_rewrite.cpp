#include "proxy/providers/agy_rewrite.hpp"

#include <charconv>
#include <limits>

#include "core/unicode.hpp"
#include "tools/antigravity/gateway.hpp"

namespace tallowby::proxy::providers {
namespace {

constexpr std::string_view kModelsPrefix = "/v1beta/models/";

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string_view gemini_level(std::string_view level) {
  if (level == "medium") {
    return "MEDIUM";
  }
  if (level == "xhigh") {
    return "XHIGH";
  }
  if (level == "low") {
    return "LOW";
  }
  return "HIGH";
}

json::Value& object_member(json::Value& parent, const char* key) {
  json::Value& v = parent[key];
  if (!v.is_object()) {
    v = json::Value::object();
  }
  return v;
}

// A non-negative JSON integer, or text of decimal digits with an optional leading "+".
std::optional<std::uint64_t> step_index(const json::Value& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>();
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    return i >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(i)) : std::nullopt;
  }
  if (!v.is_string()) {
    return std::nullopt;
  }
  std::string_view t = core::trim_white_space(v.get_ref<const std::string&>());
  if (t.starts_with('+')) {
    t.remove_prefix(1);
  }
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

std::optional<AgyEffortRewrite> rewrite_agy_request(std::string_view path, json::Value& body) {
  if (path.size() < kModelsPrefix.size()) {
    return std::nullopt;
  }
  if (path.starts_with(kModelsPrefix)) {
    std::string_view rest = path.substr(kModelsPrefix.size());
    const auto colon = rest.find(':');
    std::string_view model_part = rest.substr(0, colon);
    std::optional<std::string_view> method;
    if (colon != std::string_view::npos) {
      method = rest.substr(colon + 1);
    }
    auto effort = tools::antigravity::agy_model_effort(replace_all(model_part, "%40", "@"));
    if (!effort) {
      return std::nullopt;
    }
    AgyEffortRewrite out;
    out.path = std::string(kModelsPrefix) + effort->first;
    if (method) {
      out.path.append(":").append(*method);
    }
    out.level = effort->second;
    if ((method == "generateContent" || method == "streamGenerateContent") && body.is_object()) {
      json::Value& thinking =
          object_member(object_member(body, "generationConfig"), "thinkingConfig");
      thinking.erase("thinkingBudget");
      thinking["thinkingLevel"] = std::string(gemini_level(out.level));
    }
    return out;
  }
  if (path != "/v1/chat/completions" || !body.is_object()) {
    return std::nullopt;
  }
  const std::string* model = json::find_string(body, "model");
  if (model == nullptr) {
    return std::nullopt;
  }
  auto effort = tools::antigravity::agy_model_effort(*model);
  if (!effort) {
    return std::nullopt;
  }
  body["model"] = effort->first;
  body["reasoning_effort"] = effort->second;
  return AgyEffortRewrite{std::string(path), effort->second};
}

std::string replace_gemini_path_model(std::string_view path, json::Value& body,
                                      std::string_view model) {
  if (path.size() > kModelsPrefix.size() - 1 && path.starts_with(kModelsPrefix)) {
    std::string_view rest = path.substr(kModelsPrefix.size());
    std::string out = std::string(kModelsPrefix).append(model);
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      out.append(rest.substr(colon));
    }
    return out;
  }
  if (body.is_object()) {
    body["model"] = std::string(model);
  }
  return std::string(path);
}

std::optional<std::string> antigravity_request_model(std::string_view path,
                                                     const json::Value& body) {
  if (path.size() > kModelsPrefix.size() - 1 && path.starts_with(kModelsPrefix)) {
    std::string_view rest = path.substr(kModelsPrefix.size());
    rest = rest.substr(0, rest.find(':'));
    if (rest.empty()) {
      return std::nullopt;
    }
    return replace_all(rest, "%40", "@");
  }
  if (path == "/v1/chat/completions" && body.is_object()) {
    if (const std::string* model = json::find_string(body, "model")) {
      return *model;
    }
  }
  return std::nullopt;
}

std::optional<std::string> antigravity_cascade_session_key(std::string_view path,
                                                           const json::Value& body) {
  if (!path.starts_with(kModelsPrefix)) {
    return std::nullopt;
  }
  const auto colon = path.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view method = path.substr(colon + 1);
  if (method != "generateContent" && method != "streamGenerateContent") {
    return std::nullopt;
  }
  const json::Value* labels = body.is_object() ? json::find_member(body, "labels") : nullptr;
  if (labels == nullptr || !labels->is_object()) {
    return std::nullopt;
  }
  const std::string* cascade = json::find_string(*labels, "cascade_id");
  if (cascade == nullptr) {
    return std::nullopt;
  }
  std::string_view id = core::trim_white_space(*cascade);
  if (id.empty() || id.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  const json::Value* step = json::find_member(*labels, "last_step_index");
  auto n = step != nullptr ? step_index(*step) : std::nullopt;
  if (!n || *n == std::numeric_limits<std::uint64_t>::max()) {
    return std::nullopt;
  }
  return "agy:" + std::string(id) + ":" + std::to_string(*n + 1);
}

}  // namespace tallowby::proxy::providers
