/*
 * Finds Oh My Pi's folder from settings, profile and environment, and reads, checks and edits the
 * `providers` map of its YAML models file. An edit works on the lines of the text rather than on a
 * re-emitted document, so the text around the changed entry is kept; the result is parsed again
 * and compared with the expected providers before it is returned. `upsert_omp_provider` runs the
 * chain under the config lock: read, edit, first copy, then the checked write with the database
 * step attached. What the line editor cannot place ends in the manual-edit error.
 */
#include "tools/omp/omp_config.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "core/env_text.hpp"
#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/unicode.hpp"
#include "core/yaml_text.hpp"
#include "live/engine.hpp"
#include "live/yaml_lines.hpp"
#include "settings/settings_store.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::omp {

namespace fs = std::filesystem;

namespace {

AppError omp_error(std::string_view key) { return AppError::config(std::string(key)); }
AppError manual_edit() { return omp_error("omp.errors.manualEdit"); }
AppError invalid_yaml() { return omp_error("omp.errors.invalidYaml"); }
AppError invalid_provider() { return omp_error("omp.errors.invalidProvider"); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !core::is_valid_utf8(v)) {
    return std::nullopt;
  }
  return std::string(v);
}

}  // namespace

// ---- directories and profiles -----------------------------------------------------------------

Result<std::optional<std::string>> validate_omp_profile(const std::optional<std::string>& name) {
  if (!name) {
    return std::optional<std::string>();
  }
  std::string trimmed(core::trim_white_space(*name));
  // No name, a blank one and `default` all stand for the unnamed profile, told to callers as an
  // empty optional.
  if (trimmed.empty() || trimmed == "default") {
    return std::optional<std::string>();
  }
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The name becomes a folder under `profiles`, so it is held to 1 to 64 characters from a set
  // without path separators, starting with a lowercase letter or digit. An uppercase letter is
  // refused, not lowered.
  bool ok = trimmed.size() <= 64 && lower_or_digit(trimmed[0]);
  for (char c : trimmed) {
    ok = ok && (lower_or_digit(c) || c == '.' || c == '_' || c == '-');
  }
  // Windows reserves device names whatever their case or extension, so the part before the first
  // dot is tested: `com1.work` gives `COM1` and is refused, while `com10` has a stem of five
  // characters and passes. A trailing dot is refused as well, since Windows drops it from file
  // names.
  if (ok) {
    std::string stem = trimmed.substr(0, trimmed.find('.'));
    for (char& c : stem) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    bool device = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
                  (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                   std::isdigit(static_cast<unsigned char>(stem[3])));
    ok = !device && trimmed.back() != '.';
  }
  if (!ok) {
    return fail(AppError::config(fmt::format("Invalid Oh My Pi profile: {}", trimmed)));
  }
  return std::optional<std::string>(trimmed);
}

// `OMP_PROFILE` wins as soon as it is set, even to nothing: an empty `OMP_PROFILE` with
// `PI_PROFILE=work` selects the unnamed profile. An invalid name is an error, not a fallback.
Result<std::optional<std::string>> get_omp_profile_env() {
  const char* chosen = std::getenv("OMP_PROFILE");
  if (!chosen) {
    chosen = std::getenv("PI_PROFILE");
  }
  if (!chosen) {
    return std::optional<std::string>();
  }
  return validate_omp_profile(core::utf8_lossy(chosen));
}

Result<fs::path> resolve_omp_agent_dir(const fs::path& home,
                                       const std::optional<std::string>& config_dir_name,
                                       const std::optional<std::string>& profile,
                                       const std::optional<std::string>& pi_profile,
                                       const std::optional<fs::path>& coding_agent_dir) {
  // Leading backslashes are dropped, so `\omp` becomes `omp` below the home folder; on Windows a
  // leading separator would make the path rooted and replace the home part.
  std::string name = config_dir_name && !config_dir_name->empty() ? *config_dir_name : ".omp";
  name.erase(0, name.find_first_not_of('\\') == std::string::npos ? name.size()
                                                                  : name.find_first_not_of('\\'));
  fs::path root = home / name;
  if (profile) {
    return root / "profiles" / *profile / "agent";
  }
  if (coding_agent_dir && !coding_agent_dir->empty()) {
    // A folder that is just the one `pi_profile` stands for is not taken as a choice of its own.
    // With `OMP_PROFILE=default`, `PI_PROFILE=work` and `PI_CODING_AGENT_DIR` naming
    // `.omp/profiles/work/agent` under home, the unnamed profile is active and the result is
    // `.omp/agent`.
    if (pi_profile && core::fs::path_compare_key(*coding_agent_dir) ==
                          core::fs::path_compare_key(root / "profiles" / *pi_profile / "agent")) {
      return root / "agent";
    }
    if (coding_agent_dir->is_absolute()) {
      return *coding_agent_dir;
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) {
      return fail(AppError::config(
          fmt::format("Cannot resolve Oh My Pi agent directory: {}", os_error_text(ec))));
    }
    return cwd / *coding_agent_dir;
  }
  return root / "agent";
}

