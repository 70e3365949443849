#pragma once
// The interface's pages as the bridge serves them, from memory. Until the
// interface build is embedded (it registers itself through set_provider), two
// placeholder pages stand in for "index.html" and "tray-panel.html".

#include <functional>
#include <optional>
#include <string_view>

namespace tallowby::shell::assets {

struct Asset {
  std::string_view content_type;
  std::string_view body;
  std::string_view content_encoding;  // "" or e.g. "br"
};

// Looks a file up by its request path ("/" is "/index.html"). The provider,
// when set, is asked first.
std::optional<Asset> find(std::string_view path);

using Provider = std::function<std::optional<Asset>(std::string_view path)>;
void set_provider(Provider provider);

}  // namespace tallowby::shell::assets
