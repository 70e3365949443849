/*
 * Merges a card's models into WorkBuddy's models.json and reads them back grouped by card. A write
 * reads the whole document, splits its entries by owner marker into the card's and the rest,
 * builds the card's new entries, checks them against the rest, and only then writes the file. Any
 * read, shape or duplicate error therefore returns before the file is touched. Ids are compared
 * trimmed and owner markers exactly, and these two rules decide what is replaced and what
 * collides.
 */
#include "tools/workbuddy/workbuddy_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <set>

#include "core/bom.hpp"
#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/unicode.hpp"
#include "models/app_type.hpp"
#include "settings/settings_store.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::workbuddy {

namespace {

namespace fs = std::filesystem;

AppError duplicate_model(std::string_view id) {
  return AppError::localized(
      "workbuddy.model.duplicate",
      fmt::format("WorkBuddy 暂时不支持同一个模型添加多次，模型「{}」已在别的卡里", id),
      fmt::format("WorkBuddy doesn't support adding the same model more than once yet; model "
                  "'{}' is already in another card",
                  id));
}

bool valid_endpoint(std::string_view text) {
  const std::string_view url = core::trim_white_space(text);
  // Tested before parsing, because a URL with a "${...}" reference need not be a valid URI until
  // the reference is filled in.
  if (url.find("${") != std::string_view::npos) {
    return true;
  }
  auto parsed = boost::urls::parse_absolute_uri(url);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https") &&
         !parsed->encoded_host().empty();
}

bool owned_by(const json::Value& entry, std::string_view card_id) {
  return json_entry_owner(entry) == card_id;
}

}  // namespace

fs::path workbuddy_config_dir() {
  if (auto dir = settings::config_dir_override(models::AppType::WorkBuddy)) {
    return *dir;
  }
  // A variable that is set but blank counts as unset and falls through to the home folder.
  if (const char* env = std::getenv("WORKBUDDY_CONFIG_DIR")) {
    const std::string_view trimmed = core::trim_white_space(env);
    if (!trimmed.empty()) {
      return fs::path(std::string(trimmed));
    }
  }
  return core::fs::get_home_dir() / ".workbuddy";
}

fs::path workbuddy_models_path() { return workbuddy_config_dir() / "models.json"; }

Result<json::Value> read_workbuddy_models_file(const fs::path& path) {
  auto snapshot = TRY(core::fs::read_file_snapshot(path));
  // The view points into `snapshot`, which has to stay alive until the text is parsed.
  std::string_view text =
      core::strip_utf8_boms(snapshot ? std::string_view(*snapshot) : std::string_view());
  text = core::trim_white_space(text);
  if (text.empty()) {
    return json::Value::object();
  }
  auto parsed = json::parse(text);
  // Broken JSON is an error rather than an empty document, since a writer would otherwise replace
  // the user's file with the card's models alone.
  if (!parsed) {
    return fail(AppError::json(path.string(), parsed.error().display()));
  }
  if (parsed->is_null()) {
    return json::Value::object();
  }
  // Writers put the wrapped form back, so a file that held a bare array becomes an object with
  // "models" on the next write.
  if (parsed->is_array()) {
    return json::Value{{"models", std::move(*parsed)}};
  }
  if (!parsed->is_object()) {
    return fail(AppError::config("WorkBuddy models.json must be a JSON object"));
  }
  return std::move(*parsed);
}

Result<json::Value> workbuddy_models_array(const json::Value& document) {
  const json::Value* models = json::find_member(document, "models");
  if (models == nullptr || models->is_null()) {
    return json::Value::array();
  }
  if (!models->is_array()) {
    return fail(AppError::config("WorkBuddy models.json \"models\" must be an array"));
  }
  return *models;
}

// Trimming happens for comparison only: the entry keeps its id as written, yet " m1 " and "m1"
// count as the same model.
std::optional<std::string> json_entry_id(const json::Value& entry) {
  const std::string* id = json::find_string(entry, "id");
  if (id == nullptr || core::trim_white_space(*id).empty()) {
    return std::nullopt;
  }
  return std::string(core::trim_white_space(*id));
}

