#include "proxy/providers/copilot_model_map.hpp"

#include <charconv>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy::providers {

namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::providers::copilot_model_map";

bool ends_with_icase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         core::ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool all_digits(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

std::optional<std::uint32_t> version_piece(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
  }
  if (!all_digits(s)) {
    return std::nullopt;
  }
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

bool is_long_context_id(std::string_view id) { return id.size() > 2 && ends_with_icase(id, "-1m"); }

const CopilotModel* first_with_id(const std::vector<CopilotModel>& models, std::string_view id) {
  for (const auto& m : models) {
    if (core::ascii_iequals(m.id, id)) {
      return &m;
    }
  }
  return nullptr;
}

std::vector<std::string_view> kind_paths(CopilotEndpointKind kind) {
  switch (kind) {
    case CopilotEndpointKind::Messages:
      return {"/v1/messages"};
    case CopilotEndpointKind::Responses:
      return {"/responses", "/v1/responses"};
    case CopilotEndpointKind::ChatCompletions:
      return {"/chat/completions", "/v1/chat/completions"};
  }
  return {};
}

}  // namespace

std::vector<CopilotEndpointKind> copilot_endpoint_kinds(CopilotEndpointPreference preference) {
  switch (preference) {
    case CopilotEndpointPreference::ResponsesOrChat:
      return {CopilotEndpointKind::Responses, CopilotEndpointKind::ChatCompletions};
    case CopilotEndpointPreference::Responses:
      return {CopilotEndpointKind::Responses};
    case CopilotEndpointPreference::ChatCompletions:
      return {CopilotEndpointKind::ChatCompletions};
    case CopilotEndpointPreference::Any:
      return {};
  }
  return {};
}

std::optional<std::string_view> claude_model_family(std::string_view name) {
  const std::string lower = core::ascii_lower(name);
  for (std::string_view family : {"haiku", "sonnet", "opus"}) {
    if (lower.find(family) != std::string::npos) {
      return family;
    }
  }
  return std::nullopt;
}

