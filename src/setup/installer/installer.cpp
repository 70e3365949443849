#include "setup/installer/installer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "platform/spawn.hpp"
#include "platform/xdg.hpp"
#include "platform/zip_archive.hpp"
#include "shell/kv_store.hpp"
#include "shell/scheme_registration.hpp"

namespace tallowby::setup::installer {

namespace {

constexpr std::string_view kAppFolder = "quillmark-tallowby";
constexpr std::int64_t kActionTicks = 1000;

const std::string* string_member(const json::Value& v, std::string_view key) {
  return json::find_string(v, key);
}

bool safe_relative(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= p.size()) {
    const auto slash = p.find('/', start);
    const auto piece = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return true;
}

// The result code of a failed write: permission, full disk, else the general failure.
int code_of(const AppError& e) {
  const int err = e.code.value();
  if (err == EACCES || err == EPERM || err == EROFS) {
    return kAccessDenied;
  }
  if (err == ENOSPC || err == EDQUOT) {
    return kDiskFull;
  }
  return kInstallFailure;
}

std::string file_name_for_key(std::string_view registry_key) {
  std::string out;
  for (char c : registry_key) {
    out += (c == '\\' || c == '/') ? '_' : c;
  }
  return out + ".json";
}

// One attempt: the log, the messages and the progress bar's ticks.
class Attempt {
 public:
  Attempt(const InstallRequest& req, const InstallerEnv& env, const MessageSink& sink)
      : env_(env), sink_(sink) {
    if (!req.log_path.empty()) {
      log_ = std::fopen(req.log_path.c_str(), "w");
    }
  }
  ~Attempt() {
    if (log_ != nullptr) {
      std::fclose(log_);
    }
  }
  void message(std::uint32_t kind, const std::string& text) {
    log(fmt::format("MSI ({}) {}", kind, text));
    if (sink_) {
      sink_(kind << 24, text);
    }
  }
  void action(std::string_view name, std::string_view description) {
    const std::int64_t now = env_.now_seconds ? env_.now_seconds() : std::time(nullptr);
    const std::int64_t day = ((now % 86400) + 86400) % 86400;
    message(kActionStart, fmt::format("Action {:02}:{:02}:{:02}: {}. {}", day / 3600, day / 60 % 60,
                                      day % 60, name, description));
  }
  void progress(std::int64_t f1, std::int64_t f2, std::int64_t f3 = 0, std::int64_t f4 = 0) {
    message(kProgress, fmt::format("1: {} 2: {} 3: {} 4: {} ", f1, f2, f3, f4));
  }
  int failed(int code, const std::string& why) {
    message(kError, why);
    log(fmt::format("Installation failed. Result code: {}", code));
    return code;
  }
  void log(const std::string& line) {
    if (log_ != nullptr) {
      std::fputs((line + "\n").c_str(), log_);
      std::fflush(log_);
    }
  }