std::optional<std::string> json_entry_owner(const json::Value& entry) {
  const std::string* owner = json::find_string(entry, kOwnerKey);
  return owner != nullptr ? std::optional(*owner) : std::nullopt;
}

bool is_blank_json_value(const json::Value& value) {
  return value.is_null() ||
         (value.is_string() && core::trim_white_space(value.get_ref<const std::string&>()).empty());
}

std::optional<json::Value> workbuddy_model_entry(const json::Value& model,
                                                 const json::Value& card_settings,
                                                 std::string_view card_id) {
  if (!model.is_object()) {
    return std::nullopt;
  }
  json::Value entry = json::Value::object();
  if (const json::Value* id = json::find_member(model, "id")) {
    entry["id"] = *id;
  }
  // An owner marker inside the card's own model is dropped here, so that the entry can't end up
  // marked as another card's.
  for (const auto& [key, value] : model.items()) {
    if (key != "id" && key != kOwnerKey) {
      entry[key] = value;
    }
  }
  for (std::string_view key : {"vendor", "url", "apiKey", "api"}) {
    const json::Value* inherited = json::find_member(card_settings, key);
    // Presence decides, not content: a model with `"url": ""` keeps its empty value and does not
    // inherit the card's. Blank card values are not copied, so they leave no empty members behind.
    if (!entry.contains(std::string(key)) && inherited != nullptr &&
        !is_blank_json_value(*inherited)) {
      entry[std::string(key)] = *inherited;
    }
  }
  // Runs after the inheritance above, so that a vendor taken from the card can serve as the name
  // too. With neither a name nor a vendor, a blank "name" is removed.
  const json::Value* name = json::find_member(entry, "name");
  if (name == nullptr || is_blank_json_value(*name)) {
    const json::Value* vendor = json::find_member(entry, "vendor");
    if (vendor != nullptr && !is_blank_json_value(*vendor)) {
      entry["name"] = *vendor;
    } else {
      entry.erase("name");
    }
  }
  entry[std::string(kOwnerKey)] = std::string(card_id);
  return entry;
}

Status validate_workbuddy_settings(const json::Value& settings) {
  const json::Value* models = json::find_member(settings, "models");
  if (models == nullptr || !models->is_array() || models->empty()) {
    return fail(AppError::invalid_input("Add at least one WorkBuddy model"));
  }
  // A model's own "url" wins even when it is not text (which then counts as empty).
  auto endpoint_text = [](const json::Value* url) {
    return url != nullptr && url->is_string() ? url->get<std::string>() : std::string();
  };
  const json::Value* card_url = json::find_member(settings, "url");
  std::set<std::string> seen;
  for (const auto& model : *models) {
    auto id = json_entry_id(model);
    if (!id) {
      return fail(AppError::invalid_input("Every WorkBuddy model needs a model ID"));
    }
    // The set holds trimmed ids, so "m1" followed by " m1 " is refused as a duplicate.
    if (!seen.insert(*id).second) {
      return fail(AppError::invalid_input(fmt::format("Duplicate WorkBuddy model ID '{}'", *id)));
    }
    const json::Value* own = model.is_object() ? json::find_member(model, "url") : nullptr;
    if (!valid_endpoint(endpoint_text(own != nullptr ? own : card_url))) {
      return fail(AppError::invalid_input("Enter a valid WorkBuddy endpoint URL"));
    }
  }
  return {};
}

