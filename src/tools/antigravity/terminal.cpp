/*
 * Turns a provider card into what a terminal needs to run agy, and writes the configuration behind
 * it. Card settings are first checked and cleaned on a copy; the key found there then decides the
 * route. A card with a key gets a private profile, refreshed on disk before the plan naming it is
 * returned, while a card without one runs on the user's own folder, provided no gateway is
 * switched on there. The gateway file is patched the same way in the profile and in the journaled
 * live edit, so both build on the user's existing JSON.
 */
#include "tools/antigravity/terminal.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "live/json_edit.hpp"
#include "mode/endpoints.hpp"
#include "mode/live_publish.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/install.hpp"
#include "tools/json_members.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::antigravity {

namespace stdfs = std::filesystem;

namespace {

using core::trim_white_space;

// Looks at the entry itself rather than its target, so a dangling link still counts as a link. A
// path that cannot be examined counts as no link.
bool is_link(const Path& p) {
  std::error_code ec;
  return stdfs::is_symlink(stdfs::symlink_status(p, ec));
}

// Reads a file; none when it does not exist.
Result<std::optional<std::string>> read_optional(const Path& p) {
  // A missing file is a normal answer, but any other read error fails. Otherwise an unreadable
  // settings file would pass for an absent one and be replaced.
  auto bytes = core::fs::read_file_bytes(p);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::optional<std::string>();
    }
    return fail(AppError::io(p.string(), bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

Status write_private(const Path& p, std::string_view bytes) {
  return core::fs::write_file_atomic(p, bytes, owner_only_new_file());
}

// Removes the link and leaves its target alone. A path that is already gone is a success, because
// remove reports that without an error code.
Status remove_link(const Path& p) {
  std::error_code ec;
  stdfs::remove(p, ec);
  if (ec) {
    return fail(AppError::io(p.string(), ec));
  }
  return {};
}

// Folders are linked through junction_link. Files get a symbolic link, or a hard link where that
// cannot be created; if both fail, the hard link's error is the one reported.
Status link_entry(const Path& entry, const Path& link) {
  std::error_code ec;
  if (stdfs::is_directory(entry, ec)) {
    return junction_link(entry, link);
  }
  stdfs::create_symlink(entry, link, ec);
  if (!ec) {
    return {};
  }
  stdfs::create_hard_link(entry, link, ec);
  if (ec) {
    return fail(AppError::io(link.string(), ec));
  }
  return {};
}

// The view borrows the string's bytes, so the optional passed in must outlive it; call it on a
// named variable, not a temporary.
std::optional<std::string_view> bytes_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

bool is_agy_official_card(const models::Provider& card) {
  return (card.category && *card.category == "official") ||
         (card.meta && card.meta->partner_promotion_key == "google-official");
}

// Returns a changed copy, and the caller's settings stay as they were. Removing the key and
// endpoint comes first, so the checks below see an official card without either.
Result<json::Value> normalize_agy_settings(const json::Value& settings, bool official) {
  TRY_VOID(mode::validate_gemini_env_config(settings));
  json::Value copy = settings;
  if (official && copy.is_object()) {
    auto env = copy.find("env");
    if (env != copy.end() && env->is_object()) {
      env->erase("GEMINI_API_KEY");
      env->erase("GOOGLE_GEMINI_BASE_URL");
    } else {
      copy["env"] = json::Value::object();
    }
  }
  // Missing and null values are skipped; anything else here must be a string without control
  // characters.
  for (const char* pointer : {"/env/GEMINI_API_KEY", "/env/GOOGLE_GEMINI_BASE_URL",
                              "/config/model/name", "/env/GEMINI_MODEL"}) {
    json::Value::json_pointer ptr(pointer);
    if (!copy.is_object() || !copy.contains(ptr) || copy.at(ptr).is_null()) {
      continue;
    }
    const json::Value& v = copy.at(ptr);
    if (!v.is_string()) {
      return fail(AppError::config("Antigravity credentials, endpoint and model must be strings"));
    }
    const std::string& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // The controls U+0080 to U+009F take two bytes in UTF-8, C2 followed by 80 to 9F. U+0085 is
      // C2 85 and is refused, while the no-break space C2 A0 passes.
      const bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
      if (c < 0x20 || c == 0x7f || c1) {
        return fail(AppError::config(
            "Antigravity credentials, endpoint and model must be single-line values"));
      }
    }
  }
  const json::Value* env = json_member(&copy, "env");
  // An endpoint needs a key, but a key without an endpoint is accepted.
  if (non_blank_string(json_member(env, "GOOGLE_GEMINI_BASE_URL")) &&
      !non_blank_string(json_member(env, "GEMINI_API_KEY"))) {
    return fail(AppError::localized("gemini.validation.missing_api_key",
                                    "Gemini 配置缺少必需字段: GEMINI_API_KEY",
                                    "Gemini config missing required field: GEMINI_API_KEY"));
  }
  const json::Value* base_url = json_member(env, "GOOGLE_GEMINI_BASE_URL");
  const bool has_endpoint =
      base_url != nullptr && base_url->is_string() && !base_url->get_ref<const std::string&>().empty();
  TRY_VOID(validate_agy_gateway_settings(json_member(&copy, "gateway"), has_endpoint));
  return copy;
}

// A blank id counts as no account, yet an accepted id is returned untrimmed, exactly as the card
// stores it.
std::optional<std::string> agy_provider_account_id(const models::Provider& card) {
  if (!is_agy_official_card(card) || !card.meta) {
    return std::nullopt;
  }
  auto account = card.meta->bound_account_id("agy_oauth");
  if (!account || trim_white_space(*account).empty()) {
    return std::nullopt;
  }
  return account;
}

// Can be run again on an existing profile: files are rewritten when their content differs, and
// links are replaced when they point elsewhere. A failure returns at once and leaves the finished
// steps in place.
Status prepare_agy_private_profile(const Path& profile, const Path& root,
                                   const AgyGatewayTarget& target) {
  // CLI settings without the model the user's own CLI would pick.
  const Path cli_settings = profile / "antigravity-cli" / "settings.json";
  auto old_settings = TRY(read_optional(cli_settings));
  live::JsonPatchSet strip;
  strip.removes = {{"modelProvider"}, {"model"}};
  auto new_settings = live::patch_json_text(strip, cli_settings.string(), bytes_view(old_settings));
  if (!new_settings) {
    return fail(live::live_error_to_app_error(std::move(new_settings.error())));
  }
  if (!old_settings || *old_settings != *new_settings) {
    TRY_VOID(write_private(cli_settings, *new_settings));
  }
  // The real configuration folder and the profile's mirror of it.
  const Path real = agy_cli_config_path(root);
  TRY_VOID(create_tool_dir(real));
  const Path mirror = profile / "config";
  // A mirror that is itself a link must go first. Otherwise the entries created below would land
  // in the folder it points to instead of in the profile.
  if (is_link(mirror)) {
    TRY_VOID(remove_link(mirror));
  }
  TRY_VOID(create_tool_dir(mirror));
  std::set<std::string> linked;
  {
    std::error_code ec;
    stdfs::directory_iterator it(real, ec);
    if (ec) {
      return fail(AppError::io(real.string(), ec));
    }
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        return fail(AppError::io(real.string(), ec));
      }
      const std::string name = it->path().filename().string();
      // The profile keeps its own config.json, written at the end. Since the name is not added to
      // linked either, an old link called config.json is swept out as stale.
      if (name == "config.json") {
        continue;
      }
      linked.insert(name);
      const Path d = mirror / name;
      std::error_code sec;
      // The status of the entry itself is needed here: following links would report a dangling one
      // as not found, and creating a new link over it would fail.
      const auto st = stdfs::symlink_status(d, sec);
      if (st.type() == stdfs::file_type::not_found) {
        TRY_VOID(link_entry(it->path(), d));
      } else if (stdfs::is_symlink(st)) {
        std::error_code rec;
        const Path current = stdfs::read_symlink(d, rec);
        // A link to another place, such as one made for a different root, is replaced; one that
        // already matches is left untouched.
        if (rec || current != it->path()) {
          TRY_VOID(remove_link(d));
          TRY_VOID(link_entry(it->path(), d));
        }
      } else {
        TLOG_WARN(kLogTarget, "agy key profile has its own {}, leaving it as is", d.string());
      }
    }
  }
  {
    std::error_code ec;
    stdfs::directory_iterator it(mirror, ec);
    if (ec) {
      return fail(AppError::io(mirror.string(), ec));
    }
    // Stale links are collected first and removed afterwards, so the folder does not change while
    // it is being iterated. Real files and folders in the mirror are not candidates.
    std::vector<Path> stale;
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      if (is_link(it->path()) && !linked.contains(it->path().filename().string())) {
        stale.push_back(it->path());
      }
    }
    for (const Path& p : stale) {
      TRY_VOID(remove_link(p));
    }
  }
  // The profile's own gateway file: always a real file, never written through a link into the
  // user's configuration.
  const Path real_json = real / "config.json";
  // The user's file is read as the base and the result goes to the profile, so the user's
  // config.json is not modified here.
  auto user_json = TRY(read_optional(real_json));
  auto patched = live::patch_json_text(agy_config_patch(nullptr, target), real_json.string(),
                                       bytes_view(user_json));
  if (!patched) {
    return fail(live::live_error_to_app_error(std::move(patched.error())));
  }
  const Path profile_json = mirror / "config.json";
  // Stays empty when a link was removed or the file could not be read, which makes the comparison
  // below differ and forces a write.
  std::optional<std::string> current;
  if (is_link(profile_json)) {
    TRY_VOID(remove_link(profile_json));
  } else if (auto bytes = core::fs::read_file_bytes(profile_json)) {
    current = std::move(*bytes);
  }
  if (current != *patched) {
    TRY_VOID(write_private(profile_json, *patched));
  }
  return {};
}

