#include "commands/config_folders.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "commands/claude_desktop.hpp"
#include "commands/frame.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "live/engine.hpp"
#include "models/app_type.hpp"
#include "platform/desktop_entry.hpp"
#include "services/app_context.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "shell/assets.hpp"
#include "shell/dialogs.hpp"
#include "shell/opener.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/install.hpp"
#include "tools/claude_code/paths.hpp"
#include "tools/claude_desktop/paths.hpp"
#include "tools/codebuddy/codebuddy_config.hpp"
#include "tools/codex/files.hpp"
#include "tools/copilot/providers_file.hpp"
#include "tools/dsh/files.hpp"
#include "tools/gemini/gemini_config.hpp"
#include "tools/grok/config.hpp"
#include "tools/hermes/hermes_config.hpp"
#include "tools/kimi/kimi_config.hpp"
#include "tools/mcode/mcode_config.hpp"
#include "tools/omp/omp_config.hpp"
#include "tools/openclaw/openclaw_config.hpp"
#include "tools/opencode/opencode_config.hpp"
#include "tools/pi/pi_config.hpp"
#include "tools/qoder/qoder_settings.hpp"
#include "tools/workbuddy/workbuddy_config.hpp"
#include "tools/zcode/zcode_config.hpp"

namespace tallowby::commands {

namespace {

namespace fs = std::filesystem;

Status ensure_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    return {};
  }
  if (auto st = core::fs::create_dir_all_checked(dir); !st) {
    return fail(AppError::message(fmt::format("创建目录失败: {}", st.error().display())));
  }
  return {};
}

// Metadata reported (links followed); an error reading it counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

std::string lossy(const fs::path& p) { return platform::lossy_utf8(p.string()); }

// The status of every tool whose files this module can reach without the database.
Result<ConfigStatus> file_config_status(models::AppType app) {
  using models::AppType;
  namespace t = ::tallowby::tools;
  const fs::path home = core::fs::get_home_dir();
  const auto override_dir = settings::config_dir_override(app);
  switch (app) {
    case AppType::Claude:
      return claude_config_status();
    case AppType::Codex: {
      fs::path dir = t::codex::codex_config_dir(home, override_dir);
      bool exists = present(t::codex::codex_auth_path(dir));
      if (!exists) {
        auto text = t::codex::read_codex_config_text(dir);
        exists = text && !core::trim_ascii_space(*text).empty();
      }
      return ConfigStatus{exists, lossy(dir)};
    }
    case AppType::Gemini:
      return ConfigStatus{present(t::gemini::gemini_env_path(home)),
                          lossy(t::gemini::gemini_config_dir(home))};
    case AppType::GrokBuild: {
      fs::path dir = t::grok::grok_config_dir(override_dir, home);
      return ConfigStatus{present(t::grok::grok_config_toml_path(dir)), lossy(dir)};
    }
    case AppType::OpenCode: {
      fs::path dir = t::opencode::config_dir(home, override_dir);
      fs::path file = TRY(t::opencode::config_path(dir));
      std::error_code ec;
      bool exists = fs::exists(file, ec);
      if (ec) {
        return fail(AppError::io(file.string(), ec));
      }
      return ConfigStatus{exists, lossy(dir)};
    }
    case AppType::OpenClaw: {
      fs::path dir = t::openclaw::openclaw_dir(home, override_dir);
      return ConfigStatus{present(t::openclaw::config_path(dir)), lossy(dir)};
    }
    case AppType::Hermes:
      return ConfigStatus{present(t::hermes::get_hermes_config_path()),
                          lossy(t::hermes::get_hermes_home())};
    case AppType::Pi: {
      fs::path file = TRY(t::pi::pi_models_json());
      fs::path dir = TRY(t::pi::pi_agent_dir());
      return ConfigStatus{present(file), lossy(dir)};
    }
    case AppType::Mcode: {
      fs::path file = t::mcode::mcode_config_yaml_path();
      return ConfigStatus{present(file), lossy(file.parent_path())};
    }
    case AppType::Kimi: {
      fs::path file = t::kimi::config_path(t::kimi::kimi_code_home(home, override_dir));
      return ConfigStatus{present(file), lossy(file)};
    }
    case AppType::Dsh: {
      fs::path file = t::dsh::dsh_status_patch_path();
      return ConfigStatus{present(file), lossy(file)};
    }
    case AppType::Agy:
      return agy_config_status();
    case AppType::Omp: {
      fs::path file = TRY(t::omp::omp_models_file_path());
      fs::path dir = TRY(t::omp::get_omp_config_dir());
      return ConfigStatus{present(file), lossy(dir)};
    }
    case AppType::Copilot: {
      std::optional<std::string> dir_text;
      if (override_dir) {
        dir_text = override_dir->string();
      }
      fs::path dir = t::copilot::copilot_home(home, dir_text);
      return ConfigStatus{present(dir), lossy(dir)};
    }
    case AppType::WorkBuddy:
      return ConfigStatus{present(t::workbuddy::workbuddy_models_path()),
                          lossy(t::workbuddy::workbuddy_config_dir())};
    case AppType::Codebuddy: {
      fs::path dir = t::codebuddy::codebuddy_config_dir(home);
      return ConfigStatus{present(dir / "models.json") || present(dir / "settings.json"),
                          lossy(dir)};
    }
    case AppType::ZCode:
      return ConfigStatus{present(t::zcode::get_zcode_provider_config_path()),
                          lossy(t::zcode::get_zcode_dir())};
    case AppType::Qoder: {
      fs::path dir =
          t::qoder::qoder_config_dir(settings::qoder_edition_is_cn(settings::settings_snapshot()));
      return ConfigStatus{present(dir / "settings.json"), lossy(dir)};
    }
    case AppType::ClaudeDesktop:
      break;
  }
  return fail(AppError::message("Claude Desktop 的状态需要应用状态"));
}

