#pragma once
// The pieces of the embedded file set that the build step and the program share: brotli
// streams, SHA-256 hash sources for the content policy, the inline theme script of a page,
// and the pack format (one blob of streams plus a sorted index). The generator
// (embed_tool/) writes packs; ui/embedded_assets reads the one linked into the program.
// Depends on no other module, so the generator builds early.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::ui::pack {

std::string brotli_compress(std::string_view bytes);
// None when `stream` is not one complete brotli stream.
std::optional<std::string> brotli_decompress(std::string_view stream);

// "'sha256-<base64 of the SHA-256 digest of bytes>'", as the content policy writes it.
std::string sha256_source(std::string_view bytes);

// The text of the first inline classic script of an HTML page (a <script> element with no
// src and no type="module"), exactly as it stands between the tags; none when there is none.
std::optional<std::string> inline_theme_script(std::string_view html);

struct PackFile {
  std::string key;    // "/index.html", "/assets/…"
  std::string bytes;  // uncompressed
};

struct PackEntry {
  std::string key;
  std::uint64_t offset = 0;  // of the stream in the blob
  std::uint64_t size = 0;    // of the stream
  std::uint64_t raw_size = 0;
};

struct PageHashes {
  std::string page;
  std::vector<std::string> sources;
};

struct Pack {
  std::string blob;                        // the streams, one after another
  std::vector<PackEntry> entries;          // sorted by key bytes
  std::vector<std::string> global_hashes;  // one per script file (".js")
  std::vector<PageHashes> page_hashes;     // one per page (".html") with an inline script
};

// Compresses every file and computes both hash lists from the final bytes.
Pack build_pack(std::vector<PackFile> files);

// The C++ source that describes `pack` to ui/embedded_assets, the blob coming from the
// symbols the assembly file defines.
std::string render_index_source(const Pack& pack);
// The assembly file that places the blob at `blob_path` into the program (.incbin).
std::string render_blob_assembly(std::string_view blob_path);

}  // namespace tallowby::ui::pack