 private:
  const InstallerEnv& env_;
  const MessageSink& sink_;
  std::FILE* log_ = nullptr;
};

std::vector<std::uint64_t> version_parts(std::string_view v) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (start <= v.size()) {
    const auto dot = v.find('.', start);
    const auto piece = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
    std::uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        n = 0;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out.push_back(n);
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return out;
}

std::string render_desktop_entry(const Product& p, const Path& exe, const Path& icon) {
  std::string out = "[Desktop Entry]\nType=Application\nName=" + p.product_name + "\nExec=\"" +
                    exe.string() + "\" %u\n";
  if (!icon.empty()) {
    out += "Icon=" + icon.string() + "\n";
  }
  out += "Terminal=false\nCategories=Development;Utility;\n";
  return out;
}

}  // namespace

Result<Product> parse_product(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed || !parsed->is_object()) {
    return fail(AppError::message("product.json is not a JSON object"));
  }
  const json::Value& v = *parsed;
  Product p;
  struct Field {
    const char* key;
    std::string* out;
    bool required;
  } fields[] = {{"product_code", &p.product_code, true},
                {"upgrade_code", &p.upgrade_code, true},
                {"product_name", &p.product_name, true},
                {"version", &p.version, true},
                {"display_version", &p.display_version, true},
                {"registry_key", &p.registry_key, true},
                {"exe_name", &p.exe_name, true},
                {"icon", &p.icon, false}};
  for (const auto& f : fields) {
    const std::string* s = string_member(v, f.key);
    if (s == nullptr) {
      if (f.required) {
        return fail(AppError::message(fmt::format("product.json lacks \"{}\"", f.key)));
      }
      continue;
    }
    *f.out = *s;
  }
  if (const auto* schemes = json::find_member(v, "schemes"); schemes && schemes->is_array()) {
    for (const auto& s : *schemes) {
      if (s.is_string()) {
        p.schemes.push_back(s.get<std::string>());
      }
    }
  }
  const auto* files = json::find_member(v, "files");
  if (files == nullptr || !files->is_array()) {
    return fail(AppError::message("product.json lacks \"files\""));
  }
  for (const auto& f : *files) {
    PackageFile pf;
    const std::string* path = f.is_object() ? string_member(f, "path") : nullptr;
    const std::string* sha = f.is_object() ? string_member(f, "sha256") : nullptr;
    if (path == nullptr || sha == nullptr || !safe_relative(*path)) {
      return fail(AppError::message("product.json has a file entry out of rule"));
    }
    pf.path = *path;
    pf.sha256 = *sha;
    if (const auto* mode = json::find_member(f, "mode"); mode && mode->is_number_unsigned()) {
      pf.mode = static_cast<std::uint32_t>(mode->get<std::uint64_t>() & 0777);
    }
    p.files.push_back(std::move(pf));
  }
  return p;
}

std::string product_json(const Product& p) {
  json::Value v = json::Value::object();
  v["product_code"] = p.product_code;
  v["upgrade_code"] = p.upgrade_code;
  v["product_name"] = p.product_name;
  v["version"] = p.version;
  v["display_version"] = p.display_version;
  v["registry_key"] = p.registry_key;
  v["exe_name"] = p.exe_name;
  v["schemes"] = p.schemes;
  v["icon"] = p.icon;
  json::Value files = json::Value::array();
  for (const auto& f : p.files) {
    files.push_back({{"path", f.path}, {"sha256", f.sha256}, {"mode", f.mode}});
  }
  v["files"] = std::move(files);
  return json::dump_pretty(v);
}

InstallerEnv default_env() {
  InstallerEnv env;
  env.data_home = platform::data_home();
  env.config_home = platform::config_home();
  env.desktop_dir = platform::desktop_dir();
  env.run = [](const std::vector<std::string>& argv) -> Result<int> {
    auto program = platform::find_program(argv.at(0));
    if (!program) {
      return fail(AppError::message(argv.at(0) + " not found"));
    }
    return platform::run_and_wait(*program, argv);
  };
  env.launch = [](const Path& program) {
    return platform::start_detached(program, {program.string()});
  };
  return env;
}

Path products_dir(const InstallerEnv& env) { return env.data_home / kAppFolder / "products"; }

Path install_values_file(const InstallerEnv& env, std::string_view registry_key) {
  return env.config_home / kAppFolder / "registry" / file_name_for_key(registry_key);
}

std::optional<std::string> read_install_dir(const InstallerEnv& env,
                                            std::string_view registry_key) {
  auto store = shell::KvStore::open_path(install_values_file(env, registry_key));
  if (!store) {
    return std::nullopt;
  }
  auto v = store->get("InstallDir");
  if (!v || !v->is_string()) {
    return std::nullopt;
  }
  std::string text = v->get<std::string>();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    return std::nullopt;
  }
  return text;
}

std::vector<InstalledProduct> related_products(const InstallerEnv& env,
                                               std::string_view upgrade_code) {
  std::vector<InstalledProduct> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(products_dir(env), ec)) {
    auto value = core::fs::read_json_file(entry.path());
    if (!value || !value->is_object()) {
      continue;
    }
    const std::string* up = json::find_string(*value, "upgrade_code");
    if (up == nullptr || *up != upgrade_code) {
      continue;
    }
    InstalledProduct p;
    if (const auto* s = json::find_string(*value, "product_code")) {
      p.product_code = *s;
    }
    if (const auto* s = json::find_string(*value, "version")) {
      p.version = *s;
    }
    if (const auto* s = json::find_string(*value, "install_dir")) {
      p.install_dir = *s;
    }
    out.push_back(std::move(p));
  }
  return out;
}

