// tallowby-make-package: builds the installer's package archive. Arguments: the output path,
// the product.json template (every key but "files"), then <path-in-package>=<file> pairs; a
// pair whose file is executable is installed executable.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "platform/zip_archive.hpp"
#include "setup/installer/installer.hpp"

namespace {

// A file that cannot be opened reads as an empty string, with no error raised here; the callers
// deal with it.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  namespace in = tallowby::setup::installer;
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: tallowby-make-package <out.pkg.zip> <product.json> name=file...\n");
    return 2;
  }
  auto product = in::parse_product([&] {
    auto t = tallowby::json::parse(slurp(argv[2]));
    // Replaces whatever "files" the template holds with an empty array, so the list built below
    // from the arguments is the only source of packaged files. A template that does not parse is
    // passed on as empty text, leaving parse_product to report the error.
    if (t && t->is_object()) {
      (*t)["files"] = tallowby::json::Value::array();
    }
    return t ? tallowby::json::dump_compact(*t) : std::string();
  }());
  if (!product) {
    std::fprintf(stderr, "%s\n", product.error().display().c_str());
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 3; i < argc; ++i) {
    std::string pair = argv[i];
    // The first "=" splits the pair, so the file name may contain further ones but the package
    // path may not: "bin/app=out=1" gives path "bin/app" and file "out=1".
    const auto eq = pair.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "not a name=file pair: %s\n", argv[i]);
      return 2;
    }
    const std::string file = pair.substr(eq + 1);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      std::fprintf(stderr, "missing: %s\n", file.c_str());
      return 1;
    }
    std::string bytes = slurp(file);
    in::PackageFile pf;
    pf.path = pair.substr(0, eq);
    // The digest is taken from the same bytes that go into the archive, so the manifest entry and
    // the packed file agree even if the file on disk changes meanwhile.
    pf.sha256 = tallowby::core::crypto::hex_lower(tallowby::core::crypto::sha256(bytes));
    // Only the owner's execute bit counts, and other mode bits are dropped: 0700 becomes 0755,
    // 0660 becomes 0644.
    pf.mode = (st.st_mode & S_IXUSR) != 0 ? 0755 : 0644;
    product->files.push_back(pf);
    entries.emplace_back(pf.path, std::move(bytes));
  }
  // The manifest can be written only now, once the loop has filled in each path, digest and mode;
  // it goes in front of the files it lists.
  entries.insert(entries.begin(), {std::string(in::kManifestEntry), in::product_json(*product)});
  auto zip = tallowby::platform::build_zip(entries);
  if (!zip) {
    std::fprintf(stderr, "%s\n", zip.error().display().c_str());
    return 1;
  }
  if (auto st = tallowby::core::fs::write_file_atomic(argv[1], *zip); !st) {
    std::fprintf(stderr, "%s\n", st.error().display().c_str());
    return 1;
  }
  return 0;
}
