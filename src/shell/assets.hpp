#pragma once
// Serving the interface's embedded files: a request path is resolved to a stored file
// (path, path + ".html", path + "/index.html", then "index.html"; or, for a page set without
// routes of its own, the path alone), given its content type and,
// for pages, the content security policy with the page's script hashes. The files come from an
// AssetProvider that the application context hands in; without one (a build without the web
// step) two placeholder pages stand in for "index.html" and "tray-panel.html". The bridge is
// the caller.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::shell::assets {

// The embedded file set as the shell sees it. Keys are paths with a leading "/".
struct AssetProvider {
  // The file's bytes, uncompressed; none when absent or when its stream does not decompress.
  std::function<std::optional<std::string>(std::string_view key)> get;
  // The file as stored (one brotli stream); none when absent.
  std::function<std::optional<std::string_view>(std::string_view key)> get_brotli;
  // Every key with its uncompressed bytes.
  std::function<void(const std::function<void(std::string_view key, std::string_view bytes)>&)>
      for_each;
  // The script hash sources a page needs: the global list and the page's own.
  std::function<std::vector<std::string>(std::string_view page_key)> hash_sources;
};

struct ServedAsset {
  std::string key;  // the key finally served, such as "/index.html"
  std::string content_type;
  std::string body;
  bool brotli = false;  // body is the stored brotli stream (the client accepts "br")
  std::string content_security_policy;  // set for pages only
};

// The content type of a request path's extension, else one guessed from the content.
std::string content_type_for(std::string_view path, std::string_view body);

// `policy` with `sources` appended to its script-src directive (one is added when missing).
std::string policy_with_script_sources(std::string_view policy,
                                       const std::vector<std::string>& sources);

// A percent-decoded path; none when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view in);

// Whether an Accept-Encoding header value admits brotli ("br" with a non-zero weight).
bool accepts_brotli(std::string_view accept_encoding);

// How a request path finds its file: `Routed` tries the page forms and ends at "index.html"
// (the interface routes its own paths); `Exact` serves only a stored key ("/" is "index.html").
enum class Lookup { Routed, Exact };

// Resolves `request_path` (without query) against the provider. Pages carry `policy` with
// their hash sources. With `brotli_ok` the stored stream goes out as it is, else decompressed.
// None when nothing matches at all (no provider and not a page path; with `Exact`, a path
// that is not stored).
std::optional<ServedAsset> resolve(const AssetProvider* provider, std::string_view policy,
                                   std::string_view request_path, bool brotli_ok,
                                   Lookup lookup = Lookup::Routed);

}  // namespace tallowby::shell::assets