Result<fs::path> omp_config_dir_from_env() {
  auto profile = TRY(get_omp_profile_env());
  std::optional<std::string> config_dir = env_text("PI_CONFIG_DIR");
  std::optional<fs::path> coding_agent_dir;
  if (const char* v = std::getenv("PI_CODING_AGENT_DIR")) {
    coding_agent_dir = fs::path(v);
  }
  std::optional<std::string> pi_profile;
  // A `PI_PROFILE` that fails the check is passed over, as it serves only a comparison here. When
  // it is the active profile, `get_omp_profile_env` has already returned its error.
  if (auto v = env_text("PI_PROFILE")) {
    auto checked = validate_omp_profile(*v);
    if (checked) {
      pi_profile = *checked;
    }
  }
  return resolve_omp_agent_dir(core::fs::get_home_dir(), config_dir, profile, pi_profile,
                               coding_agent_dir);
}

Result<fs::path> get_omp_config_dir() {
  if (auto dir = settings::config_dir_override(models::AppType::Omp)) {
    return *dir;
  }
  return omp_config_dir_from_env();
}

// `models.yml` comes before `models.yaml`; with neither on disk the first name is returned, so a
// new file is created under it.
Result<fs::path> omp_models_file_path() {
  fs::path dir = TRY(get_omp_config_dir());
  std::error_code ec;
  for (const char* name : {"models.yml", "models.yaml"}) {
    if (fs::exists(dir / name, ec)) {
      return dir / name;
    }
  }
  return dir / "models.yml";
}

// ---- the models document ----------------------------------------------------------------------

Result<OmpConfigText> parse_omp_config(const fs::path& path) {
  // A missing file leaves `bytes` empty and `text` an empty string, so callers can parse `text`
  // without asking, while the write can still tell a missing file from an empty one.
  OmpConfigText out;
  out.bytes = TRY(core::fs::read_omp_config_file(path));
  if (out.bytes) {
    if (!core::is_valid_utf8(*out.bytes)) {
      return fail(invalid_yaml());
    }
    out.text = *out.bytes;
  }
  return out;
}

// The default role holds `provider/model`, so `relay/large` gives `relay`, and a value without a
// slash is taken whole. A missing file, map or value means no default; text that does not parse is
// an error.
Result<std::optional<std::string>> read_omp_default_provider() {
  const fs::path dir = TRY(get_omp_config_dir());
  fs::path file = dir / "config.yml";
  std::error_code ec;
  if (!fs::exists(file, ec) && fs::exists(dir / "config.yaml", ec)) {
    file = dir / "config.yaml";
  }
  const OmpConfigText config = TRY(parse_omp_config(file));
  const YAML::Node doc = TRY(parse_omp_yaml(config.text));
  const YAML::Node roles = doc["modelRoles"];
  if (!roles || !roles.IsMap()) {
    return std::optional<std::string>();
  }
  const YAML::Node value = roles["default"];
  if (!value || !value.IsScalar() || value.Scalar().empty()) {
    return std::optional<std::string>();
  }
  // A tag on the value (`!!str`, a custom one) is looked through: the scalar's text counts.
  const std::string& text = value.Scalar();
  return std::optional<std::string>(text.substr(0, text.find('/')));
}

// Empty text and a document holding only null become an empty map, so a fresh file needs no
// special case; a list or scalar at the top is refused.
Result<YAML::Node> parse_omp_yaml(std::string_view text) {
  auto doc = yaml_text::load(text);
  if (!doc) {
    return fail(invalid_yaml());
  }
  if (!doc->IsDefined() || doc->IsNull()) {
    return YAML::Node(YAML::NodeType::Map);
  }
  if (!doc->IsMap()) {
    return fail(invalid_yaml());
  }
  return std::move(*doc);
}

