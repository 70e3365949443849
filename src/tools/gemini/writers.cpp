#include "tools/gemini/writers.hpp"

#include <system_error>

#include "core/log.hpp"
#include "live/engine.hpp"
#include "mode/endpoints.hpp"
#include "models/provider.hpp"
#include "tools/gemini/gemini_writer.hpp"
#include "tools/json_files.hpp"

namespace tallowby::tools::gemini {

Result<json::Value> gemini_read_live(const Path& home) {
  const Path env_path = gemini_env_path(home);
  std::error_code ec;
  (void)std::filesystem::status(env_path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      return fail(AppError::localized("gemini.env.missing", "Gemini .env 文件不存在",
                                      "Gemini .env file not found"));
    }
    return fail(AppError::io(env_path.string(), ec));
  }
  json::Value out = gemini_env_to_json(TRY(read_gemini_env(env_path)));
  out["config"] = TRY(read_json_or_default(gemini_settings_path(home)));
  return out;
}

ToolWriters make_writers(const WriterDeps& deps) {
  ToolWriters w;
  w.switch_live = [deps](const SwitchRequest& request) -> Status {
    if (request.provider == nullptr) {
      return fail(AppError::invalid_input("no provider to write"));
    }
    GeminiAuthSelection selection = TRY(validated_gemini_auth_selection(*request.provider));
    (void)TRY(gemini_apply_live(deps, purpose_word(request.purpose), selection, request.context,
                                std::nullopt));
    return {};
  };
  w.give_back = [deps](const GiveBackRequest& request) -> Status {
    // Not attached: nothing of the proxy is in the files, and no selection is written.
    std::optional<GeminiAuthSelection> selection;
    if (request.attached) {
      selection.emplace();
      if (request.provider != nullptr) {
        if (auto checked = validated_gemini_auth_selection(*request.provider)) {
          selection = std::move(*checked);
        } else {
          TLOG_WARN(kGiveBackLogTarget, "写回直连的 {} 配置失败，只清空关键字段: {}", "gemini",
                    checked.error().display());
        }
      }
    }
    (void)TRY(gemini_apply_live(deps, request.label, selection, request.context, std::nullopt));
    return {};
  };
  w.build_live = [home = deps.home](const SwitchRequest& request)
      -> Result<std::vector<std::pair<std::string, std::string>>> {
    if (request.provider == nullptr) {
      return fail(AppError::invalid_input("no provider to write"));
    }
    GeminiAuthSelection selection = TRY(validated_gemini_auth_selection(*request.provider));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& file : gemini_live_files(home, selection, std::nullopt)) {
      auto plan = live::plan_live_edit(file);
      if (!plan) {
        return fail(live::live_error_to_app_error(std::move(plan.error())));
      }
      out.emplace_back(plan->path.string(), plan->after.value_or(std::string()));
    }
    return out;
  };
  w.read_live = [home = deps.home]() { return gemini_read_live(home); };
  w.check_shape = [](const models::Provider& provider) {
    return mode::validate_gemini_env_config(provider.settings_config);
  };
  return w;
}

}  // namespace tallowby::tools::gemini
