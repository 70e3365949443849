/*
 * Edits MCode's YAML configuration as one locked read, change and write. edit_mcode_config takes
 * the McodeLock folder first, then reads the root mapping, checks the refusals, rebuilds the
 * provider mapping in memory and writes the whole text. The refusals come before the write, so a
 * refused edit leaves the file as it was. The lock is an ordinary directory, and its modification
 * time and inode decide whether a left-over one may be moved aside.
 */
#include "tools/mcode/mcode_config.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/unicode.hpp"
#include "core/yaml_text.hpp"
#include "live/engine.hpp"
#include "settings/settings_store.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::mcode {

namespace fs = std::filesystem;

namespace {

// Shared by the three ways to lose the lock: it is fresh or just vanished, it was replaced during
// the takeover, or another writer's mkdir came first.
constexpr std::string_view kBusy = "MCode configuration is busy; retry after MCode finishes saving";

std::error_code last_error() { return {errno, std::generic_category()}; }

// yaml-cpp tags a plain scalar "?", so an unquoted value is text only when classify_plain calls it
// a string. A quoted "12" carries another tag and is returned as it is.
std::optional<std::string> scalar_text(const YAML::Node& node) {
  if (node && node.IsScalar() &&
      (node.Tag() != "?" ||
       yaml_text::classify_plain(node.Scalar()) == yaml_text::PlainType::String)) {
    return node.Scalar();
  }
  return std::nullopt;
}

// The entry of `key` in a mapping, or an undefined node.
YAML::Node member(const YAML::Node& map, std::string_view key) {
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) {
      return kv.second;
    }
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// An absent or non-boolean member is not false, so a provider or model without `enabled` counts as
// enabled.
bool is_false(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && !it->get<bool>();
}

// Whether the provider (JSON, none for a removal) still offers `model_id` as an enabled model.
bool keeps_model(const std::optional<json::Value>& provider, const std::string& model_id) {
  if (!provider || !provider->is_object() || is_false(*provider, "enabled")) {
    return false;
  }
  auto models = provider->find("models");
  if (models == provider->end() || !models->is_object()) {
    return false;
  }
  auto model = models->find(model_id);
  return model != models->end() && model->is_object() && !is_false(*model, "enabled");
}

// Identifies one particular lock folder: a folder made anew under the same name differs in inode
// or time.
struct LockStamp {
  timespec mtime{};
  ino_t ino = 0;
};

std::optional<LockStamp> stamp_of(const fs::path& path) {
  // lstat looks at the entry itself and does not follow a link. Any failure, such as the folder
  // having just gone, gives no stamp.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return LockStamp{st.st_mtim, st.st_ino};
}

bool is_stale(const LockStamp& s) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Strictly older than the limit, to the nanosecond. With a limit of 10, a folder stamped 100.5 s
  // is still fresh at 110.5 s and stale one nanosecond later. A time in the future gives a
  // negative difference and counts as fresh.
  return now.tv_sec - s.mtime.tv_sec > kStaleLockSeconds ||
         (now.tv_sec - s.mtime.tv_sec == kStaleLockSeconds && now.tv_nsec > s.mtime.tv_nsec);
}

bool same_stamp(const LockStamp& a, const LockStamp& b) {
  return a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

}  // namespace

fs::path mcode_data_dir() {
  if (auto dir = settings::config_dir_override(models::AppType::Mcode)) {
    return *dir;
  }
  for (const char* name : {"MINIMAX_DATA_DIR", "MAVIS_DATA_DIR"}) {
    if (const char* v = std::getenv(name)) {
      // A variable holding only white space counts as unset, and the next name is tried.
      std::string_view t = core::trim_white_space(v);
      if (!t.empty()) {
        return fs::path(std::string(t));
      }
    }
  }
  return core::fs::get_home_dir() / ".minimax";
}

fs::path mcode_runtime_db_path(const fs::path& data_dir) {
  return data_dir / "v2" / "sqlite" / "runtime-state.sqlite";
}

fs::path mcode_config_yaml_path() { return mcode_data_dir() / "config.yaml"; }

Result<YAML::Node> read_mcode_config(const fs::path& path) {
  std::string text;
  if (auto bytes = core::fs::read_file_bytes(path)) {
    // A missing file leaves `text` empty, which then takes the same path as an empty document and
    // ends as an empty mapping. Other read errors must not, or the next write would replace a file
    // that merely could not be read.
    text = std::move(*bytes);
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    return fail(AppError::message(
        fmt::format("Cannot read MCode configuration: {}", os_error_text(bytes.error()))));
  }
  auto doc = yaml_text::load(text);
  if (!doc) {
    return fail(AppError::config("Invalid MCode YAML configuration"));
  }
  if (!doc->IsDefined() || doc->IsNull()) {
    return YAML::Node(YAML::NodeType::Map);
  }
  if (!doc->IsMap()) {
    return fail(AppError::config("MCode configuration must be a mapping"));
  }
  return std::move(*doc);
}

Result<McodeLock> McodeLock::acquire(const fs::path& config_path) {
  fs::path lock(config_path.string() + ".lock");
  // mkdir tests and creates in one step, so of several writers only one can succeed.
  if (::mkdir(lock.c_str(), 0700) == 0) {
    return McodeLock(lock);
  }
  if (errno != EEXIST) {
    return fail(AppError::io(lock.string(), last_error()));
  }
  auto seen = stamp_of(lock);
  // No stamp means the holder released the folder after our mkdir failed. That is also reported as
  // busy; there is no second try.
  if (!seen || !is_stale(*seen)) {
    return fail(AppError::conflict(std::string(kBusy)));
  }
  // Move the stale folder aside, check that what moved is the folder judged stale, and then
  // compete for the lock with the one mkdir like any other writer.
  auto taken = TRY(core::fs::take_over_stale_entry(lock, [&](const fs::path& moved) {
    auto now = stamp_of(moved);
    return now && same_stamp(*now, *seen);
  }));
  if (taken == core::fs::TakeOver::Replaced) {
    return fail(AppError::conflict(std::string(kBusy)));
  }
  // Moving the stale folder away does not grant the lock. Another writer may create the folder in
  // between, and then EEXIST below reports busy.
  if (::mkdir(lock.c_str(), 0700) == 0) {
    return McodeLock(lock);
  }
  if (errno == EEXIST) {
    return fail(AppError::conflict(std::string(kBusy)));
  }
  return fail(AppError::io(lock.string(), last_error()));
}