// A `Node` that was never assigned reads as null, so a missing `providers` key and one without a
// value both give an empty object. Should the key occur twice, the last one counts, which is also
// the one the line editor picks as its header.
Result<json::Value> parse_omp_providers(const YAML::Node& document) {
  YAML::Node providers;
  for (const auto& kv : document) {
    if (kv.first.IsScalar() && kv.first.Scalar() == "providers") {
      providers = kv.second;
    }
  }
  if (!providers || providers.IsNull()) {
    return json::Value::object();
  }
  if (!providers.IsMap()) {
    return fail(invalid_yaml());
  }
  auto value = yaml_text::yaml_to_json_value(providers);
  if (!value || !value->is_object()) {
    return fail(invalid_yaml());
  }
  return std::move(*value);
}

namespace {

const std::set<std::string_view> kProviderApis = {"openai-completions",
                                                  "openai-responses",
                                                  "openai-codex-responses",
                                                  "azure-openai-responses",
                                                  "anthropic-messages",
                                                  "bedrock-converse-stream",
                                                  "google-generative-ai",
                                                  "google-gemini-cli",
                                                  "google-vertex",
                                                  "openrouter-decisions",
                                                  "openai-decisions",
                                                  "workers-ai-systemone",
                                                  "typesafe"};
// Accepted on a model but not on the provider itself; `common_ok` tells the two apart by its
// `model` argument.
const std::set<std::string_view> kModelOnlyApis = {
    "openai-images",     "openrouter-images", "xai-tts",          "openai-speech",
    "openai-embeddings", "openrouter-rerank", "openrouter-video", "openai-transcriptions"};
const std::set<std::string_view> kDiscoveryTypes = {"ollama",
                                                    "llama.cpp",
                                                    "lm-studio",
                                                    "openai-models-list",
                                                    "proxy",
                                                    "litellm",
                                                    "apple-foundation-models"};

bool nonempty_text(const json::Value& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

bool text_in(const json::Value& v, const std::vector<std::string_view>& allowed) {
  return v.is_string() && std::find(allowed.begin(), allowed.end(),
                                    v.get_ref<const std::string&>()) != allowed.end();
}

// Checks only the members it knows, and those only when present, so an absent or unfamiliar member
// passes while a known one set to null fails. In `reasoningEffortMap`, likewise, just the listed
// levels must be strings.
bool compat_ok(const json::Value& c) {
  if (!c.is_object()) {
    return false;
  }
  for (const char* flag :
       {"supportsStore", "supportsDeveloperRole", "supportsReasoningEffort",
        "supportsUsageInStreaming", "requiresToolResultName", "requiresMistralToolIds",
        "requiresAssistantAfterToolResult", "requiresThinkingAsText", "supportsStrictMode"}) {
    if (c.contains(flag) && !c[flag].is_boolean()) {
      return false;
    }
  }
  static const std::vector<std::pair<const char*, std::vector<std::string_view>>> enums = {
      {"maxTokensField", {"max_completion_tokens", "max_tokens"}},
      {"reasoningContentField", {"reasoning_content", "reasoning", "reasoning_text"}},
      {"thinkingFormat", {"openai", "openrouter", "zai", "qwen", "qwen-chat-template"}},
      {"cacheControlFormat", {"anthropic"}},
      {"toolStrictMode", {"all_strict", "none"}},
      {"streamMarkupHealingPattern", {"kimi", "dsml", "qwen", "thinking"}},
      {"promptCacheMode", {"none", "automatic", "explicit"}}};
  for (const auto& [key, allowed] : enums) {
    if (c.contains(key) && !text_in(c[key], allowed)) {
      return false;
    }
  }
  if (c.contains("reasoningEffortMap")) {
    const auto& m = c["reasoningEffortMap"];
    if (!m.is_object()) {
      return false;
    }
    for (const char* level : {"minimal", "low", "medium", "high", "xhigh", "max"}) {
      if (m.contains(level) && !m[level].is_string()) {
        return false;
      }
    }
  }
  return true;
}

// The rules a provider and a model share. It also establishes that `e` is an object, which the
// callers rely on before they look up members. `compat.whenThinking` is held to the same rules as
// the `compat` around it.
bool common_ok(const json::Value& e, bool model) {
  if (!e.is_object()) {
    return false;
  }
  for (const char* key : {"baseUrl", "apiKey"}) {
    if (e.contains(key) && !nonempty_text(e[key])) {
      return false;
    }
  }
  if (e.contains("api")) {
    const auto& api = e["api"];
    if (!api.is_string()) {
      return false;
    }
    const auto& text = api.get_ref<const std::string&>();
    if (!kProviderApis.contains(text) && !(model && kModelOnlyApis.contains(text))) {
      return false;
    }
  }
  if (e.contains("headers")) {
    const auto& h = e["headers"];
    if (!h.is_object()) {
      return false;
    }
    for (const auto& [k, v] : h.items()) {
      if (!v.is_string()) {
        return false;
      }
    }
  }
  if (e.contains("compat")) {
    const auto& c = e["compat"];
    if (!compat_ok(c) || (c.contains("whenThinking") && !compat_ok(c["whenThinking"]))) {
      return false;
    }
  }
  return true;
}

bool positive(const json::Value& v) { return v.is_number() && v.get<double>() > 0; }

// A model needs an id and an `api`, its own or the provider's. `cost` may be left out, but once
// present it must have all four prices as numbers; zero is accepted there, whereas `contextWindow`
// and `maxTokens` must be above zero.
bool model_ok(const json::Value& m, bool provider_has_api) {
  if (!common_ok(m, true) || !nonempty_text(m.value("id", json::Value()))) {
    return false;
  }
  if (!m.contains("api") && !provider_has_api) {
    return false;
  }
  if (m.contains("input")) {
    if (!m["input"].is_array()) {
      return false;
    }
    for (const auto& i : m["input"]) {
      if (!text_in(i, {"text", "image"})) {
        return false;
      }
    }
  }
  for (const char* key : {"contextWindow", "maxTokens"}) {
    if (m.contains(key) && !positive(m[key])) {
      return false;
    }
  }
  if (m.contains("cost")) {
    const auto& cost = m["cost"];
    if (!cost.is_object()) {
      return false;
    }
    for (const char* key : {"input", "output", "cacheRead", "cacheWrite"}) {
      if (!cost.contains(key) || !cost[key].is_number()) {
        return false;
      }
    }
  }
  return true;
}

// A value that configures something: anything but null, false and "".
bool configures(const json::Value& v) {
  return !(v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_string() && v.empty()) ||
           (v.is_string() && v.get_ref<const std::string&>().empty()));
}

}  // namespace

