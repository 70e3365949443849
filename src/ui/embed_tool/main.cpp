// The build step that turns the web project's output folder into the embedded file set:
//   tallowby-embed-assets <dist folder or "-" for none> <output folder>
// writes "assets.bin" (the streams), "embedded_assets_index.cpp" (the sorted index and the
// hash lists) and "embedded_assets_blob.S" (which pulls the blob in with .incbin). A file is
// rewritten only when its text changes, so an unchanged interface rebuilds nothing.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ui/asset_pack.hpp"

namespace fs = std::filesystem;
namespace pack = tallowby::ui::pack;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_if_changed(const fs::path& p, const std::string& text) {
  std::error_code ec;
  if (fs::exists(p, ec) && read_file(p) == text) {
    return true;
  }
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
      return false;
    }
  }
  fs::rename(tmp, p, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dist folder|-> <output folder>\n", argv[0]);
    return 2;
  }
  const std::string dist_arg = argv[1];
  const fs::path out_dir = fs::absolute(argv[2]);
  std::vector<pack::PackFile> files;
  if (dist_arg != "-") {
    const fs::path dist = fs::absolute(dist_arg);
    if (!fs::is_directory(dist)) {
      std::fprintf(stderr, "embed: %s is not a folder\n", dist.c_str());
      return 1;
    }
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
      if (!e.is_regular_file()) {
        continue;
      }
      std::string key = "/" + fs::relative(e.path(), dist).generic_string();
      files.push_back(pack::PackFile{std::move(key), read_file(e.path())});
    }
  }
  std::size_t raw = 0;
  for (const auto& f : files) {
    raw += f.bytes.size();
  }
  pack::Pack p = pack::build_pack(std::move(files));
  fs::create_directories(out_dir);
  const fs::path blob = out_dir / "assets.bin";
  if (!write_if_changed(blob, p.blob) ||
      !write_if_changed(out_dir / "embedded_assets_index.cpp", pack::render_index_source(p)) ||
      !write_if_changed(out_dir / "embedded_assets_blob.S",
                        pack::render_blob_assembly(blob.generic_string()))) {
    std::fprintf(stderr, "embed: cannot write into %s\n", out_dir.c_str());
    return 1;
  }
  std::printf("embed: %zu files, %zu bytes, %zu compressed\n", p.entries.size(), raw,
              p.blob.size());
  return 0;
}
