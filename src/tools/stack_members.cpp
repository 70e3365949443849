#include "tools/stack_members.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "models/provider.hpp"

namespace tallowby::tools {

namespace {

constexpr std::string_view k1m = "[1m]";

bool ends_with_1m(std::string_view s) {
  if (s.size() < k1m.size()) {
    return false;
  }
  std::string_view tail = s.substr(s.size() - k1m.size());
  return tail[0] == '[' && tail[1] == '1' && (tail[2] == 'm' || tail[2] == 'M') && tail[3] == ']';
}

}  // namespace

void add_stack_member_model(std::vector<StackMemberModel>& list, std::string_view name,
                            std::optional<std::string> label) {
  const bool has_1m = ends_with_1m(name);
  std::string_view base = has_1m ? name.substr(0, name.size() - k1m.size()) : name;
  std::string key(core::trim_white_space(base));
  if (key.empty()) {
    return;
  }
  auto it = std::ranges::find(list, key, &StackMemberModel::key);
  if (it != list.end()) {
    if (has_1m && !it->has_1m) {
      it->model = std::string(name);
      it->has_1m = true;
    }
    if (!it->label) {
      it->label = std::move(label);
    }
    return;
  }
  list.push_back({std::move(key), std::string(name), std::move(label), has_1m});
}

std::string stack_route_slug(std::string_view text) {
  constexpr std::size_t kMax = 24;
  std::string out;
  bool pending_dash = false;
  for (unsigned char c : text) {
    if (out.size() >= kMax) {
      break;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !out.empty()) {
      out.push_back('-');
      if (out.size() >= kMax) {
        break;
      }
    }
    pending_dash = false;
    out.push_back(static_cast<char>(letter && c <= 'Z' ? c + 32 : c));
  }
  while (!out.empty() && out.back() == '-') {
    out.pop_back();
  }
  return out;
}

std::string stack_route_model(std::map<std::string, std::string>& routes,
                              const models::Provider& provider) {
  for (const auto& [route, id] : routes) {
    if (id == provider.id) {
      return route;
    }
  }
  std::string base;
  if (provider.icon && !provider.icon->starts_with("data:")) {
    base = stack_route_slug(*provider.icon);
  }
  if (base.empty()) {
    base = stack_route_slug(provider.name);
  }
  if (base.empty()) {
    base = "p" + stack_route_slug(provider.id).substr(0, 6);
  }
  std::string route = base;
  for (int n = 2; routes.contains(route); ++n) {
    route = base + "-" + std::to_string(n);
  }
  routes.emplace(route, provider.id);
  return route;
}

std::string codex_stack_model_route_name(std::string_view member_key, std::string_view slug) {
  return "tallowby-" + std::string(member_key) + "/" + std::string(slug);
}

bool is_codex_stack_route_name(std::string_view name) {
  constexpr std::string_view kPrefix = "tallowby-";
  if (!name.starts_with(kPrefix)) {
    return false;
  }
  std::string_view rest = name.substr(kPrefix.size());
  const std::size_t slash = rest.find('/');
  return slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size();
}

std::string stack_model_description(std::string_view slug, std::uint64_t context_size) {
  if (context_size == 0) {
    return std::string(slug);
  }
  std::string size;
  if (context_size % 1000000 == 0) {
    size = std::to_string(context_size / 1000000) + "M";
  } else if (context_size < 1000) {
    size = std::to_string(context_size);
  } else {
    size = std::to_string((context_size + 500) / 1000) + "K";
  }
  return std::string(slug) + " · " + size;
}

}  // namespace tallowby::tools