Status validate_omp_provider_entry(std::string_view id, const json::Value& entry) {
  if (core::trim_white_space(id).empty() || !common_ok(entry, false)) {
    return fail(invalid_provider());
  }
  if (entry.contains("auth") && !text_in(entry["auth"], {"apiKey", "none", "oauth"})) {
    return fail(invalid_provider());
  }
  for (const char* key : {"authHeader", "disableStrictTools"}) {
    if (entry.contains(key) && !entry[key].is_boolean()) {
      return fail(invalid_provider());
    }
  }
  bool has_models = false;
  if (entry.contains("models")) {
    const auto& models = entry["models"];
    if (!models.is_array()) {
      return fail(invalid_provider());
    }
    has_models = !models.empty();
    // An entry that lists models needs a `baseUrl`, and an `apiKey` unless `auth` is `none` or
    // `oauth`. A missing `auth` reads as null, which matches neither.
    if (has_models) {
      if (!entry.contains("baseUrl")) {
        return fail(invalid_provider());
      }
      if (!entry.contains("apiKey") &&
          !text_in(entry.value("auth", json::Value()), {"none", "oauth"})) {
        return fail(invalid_provider());
      }
    }
    for (const auto& m : models) {
      if (!model_ok(m, entry.contains("api"))) {
        return fail(invalid_provider());
      }
    }
  }
  // Without models, whether the list is absent or empty, the entry must still set something: one
  // of these members with a value other than null, false or empty text, an `auth` of `none`, or a
  // `modelOverrides` object with at least one member.
  if (!has_models) {
    bool something = false;
    for (const char* key :
         {"baseUrl", "headers", "apiKey", "compat", "disableStrictTools", "guardrailIdentifier",
          "requestMetadata", "remoteCompaction", "discovery"}) {
      something = something || (entry.contains(key) && configures(entry[key]));
    }
    if (!something && !text_in(entry.value("auth", json::Value()), {"none"})) {
      auto overrides = entry.find("modelOverrides");
      if (overrides == entry.end() || !overrides->is_object() || overrides->empty()) {
        return fail(invalid_provider());
      }
    }
  }
  if (entry.contains("discovery")) {
    const auto& d = entry["discovery"];
    if (!d.is_object() || !d.contains("type") || !d["type"].is_string() ||
        !kDiscoveryTypes.contains(d["type"].get_ref<const std::string&>())) {
      return fail(invalid_provider());
    }
    // `proxy` also needs the provider's `api`, and `injectV1` must be a boolean and may not appear
    // at all for `openai-models-list`. A `timeoutMs` has to be finite and above zero.
    const auto& type = d["type"].get_ref<const std::string&>();
    if (type == "proxy" && !entry.contains("api")) {
      return fail(invalid_provider());
    }
    if (d.contains("injectV1") && (type == "openai-models-list" || !d["injectV1"].is_boolean())) {
      return fail(invalid_provider());
    }
    if (d.contains("timeoutMs")) {
      const auto& t = d["timeoutMs"];
      if (!t.is_number() || !std::isfinite(t.get<double>()) || t.get<double>() <= 0) {
        return fail(invalid_provider());
      }
    }
  }
  return {};
}

