#include "shell/assets.hpp"

#include <array>
#include <cctype>

#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace tallowby::shell::assets {

namespace {

constexpr const char* kTarget = "tallowby_lib::shell::assets";

// A page that tells the user the interface is missing and shows the names of the events the
// back end pushes, so that the bridge can be checked by hand. Served only by builds without
// the web step; it carries no content policy (its script is inline).
constexpr std::string_view kPlaceholderPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tallowby</title>
<style>
body { font-family: system-ui, sans-serif; margin: 2rem; color: #222; }
#events { font-family: ui-monospace, monospace; font-size: 0.9rem; }
</style>
</head>
<body>
<h1>Tallowby</h1>
<p>The interface is not built yet. The back end is running; events it sends appear below.</p>
<p id="status">Connecting…</p>
<ol id="events"></ol>
<script>
(async () => {
  const status = document.getElementById("status");
  const list = document.getElementById("events");
  try {
    const res = await fetch("/ipc/events", { credentials: "same-origin" });
    if (!res.ok || !res.body) {
      status.textContent = "Event stream refused (" + res.status + ")";
      return;
    }
    status.textContent = "Connected";
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    let pending = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pending += value;
      let end;
      while ((end = pending.indexOf("\n\n")) >= 0) {
        const block = pending.slice(0, end);
        pending = pending.slice(end + 2);
        for (const line of block.split("\n")) {
          if (line.startsWith("event: ")) {
            const item = document.createElement("li");
            item.textContent = line.slice(7);
            list.appendChild(item);
          }
        }
      }
    }
    status.textContent = "Disconnected";
  } catch (e) {
    status.textContent = "Disconnected: " + e;
  }
})();
</script>
</body>
</html>
)HTML";

constexpr std::string_view kHtml = "text/html";

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};
constexpr std::array<TypeByExtension, 6> kTypes{{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".css", "text/css"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".svg", "image/svg+xml"},
}};

std::optional<std::string_view> type_of_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string ext = core::ascii_lower(name.substr(dot));
  for (const auto& t : kTypes) {
    if (t.extension == ext) {
      return t.type;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) {
      return std::nullopt;
    }
    int hi = core::hex_digit_value(in[i + 1]);
    int lo = core::hex_digit_value(in[i + 2]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string content_type_for(std::string_view path, std::string_view body) {
  if (auto t = type_of_extension(path)) {
    return std::string(*t);
  }
  std::string_view head = core::trim_ascii_space(body.substr(0, 64));
  const std::string lowered = core::ascii_lower(head.substr(0, 15));
  if (lowered.starts_with("<!doctype html") || lowered.starts_with("<html")) {
    return std::string(kHtml);
  }
  if (body.starts_with("\x89PNG")) {
    return "image/png";
  }
  if (body.starts_with("\xFF\xD8\xFF")) {
    return "image/jpeg";
  }
  if (lowered.starts_with("<svg") || lowered.starts_with("<?xml")) {
    return "image/svg+xml";
  }
  return "application/octet-stream";
}

std::string policy_with_script_sources(std::string_view policy,
                                       const std::vector<std::string>& sources) {
  std::string extra;
  for (const auto& s : sources) {
    extra += ' ';
    extra += s;
  }
  std::string out;
  bool found = false;
  std::string_view rest = policy;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view directive = core::trim_ascii_space(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (directive.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += "; ";
    }
    out += directive;
    auto name = directive.substr(0, directive.find(' '));
    if (core::ascii_iequals(name, "script-src")) {
      out += extra;
      found = true;
    }
  }
  if (!found) {
    if (!out.empty()) {
      out += "; ";
    }
    out += "script-src 'self'" + extra;
  }
  return out;
}

bool accepts_brotli(std::string_view accept_encoding) {
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = core::trim_ascii_space(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto semi = item.find(';');
    if (!core::ascii_iequals(core::trim_ascii_space(item.substr(0, semi)), "br")) {
      continue;
    }
    if (semi == std::string_view::npos) {
      return true;
    }
    // "br;q=0" refuses it; any other weight admits it.
    std::string_view param = core::trim_ascii_space(item.substr(semi + 1));
    if (param.starts_with("q=") || param.starts_with("Q=")) {
      std::string_view q = core::trim_ascii_space(param.substr(2));
      return q.find_first_not_of("0.") != std::string_view::npos;
    }
    return true;
  }
  return false;
}

std::optional<ServedAsset> resolve(const AssetProvider* provider, std::string_view policy,
                                   std::string_view request_path, bool brotli_ok, Lookup lookup) {
  std::string path(request_path);
  if (path.ends_with('/')) {
    path.pop_back();
  }
  if (auto decoded = percent_decode(path)) {
    path = std::move(*decoded);
  }
  if (path.starts_with('/')) {
    path.erase(0, 1);
  }
  if (path.empty()) {
    path = "index.html";
  }

  if (provider != nullptr) {
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
    const std::size_t tried = lookup == Lookup::Exact ? 1 : std::size(candidates);
    for (std::size_t i = 0; i < tried; ++i) {
      std::string key = "/" + candidates[i];
      ServedAsset out;
      if (brotli_ok && provider->get_brotli) {
        auto stored = provider->get_brotli(key);
        if (!stored) {
          continue;
        }
        out.body.assign(*stored);
        out.brotli = true;
      } else {
        auto bytes = provider->get ? provider->get(key) : std::nullopt;
        if (!bytes) {
          continue;
        }
        out.body = std::move(*bytes);
      }
      if (i > 0) {
        TLOG_DEBUG(kTarget, "asset {} served as {}", request_path, key);
      }
      if (auto t = type_of_extension("/" + path)) {
        out.content_type = std::string(*t);
      } else if (out.brotli) {
        // The stored stream cannot be looked into; the served file's name tells its kind.
        out.content_type = content_type_for(key, {});
      } else {
        out.content_type = content_type_for(key, out.body);
      }
      if (key.ends_with(".html")) {
        std::vector<std::string> sources;
        if (provider->hash_sources) {
          sources = provider->hash_sources(key);
        }
        out.content_security_policy = policy_with_script_sources(policy, sources);
      }
      out.key = std::move(key);
      return out;
    }
  }
  if (lookup == Lookup::Exact) {
    return std::nullopt;
  }
  // No interface was embedded: every path opens the placeholder page.
  ServedAsset placeholder;
  placeholder.key = "/index.html";
  placeholder.content_type = std::string(kHtml);
  placeholder.body = std::string(kPlaceholderPage);
  return placeholder;
}

}  // namespace tallowby::shell::assets
