/*
 * Carries out the setup: reads the manifest, compares installed versions, finds and stops the
 * running app, unpacks the carried package and runs the installer. `begin_install` does the checks
 * and the unpacking on the caller's thread, then starts a detached thread on which `run_install`
 * reports through `env.emit`. The two share `State`: the `installing` flag admits one install at a
 * time and is cleared on refusal or at the end, while the log path and the final folder sit behind
 * separate mutexes. File locations, clock, signals and pauses come from `EngineEnv`, so they can
 * be replaced.
 */
#include "setup/engine.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <thread>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "platform/xdg.hpp"

namespace tallowby::setup {

namespace {

constexpr std::string_view kWorkFolder = "QuillmarkTallowbySetup";
// The time a process gets between SIGTERM and SIGKILL.
constexpr std::chrono::milliseconds kCloseWait{900};

AppError text(std::string t) { return AppError::message(std::move(t)); }

// Changes A to Z alone, independent of the locale, which suits comparing product codes.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Splits at dots and reads a piece that is no plain number as 0: "1.10.0" gives {1, 10, 0}, "2.x"
// gives {2, 0}, and an empty text gives {0}. The result therefore has at least one element.
std::vector<std::uint64_t> msi_version_parts(std::string_view v) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = v.find('.', start);
    std::string_view piece = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
    const auto b = piece.find_first_not_of(" \t\r\n");
    piece = b == std::string_view::npos
                ? std::string_view{}
                : piece.substr(b, piece.find_last_not_of(" \t\r\n") - b + 1);
    // `from_chars` does not accept a leading plus sign, so a single one is dropped first.
    if (!piece.empty() && piece.front() == '+') {
      piece.remove_prefix(1);
    }
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // `from_chars` stops at the first foreign character and would leave 7 for "7b"; such a piece
    // counts as 0, as does a number too large for 64 bits.
    if (ec != std::errc() || p != piece.data() + piece.size()) {
      n = 0;
    }
    out.push_back(n);
    if (dot == std::string_view::npos) {
      return out;
    }
    start = dot + 1;
  }
}

// The normal form matters because the result is compared as text with the link targets under
// `proc_root`.
Path installed_exe(const EngineEnv& env, const Payload& p) {
  std::string dir = installer::read_install_dir(env.installer, p.registry_key)
                        .value_or(default_install_dir(env, p));
  return (Path(dir) / p.exe_name).lexically_normal();
}

}  // namespace

// A missing or mistyped member fails the whole manifest with the same short error, which does not
// tell which one it was. Empty texts pass, except for the digest.
Result<Payload> parse_payload(std::string_view json_text) {
  auto v = json::parse(json_text);
  if (!v || !v->is_object()) {
    return fail(text("payload.json"));
  }
  Payload p;
  struct Field {
    const char* key;
    std::string* out;
  } fields[] = {{"sha256", &p.sha256},
                {"product_name", &p.product_name},
                {"product_code", &p.product_code},
                {"upgrade_code", &p.upgrade_code},
                {"msi_version", &p.msi_version},
                {"display_version", &p.display_version},
                {"install_folder", &p.install_folder},
                {"registry_key", &p.registry_key},
                {"exe_name", &p.exe_name}};
  for (const auto& f : fields) {
    const std::string* s = json::find_string(*v, f.key);
    if (s == nullptr) {
      return fail(text("payload.json"));
    }
    *f.out = *s;
  }
  const auto* test = json::find_member(*v, "test");
  // `prepare_package` names a folder after the first 12 characters of the digest, so a shorter one
  // is refused here.
  if (test == nullptr || !test->is_boolean() || p.sha256.size() < 12) {
    return fail(text("payload.json"));
  }
  p.test = test->get<bool>();
  return p;
}

// `emit` is not set here; whoever wants the progress events has to add it. `run_install` copes
// with an empty one.
EngineEnv default_engine_env() {
  EngineEnv env;
  env.cache_home = platform::cache_home();
  env.now_seconds = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  env.signal = [](int pid, int sig) { return ::kill(pid, sig); };
  env.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return env;
}

