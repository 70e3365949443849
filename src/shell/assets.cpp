#include "shell/assets.hpp"

#include <mutex>

namespace tallowby::shell::assets {

namespace {

// A page that tells the user the interface is missing and shows the names of
// the events the back end pushes, so that the bridge can be checked by hand.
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

constexpr std::string_view kHtml = "text/html; charset=utf-8";

std::mutex g_mu;  // guards g_provider
Provider g_provider;

}  // namespace

std::optional<Asset> find(std::string_view path) {
  if (path == "/") {
    path = "/index.html";
  }
  Provider provider;
  {
    std::lock_guard lk(g_mu);
    provider = g_provider;
  }
  if (provider) {
    if (auto a = provider(path)) {
      return a;
    }
  }
  if (path == "/index.html" || path == "/tray-panel.html") {
    return Asset{kHtml, kPlaceholderPage, ""};
  }
  return std::nullopt;
}

void set_provider(Provider provider) {
  std::lock_guard lk(g_mu);
  g_provider = std::move(provider);
}

}  // namespace tallowby::shell::assets