Result<AgyTerminalPlan> agy_terminal_env(const models::Provider& card,
                                         const AgyTerminalDirs& dirs) {
  const bool official = is_agy_official_card(card);
  json::Value settings = TRY(normalize_agy_settings(card.settings_config, official));
  const json::Value* env = json_member(&settings, "env");
  std::optional<std::string> key;
  if (non_blank_string(json_member(env, "GEMINI_API_KEY"))) {
    key = json_member(env, "GEMINI_API_KEY")->get<std::string>();
  }
  std::optional<std::string> model;
  const json::Value* name =
      json_member(json_member(json_member(&settings, "config"), "model"), "name");
  // A string in config.model.name decides even when it is blank: with the name " " and
  // GEMINI_MODEL "m1" the plan has no model. GEMINI_MODEL is consulted when the name is missing or
  // not a string.
  if (name != nullptr && name->is_string()) {
    if (non_blank_string(name)) {
      model = name->get<std::string>();
    }
  } else if (non_blank_string(json_member(env, "GEMINI_MODEL"))) {
    model = json_member(env, "GEMINI_MODEL")->get<std::string>();
  }
  // Without a key the terminal shares the user's configuration, so an enabled gateway there would
  // take over the run. Failing is the way to keep the card from silently using another card's
  // gateway.
  if (!key) {
    if (agy_config_gateway_enabled(dirs.root)) {
      return fail(AppError::localized(
          "agy.terminal.gateway_active",
          "现在启用的是第三方卡，直接运行 agy 会走它的网关：要用官方登录，请先启用「" + card.name +
              "」",
          "A third-party card is in use, so agy runs through its gateway. Use \"" + card.name +
              "\" first to run agy with your Google sign-in."));
    }
    return AgyTerminalPlan{{}, dirs.root_override, model, false};
  }
  const Path profile = agy_profile_dir(dirs.app_dir, card.id);
  // The profile must be complete before the plan points at it, so a failure here yields no plan at
  // all.
  TRY_VOID(prepare_agy_private_profile(profile, dirs.root, agy_gateway_target(settings, false)));
  AgyTerminalPlan plan;
  for (std::string_view v : kPrivateProfileEnvRemove) {
    plan.env_remove.emplace_back(v);
  }
  plan.gemini_dir = profile;
  plan.private_profile = true;
  return plan;
}