Status write_workbuddy_models(const fs::path& path, std::string_view card_id,
                              const std::optional<json::Value>& settings) {
  json::Value document = TRY(read_workbuddy_models_file(path));
  const json::Value models = TRY(workbuddy_models_array(document));
  std::vector<std::string> old_ids;
  json::Value kept = json::Value::array();
  // Entries of the user and of other cards go to `kept` unchanged and in their order. The card's
  // own are dropped, and their ids are remembered for the "availableModels" update below.
  for (const auto& entry : models) {
    if (owned_by(entry, card_id)) {
      if (auto id = json_entry_id(entry)) {
        old_ids.push_back(*id);
      }
    } else {
      kept.push_back(entry);
    }
  }
  json::Value added = json::Value::array();
  std::vector<std::string> new_ids;
  if (settings) {
    if (const json::Value* list = json::find_member(*settings, "models");
        list != nullptr && list->is_array()) {
      for (const auto& model : *list) {
        if (auto entry = workbuddy_model_entry(model, *settings, card_id)) {
          if (auto id = json_entry_id(*entry)) {
            new_ids.push_back(*id);
          }
          added.push_back(std::move(*entry));
        }
      }
    }
  } else if (old_ids.empty()) {
    return {};
  }
  // `kept` holds everything that isn't this card's, so a clash with another card or with the
  // user's own entry stops the write here. Replacing a card's model by one with the same id is no
  // clash, as the old entry is already out of `kept`.
  for (const auto& entry : kept) {
    if (auto id = json_entry_id(entry); id && std::ranges::find(new_ids, *id) != new_ids.end()) {
      return fail(duplicate_model(*id));
    }
  }
  for (auto& entry : added) {
    kept.push_back(std::move(entry));
  }
  document["models"] = std::move(kept);
  // The list is touched only when it is a non-empty array. With [a, b, x] in the file, old ids [a,
  // b] and new ids [b, c], `a` is dropped, `b` and the foreign `x` keep their places and `c` is
  // appended, giving [b, x, c].
  if (json::Value* available =
          document.contains("availableModels") ? &document["availableModels"] : nullptr;
      available != nullptr && available->is_array() && !available->empty()) {
    auto in = [](const std::vector<std::string>& ids, const json::Value& v) {
      return v.is_string() && std::ranges::find(ids, v.get<std::string>()) != ids.end();
    };
    json::Value next = json::Value::array();
    for (const auto& v : *available) {
      if (!(in(old_ids, v) && !in(new_ids, v))) {
        next.push_back(v);
      }
    }
    for (const auto& id : new_ids) {
      if (std::ranges::find(next, json::Value(id)) == next.end()) {
        next.push_back(id);
      }
    }
    *available = std::move(next);
  }
  TRY_VOID(create_tool_dir(path.parent_path()));
  // Entries can carry an "apiKey", hence the owner-only mode for a new file.
  return write_json_keeping_layout(path, document, owner_only_new_file());
}

Status write_workbuddy_provider(std::string_view card_id, const json::Value& settings) {
  // Checked before the file is read, so invalid settings fail without any file access.
  TRY_VOID(validate_workbuddy_settings(settings));
  return write_workbuddy_models(workbuddy_models_path(), card_id, settings);
}

Status remove_workbuddy_provider(std::string_view card_id) {
  const fs::path path = workbuddy_models_path();
  std::error_code ec;
  // Without this check, removing a card would go on to the write path for a file that doesn't
  // exist.
  if (!fs::exists(path, ec)) {
    return {};
  }
  return write_workbuddy_models(path, card_id, std::nullopt);
}

Result<std::vector<std::pair<std::string, std::vector<json::Value>>>>
group_workbuddy_models_by_owner() {
  const json::Value document = TRY(read_workbuddy_models_file(workbuddy_models_path()));
  const json::Value models = TRY(workbuddy_models_array(document));
  std::vector<std::pair<std::string, std::vector<json::Value>>> groups;
  for (const auto& entry : models) {
    auto owner = json_entry_owner(entry);
    // Entries without a marker are the user's own and belong to no card.
    if (!entry.is_object() || !owner) {
      continue;
    }
    auto it = std::ranges::find_if(groups, [&](const auto& g) { return g.first == *owner; });
    if (it == groups.end()) {
      groups.emplace_back(*owner, std::vector<json::Value>{});
      // Appending may reallocate the vector and invalidate `it`, so the iterator is taken again
      // from the end.
      it = std::prev(groups.end());
    }
    it->second.push_back(entry);
  }
  return groups;
}

}  // namespace tallowby::tools::workbuddy
