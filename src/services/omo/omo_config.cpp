/*
 * Reads, imports, writes and removes the plugin configuration of one variant, described throughout
 * by an OmoVariantInfo. Reading first locates the file, shared before plain, then takes out its
 * section and splits it into agents, categories and other fields; writing joins the same three
 * parts again. Writes and removals run under the operation lock, keep a ChangeRecord for each file
 * they changed, and update OpenCode's plugin list last. The records let a failing plugin step put
 * the files back, provided nobody has edited them in between.
 */
#include "services/omo/omo_config.hpp"
#include "services/omo/omo_shared_file.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <ctime>
#include <system_error>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/jsonc.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/rfc3339.hpp"
#include "core/uuid.hpp"
#include "database/dao/providers.hpp"
#include "live/jsonc_editor.hpp"
#include "settings/settings_store.hpp"
#include "tools/opencode/opencode_config.hpp"

namespace tallowby::services::omo {
namespace {

namespace cfs = core::fs;
namespace sfs = std::filesystem;
using models::AppType;

constexpr std::string_view kTarget = "tallowby_lib::services::omo";
// The brackets are part of the key itself, which sits at the top level of the shared file.
constexpr std::string_view kSection = "[opencode]";

// Held for a whole write or removal, then around each file step; never both files lock and
// OpenCode's configuration lock at once.
cfs::FileLock& operation_lock() {
  static cfs::FileLock lock(cfs::LockPoison::TakeOver, "the Oh My OpenAgent files");
  return lock;
}
cfs::FileLock& files_lock() {
  // A lock object of its own, because a write or removal takes it while still holding the
  // operation lock.
  static cfs::FileLock lock(cfs::LockPoison::TakeOver, "the Oh My OpenAgent files");
  return lock;
}

// Shared means that the configuration sits under kSection; Plain means that the whole root object
// is the configuration.
enum class FileKind { Shared, Plain };
struct Located {
  sfs::path path;
  FileKind kind;
};

// One file change of a write or removal, for roll-back.
struct ChangeRecord {
  sfs::path path;
  // Put back by restore_omo_file, on condition that the file still equals `written`.
  cfs::FileSnapshot before;
  cfs::FileSnapshot written;  // none: deleted
};

// A missing file is a plain false. A state that cannot be determined, for instance for lack of
// permission, is an error instead, so that a search does not slip past a file it could not see and
// settle on a later name.
Result<bool> exists_checked(const sfs::path& p) {
  std::error_code ec;
  const bool e = sfs::exists(p, ec);
  if (ec) {
    return fail(AppError::io(p.string(), ec));
  }
  return e;
}

Result<sfs::path> opencode_dir() {
  const sfs::path home = cfs::get_home_dir();
  const sfs::path dir =
      tools::opencode::config_dir(home, settings::config_dir_override(AppType::OpenCode));
  const sfs::path file = TRY(tools::opencode::config_path(dir));
  // A bare file name has an empty parent, and joining the plugin's file names to that would place
  // them in the working directory.
  if (!file.has_parent_path()) {
    return fail(AppError::config("OpenCode config path has no parent directory"));
  }
  return file.parent_path();
}

Result<sfs::path> opencode_file() {
  const sfs::path home = cfs::get_home_dir();
  return tools::opencode::config_path(
      tools::opencode::config_dir(home, settings::config_dir_override(AppType::OpenCode)));
}

// Attaches the path to a read failure, which the raw error of the byte reader is wrapped in here
// for all callers.
Result<std::string> read_text(const sfs::path& p) {
  auto bytes = cfs::read_file_bytes(p);
  if (!bytes) {
    return fail(AppError::io(p.string(), bytes.error()));
  }
  return std::move(*bytes);
}

}  // namespace

Result<SharedFile> parse_shared_omo_file(const sfs::path& path) {
  const std::string text = TRY(read_text(path));
  live::JsoncDocument doc = TRY(live::jsonc_parse_document(text));
  // Counted on the document, because a JSON object value holds one entry per key and would hide
  // the second section from an edit.
  if (TRY(live::jsonc_count_top_level_key(doc, kSection)) > 1) {
    return fail(AppError::config("OMO config contains duplicate [opencode] sections"));
  }
  return SharedFile{path, std::move(doc)};
}

namespace {

// omo.jsonc goes before omo.json. The first one that exists decides: if it does not parse, the
// error is returned and the other name is not tried. A variant without a shared file gets none
// before the disk is touched.
Result<std::optional<SharedFile>> find_shared_omo_file(const OmoVariantInfo& variant) {
  if (!variant.uses_shared_file) {
    return std::optional<SharedFile>{};
  }
  const sfs::path dir = cfs::get_home_dir() / ".omo";
  for (const char* name : {"omo.jsonc", "omo.json"}) {
    const sfs::path p = dir / name;
    if (TRY(exists_checked(p))) {
      return std::optional<SharedFile>(TRY(parse_shared_omo_file(p)));
    }
  }
  return std::optional<SharedFile>{};
}

Result<std::vector<sfs::path>> existing_plain_files(const OmoVariantInfo& variant,
                                                    const sfs::path& dir) {
  std::vector<sfs::path> out;
  for (std::string_view name : variant.file_names) {
    const sfs::path p = dir / name;
    if (TRY(exists_checked(p))) {
      out.push_back(p);
    }
  }
  return out;
}

// A shared file wins by existing, even when it has no [opencode] section; plain files are looked
// for only without one. write_omo_section chooses in the same order, so reading and writing meet
// at the same file.
Result<std::optional<Located>> locate_omo_config(const OmoVariantInfo& variant) {
  if (auto shared = TRY(find_shared_omo_file(variant))) {
    return std::optional<Located>(Located{shared->path, FileKind::Shared});
  }
  const auto plain = TRY(existing_plain_files(variant, TRY(opencode_dir())));
  if (!plain.empty()) {
    return std::optional<Located>(Located{plain.front(), FileKind::Plain});
  }
  return std::optional<Located>{};
}

Result<json::Value> read_omo_section(const Located& at) {
  const std::string text = TRY(read_text(at.path));
  auto parsed = jsonc::read(text);
  if (!parsed) {
    return fail(AppError::config(fmt::format("Failed to parse OMO config: {}", parsed.error().message)));
  }
  json::Value root = jsonc::to_value(parsed->root);
  if (!root.is_object()) {
    return fail(AppError::config("Expected JSON object"));
  }
  if (at.kind == FileKind::Plain) {
    return root;
  }
  auto it = root.find(std::string(kSection));
  // A shared file without the section counts as no configuration at all, which callers can tell
  // from the Config error for a section of the wrong type.
  if (it == root.end()) {
    return fail(AppError::omo_config_not_found());
  }
  if (!it->is_object()) {
    return fail(AppError::config(
        fmt::format("OMO [opencode] section must be an object: {}", at.path.string())));
  }
  return *it;
}

// Leaves out both keys for either variant, so "categories" in an OMO Slim file does not turn up
// among the other fields. For example {"agents": {}, "theme": "x"} gives {"theme": "x"}.
json::Value omo_other_fields(const json::Value& section) {
  json::Value out = json::Value::object();
  for (auto it = section.begin(); it != section.end(); ++it) {
    if (it.key() != "agents" && it.key() != "categories") {
      out[it.key()] = it.value();
    }
  }
  return out;
}

// An empty optional means that the key was absent and will not be written; a JSON null that was
// present is kept as a value.
struct OmoFields {
  std::optional<json::Value> agents;
  std::optional<json::Value> categories;
  std::optional<json::Value> other_fields;
};

// Settings that are not an object give three empty fields, from which build_section makes an empty
// section.
OmoFields omo_fields_from_provider(const models::Provider& provider, const OmoVariantInfo& variant) {
  OmoFields f;
  const json::Value& s = provider.settings_config;
  if (!s.is_object()) {
    return f;
  }
  if (auto it = s.find("agents"); it != s.end()) {
    f.agents = *it;
  }
  if (variant.has_categories) {
    if (auto it = s.find("categories"); it != s.end()) {
      f.categories = *it;
    }
  }
  if (auto it = s.find("otherFields"); it != s.end()) {
    f.other_fields = *it;
  }
  return f;
}

// Puts the content from before the change back, unless someone changed the file since.
Status restore_omo_file(const ChangeRecord& change) {
  auto guard = TRY(cfs::lock_file_operations(files_lock()));
  const cfs::FileSnapshot now = TRY(cfs::read_file_snapshot(change.path));
  // Compared while the files lock is held, so no other holder of that lock can write between the
  // check and the restore. After a deletion `written` is none, so a file created anew at that path
  // is left alone.
  if (now != change.written) {
    return fail(AppError::config(fmt::format(
        "Config changed after Tallowby wrote it; refusing to roll back {}", change.path.string())));
  }
  return cfs::restore_saved_snapshot(change.path, change.before);
}

}  // namespace

Result<std::string> write_shared_omo_file(const SharedFile& file) {
  auto guard = TRY(cfs::lock_file_operations(files_lock()));
  // Rendered before the file is read again, so a document that fails its check ends here without a
  // write.
  const std::string rendered = TRY(live::jsonc_render_checked(file.doc));
  const std::string current = TRY(read_text(file.path));
  // doc.text has to stay the text as parsed even after the document was edited; it is the mark by
  // which a foreign change is noticed.
  if (current != file.doc.text) {
    return fail(AppError::config("OMO config changed on disk. Please reload and try again."));
  }
  // An edit without effect on the text leaves the file and its modification time alone.
  if (rendered != current) {
    TRY(cfs::write_file_atomic(file.path, rendered));
  }
  return rendered;
}

namespace {

// The other fields go in first so that agents and categories replace keys of the same name. Other
// fields {"agents": 1, "x": 2} with agents {"a": {}} become {"agents": {"a": {}}, "x": 2}. Other
// fields that are not an object are ignored.
json::Value build_section(const OmoFields& fields, const OmoVariantInfo& variant) {
  json::Value section = json::Value::object();
  if (fields.other_fields && fields.other_fields->is_object()) {
    for (auto it = fields.other_fields->begin(); it != fields.other_fields->end(); ++it) {
      section[it.key()] = it.value();
    }
  }
  if (fields.agents) {
    section["agents"] = *fields.agents;
  }
  if (fields.categories && variant.has_categories) {
    section["categories"] = *fields.categories;
  }
  return section;
}

// Replaces the section as a whole instead of merging: a key on disk that is not in the fields is
// gone afterwards. In a shared file this concerns the [opencode] key alone, and the other root
// keys are carried over.
Status write_omo_section(const OmoVariantInfo& variant, const OmoFields& fields) {
  auto op = TRY(cfs::lock_file_operations(operation_lock()));
  // Resolved before any file is touched, so a bad path ends the write with nothing to undo.
  const sfs::path dir = TRY(opencode_dir());
  const json::Value section = build_section(fields, variant);
  std::optional<ChangeRecord> change;
  std::optional<sfs::path> written_path;
  if (auto shared = TRY(find_shared_omo_file(variant))) {
    json::Value root = shared->doc.value;
    // A section of another type is refused rather than overwritten, since it may hold something
    // the user put there.
    if (auto it = root.find(std::string(kSection)); it != root.end() && !it->is_object()) {
      return fail(AppError::config(
          fmt::format("OMO [opencode] section must be an object: {}", shared->path.string())));
    }
    root[std::string(kSection)] = section;
    // On false nothing is written and no change is recorded, yet the plugin entry below is still
    // added.
    if (TRY(live::jsonc_set_root_value(shared->doc, root))) {
      const std::string text = TRY(write_shared_omo_file(*shared));
      // The parsed text serves as the content before the change, because write_shared_omo_file has
      // just confirmed that the file still held it.
      change = ChangeRecord{shared->path, shared->doc.text, text};
      written_path = shared->path;
    }
  } else {
    const auto plain = TRY(existing_plain_files(variant, dir));
    const sfs::path target =
        plain.empty() ? dir / variant.file_names.front() : plain.front();
    // Covers the snapshot and the write together, and ends with this branch, before the plugin
    // step.
    auto guard = TRY(cfs::lock_file_operations(files_lock()));
    const cfs::FileSnapshot before = TRY(cfs::read_file_snapshot(target));
    const std::string text = json::dump_pretty(section);
    TRY(cfs::write_file_atomic(target, text));
    change = ChangeRecord{target, before, text};
    written_path = target;
  }
  Status plugged;
  try {
    const sfs::path opencode = TRY(opencode_file());
    auto added = tools::opencode::add_plugin(opencode, std::string(variant.plugin_entry));
    plugged = added ? Status{} : Status(fail(std::move(added.error())));
  } catch (...) {
    if (change) {
      cfs::run_rollback_after_panic([&] { return restore_omo_file(*change); });
    }
    throw;
  }
  if (!plugged) {
    // No record means that the section already was as wanted, so there is nothing to put back. A
    // roll-back that fails is logged, and the caller still gets the plugin error.
    if (change) {
      if (auto back = restore_omo_file(*change); !back) {
        TLOG_WARN(kTarget, "Failed to roll back {} config after plugin sync error: {}",
                  variant.display_name, back.error().display());
      }
    }
    return plugged;
  }
  if (written_path) {
    TLOG_INFO(kTarget, "{} config written to {}", variant.display_name, written_path->string());
  }
  return {};
}

// With a four-digit year the text has 16 characters, well within the 32-byte buffer.
std::string local_minute_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace

// The order of file_names decides which of several existing files is used, and the first name is
// the one created when there is none.
const OmoVariantInfo& omo_variant_omo() {
  static const OmoVariantInfo v{
      .category = "omo",
      .file_names = {"oh-my-openagent.jsonc", "oh-my-openagent.json", "oh-my-opencode.jsonc",
                     "oh-my-opencode.json"},
      .id_prefix = "omo-",
      .plugin_entry = "oh-my-openagent@latest",
      .plugin_names = {"oh-my-openagent", "oh-my-opencode"},
      .display_name = "OMO",
      .import_name = "Imported",
      .has_categories = true,
      .uses_shared_file = true,
  };
  return v;
}

// Its id prefix begins with OMO's "omo-", so a test for that prefix matches ids of both variants;
// the category tells them apart.
const OmoVariantInfo& omo_variant_slim() {
  static const OmoVariantInfo v{
      .category = "omo-slim",
      .file_names = {"oh-my-opencode-slim.jsonc", "oh-my-opencode-slim.json"},
      .id_prefix = "omo-slim-",
      .plugin_entry = "oh-my-opencode-slim@latest",
      .plugin_names = {"oh-my-opencode-slim"},
      .display_name = "OMO Slim",
      .import_name = "Imported Slim",
      .has_categories = false,
      .uses_shared_file = false,
  };
  return v;
}

// Every category other than "omo-slim", an unknown one included, gets the OMO variant.
const OmoVariantInfo& omo_variant(std::string_view category) {
  return category == "omo-slim" ? omo_variant_slim() : omo_variant_omo();
}

Result<json::Value> read_omo_local_config(const OmoVariantInfo& variant) {
  const auto at = TRY(locate_omo_config(variant));
  if (!at) {
    return fail(AppError::omo_config_not_found());
  }
  json::Value modified = nullptr;
  std::error_code ec;
  const auto mtime = sfs::last_write_time(at->path, ec);
  // A modification time that cannot be read leaves "lastModified" null instead of failing the
  // whole read.
  if (!ec) {
    // File times may count from another epoch than the system clock, so they are converted before
    // being formatted.
    const auto sys = std::chrono::file_clock::to_sys(mtime);
    modified = core::format_rfc3339_utc(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys),
        core::UtcSuffix::PlusZero);
  }
  const json::Value section = TRY(read_omo_section(*at));
  json::Value out = json::Value::object();
  auto agents = section.find("agents");
  // Absent parts are written as null, so the result has the same five keys for both variants.
  out["agents"] = agents == section.end() ? json::Value(nullptr) : *agents;
  auto cats = section.find("categories");
  out["categories"] =
      variant.has_categories && cats != section.end() ? *cats : json::Value(nullptr);
  const json::Value other = omo_other_fields(section);
  out["otherFields"] = other.empty() ? json::Value(nullptr) : other;
  out["filePath"] = at->path.string();
  out["lastModified"] = modified;
  return out;
}

Result<models::Provider> import_omo_config_on_start(const database::Database& db,
                                                    const OmoVariantInfo& variant) {
  const auto at = TRY(locate_omo_config(variant));
  if (!at) {
    return fail(AppError::omo_config_not_found());
  }
  const json::Value section = TRY(read_omo_section(*at));
  // Uses the keys omo_fields_from_provider looks for, so that applying the imported provider
  // writes the same section back. Absent parts are left out here, not set to null.
  json::Value settings = json::Value::object();
  if (auto it = section.find("agents"); it != section.end()) {
    settings["agents"] = *it;
  }
  if (variant.has_categories) {
    if (auto it = section.find("categories"); it != section.end()) {
      settings["categories"] = *it;
    }
  }
  if (const json::Value other = omo_other_fields(section); !other.empty()) {
    settings["otherFields"] = other;
  }
  models::Provider p;
  p.id = std::string(variant.id_prefix) + core::random_uuid_v4();
  p.name = fmt::format("{} {}", variant.import_name, local_minute_text());
  p.settings_config = std::move(settings);
  p.category = std::string(variant.category);
  p.created_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Saved first, because the next call refers to the provider by its id.
  TRY(database::dao::save_provider(db, AppType::OpenCode, p));
  TRY(database::dao::set_current_in_category(db, AppType::OpenCode, p.id, variant.category));
  return p;
}

Status apply_omo_provider(const database::Database& db, const OmoVariantInfo& variant) {
  const auto current =
      TRY(database::dao::get_provider_for_category(db, AppType::OpenCode, variant.category));
  if (!current) {
    // Empty fields still go through the full write: the section becomes {} and the plugin entry is
    // added.
    return write_omo_section(variant, {});
  }
  return write_omo_section(variant, omo_fields_from_provider(*current, variant));
}

// Writes the given provider without asking the database whether it is the current one.
Status write_omo_config_for_provider(const models::Provider& provider,
                                     const OmoVariantInfo& variant) {
  return write_omo_section(variant, omo_fields_from_provider(provider, variant));
}

// Despite its name this removes. The steps sit in a lambda so that an error from any of them, or
// an exception, arrives at one place where the recorded changes are undone.
Status write_omo_config(const OmoVariantInfo& variant) {
  auto op = TRY(cfs::lock_file_operations(operation_lock()));
  const sfs::path dir = TRY(opencode_dir());
  std::vector<ChangeRecord> changes;
  const auto step = [&]() -> Status {
    if (auto shared = TRY(find_shared_omo_file(variant))) {
      json::Value root = shared->doc.value;
      if (root.find(std::string(kSection)) != root.end()) {
        // Drops the one key; the shared file itself and its other keys stay.
        root.erase(std::string(kSection));
        TRY(live::jsonc_set_root_value(shared->doc, root));
        const std::string text = TRY(write_shared_omo_file(*shared));
        changes.push_back({shared->path, shared->doc.text, text});
      }
    }
    // Takes every existing name, not just the front one, since otherwise locate_omo_config would
    // find the next in the list and the variant would seem to be still configured.
    for (const sfs::path& p : TRY(existing_plain_files(variant, dir))) {
      auto guard = TRY(cfs::lock_file_operations(files_lock()));
      const cfs::FileSnapshot before = TRY(cfs::read_file_snapshot(p));
      TRY(cfs::remove_file_if_exists(p));
      // Recorded after the removal succeeded, so a roll-back deals with completed changes only.
      changes.push_back({p, before, std::nullopt});
    }
    const sfs::path opencode = TRY(opencode_file());
    // Comes last, so that its failure can still be answered by putting the files back.
    TRY(tools::opencode::remove_plugins(opencode, variant.plugin_names));
    return {};
  };
  // Goes from the latest change to the earliest. A file that cannot be restored is logged and does
  // not keep the others from being restored.
  const auto roll_back = [&] {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (auto back = restore_omo_file(*it); !back) {
        TLOG_WARN(kTarget, "Failed to roll back OMO disable change at {}: {}", it->path.string(),
                  back.error().display());
      }
    }
  };
  Status done;
  try {
    done = step();
  } catch (...) {
    roll_back();
    throw;
  }
  if (!done) {
    roll_back();
    return done;
  }
  if (!changes.empty()) {
    std::vector<std::string> paths;
    for (const auto& c : changes) {
      paths.push_back(c.path.string());
    }
    TLOG_INFO(kTarget, "{} config files updated or deleted: {}", variant.display_name,
              fmt::join(paths, ", "));
  }
  return {};
}

// Rebuilds the files from the provider the database now holds as current, not from a saved copy of
// the old files. It returns nothing, so its own failure cannot replace the error the caller is
// handling.
void restore_omo_config_logged(const database::Database& db, const OmoVariantInfo& variant) {
  if (auto st = apply_omo_provider(db, variant); !st) {
    TLOG_WARN(kTarget, "{} 改库失败后写回配置也失败: {}", variant.display_name,
              st.error().display());
  }
}

}  // namespace tallowby::services::omo