std::pair<std::string, bool> strip_long_context_suffix(std::string_view name) {
  if (ends_with_icase(name, "[1m]")) {
    return {std::string(name.substr(0, name.size() - 4)), true};
  }
  if (ends_with_icase(name, "-1m")) {
    return {std::string(name.substr(0, name.size() - 3)), true};
  }
  return {std::string(name), false};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> claude_model_version(std::string_view name) {
  const std::string lower = core::ascii_lower(name);
  const auto family = claude_model_family(lower);
  if (!family) {
    return std::nullopt;
  }
  std::string_view rest = lower;
  rest.remove_prefix(lower.find(*family) + family->size());
  if (!rest.starts_with('-')) {
    return std::nullopt;
  }
  rest.remove_prefix(1);
  rest = rest.substr(0, rest.find_first_of("-[ "));
  const auto dot = rest.find('.');
  const auto major = version_piece(rest.substr(0, dot));
  if (!major) {
    return std::nullopt;
  }
  std::uint32_t minor = 0;
  if (dot != std::string_view::npos) {
    std::string_view tail = rest.substr(dot + 1);
    auto m = version_piece(tail.substr(0, tail.find('.')));
    if (!m) {
      return std::nullopt;
    }
    minor = *m;
  }
  return std::pair{*major, minor};
}

std::optional<std::string> normalize_copilot_model_name(std::string_view name) {
  const std::string_view trimmed = core::trim_white_space(name);
  if (trimmed.size() <= 7 || !core::ascii_iequals(trimmed.substr(0, 7), "claude-")) {
    return std::nullopt;
  }
  if (trimmed.find('.') != std::string_view::npos && !ends_with_icase(trimmed, "[1m]")) {
    return std::nullopt;  // dotted names already have the Copilot spelling
  }
  auto [text, suffix_removed] = strip_long_context_suffix(trimmed);
  if (auto dash = text.rfind('-'); dash != std::string::npos) {
    const std::string_view tail = std::string_view(text).substr(dash + 1);
    if (tail.size() == 8 && all_digits(tail)) {
      text.resize(dash);
    }
  }
  bool version_joined = false;
  if (auto last = text.rfind('-'); last != std::string::npos && last > 0) {
    const auto before = text.rfind('-', last - 1);
    if (before != std::string::npos) {
      const std::string_view s = text;
      if (all_digits(s.substr(last + 1)) && all_digits(s.substr(before + 1, last - before - 1))) {
        text[last] = '.';
        version_joined = true;
      }
    }
  }
  if (!version_joined && !suffix_removed) {
    return std::nullopt;
  }
  if (suffix_removed) {
    text += "-1m";
  }
  if (text == trimmed) {
    return std::nullopt;
  }
  return text;
}

json::Value normalize_copilot_request_model(json::Value body) {
  if (!body.is_object()) {
    return body;
  }
  const std::string* model = json::find_string(body, "model");
  if (model == nullptr) {
    return body;
  }
  if (auto renamed = normalize_copilot_model_name(*model)) {
    TLOG_DEBUG(kTarget, "[CopilotNormalizer] {} → {}", *model, *renamed);
    body["model"] = std::move(*renamed);
  }
  return body;
}

std::optional<CopilotModelEndpoint> pick_model_endpoint(
    const std::vector<std::string>& supported_endpoints,
    const std::vector<CopilotEndpointKind>& kinds) {
  for (CopilotEndpointKind kind : kinds) {
    const auto paths = kind_paths(kind);
    for (const std::string& endpoint : supported_endpoints) {
      std::string_view cleaned = endpoint;
      cleaned = cleaned.substr(0, cleaned.find('?'));
      while (cleaned.ends_with('/')) {
        cleaned.remove_suffix(1);
      }
      for (std::string_view path : paths) {
        if (core::ascii_iequals(cleaned, path)) {
          return CopilotModelEndpoint{std::string(cleaned), kind};
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> pick_newest_family_model(const std::vector<CopilotModel>& models,
                                                    std::string_view family, bool long_context,
                                                    CopilotEndpointPreference preference) {
  const auto kinds = copilot_endpoint_kinds(preference);
  const CopilotModel* best = nullptr;
  std::pair<std::uint32_t, std::uint32_t> best_version{};
  for (const auto& m : models) {
    if (core::ascii_lower(m.id).find(family) == std::string::npos ||
        is_long_context_id(m.id) != long_context) {
      continue;
    }
    if (preference != CopilotEndpointPreference::Any) {
      const CopilotModel* listed = first_with_id(models, m.id);
      if (!pick_model_endpoint(listed->supported_endpoints, kinds)) {
        continue;
      }
    }
    const auto version = claude_model_version(m.id);
    if (!version) {
      continue;
    }
    if (best == nullptr || *version >= best_version) {  // the later of equal versions wins
      best = &m;
      best_version = *version;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  return best->id;
}

CopilotModelResolution resolve_copilot_model(std::string_view requested,
                                             const std::vector<CopilotModel>& models,
                                             CopilotEndpointPreference preference) {
  const auto normalized = normalize_copilot_model_name(requested);
  const std::string candidate = normalized ? *normalized : std::string(requested);
  if (const CopilotModel* exact = first_with_id(models, candidate)) {
    CopilotModelResolution out{exact, std::nullopt};
    if (normalized && candidate != requested) {
      out.send_as = candidate;
    }
    return out;
  }
  const auto send_unless_requested = [&](const std::string& id) -> std::optional<std::string> {
    if (core::ascii_iequals(id, requested)) {
      return std::nullopt;
    }
    return id;
  };
  // A name with a family word is settled by its family: it never reaches the suffix stage.
  if (const auto family = claude_model_family(candidate)) {
    std::optional<std::string> picked;
    if (candidate.size() > 2 && candidate.ends_with("-1m")) {
      picked = pick_newest_family_model(models, *family, true, preference);
    }
    if (!picked) {
      picked = pick_newest_family_model(models, *family, false, preference);
    }
    if (!picked) {
      return {};
    }
    const CopilotModel* match = first_with_id(models, *picked);
    if (match == nullptr) {
      return {};
    }
    return {match, send_unless_requested(*picked)};
  }
  auto [stripped, removed] = strip_long_context_suffix(candidate);
  if (!removed) {
    return {};
  }
  const CopilotModel* match = first_with_id(models, stripped);
  if (match == nullptr) {
    return {};
  }
  return {match, send_unless_requested(match->id)};
}

std::optional<CopilotModel> find_copilot_model(std::string_view requested,
                                               const std::vector<CopilotModel>& models) {
  const auto found = resolve_copilot_model(requested, models, CopilotEndpointPreference::Any);
  if (found.model == nullptr) {
    return std::nullopt;
  }
  return *found.model;
}

std::optional<ResolvedCopilotModel> resolve_copilot_model_target(
    std::string_view requested, const std::vector<CopilotModel>& models,
    CopilotEndpointPreference preference) {
  const auto found = resolve_copilot_model(requested, models, preference);
  if (found.model == nullptr) {
    return std::nullopt;
  }
  return ResolvedCopilotModel{
      found.model->id, found.model->vendor,
      pick_model_endpoint(found.model->supported_endpoints, copilot_endpoint_kinds(preference))};
}

}  // namespace tallowby::proxy::providers