int install_product(const InstallRequest& request, const InstallerEnv& env,
                    const MessageSink& sink) {
  Attempt at(request, env, sink);
  at.log(fmt::format("=== Logging started: package {} ===", request.package.string()));

  // One install at a time for this user.
  const Path lock_path = env.data_home / kAppFolder / "installer.lock";
  if (auto st = core::fs::create_dir_all_checked(lock_path.parent_path()); !st) {
    return at.failed(code_of(st.error()), st.error().display());
  }
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (lock_fd >= 0) {
      ::close(lock_fd);
    }
    return at.failed(kAlreadyRunning, "Another installation is already in progress.");
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock_fd};

  at.progress(0, 8 * kActionTicks, 0, 1);  // the script phase
  auto bytes = core::fs::read_file_bytes(request.package);
  if (!bytes) {
    return at.failed(kBadPackage,
                     "This installation package could not be opened: " + bytes.error().message());
  }
  auto archive = platform::ZipArchive::open(*bytes);
  if (!archive) {
    return at.failed(kBadPackage,
                     "This installation package could not be opened: " + archive.error().display());
  }
  auto manifest = archive->read(kManifestEntry, 1 << 20);
  auto product = manifest ? parse_product(*manifest) : Result<Product>(fail(manifest.error()));
  if (!product) {
    return at.failed(kBadPackage,
                     "The installation package is not valid: " + product.error().display());
  }
  for (const char* name : {"AppSearch", "LaunchConditions", "FindRelatedProducts", "CostInitialize",
                           "FileCost", "CostFinalize"}) {
    at.action(name, "Checking the installation");
    at.progress(2, kActionTicks);
  }

  // Related products: a newer one refuses, older ones are replaced.
  const auto mine = version_parts(product->version);
  std::vector<InstalledProduct> older;
  for (auto& p : related_products(env, product->upgrade_code)) {
    if (version_parts(p.version) > mine) {
      return at.failed(kProductVersionNewer,
                       "A newer version of " + product->product_name + " is already installed.");
    }
    older.push_back(std::move(p));
  }

  Path dir;
  if (auto it = request.properties.find("INSTALLDIR");
      it != request.properties.end() && !it->second.empty()) {
    dir = it->second;
  } else if (auto recorded = read_install_dir(env, product->registry_key)) {
    dir = *recorded;
  } else {
    dir = env.data_home / product->product_name;
  }
  dir = dir.lexically_normal();
  if (dir.has_filename() == false) {
    dir = dir.parent_path();
  }

  // The files, read and checked before anything is written.
  std::vector<std::string> contents;
  std::int64_t total = 0;
  for (const auto& f : product->files) {
    auto data = archive->read(f.path, UINT64_MAX);
    if (!data || core::crypto::hex_lower(core::crypto::sha256(*data)) != f.sha256) {
      return at.failed(kBadPackage, "The installation package is corrupt: " + f.path);
    }
    total += static_cast<std::int64_t>(data->size());
    contents.push_back(std::move(*data));
  }
  at.action("InstallValidate", "Validating install");
  at.action("InstallInitialize", "Starting the installation");
  // The execution phase: the files' bytes and one share for each of the seven steps after them.
  at.progress(0, total + 7 * kActionTicks, 0, 0);

  if (!older.empty()) {
    at.action("RemoveExistingProducts", "Removing older versions");
    for (const auto& p : older) {
      std::error_code ec;
      std::filesystem::remove(products_dir(env) / (p.product_code + ".json"), ec);
    }
  }
  at.progress(2, kActionTicks);

  at.action("InstallFiles", "Copying new files");
  at.progress(1, 1, 0);
  for (std::size_t i = 0; i < product->files.size(); ++i) {
    const auto& f = product->files[i];
    const Path target = dir / f.path;
    at.message(kActionData,
               fmt::format("File: {}, Directory: {}, Size: {}", target.filename().string(),
                           target.parent_path().string(), contents[i].size()));
    auto st = core::fs::write_file_atomic(
        target, contents[i],
        {.file_mode = static_cast<mode_t>(f.mode), .keep_hard_links = false});
    if (!st) {
      return at.failed(code_of(st.error()), st.error().display());
    }
    at.progress(2, static_cast<std::int64_t>(contents[i].size()));
  }

  const Path exe = dir / product->exe_name;
  const Path icon = product->icon.empty() ? Path() : dir / product->icon;
  at.action("WriteRegistryValues", "Writing system registry values");
  {
    auto store = shell::KvStore::open_path(install_values_file(env, product->registry_key));
    shell::KvStore values =
        store ? std::move(*store)
              : shell::KvStore::empty_at(install_values_file(env, product->registry_key));
    values.set("InstallDir", dir.string() + "/");
    if (auto saved = values.save(); !saved) {
      return at.failed(code_of(saved.error()), saved.error().display());
    }
  }
  at.progress(2, kActionTicks);

  at.action("RegisterProgIdInfo", "Registering the link handler");
  if (!product->schemes.empty()) {
    shell::SchemeRegistration reg{.applications_dir = env.data_home / "applications",
                                  .exe_path = exe.string(),
                                  .run = env.run,
                                  .schemes = product->schemes};
    if (auto st = shell::register_url_schemes(reg); !st) {
      // The program registers its schemes again when it starts; the install goes on.
      at.log("Scheme registration failed: " + st.error().display());
    }
  }
  at.progress(2, kActionTicks);

  const std::string entry = render_desktop_entry(*product, exe, icon);
  const std::string entry_name = product->exe_name + ".desktop";
  at.action("CreateShortcuts", "Creating shortcuts");
  if (auto st = core::fs::write_file_atomic(env.data_home / "applications" / entry_name, entry,
                                            {.file_mode = 0644});
      !st) {
    return at.failed(code_of(st.error()), st.error().display());
  }
  at.progress(2, kActionTicks);
  if (auto it = request.properties.find("CREATEDESKTOPSHORTCUT");
      it == request.properties.end() || it->second != "0") {
    at.action("CreateDesktopShortcut", "Creating the desktop shortcut");
    if (auto st =
            core::fs::write_file_atomic(env.desktop_dir / entry_name, entry, {.file_mode = 0755});
        !st) {
      at.log("Desktop shortcut not written: " + st.error().display());
    }
  }
  at.progress(2, kActionTicks);

  at.action("RegisterProduct", "Registering product");
  json::Value record = json::Value::object();
  record["product_code"] = product->product_code;
  record["upgrade_code"] = product->upgrade_code;
  record["product_name"] = product->product_name;
  record["version"] = product->version;
  record["display_version"] = product->display_version;
  record["install_dir"] = dir.string() + "/";
  json::Value files = json::Value::array();
  for (const auto& f : product->files) {
    files.push_back(f.path);
  }
  record["files"] = std::move(files);
  if (auto st = core::fs::write_file_atomic(products_dir(env) / (product->product_code + ".json"),
                                            json::dump_pretty(record));
      !st) {
    return at.failed(code_of(st.error()), st.error().display());
  }
  at.action("PublishProduct", "Publishing product information");
  at.progress(2, kActionTicks);
  at.action("InstallFinalize", "Finishing the installation");
  at.progress(2, kActionTicks);
  at.log("Installation completed successfully. Result code: 0");

  if (auto it = request.properties.find("AUTOLAUNCHAPP");
      it != request.properties.end() && it->second == "True" && env.launch) {
    if (auto st = env.launch(exe); !st) {
      at.log("The installed program did not start: " + st.error().display());
    }
  }
  return kSuccess;
}

std::optional<InstallRequest> parse_command_line(const std::vector<std::string>& args) {
  InstallRequest req;
  bool have_package = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "/i" || a == "/package") {
      if (i + 1 >= args.size()) {
        return std::nullopt;
      }
      req.package = args[++i];
      have_package = true;
    } else if (a == "/passive" || a == "/quiet" || a == "/qn" || a == "/norestart") {
      continue;
    } else if (a.rfind("/l", 0) == 0) {
      if (i + 1 >= args.size()) {
        return std::nullopt;
      }
      req.log_path = args[++i];
    } else if (auto eq = a.find('='); eq != std::string::npos && eq > 0) {
      req.properties[a.substr(0, eq)] = a.substr(eq + 1);
    } else {
      return std::nullopt;
    }
  }
  if (!have_package) {
    return std::nullopt;
  }
  return req;
}

}  // namespace tallowby::setup::installer