Result<std::string> omp_provider_request_url(const json::Value& entry) {
  if (!entry.is_object()) {
    return fail(invalid_provider());
  }
  if (nonempty_text(entry.value("baseUrl", json::Value()))) {
    return entry["baseUrl"].get<std::string>();
  }
  auto models = entry.find("models");
  if (models != entry.end() && models->is_array()) {
    for (const auto& m : *models) {
      if (m.is_object() && nonempty_text(m.value("baseUrl", json::Value()))) {
        return m["baseUrl"].get<std::string>();
      }
    }
  }
  return fail(AppError::invalid_input("Oh My Pi provider has no request URL"));
}

// ---- the line-level edit ----------------------------------------------------------------------

Result<std::string> parse_omp_yaml_key(std::string_view line) {
  // Finds the first colon outside quotes, so `"a:b": 1` is cut after the closing quote. In double
  // quotes a backslash hides the next character; a doubled single quote closes and reopens the
  // quoting, which comes to the same.
  char quote = 0;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ':') {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) {
    return fail(manual_edit());
  }
  // Letting the YAML parser read the key with a null value undoes quotes and escapes by its own
  // rules, and a list item or other line that is no plain member fails the test for a map of one.
  auto doc = yaml_text::load(std::string(line.substr(0, colon)) + ": null");
  if (!doc || !doc->IsMap() || doc->size() != 1) {
    return fail(manual_edit());
  }
  const YAML::Node key = doc->begin()->first;
  if (!key.IsScalar()) {
    return fail(manual_edit());
  }
  return key.Scalar();
}

// Putting the entry under its id in a wrapper object leaves the quoting of the id to the emitter.
// The emitted lines are then shifted right by `indent` and given the file's own line ending. No
// entry renders as empty text, which turns the replacement in `edit_omp_models_yaml` into a
// deletion.
Result<std::string> render_omp_provider_block(std::string_view id,
                                              const std::optional<json::Value>& entry, int indent,
                                              std::string_view eol) {
  if (!entry) {
    return std::string();
  }
  json::Value wrapper = json::Value::object();
  wrapper[std::string(id)] = *entry;
  auto node = yaml_text::json_to_yaml_value(wrapper);
  if (!node) {
    return fail(invalid_provider());
  }
  auto text = yaml_text::emit(*node);
  if (!text) {
    return fail(invalid_provider());
  }
  std::string out;
  std::string pad(static_cast<std::size_t>(indent), ' ');
  for (std::string_view line : live::split_lines_keep_ends(*text)) {
    out += pad;
    out += live::strip_line_end(line);
    out += eol;
  }
  return out;
}

// Equal counts plus a match for each expected id leave no room for a lost, extra or altered
// provider; the order of providers is not compared. A mismatch means the line edit and the parser
// read the file differently, so the edit is refused.
Status verify_omp_providers_edit(std::string_view new_text, const json::Value& expected) {
  YAML::Node doc = TRY(parse_omp_yaml(new_text));
  json::Value got = TRY(parse_omp_providers(doc));
  if (got.size() != expected.size()) {
    return fail(manual_edit());
  }
  for (const auto& [id, value] : expected.items()) {
    auto it = got.find(id);
    if (it == got.end() || !json::equal(*it, value)) {
      return fail(manual_edit());
    }
  }
  return {};
}

