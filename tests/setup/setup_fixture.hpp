#pragma once
// A temp home with its XDG folders, the test package (a small program, product.json and a
// payload manifest of it) and the engine's environment pointed at them.

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/scoped_temp_home.hpp"
#include "platform/zip_archive.hpp"
#include "setup/engine.hpp"

namespace tallowby::setup::testing {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string digest(std::string_view b) {
  return core::crypto::hex_lower(core::crypto::sha256(b));
}

// The file list is left empty here; test_package fills it once the contents are known.
inline installer::Product test_product(std::string version = "4.0.5001") {
  installer::Product p;
  p.product_code = "{11111111-2222-3333-4444-555555555555}";
  p.upgrade_code = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
  p.product_name = "Quillmark Tallowby";
  p.version = std::move(version);
  p.display_version = "4.0.50-qm1";
  p.registry_key = "Software\\quillmark\\Quillmark Tallowby";
  p.exe_name = "quillmark-tallowby";
  p.schemes = {"quillmark-tallowby"};
  return p;
}

// The package archive of `product` with a program file and a data file.
inline std::string test_package(installer::Product product, std::string program = "#!/bin/sh\n") {
  const std::string data = "engine";
  // The digests are taken from the same bytes that go into the archive, so the installer's content
  // check passes. The list must be set before product_json writes the manifest.
  product.files = {{"quillmark-tallowby", digest(program), 0755},
                   {"lib/engine", digest(data), 0644}};
  return *platform::build_zip({{"product.json", installer::product_json(product)},
                               {"quillmark-tallowby", program},
                               {"lib/engine", data}});
}

// The callbacks capture this, so the object has to stay where it was built; the mutex member
// already rules out copying. home is declared first and so is destroyed last, after the
// environment that points into it.
class SetupHome {
 public:
  SetupHome() {
    env.installer.data_home = home.path() / "data";
    env.installer.config_home = home.path() / "config";
    env.installer.desktop_dir = home.path() / "Desktop";
    env.installer.run = [this](const std::vector<std::string>& argv) -> Result<int> {
      std::lock_guard lock(mu);
      runs.push_back(argv);
      return 0;
    };
    env.installer.launch = [](const std::filesystem::path&) -> Status { return {}; };
    env.installer.now_seconds = [] { return std::int64_t{43200}; };
    env.cache_home = home.path() / "cache";
    env.proc_root = home.path() / "proc";
    env.now_seconds = [] { return std::int64_t{1700000000}; };
    // Returns at once, so waits in the engine cost the tests no time.
    env.pause = [](std::chrono::milliseconds) {};
    env.signal = [this](int pid, int sig) {
      std::lock_guard lock(mu);
      signals.emplace_back(pid, sig);
      return 0;
    };
    env.emit = [this](const InstallEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  // Returns a copy made under the lock, so a test can walk through it while events are still being
  // added.
  std::vector<InstallEvent> seen() {
    std::lock_guard lock(mu);
    return events;
  }

  tallowby::testing::TempDir home;
  EngineEnv env;
  std::mutex mu;
  std::vector<std::vector<std::string>> runs;  // guarded by mu
  std::vector<std::pair<int, int>> signals;    // guarded by mu
  std::vector<InstallEvent> events;            // guarded by mu
};

}  // namespace tallowby::setup::testing