// The edit owns both targets, because its function may run after this call has returned. It
// patches the bytes handed to it at that moment, not a copy read earlier.
live::LiveEdit agy_config_live_edit(const Path& config_json,
                                    std::optional<AgyGatewayTarget> previous,
                                    AgyGatewayTarget target) {
  // The gateway key is written here: the engine creates the file owner-only.
  return live::LiveEdit{
      config_json, false,
      [previous = std::move(previous), target = std::move(target)](
          const live::Path& p, const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
        std::optional<std::string_view> bytes;
        if (current) {
          bytes = *current;
        }
        return TRY(live::patch_json_text(agy_config_patch(previous ? &*previous : nullptr, target),
                                         p.string(), bytes));
      }};
}

Result<mode::LiveWriteOutcome> write_agy_live_files(const database::Database& db,
                                                    const Path& state_dir, std::string_view op,
                                                    std::vector<live::LiveEdit> files,
                                                    mode::PendingTarget context) {
  // The publish step is worked out once and given to both calls, so they agree on it. The guard is
  // a local and therefore lives until the write has returned.
  const mode::PublishStep publish = mode::publish_step_for(db);
  auto guard = TRY(mode::begin_live_write(state_dir, std::string(kAppId), publish));
  return mode::run_live_write(guard, op, std::move(files), std::move(context), publish);
}

}  // namespace tallowby::tools::antigravity