namespace {

std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') {
    ++n;
  }
  return n;
}

bool is_blank(std::string_view line) {
  return live::strip_line_end(line).find_first_not_of(" \t") == std::string_view::npos;
}

bool is_comment(std::string_view line) {
  std::string_view bare = live::strip_line_end(line);
  std::size_t first = bare.find_first_not_of(' ');
  return first != std::string_view::npos && bare[first] == '#';
}

}  // namespace

Result<std::string> edit_omp_models_yaml(std::string_view text, std::string_view id,
                                         const std::optional<json::Value>& entry) {
  // Indentation is counted in spaces from here on, so a tab anywhere in the text, even inside a
  // value, is refused.
  if (text.find('\t') != std::string_view::npos) {
    return fail(manual_edit());
  }
  auto doc = parse_omp_yaml(text);
  if (!doc) {
    return fail(manual_edit());
  }
  json::Value expected = TRY(parse_omp_providers(*doc));
  if (entry) {
    TRY_VOID(validate_omp_provider_entry(id, *entry));
    expected[std::string(id)] = *entry;
  } else {
    expected.erase(std::string(id));
  }
  const std::string eol(live::detect_line_ending(text));
  auto lines = live::split_lines_keep_ends(text);
  // `offsets[i]` is where line `i` starts, with the text's length as an extra last item: two lines
  // of 11 and 8 bytes give 0, 11, 19. That keeps `offsets[end_line]` valid when the block runs to
  // the end of the text.
  std::vector<std::size_t> offsets{0};
  for (auto line : lines) {
    offsets.push_back(offsets.back() + line.size());
  }

  // Only lines that start in column one are looked at. Each must parse as a key, so a list item
  // written without indentation refuses the edit. `---` is passed over, while `...` is refused, as
  // text appended after it would fall outside the document.
  std::optional<std::size_t> header;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (is_blank(line) || line[0] == ' ' || is_comment(line)) {
      continue;
    }
    std::string_view trimmed = core::trim_white_space(live::strip_line_end(line));
    if (trimmed == "---") {
      continue;
    }
    if (trimmed == "...") {
      return fail(manual_edit());
    }
    if (TRY(parse_omp_yaml_key(live::strip_line_end(line))) == "providers") {
      header = i;
    }
  }

  std::string result(text);
  std::size_t start_line = 0;
  std::size_t end_line = 0;
  std::size_t indent = 2;
  bool null_header = false;
  // With no `providers` key a removal has nothing to do, and an add appends the whole block, first
  // ending a last line that lacks its line break.
  if (!header) {
    if (!entry) {
      return std::string(text);
    }
    if (!result.empty() && result.back() != '\n') {
      result += eol;
    }
    result += "providers:" + eol;
    result += TRY(render_omp_provider_block(id, entry, 2, eol));
    TRY_VOID(verify_omp_providers_edit(result, expected));
    return result;
  }
  std::string_view header_line = live::strip_line_end(lines[*header]);
  std::size_t colon = header_line.find(':');
  if (colon == std::string_view::npos) {
    return fail(manual_edit());
  }
  std::string_view value = header_line.substr(colon + 1);
  value = core::trim_white_space(value.substr(0, value.find('#')));
  // The entries must stand on lines below the header. `providers: {a: 1}`, or an anchor behind the
  // colon, is refused; nothing, `~` and `null` are accepted.
  if (!value.empty() && value != "~" && value != "null") {
    return fail(manual_edit());
  }
  null_header = !value.empty();

  std::size_t block_end = *header + 1;
  while (block_end < lines.size() && (is_blank(lines[block_end]) || lines[block_end][0] == ' ' ||
                                      is_comment(lines[block_end]))) {
    ++block_end;
  }
  std::optional<std::size_t> child_indent;
  std::vector<std::pair<std::string, std::size_t>> entries;
  for (std::size_t i = *header + 1; i < block_end; ++i) {
    std::string_view line = lines[i];
    if (is_blank(line) || is_comment(line)) {
      continue;
    }
    if (live::has_unsupported_yaml_construct(live::strip_line_end(line))) {
      return fail(manual_edit());
    }
    std::size_t ind = indent_of(line);
    // The first entry sets the indentation for the block. Deeper lines belong to the entry above
    // them, and a shallower one is refused.
    if (!child_indent) {
      child_indent = ind;
    }
    if (ind < *child_indent) {
      return fail(manual_edit());
    }
    if (ind > *child_indent) {
      continue;
    }
    std::string_view body = live::strip_line_end(line).substr(ind);
    // The empty map left when the last provider goes is recorded with an empty key, so that the
    // search below picks it and the next add replaces it.
    if (core::trim_white_space(body) == "{}") {
      entries.emplace_back("", i);
      continue;
    }
    std::string key = TRY(parse_omp_yaml_key(body));
    if (key == "<<") {
      return fail(manual_edit());
    }
    entries.emplace_back(std::move(key), i);
  }
  // Blank lines and comments just before the next entry, or at the end of the block, are kept out
  // of the replaced range, so a comment above entry `b` outlives a change to entry `a`. `floor`
  // keeps the entry's own first line inside.
  auto back_over_trailing = [&](std::size_t end, std::size_t floor) {
    while (end > floor && (is_blank(lines[end - 1]) || is_comment(lines[end - 1]))) {
      --end;
    }
    return end;
  };
  std::size_t trimmed_block_end = back_over_trailing(block_end, *header + 1);
  auto target = std::find_if(entries.begin(), entries.end(),
                             [&](const auto& e) { return e.first == id || e.first.empty(); });
  if (target != entries.end()) {
    start_line = target->second;
    std::size_t next = target + 1 != entries.end() ? (target + 1)->second : block_end;
    end_line = back_over_trailing(next, start_line + 1);
  } else {
    // An empty range after the last entry means insertion, ahead of trailing blanks and comments.
    start_line = end_line = trimmed_block_end;
  }
  if (child_indent) {
    indent = *child_indent;
  }
  std::string replacement;
  // Removing the last provider writes `{}` in its place, so the key still holds a map. Under a
  // null header a removal writes nothing, as null already reads as no providers.
  if (null_header || !expected.empty()) {
    replacement = TRY(render_omp_provider_block(id, entry, static_cast<int>(indent), eol));
  } else {
    replacement = std::string(indent, ' ') + "{}" + eol;
  }
  std::size_t from = offsets[start_line];
  std::size_t to = offsets[end_line];
  // When the insertion point follows a last line without a line break, one is put in first;
  // otherwise the new entry would run on from that line.
  if (!null_header && from == to && from > 0 && text[from - 1] != '\n') {
    replacement = eol + replacement;
  }
  if (null_header && from == to && from > 0 && text[from - 1] != '\n') {
    replacement = eol + replacement;
  }
  result = std::string(text.substr(0, from)) + replacement + std::string(text.substr(to));
  // An entry cannot follow `providers: null`, so the value is dropped and a comment kept:
  // `providers: null # mine` becomes `providers: # mine`. The header lies before `from`, so its
  // offset still holds in the spliced text.
  if (null_header) {
    std::string_view full = lines[*header];
    std::size_t hash = full.find('#');
    std::string new_header =
        std::string(full.substr(0, colon)) + ":" +
        (hash == std::string_view::npos ? eol : " " + std::string(full.substr(hash)));
    result = result.substr(0, offsets[*header]) + new_header +
             result.substr(offsets[*header] + full.size());
  }
  TRY_VOID(verify_omp_providers_edit(result, expected));
  return result;
}