Result<Path> setup_work_dir(const EngineEnv& env) {
  const Path dir = env.cache_home / kWorkFolder;
  TRY_VOID(core::fs::create_dir_all_checked(dir, 0700));
  struct stat st {};
  // `lstat` does not follow links, so a symlink in place of the folder is refused, as is a folder
  // of another user or one that group or others may write to.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 022) != 0) {
    return fail(text(fmt::format("安装工作目录不安全：{}", dir.string())));
  }
  // Read and search rights for others are taken away instead of refused. Mode 0755 has none of the
  // 022 bits, passes the check above and becomes 0700, while 0775 has already failed.
  if ((st.st_mode & 077) != 0) {
    ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

std::string default_install_dir(const EngineEnv& env, const Payload& p) {
  // Ends in "/" like the folders that `pick_dir` answers.
  return (env.installer.data_home / p.install_folder).string() + "/";
}

// These texts reach the page as `existing.state`, so changing one changes what the page has to
// understand.
std::string_view verdict_name(Verdict v) {
  switch (v) {
    case Verdict::None:
      return "none";
    case Verdict::Older:
      return "older";
    case Verdict::Same:
      return "same";
    case Verdict::Newer:
      return "newer";
  }
  return "none";
}

Verdict compare_msi_versions(std::string_view installed_code, std::string_view installed_version,
                             const Payload& p) {
  const auto a = msi_version_parts(installed_version);
  const auto b = msi_version_parts(p.msi_version);
  // Vectors compare number by number, so 1.10 is above 1.9, which a text comparison would reverse.
  // When one is a prefix of the other the shorter is lower: an installed "1.2" is Older than
  // "1.2.0".
  if (a > b) {
    return Verdict::Newer;
  }
  if (a < b) {
    return Verdict::Older;
  }
  // Equal versions are Same only with the same product code, in any letter case. A different
  // product of the same version counts as Older.
  return lower_ascii(installed_code) == lower_ascii(p.product_code) ? Verdict::Same
                                                                    : Verdict::Older;
}

ExistingInstall detect_existing_install(const EngineEnv& env, const Payload& p) {
  ExistingInstall out;
  for (const auto& product : installer::related_products(env.installer, p.upgrade_code)) {
    const Verdict v = compare_msi_versions(product.product_code, product.version, p);
    // The product whose verdict has the highest enumerator value wins, so the declaration order of
    // `Verdict` matters here.
    if (static_cast<int>(v) > static_cast<int>(out.verdict)) {
      out.verdict = v;
    }
  }
  // Without a related product the recorded folder is not looked up, and `dir` stays empty.
  if (out.verdict != Verdict::None) {
    out.dir = installer::read_install_dir(env.installer, p.registry_key);
  }
  return out;
}

std::vector<int> running_app_pids(const EngineEnv& env, const Payload& p) {
  std::vector<int> out;
  // A test build finds no processes, so it reports the app as not running and sends no signals.
  if (p.test) {
    return out;
  }
  const std::string exe = installed_exe(env, p).string();
  // Linux adds this suffix to the `exe` link once the program file has been removed or replaced; a
  // process still running the old file has to be found too.
  const std::string deleted = exe + " (deleted)";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(env.proc_root, ec)) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    auto [ptr, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number, which skips entries such as "self" or "meminfo".
    if (perr != std::errc() || ptr != name.data() + name.size() || pid <= 0) {
      continue;
    }
    struct stat st {};
    // Processes of other users are left out, as are those that ended since the listing.
    if (::lstat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) {
      continue;
    }
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(entry.path() / "exe", lec).string();
    if (!lec && (target == exe || target == deleted)) {
      out.push_back(pid);
    }
  }
  return out;
}

bool is_app_running(const EngineEnv& env, const Payload& p) {
  return !running_app_pids(env, p).empty();
}

bool close_running_app(const EngineEnv& env, const Payload& p) {
  for (int pid : running_app_pids(env, p)) {
    env.signal(pid, SIGTERM);
  }
  env.pause(kCloseWait);
  // The list is taken afresh after the wait, so a process that ended on SIGTERM is no longer in it
  // and SIGKILL goes to those still running. The last check decides the answer, and the results of
  // the signals are not looked at.
  for (int pid : running_app_pids(env, p)) {
    env.signal(pid, SIGKILL);
  }
  return !is_app_running(env, p);
}

Result<Path> prepare_package(const EngineEnv& env, const Payload& p, std::string_view package) {
  auto work = TRY(setup_work_dir(env));
  // A folder per digest keeps the packages of different builds apart.
  const Path dir = work / p.sha256.substr(0, 12);
  TRY_VOID(core::fs::create_dir_all_checked(dir, 0700));
  const Path path = dir / (p.test ? "Quillmark-Setup-Test.pkg.zip" : "Quillmark-Tallowby.pkg.zip");
  // A file already there is used only when its digest is the manifest's; whatever else stands
  // there (a planted file of the same size included) is replaced.
  if (auto existing = core::fs::read_file_bytes(path);
      existing && core::crypto::hex_lower(core::crypto::sha256(*existing)) == p.sha256) {
    return path;
  }
  // The carried bytes are checked before anything is written, so a damaged package leaves no file
  // behind.
  if (core::crypto::hex_lower(core::crypto::sha256(package)) != p.sha256) {
    return fail(text("解压安装包失败：安装包校验失败"));
  }
  if (auto st = core::fs::write_file_atomic(path, package, {.file_mode = 0600}); !st) {
    return fail(text("解压安装包失败：" + st.error().display()));
  }
  return path;
}

