#pragma once
// Oh My Pi's agent directory and models.yml: the directory as Oh My Pi resolves it (override,
// PI_CONFIG_DIR, OMP_PROFILE / PI_PROFILE, PI_CODING_AGENT_DIR), profile names, the providers of
// the models file and the entry schema the program accepts, the line-level edit of one provider
// entry, the change transaction under the models lock, and environment value resolution.
// User-facing failures carry only an "omp.errors.<name>" key as their text.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace YAML {
class Node;
}

namespace tallowby::tools::omp {

// ---- directories and profiles -----------------------------------------------------------------

Result<std::filesystem::path> get_omp_config_dir();
Result<std::filesystem::path> omp_config_dir_from_env();
Result<std::filesystem::path> resolve_omp_agent_dir(
    const std::filesystem::path& home, const std::optional<std::string>& config_dir_name,
    const std::optional<std::string>& profile, const std::optional<std::string>& pi_profile,
    const std::optional<std::filesystem::path>& coding_agent_dir);
Result<std::optional<std::string>> get_omp_profile_env();
// Trimmed; "", "default" and none give none. Config "Invalid Oh My Pi profile: {}".
Result<std::optional<std::string>> validate_omp_profile(const std::optional<std::string>& name);
// models.yml, else an existing models.yaml, else models.yml.
Result<std::filesystem::path> omp_models_file_path();

// ---- the models document ----------------------------------------------------------------------

// An Oh My Pi configuration file as read: its bytes when it exists (for change detection) and
// its text (empty for a missing file).
struct OmpConfigText {
  std::optional<std::string> bytes;
  std::string text;
};
// Config "omp.errors.fileTooLarge" over 1 MiB, "omp.errors.invalidYaml" for bytes that are not
// UTF-8; other read failures as they are.
Result<OmpConfigText> parse_omp_config(const std::filesystem::path& path);
// The provider of `modelRoles.default` in config.yml (else config.yaml): the text before the
// first "/"; none when the file, the key or a non-empty text is missing.
Result<std::optional<std::string>> read_omp_default_provider();

// Config "omp.errors.invalidYaml" on a syntax error or a root that is not a mapping.
Result<YAML::Node> parse_omp_yaml(std::string_view text);
// `providers` as an ordered JSON object (absent or null: empty).
Result<json::Value> parse_omp_providers(const YAML::Node& document);
// Config "omp.errors.invalidProvider" at the first failed check.
Status validate_omp_provider_entry(std::string_view id, const json::Value& entry);
Result<std::string> omp_provider_request_url(const json::Value& entry);

// ---- the line-level edit ----------------------------------------------------------------------

// Puts (`entry` given) or removes one provider entry, changing only that entry's lines (and the
// `providers:` line when needed); the result is read back and must hold exactly the planned
// providers. New lines take the file's line ending.
Result<std::string> edit_omp_models_yaml(std::string_view text, std::string_view id,
                                         const std::optional<json::Value>& entry);
Result<std::string> parse_omp_yaml_key(std::string_view line);
Result<std::string> render_omp_provider_block(std::string_view id,
                                              const std::optional<json::Value>& entry, int indent,
                                              std::string_view eol = "\n");
Status verify_omp_providers_edit(std::string_view new_text, const json::Value& expected);

// ---- the change transaction -------------------------------------------------------------------

enum class OmpProviderChange { Add, Update, Remove };

struct OmpDatabaseSteps {
  // Run after the file was written, with the entry the file held before (null when none).
  std::function<Status(const json::Value& previous)> after_write;
  // Run instead when an Update or Remove finds the id absent from the file.
  std::function<Status()> when_absent;
};

// Under the Oh My Pi models lock: read, edit, refuse a file changed meanwhile, write, run the
// database step and put the file back when it fails.
Status upsert_omp_provider(std::string_view id, OmpProviderChange change,
                           const std::optional<json::Value>& entry, const OmpDatabaseSteps& steps);
// The providers of the models file, read under the models lock.
Result<json::Value> read_omp_providers_locked();

// ---- environment values -----------------------------------------------------------------------

// The value Oh My Pi would use for a field: a variable of the process environment, else a line
// of the .env files (agent directory, its parent, home); "!" commands give "" and are never run.
std::string resolve_omp_env_value(std::string_view value);

}  // namespace tallowby::tools::omp