// ---- the change transaction -------------------------------------------------------------------

Result<json::Value> read_omp_providers_locked() {
  auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::OmpConfig));
  fs::path path = TRY(omp_models_file_path());
  const OmpConfigText config = TRY(parse_omp_config(path));
  YAML::Node doc = TRY(parse_omp_yaml(config.text));
  return parse_omp_providers(doc);
}

// Holds the lock from the read to the write. An Add of a known id is refused. Any other change to
// an id the file lacks leaves the file alone and runs just the `when_absent` step, if there is
// one.
Status upsert_omp_provider(std::string_view id, OmpProviderChange change,
                           const std::optional<json::Value>& entry, const OmpDatabaseSteps& steps) {
  auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::OmpConfig));
  fs::path path = TRY(omp_models_file_path());
  OmpConfigText config = TRY(parse_omp_config(path));
  core::fs::FileSnapshot snapshot = std::move(config.bytes);
  std::string text = std::move(config.text);
  auto doc = parse_omp_yaml(text);
  if (!doc) {
    return fail(manual_edit());
  }
  json::Value providers = TRY(parse_omp_providers(*doc));
  auto found = providers.find(std::string(id));
  json::Value previous = found == providers.end() ? json::Value() : *found;
  if (change == OmpProviderChange::Add && found != providers.end()) {
    return fail(omp_error("omp.errors.duplicateProvider"));
  }
  if (change != OmpProviderChange::Add && found == providers.end()) {
    return steps.when_absent ? steps.when_absent() : Status{};
  }
  std::error_code ec;
  // Only an Add gets this far without a file. A `models.json` in the same folder stops it, so no
  // YAML file is started beside that one.
  if (!snapshot && fs::exists(path.parent_path() / "models.json", ec)) {
    return fail(omp_error("omp.errors.legacyModelsJson"));
  }
  std::string next = TRY(
      edit_omp_models_yaml(text, id, change == OmpProviderChange::Remove ? std::nullopt : entry));
  std::function<Status()> follow_up;
  // `previous` is null for an Add and the entry as it stood otherwise. The lambda holds references
  // to locals, so it must run before this function returns.
  if (steps.after_write) {
    follow_up = [&] { return steps.after_write(previous); };
  }
  // Comes before the write, so a failed copy stops the change while the models file is still as it
  // was.
  TRY_VOID(keep_first_copy(live::home_app_dir(), path));
  // A new models file holds keys: owner-only.
  return core::fs::write_omp_file_checked(path, snapshot, next, follow_up, owner_only_new_file());
}