Result<fs::path> config_dir_of(models::AppType app) {
  using models::AppType;
  namespace t = ::tallowby::tools;
  const fs::path home = core::fs::get_home_dir();
  const auto override_dir = settings::config_dir_override(app);
  switch (app) {
    case AppType::Claude:
      return t::claude_code::claude_config_dir(home);
    case AppType::ClaudeDesktop:
      return t::claude_desktop::claude_desktop_config_dir(override_dir, live::home_app_dir())
          .config_library_dir;
    case AppType::Codex:
      return t::codex::codex_config_dir(home, override_dir);
    case AppType::Gemini:
      return t::gemini::gemini_config_dir(home);
    case AppType::GrokBuild:
      return t::grok::grok_config_dir(override_dir, home);
    case AppType::OpenCode:
      return t::opencode::config_dir(home, override_dir);
    case AppType::OpenClaw:
      return t::openclaw::openclaw_dir(home, override_dir);
    case AppType::Hermes:
      return t::hermes::get_hermes_home();
    case AppType::Pi:
      return t::pi::pi_agent_dir();
    case AppType::Mcode:
      return t::mcode::mcode_data_dir();
    case AppType::Kimi:
      return t::kimi::kimi_code_home(home, override_dir);
    case AppType::Dsh:
      return t::dsh::get_dsh_home();
    case AppType::Agy:
      return t::antigravity::agy_config_folder(t::antigravity::current_agy_config_dir());
    case AppType::Omp:
      return t::omp::get_omp_config_dir();
    case AppType::Copilot: {
      std::optional<std::string> dir_text;
      if (override_dir) {
        dir_text = override_dir->string();
      }
      return t::copilot::copilot_home(home, dir_text);
    }
    case AppType::WorkBuddy:
      return t::workbuddy::workbuddy_config_dir();
    case AppType::Codebuddy:
      return t::codebuddy::codebuddy_config_dir(home);
    case AppType::ZCode:
      return t::zcode::get_zcode_dir();
    case AppType::Qoder:
      return t::qoder::qoder_config_dir(settings::qoder_edition_is_cn(settings::settings_snapshot()));
  }
  return fail(AppError::message(fmt::format("未知的应用类型: {}", models::app_type_id(app))));
}

