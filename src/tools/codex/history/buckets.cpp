/*
 * Works out which bucket a config.toml selects and, after a switch, how many conversations stay
 * under the bucket used before. The caller has to fetch the old bucket before the switch, because
 * the split check rereads the file and sees just the new one.
 */
#include "tools/codex/history/buckets.hpp"

#include "core/toml_doc.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/history/state_db.hpp"

namespace tallowby::tools::codex::history {

std::optional<std::string> config_text_bucket(std::string_view config_text) {
  auto doc = toml::parse(config_text);
  if (!doc) {
    return std::nullopt;
  }
  if (auto p = toml_nonempty_string(doc->root().get("model_provider"))) {
    return p;
  }
  return std::string(kOpenAiBucket);
}

std::optional<std::string> current_codex_history_bucket(const std::filesystem::path& codex_dir) {
  auto text = read_codex_config_text(codex_dir);
  if (!text) {
    return std::nullopt;
  }
  return config_text_bucket(*text);
}

std::optional<HistorySplit> codex_history_split_for_switch(
    const std::filesystem::path& codex_dir, const std::filesystem::path& home,
    const std::optional<std::string>& previous_bucket, bool unify_enabled) {
  if (unify_enabled) {
    return std::nullopt;
  }
  auto text = read_codex_config_text(codex_dir);
  if (!text) {
    return std::nullopt;
  }
  auto current = config_text_bucket(*text);
  if (!current || !previous_bucket || *previous_bucket == *current) {
    return std::nullopt;
  }
  auto split_bucket = [](std::string_view b) { return b == kOpenAiBucket || b == kCustomBucket; };
  if (!split_bucket(*previous_bucket) || !split_bucket(*current)) {
    return std::nullopt;
  }
  // Counts with the text read above, so the bucket and the count rest on the same state of the
  // file. A count that could not be made ends like a count of zero: no split is reported.
  auto count = count_codex_threads_for_provider(codex_dir, *text, *previous_bucket, home);
  if (!count || *count == 0) {
    return std::nullopt;
  }
  return HistorySplit{*previous_bucket, *current, *count};
}

}  // namespace tallowby::tools::codex::history