McodeLock::~McodeLock() {
  // The move constructor empties the source's path, so the folder is removed once, by the last
  // owner. The error code keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

Status edit_mcode_config(const fs::path& path, std::string_view key,
                         const std::optional<json::Value>& provider, bool create_only,
                         const std::function<Status()>& after_write) {
  // Must precede the lock: the lock folder sits beside the config file, and mkdir does not create
  // parents.
  if (auto made = create_tool_dir(path.parent_path()); !made) {
    return fail(AppError::message(
        fmt::format("Cannot create MCode directory: {}", os_error_text(made.error().code))));
  }
  std::error_code ec;
  fs::path target = path;
  if (fs::exists(path, ec)) {
    // With a link, the lock name, the read and the write all use the real file, so writers
    // arriving by different paths meet at the same lock.
    target = fs::canonical(path, ec);
    if (ec) {
      return fail(AppError::message(os_error_text(ec)));
    }
  }
  McodeLock lock = TRY(McodeLock::acquire(target));
  // Read only once the lock is held, so the edit starts from what the last lock holder left.
  YAML::Node root = TRY(read_mcode_config(target));

  // For key `acme` the prefix is `custom_provider:acme/`, 21 characters, so
  // `custom_provider:acme/m1` leaves the model id `m1`. The closing slash keeps `acme2` from
  // matching.
  const std::string prefix = fmt::format("custom_provider:{}/", key);
  for (const char* field : {"defaultModel", "defaultLightModel"}) {
    auto value = scalar_text(member(root, field));
    // An update is refused too when its new settings drop or disable the default model, not just a
    // removal.
    if (value && value->starts_with(prefix) &&
        !keeps_model(provider, value->substr(prefix.size()))) {
      return fail(AppError::invalid_input(
          "Select another default model in MCode before removing this model or provider"));
    }
  }

  YAML::Node custom = member(root, "custom_provider");
  if (!custom || custom.IsNull()) {
    custom = YAML::Node(YAML::NodeType::Map);
    // The entry must exist in `root`, because the final copy only swaps in `updated` where it
    // meets this key.
    root["custom_provider"] = custom;
  } else if (!custom.IsMap()) {
    return fail(AppError::config("Invalid MCode custom_provider configuration"));
  }
  YAML::Node existing = member(custom, key);
  if (create_only && existing) {
    return fail(
        AppError::invalid_input(fmt::format("MCode provider key '{}' already exists", key)));
  }
  // An entry without a textual `kind` may be edited; one with a kind other than `custom` is
  // refused.
  if (existing) {
    auto kind = scalar_text(member(existing, "kind"));
    if (existing.IsMap() && kind && *kind != "custom") {
      return fail(AppError::invalid_input("MCode owns this account provider"));
    }
  }
  // A fresh mapping is filled entry by entry, so an updated provider keeps its position and a new
  // one goes last.
  YAML::Node updated(YAML::NodeType::Map);
  if (provider) {
    auto value = yaml_text::json_to_yaml_value(*provider);
    if (!value) {
      return fail(AppError::config("Invalid MCode provider"));
    }
    bool placed = false;
    for (const auto& kv : custom) {
      bool hit = kv.first.IsScalar() && kv.first.Scalar() == key;
      updated.force_insert(kv.first, hit ? *value : kv.second);
      placed = placed || hit;
    }
    if (!placed) {
      updated.force_insert(std::string(key), *value);
    }
  } else {
    // The last entry takes the removed entry's place.
    std::vector<std::pair<YAML::Node, YAML::Node>> entries;
    for (const auto& kv : custom) {
      entries.emplace_back(kv.first, kv.second);
    }
    // Removing b from a, b, c, d gives a, d, c. A key that is not there changes no entry, yet the
    // file is still written and the database step still runs.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first.IsScalar() && entries[i].first.Scalar() == key) {
        entries[i] = entries.back();
        entries.pop_back();
        break;
      }
    }
    for (const auto& [k, v] : entries) {
      updated.force_insert(k, v);
    }
  }
  YAML::Node new_root(YAML::NodeType::Map);
  for (const auto& kv : root) {
    bool is_custom = kv.first.IsScalar() && kv.first.Scalar() == "custom_provider";
    new_root.force_insert(kv.first, is_custom ? updated : kv.second);
  }
  // Serialized before anything is written, so a failure here leaves the file untouched.
  auto text = yaml_text::emit(new_root);
  if (!text) {
    return fail(AppError::config("Cannot serialize MCode configuration"));
  }
  auto write = [&]() -> Status {
    TRY_VOID(keep_first_copy(live::home_app_dir(), target));
    // A new file holds keys: owner-only.
    return core::fs::write_file_atomic(target, *text, owner_only_new_file());
  };
  // `lock` lives until the function returns, so this plain write is covered by it as well.
  if (!after_write) {
    return write();
  }
  // Snapshot, write and database step all happen while the lock folder is held.
  return core::fs::guarded_config_write(target, write, after_write);
}

}  // namespace tallowby::tools::mcode
