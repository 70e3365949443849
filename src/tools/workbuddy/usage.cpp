/*
 * Finds WorkBuddy's session logs and turns one parsed log entry into a model name and token
 * counts. The folder walk goes over the projects twice, first for the logs directly in them, then
 * for those in their sessions' "subagents" folders; the entry reader works on a parsed value and
 * touches no file. Both give less rather than an error: a folder that can't be listed adds no
 * files, and an entry without usable counts gives nothing.
 */
#include "tools/workbuddy/usage.hpp"

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "tools/workbuddy/workbuddy_config.hpp"

namespace tallowby::tools::workbuddy {

namespace fs = std::filesystem;

namespace {

std::string string_or_empty(const json::Value& v, std::string_view key) {
  const auto* s = v.is_object() ? json::find_string(v, key) : nullptr;
  return s ? *s : std::string();
}

std::vector<fs::path> jsonl_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code: an entry whose type can't be read is skipped, while `ec` alone
    // decides whether the walk goes on.
    std::error_code type_ec;
    if (it->path().extension() == ".jsonl" && it->is_regular_file(type_ec)) {
      out.push_back(it->path());
    }
  }
  return out;
}

std::vector<fs::path> sub_dirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      out.push_back(it->path());
    }
  }
  return out;
}

}  // namespace

std::optional<WorkBuddyEntryUsage> workbuddy_entry_usage(const json::Value& entry) {
  if (!entry.is_object() || string_or_empty(entry, "role") == "user") {
    return std::nullopt;
  }
  const auto* data = json::find_object(entry, "providerData");
  if (data == nullptr) {
    return std::nullopt;
  }
  WorkBuddyEntryUsage out;
  const auto* model = json::find_member(*data, "model");
  // The fallback needs the member to be absent: a "model" that is present but not text leaves the
  // model empty, and "requestModelId" is not tried.
  if (model == nullptr) {
    model = json::find_member(*data, "requestModelId");
  }
  if (model != nullptr && model->is_string()) {
    if (auto m = normalize_model_id(model->get_ref<const std::string&>())) {
      out.model = std::move(*m);
    }
  }
  const bool raw = json::find_object(*data, "rawUsage") != nullptr;
  const bool assistant_usage = string_or_empty(entry, "type") == "message" &&
                               string_or_empty(entry, "role") == "assistant" &&
                               json::find_object(*data, "usage") != nullptr;
  if (!raw && !assistant_usage) {
    return std::nullopt;
  }
  auto counts = codebuddy_usage_from_json(*data);
  if (!counts) {
    return std::nullopt;
  }
  out.counts = *counts;
  return out;
}

std::vector<std::pair<fs::path, std::optional<std::string>>> workbuddy_usage_files(
    const fs::path& projects_dir) {
  std::vector<std::pair<fs::path, std::optional<std::string>>> out;
  const auto projects = sub_dirs(projects_dir);
  for (const auto& p : projects) {
    for (auto& f : jsonl_files(p)) {
      out.emplace_back(std::move(f), std::nullopt);
    }
  }
  // A second pass, so that the session logs of all projects come first: projects/p/s1.jsonl was
  // listed above without an owner, projects/p/s1/subagents/a.jsonl is listed here with owner "s1".
  for (const auto& p : projects) {
    for (const auto& session : sub_dirs(p)) {
      const auto owner = session.filename().string();
      if (!core::is_valid_utf8(owner)) {
        continue;
      }
      for (auto& f : jsonl_files(session / "subagents")) {
        out.emplace_back(std::move(f), owner);
      }
    }
  }
  return out;
}

std::vector<fs::path> workbuddy_usage_roots() { return {workbuddy_config_dir() / "projects"}; }

}  // namespace tallowby::tools::workbuddy