// ---- environment values -----------------------------------------------------------------------

namespace {

bool is_var_name(std::string_view v) {
  if (v.empty() || !(std::isalpha(static_cast<unsigned char>(v[0])) || v[0] == '_')) {
    return false;
  }
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

std::optional<std::string> lookup_env_file(const fs::path& file, std::string_view name) {
  auto bytes = core::fs::read_omp_config_file(file);
  if (!bytes || !*bytes || !core::is_valid_utf8(**bytes)) {
    return std::nullopt;
  }
  auto found = env_text::find_env_file_value(**bytes, name);
  if (!found) {
    return std::nullopt;
  }
  std::string_view value = *found;
  // A quoted value ends at its matching quote, so `"a#b" # note` gives `a#b`; without a closing
  // quote the rest is taken. An unquoted value is cut at the first `#` and trimmed.
  if (!value.empty() && (value[0] == '"' || value[0] == '\'' || value[0] == '`')) {
    std::size_t close = value.find(value[0], 1);
    return std::string(
        value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(core::trim_white_space(value.substr(0, value.find('#'))));
}

}  // namespace

std::string resolve_omp_env_value(std::string_view value) {
  if (!value.empty() && value[0] == '!') {
    return {};
  }
  // The value is tried as the name of an environment variable, then as a name in the `.env` files,
  // and comes back as written when neither holds anything for it. Text that cannot be a variable
  // name, such as `a-b`, skips the files.
  if (auto env = env_text(std::string(value).c_str()); env && !env->empty()) {
    return *env;
  }
  if (!is_var_name(value)) {
    return std::string(value);
  }
  std::vector<fs::path> candidates;
  if (auto dir = get_omp_config_dir()) {
    candidates.push_back(*dir / ".env");
  }
  // The agent folder is worked out again from home, `PI_CONFIG_DIR` and the profile alone, without
  // the settings override or `PI_CODING_AGENT_DIR`, and its parent is tried: `.omp/.env` under
  // home, or `.omp/profiles/work/.env` for profile `work`.
  if (auto profile = get_omp_profile_env()) {
    auto agent = resolve_omp_agent_dir(core::fs::get_home_dir(), env_text("PI_CONFIG_DIR"),
                                       *profile, std::nullopt, std::nullopt);
    if (agent) {
      candidates.push_back(agent->parent_path() / ".env");
    }
  }
  candidates.push_back(core::fs::get_home_dir() / ".env");
  for (const auto& file : candidates) {
    if (auto found = lookup_env_file(file, value); found && !found->empty()) {
      return *found;
    }
  }
  return std::string(value);
}

}  // namespace tallowby::tools::omp