Result<bool> open_folder(const fs::path& dir) {
  TRY_VOID(ensure_folder(dir));
  if (auto st = shell::open_with_default_handler(dir.string()); !st) {
    return fail(AppError::message(fmt::format("打开文件夹失败: {}", st.error().display())));
  }
  return true;
}

}  // namespace

json::Value ConfigStatus::to_json() const {
  json::Value v = json::Value::object();
  v["exists"] = exists;
  v["path"] = path;
  return v;
}

json::Value AgyDesktopStatus::to_json() const {
  auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? json::Value(*t) : json::Value(nullptr);
  };
  json::Value v = json::Value::object();
  v["supported"] = supported;
  v["installed"] = installed;
  v["version"] = text_or_null(version);
  v["installPath"] = text_or_null(install_path);
  v["dataDirExists"] = data_dir_exists;
  return v;
}

Result<fs::path> config_dir_for_app(std::string_view app) {
  auto parsed = models::parse_app_type(app);
  if (!parsed) {
    return fail(std::move(parsed.error()));
  }
  return config_dir_of(*parsed);
}

ConfigStatus claude_config_status() {
  fs::path file = tools::claude_code::claude_settings_path(core::fs::get_home_dir());
  return ConfigStatus{present(file), lossy(file)};
}

ConfigStatus agy_config_status() {
  namespace agy = tools::antigravity;
  const fs::path root = agy::current_agy_config_dir();
  return ConfigStatus{agy::agy_config_present(root), lossy(agy::agy_config_folder(root))};
}

AgyDesktopStatus agy_desktop_status() {
  namespace agy = tools::antigravity;
  AgyDesktopStatus status;
  if (auto found = agy::find_agy_desktop(agy::default_desktop_search())) {
    status.installed = true;
    status.version = found->version;
    status.install_path = platform::lossy_utf8(found->exe.parent_path().string());
  }
  std::error_code ec;
  status.data_dir_exists = fs::is_directory(agy::agy_data_dir(agy::current_agy_config_dir()), ec);
  return status;
}

awaitable<Result<ConfigStatus>> get_config_status(std::shared_ptr<services::AppContext> state,
                                                  std::string app) {
  auto parsed = models::parse_app_type(app);
  if (!parsed) {
    co_return fail(std::move(parsed.error()));
  }
  if (*parsed == models::AppType::ClaudeDesktop) {
    auto status = co_await get_claude_desktop_status(std::move(state));
    if (!status) {
      co_return fail(std::move(status.error()));
    }
    ConfigStatus out;
    out.exists = status->value("configured", false);
    out.path = status->value("configLibraryPath", std::string());
    co_return out;
  }
  co_return file_config_status(*parsed);
}

awaitable<Result<bool>> open_config_folder(std::string app) {
  auto parsed = models::parse_app_type(app);
  if (!parsed) {
    co_return fail(std::move(parsed.error()));
  }
  auto dir = config_dir_of(*parsed);
  if (!dir) {
    co_return fail(std::move(dir.error()));
  }
  co_return open_folder(*dir);
}

awaitable<Result<std::string>> get_config_dir(std::string app,
                                              std::optional<settings::QoderEdition> qoder_edition) {
  if (app == "qoder" && qoder_edition) {
    co_return lossy(tools::qoder::qoder_config_dir(*qoder_edition == settings::QoderEdition::Cn));
  }
  auto dir = config_dir_for_app(app);
  if (!dir) {
    co_return fail(std::move(dir.error()));
  }
  co_return lossy(*dir);
}