// Codes with the same remedy for the user share a text, and an unlisted code gets the general
// retry advice. The codes that `run_install` takes as success do not arrive here.
std::string_view failure_message(int code) {
  switch (code) {
    case 5:
    case 1303:
    case 1925:
      return "没有权限写入所选文件夹，换一个位置再试。";
    case 112:
    case 1601:
    case 1632:
      return "磁盘空间或临时文件夹有问题，清理后重试。";
    case 1602:
      return "安装被取消了。";
    case 1618:
      return "另一个安装程序正在运行。等它结束后点「重试」。";
    case 1622:
    case 1639:
      return "安装参数有误，请把日志发给客服。";
    case 1638:
      return "电脑上已经装了另一个版本。请先在「设置 → 应用」里卸载，再重试。";
    default:
      return "安装没有完成。点「重试」再试一次；还不行就把日志发给客服。";
  }
}

Status begin_install(const EngineEnv& env, State& state, const Payload& p, std::string_view package,
                     std::optional<std::string> dir, bool desktop) {
  // Test and set in one step: of two simultaneous calls just one sees false and goes on.
  if (state.installing.exchange(true)) {
    return fail(text("已经在安装了"));
  }
  // Once the flag is taken, an early failure has to leave through this helper; a plain return
  // would block further installs and the closing of the window.
  auto refuse = [&state](AppError e) -> Status {
    state.installing.store(false);
    return fail(std::move(e));
  };
  auto work = setup_work_dir(env);
  if (!work) {
    return refuse(std::move(work.error()));
  }
  auto package_path = prepare_package(env, p, package);
  if (!package_path) {
    return refuse(std::move(package_path.error()));
  }
  // A missing clock or a negative time gives 0, so the name becomes "install-0.log".
  const std::int64_t secs = std::max<std::int64_t>(0, env.now_seconds ? env.now_seconds() : 0);
  const Path log_path = *work / fmt::format("install-{}.log", secs);
  {
    // Published before the worker starts, so that the log can be opened while the install runs.
    std::lock_guard lock(state.log_mu);
    state.log_path = log_path;
  }
  installer::InstallRequest request;
  request.package = *package_path;
  request.log_path = log_path;
  request.properties["REBOOT"] = "ReallySuppress";
  request.properties["CREATEDESKTOPSHORTCUT"] = desktop ? "1" : "0";
  // A blank folder sets no INSTALLDIR, and `run_install` later falls back on the recorded or the
  // default folder.
  if (dir && !blank(*dir)) {
    if (dir->find('"') != std::string::npos) {
      return refuse(text("安装位置里不能有引号"));
    }
    request.properties["INSTALLDIR"] = *dir;
  }
  // The worker gets copies of the environment, manifest and request but a reference to `state`,
  // which must outlive the detached thread. From here on `run_install` is responsible for clearing
  // the flag.
  std::thread([env, &state, p, path = *package_path, request = std::move(request),
               dir = std::move(dir)]() mutable {
    run_install(env, state, p, std::move(path), std::move(request), std::move(dir));
  }).detach();
  return {};
}

void run_install(const EngineEnv& env, State& state, const Payload& p, Path package_path,
                 installer::InstallRequest request, std::optional<std::string> dir) {
  auto emit = [&env](const InstallEvent& e) {
    if (env.emit) {
      env.emit(e);
    }
  };
  InstallProgress progress([&emit](const std::string& stage, std::uint32_t pct) {
    emit(InstallEvent{.pct = pct, .stage = stage});
  });
  request.package = std::move(package_path);
  const int code = installer::install_product(
      request, env.installer,
      [&progress](std::uint32_t type, const std::string& text) { progress.handle(type, text); });
  // All three codes count as installed; the two other than 0 add the restart notice to the final
  // event.
  if (code == 0 || code == 1641 || code == 3010) {
    std::string folder;
    // What the installer recorded outranks the folder asked for, since `launch_app` looks for the
    // program there.
    if (auto recorded = installer::read_install_dir(env.installer, p.registry_key)) {
      folder = *recorded;
    } else if (dir && !blank(*dir)) {
      folder = *dir;
    } else {
      folder = default_install_dir(env, p);
    }
    {
      std::lock_guard lock(state.dir_mu);
      state.install_dir = folder;
    }
    // Cleared after the folder is stored and before the final event, so a page that reacts by
    // launching or closing finds the folder set and is not refused.
    state.installing.store(false);
    emit(InstallEvent{.pct = 100,
                      .stage = "程序已装好",
                      .done = true,
                      .ok = true,
                      .message = code == 0 ? "" : "需要重启电脑后才能完全生效。"});
    return;
  }
  // Cleared before the event here too, so that a retry sent in answer to it is admitted.
  state.installing.store(false);
  std::fprintf(stderr, "install failed: %d %s\n", code, progress.last_error().c_str());
  emit(InstallEvent{.pct = 0,
                    .stage = "安装没成功",
                    .done = true,
                    .ok = false,
                    .message = std::string(failure_message(code))});
}

}  // namespace tallowby::setup