awaitable<Result<std::optional<std::string>>> get_agy_admin_gateway_path() {
  auto body = runtime::erased_job([]() -> Result<std::optional<std::string>> {
    auto path = tools::antigravity::agy_admin_settings_path(core::fs::get_home_dir());
    if (!path) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(lossy(*path));
  });
  co_return co_await worker_body("检测 Antigravity 系统级配置失败: {}", std::move(body));
}

awaitable<Result<AgyDesktopStatus>> get_agy_desktop_status() {
  auto body =
      runtime::erased_job([]() -> Result<AgyDesktopStatus> { return agy_desktop_status(); });
  co_return co_await worker_body("检测 Antigravity 桌面应用失败: {}", std::move(body));
}

awaitable<Result<bool>> is_desktop_app_installed(std::string app) {
  auto parsed = models::parse_app_type(app);
  if (!parsed) {
    co_return fail(std::move(parsed.error()));
  }
  std::string_view label;
  if (*parsed == models::AppType::WorkBuddy) {
    label = "WorkBuddy";
  } else if (*parsed == models::AppType::ZCode) {
    label = "ZCode";
  } else {
    co_return fail(AppError::message(
        fmt::format("{} 不支持桌面应用检测", models::app_type_info(*parsed).id)));
  }
  auto body = runtime::erased_job([label]() -> Result<bool> {
    return platform::desktop_app_installed(platform::desktop_application_dirs(), label);
  });
  const std::string failure = fmt::format("检测 {} 失败: {{}}", label);
  co_return co_await worker_body(failure, std::move(body));
}

awaitable<Result<bool>> open_app_config_folder() {
  co_return open_folder(settings::app_config_dir());
}

awaitable<Result<bool>> reveal_app_log_file() {
  const fs::path logs = settings::app_config_dir() / "logs";
  const fs::path file = logs / "tallowby.log";
  std::error_code ec;
  fs::path target = file;
  if (!fs::exists(file, ec)) {
    if (auto st = ensure_folder(logs); !st) {
      co_return fail(std::move(st.error()));
    }
    target = logs;
  }
  fs::path canonical = fs::weakly_canonical(fs::absolute(target, ec), ec);
  if (auto st = shell::reveal_in_file_manager(canonical.empty() ? target : canonical); !st) {
    co_return fail(AppError::message(fmt::format("打开文件夹失败: {}", st.error().display())));
  }
  co_return true;
}

awaitable<Result<std::optional<std::string>>> pick_directory(
    const CommandContext& ctx, std::optional<std::string> default_path) {
  shell::FileDialogOptions options;
  options.directory = true;
  if (default_path) {
    options.default_path = core::trim_ascii_space(*default_path);
  }
  shell::Dialogs dialogs = ctx.app ? shell::dialogs_of(*ctx.app) : shell::Dialogs{};
  auto pick = runtime::erased_job(
      [dialogs = std::move(dialogs), options] { return dialogs.open(options); });
  auto picked = co_await runtime::blocking(std::move(pick));
  if (!picked) {
    co_return fail(
        AppError::message(fmt::format("弹出目录选择器失败: {}", picked.error().display())));
  }
  if (!*picked || (*picked)->empty()) {
    co_return std::optional<std::string>();
  }
  std::string chosen = (**picked).front();
  // A picker may answer with a file URL.
  if (chosen.starts_with("file://")) {
    auto path = shell::assets::percent_decode(std::string_view(chosen).substr(7));
    if (!path) {
      co_return fail(AppError::message(fmt::format("解析选择的目录失败: {}", chosen)));
    }
    chosen = std::move(*path);
  }
  co_return std::optional<std::string>(std::move(chosen));
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_config_status, "state", "app");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::open_config_folder, "app");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_config_dir, "app", "qoderEdition");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_agy_admin_gateway_path);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_agy_desktop_status);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::is_desktop_app_installed, "app");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::open_app_config_folder);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::reveal_app_log_file);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::pick_directory, "defaultPath");
