/*
 * Turns a requested change to a tool's plugins or marketplaces into a command-line run, a config
 * edit or a call into the tool's own module, and returns the answer as an ActionResult. Once the
 * argument is checked, a switch on the tool picks the command; run_read handles runs whose success
 * counts as a change, while operations that can find nothing to do read the output themselves.
 * Codex toggles also go into a mutex-guarded journal, written by set_plugin_enabled and read by
 * codex_update, so that a long update notices a switch made meanwhile. This depends on writing the
 * config before recording the toggle.
 */
#include "services/plugins/commands.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "core/toml_doc.hpp"
#include "core/unicode.hpp"
#include "live/toml_edit.hpp"
#include "services/plugins/agy.hpp"
#include "services/plugins/output.hpp"
#include "services/plugins/pi.hpp"
#include "services/plugins/records.hpp"
#include "services/tools_install/tool_runner.hpp"
#include "tools/codex/features.hpp"
#include "tools/codex/files.hpp"

namespace tallowby::services::plugins {

namespace {

using std::chrono::seconds;
// Applies to each run separately: codex_update can spend it twice, once on the marketplace upgrade
// and once on the plugin add.
constexpr seconds kChangeTimeout{300};
// Also limits the enable and disable runs, not just removals.
constexpr seconds kRemoveTimeout{60};

std::string not_supported(PluginTool tool, std::string_view what) {
  return fmt::format("{} does not support {}", plugin_tool_program(tool), what);
}

// The argument vectors hold std::string, which has no implicit conversion from string_view.
std::string s(std::string_view v) { return std::string(v); }

// How a finished run is read into the command's result.
enum class Reading { Outcome, Json, Plain };

// Runs the tool once. Outcome and Json use different readers but end alike: `changed` is true on
// any success and the message comes from the answer's "message" field. A caller that has to report
// "nothing changed" can't learn it from those two, which is why update_plugin and
// add_plugin_marketplace run the CLI themselves in some cases.
ActionResult run_read(const PluginManagerContext& m, PluginTool tool,
                      const std::vector<std::string>& args, seconds timeout, Reading reading) {
  const PluginCliContext context = tool_context(m, tool);
  // Without JSON to read, the whole result, `changed` included, is left to run_plugin_cli_plain.
  if (reading == Reading::Plain) {
    return run_plugin_cli_plain(tool, context, args, timeout);
  }
  auto out = run_plugin_cli(tool, context, args, timeout);
  if (!out) {
    return std::unexpected(out.error());
  }
  auto value =
      reading == Reading::Outcome ? read_plugin_cli_outcome(*out) : read_plugin_cli_json(*out);
  if (!value) {
    return std::unexpected(value.error());
  }
  return PluginActionResult{.changed = true, .message = json_string_field(*value, "message")};
}

// ---- Codex toggle journal -------------------------------------------------------------------

struct ToggleEntry {
  // Grows by one with each recorded toggle, so two equal readings mean that none was recorded
  // between them.
  std::uint64_t generation = 0;
  // The state asked for by the latest toggle; codex_update prefers it to the config text it read
  // earlier.
  bool enabled = false;
};

// Held in memory for the life of the process, so generations can be compared only within one run.
// The transparent std::less<> lets find() take a string_view without building a string.
struct ToggleJournal {
  std::mutex mutex;
  std::map<std::string, ToggleEntry, std::less<>> entries;
};

// A function-local static is built on first use, and C++ guarantees that concurrent first calls
// construct it once.
ToggleJournal& toggle_journal() {
  static ToggleJournal journal;
  return journal;
}

// Returns a copy made under the lock, so the generation and the state belong to the same toggle
// and stay usable when another thread records a new one.
std::optional<ToggleEntry> toggle_entry(std::string_view id) {
  ToggleJournal& j = toggle_journal();
  std::lock_guard lock(j.mutex);
  auto it = j.entries.find(id);
  return it == j.entries.end() ? std::nullopt : std::optional(it->second);
}

void record_toggle(std::string_view id, bool enabled) {
  ToggleJournal& j = toggle_journal();
  std::lock_guard lock(j.mutex);
  // A missing entry is created with generation 0 and becomes 1 at once, which keeps a first toggle
  // distinct from the 0 reported for an id that has no entry.
  ToggleEntry& e = j.entries[std::string(id)];
  e.generation += 1;
  e.enabled = enabled;
}

// Sets plugins.<id>.enabled in config.toml through the journaled write; whether the file changed.
std::expected<bool, std::string> write_codex_plugin_enabled(const PluginManagerContext& m,
                                                            std::string_view id, bool enabled) {
  // The id is a separate element of the key path, not part of a joined string. The toggle journal
  // isn't touched here: codex_update also writes through this function, and its write-back must
  // not count as a switch by the user.
  live::TomlPatchSet patches;
  patches.sets.push_back({live::KeyPath{"plugins", std::string(id), "enabled"},
                          toml::Item(toml::Value::boolean(enabled))});
  return write_tool_file(m, "codex", tools::codex::codex_config_path(m.folders.codex_dir),
                         tools::codex::codex_config_patch_transform(std::move(patches)));
}

std::expected<std::string, std::string> codex_config_text(const PluginManagerContext& m) {
  auto text = tools::codex::read_codex_config_text(m.folders.codex_dir);
  if (!text) {
    return std::unexpected(text.error().display());
  }
  return *text;
}

// Brings the plugin up to date by adding it again, then restores its disabled state if needed. It
// takes a snapshot of toggle generation and config before the add; afterwards the generation shows
// whether that snapshot still holds or the journal has a newer wish. Every successful update
// reports `changed` as true, because the add goes through run_read.
ActionResult codex_update(const PluginManagerContext& m, std::string_view id) {
  const auto [name, marketplace] = split_plugin_id(id);
  // Sampled before the config is read, so a toggle landing between the two shows up later as a
  // changed generation. In the opposite order it would pass as already seen while the text still
  // held the old state.
  std::uint64_t generation = codex_plugin_toggle_generation(id);
  auto text = codex_config_text(m);
  if (!text) {
    return std::unexpected(text.error());
  }
  auto doc = toml::parse(*text);
  if (!doc) {
    return std::unexpected(fmt::format("Failed to parse config.toml: {}", doc.error().display()));
  }
  // Looks up marketplaces.<marketplace>.source_type, passing null along when a step is missing or
  // of another kind. `type` is then null and the upgrade is skipped, but the plugin is still added
  // again.
  const toml::Item* markets = doc->root().get("marketplaces");
  const toml::Table* market_table = markets ? markets->as_table_like() : nullptr;
  const toml::Item* market = market_table ? market_table->get(marketplace) : nullptr;
  const toml::Table* market_entry = market ? market->as_table_like() : nullptr;
  const toml::Item* source_type = market_entry ? market_entry->get("source_type") : nullptr;
  const std::string* type =
      source_type && source_type->as_value() ? source_type->as_value()->as_string() : nullptr;
  // A failed upgrade ends the update before the plugin add runs.
  if (type != nullptr && *type == "git") {
    auto upgraded =
        run_read(m, PluginTool::Codex, {"plugin", "marketplace", "upgrade", marketplace, "--json"},
                 kChangeTimeout, Reading::Json);
    if (!upgraded) {
      return upgraded;
    }
    // The upgrade can take minutes, so both halves of the snapshot are renewed, generation first
    // again. Toggles made through this program would show in the journal anyway, but a change
    // another program made to config.toml is seen only by reading the text again.
    generation = codex_plugin_toggle_generation(id);
    text = codex_config_text(m);
    if (!text) {
      return std::unexpected(text.error());
    }
  }
  // Only an explicit false counts as disabled. An empty optional compared with false gives false,
  // so a plugin without a readable "enabled" is left as the add makes it.
  const bool was_disabled = codex_plugin_enabled_state(*text, id) == false;
  auto added = run_read(m, PluginTool::Codex, {"plugin", "add", s(id), "--json"}, kChangeTimeout,
                        Reading::Json);
  if (!added) {
    return added;
  }
  // The tool re-adds the plugin enabled: write a disabled one back, unless the user switched it
  // on while the update ran.
  if (!was_disabled && codex_plugin_toggle_generation(id) == generation) {
    return added;
  }
  // One read serves both checks below. Disabled at generation 2 and not toggled: was_disabled
  // decides and false is written. Switched on during the add: the entry has generation 3 and
  // enabled true, so nothing is written. Enabled at generation 2 but switched off during the add:
  // generation 3 and enabled false, so false is written although was_disabled is false.
  const auto entry = toggle_entry(id);
  const bool toggled_meanwhile = entry && entry->generation != generation;
  const bool write_disabled = toggled_meanwhile ? !entry->enabled : was_disabled;
  if (write_disabled) {
    // A failed write is returned as the error even though the add went through, since the plugin
    // may now be enabled against the user's setting.
    auto written = write_codex_plugin_enabled(m, id, false);
    if (!written) {
      return std::unexpected(written.error());
    }
  }
  return added;
}

}  // namespace

std::uint64_t codex_plugin_toggle_generation(std::string_view id) {
  auto e = toggle_entry(id);
  return e ? e->generation : 0;
}

std::optional<bool> codex_plugin_enabled_state(std::string_view config_text, std::string_view id) {
  auto doc = toml::parse(config_text);
  if (!doc) {
    return std::nullopt;
  }
  // A missing table, plugin or key passes null down this chain, so the single check below covers
  // them all.
  const toml::Item* plugins = doc->root().get("plugins");
  const toml::Table* table = plugins ? plugins->as_table_like() : nullptr;
  const toml::Item* entry = table ? table->get(id) : nullptr;
  const toml::Table* entry_table = entry ? entry->as_table_like() : nullptr;
  const toml::Item* enabled = entry_table ? entry_table->get("enabled") : nullptr;
  if (enabled == nullptr || enabled->as_value() == nullptr) {
    return std::nullopt;
  }
  return enabled->as_value()->as_bool();
}

// Reads the last parenthesised part of the line, so earlier parentheses do no harm: "tool (beta)
// (1.0 -> 1.1)" gives "1.0" and "1.1".
std::optional<std::pair<std::string, std::string>> parse_grok_update_line(std::string_view line) {
  line = core::trim_white_space(line);
  if (!line.ends_with(')')) {
    return std::nullopt;
  }
  const auto open = line.rfind('(');
  if (open == std::string_view::npos) {
    return std::nullopt;
  }
  // The 2 stands for the two parentheses: "x (a -> b)" has size 10 and open 2, which leaves the 6
  // characters "a -> b". Because the line ends with ')', the '(' lies before the last character
  // and the length can't wrap below zero.
  const std::string_view inner = line.substr(open + 1, line.size() - open - 2);
  const auto arrow = inner.find(" -> ");
  if (arrow == std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(core::trim_white_space(inner.substr(0, arrow))),
                   std::string(core::trim_white_space(inner.substr(arrow + 4)))};
}

// Equal versions make a pair but not a change: "a (1.0 -> 1.0)" alone gives false, and a further
// line "b (1.0 -> 1.1)" makes it true.
bool grok_update_reported_changes(std::string_view output) {
  bool any_pair = false;
  bool any_change = false;
  std::string_view rest = output;
  while (true) {
    const auto nl = rest.find('\n');
    // On the last line nl is npos and substr takes all that remains. The loop ends only after
    // parsing it, so output without a final newline loses nothing.
    if (auto pair = parse_grok_update_line(rest.substr(0, nl))) {
      any_pair = true;
      any_change = any_change || pair->first != pair->second;
    }
    if (nl == std::string_view::npos) {
      break;
    }
    rest = rest.substr(nl + 1);
  }
  if (any_pair) {
    return any_change;
  }
  // Reached only when no line held a pair. Text with neither phrase, empty output included, counts
  // as a change.
  const std::string lower = core::ascii_lower(output);
  return lower.find("up to date") == std::string::npos &&
         lower.find("no update") == std::string::npos;
}

ActionResult install_plugin(const PluginManagerContext& m, PluginTool tool, std::string_view id) {
  // Agy installs use a different check from the other Agy operations here, which go through
  // validate_plugin_id. A validator's value is the error text; none lets the id go on.
  auto invalid = tool == PluginTool::Agy ? validate_plugin_at_marketplace_id(id)
                                         : validate_plugin_id(tool, id);
  if (invalid) {
    return std::unexpected(*invalid);
  }
  // Arguments and reading mode have to agree, here and in the switches below: runs with --json are
  // read as Outcome or Json, runs without it as Plain.
  switch (tool) {
    case PluginTool::Claude:
      return run_read(m, tool, {"plugin", "install", s(id), "--scope", "user", "--json"},
                      kChangeTimeout, Reading::Outcome);
    case PluginTool::Codex:
    case PluginTool::Mcode:
      return run_read(m, tool, {"plugin", "add", s(id), "--json"}, kChangeTimeout, Reading::Json);
    case PluginTool::Grok:
      return run_read(m, tool, {"plugin", "install", s(id), "--trust"}, kChangeTimeout,
                      Reading::Plain);
    case PluginTool::Openclaw:
      // The id is validated bare and gets its prefix only here; uninstall, update and toggle pass
      // it without one.
      return run_read(m, tool, {"plugins", "install", "clawhub:" + s(id), "--accept-capabilities"},
                      kChangeTimeout, Reading::Plain);
    case PluginTool::Pi:
      return pi_install_package(m, id);
    case PluginTool::Agy:
      return agy_install_plugin(id, agy_runner(m));
  }
  return std::unexpected(not_supported(tool, "plugin install"));
}

ActionResult uninstall_plugin(const PluginManagerContext& m, PluginTool tool, std::string_view id) {
  if (auto invalid = validate_plugin_id(tool, id)) {
    return std::unexpected(*invalid);
  }
  switch (tool) {
    case PluginTool::Claude:
      return run_read(m, tool,
                      {"plugin", "uninstall", s(id), "--scope", "user", "--keep-data", "--json"},
                      kRemoveTimeout, Reading::Outcome);
    case PluginTool::Codex:
    case PluginTool::Mcode:
      return run_read(m, tool, {"plugin", "remove", s(id), "--json"}, kRemoveTimeout,
                      Reading::Json);
    case PluginTool::Grok:
      return run_read(m, tool, {"plugin", "uninstall", s(id), "--confirm"}, kRemoveTimeout,
                      Reading::Plain);
    case PluginTool::Openclaw:
      return run_read(m, tool, {"plugins", "uninstall", s(id), "--force"}, kRemoveTimeout,
                      Reading::Plain);
    case PluginTool::Pi:
      return pi_uninstall_package(m, id);
    case PluginTool::Agy:
      return agy_uninstall_plugin(id, agy_runner(m));
  }
  return std::unexpected(not_supported(tool, "plugin uninstall"));
}

ActionResult update_plugin(const PluginManagerContext& m, PluginTool tool, std::string_view id) {
  if (auto invalid = validate_plugin_id(tool, id)) {
    return std::unexpected(*invalid);
  }
  switch (tool) {
    case PluginTool::Claude: {
      auto out =
          run_plugin_cli(tool, tool_context(m, tool),
                         {"plugin", "update", s(id), "--scope", "user", "--json"}, kChangeTimeout);
      if (!out) {
        return std::unexpected(out.error());
      }
      auto value = read_plugin_cli_outcome(*out);
      if (!value) {
        return std::unexpected(value.error());
      }
      // Only the string "up_to_date" clears `changed`; when the field is missing or has another
      // type, the update counts as a change.
      auto outcome = value->find("updateOutcome");
      const bool up_to_date = outcome != value->end() && outcome->is_string() &&
                              outcome->get<std::string>() == "up_to_date";
      return PluginActionResult{.changed = !up_to_date,
                                .message = json_string_field(*value, "message")};
    }
    case PluginTool::Codex:
      return codex_update(m, id);
    case PluginTool::Grok:
    case PluginTool::Openclaw: {
      const std::vector<std::string> args =
          tool == PluginTool::Grok ? std::vector<std::string>{"plugin", "update", s(id)}
                                   : std::vector<std::string>{"plugins", "update", s(id)};
      auto out = run_plugin_cli(tool, tool_context(m, tool), args, kChangeTimeout);
      if (!out) {
        return std::unexpected(out.error());
      }
      // A failed run can still arrive as a value, so its status is checked before the text is
      // searched. Otherwise failure output could be taken for a report of changes.
      if (!out->success) {
        return std::unexpected(plugin_cli_failure_text(*out));
      }
      const bool changed = tool == PluginTool::Grok
                               ? grok_update_reported_changes(out->stdout_text)
                               : plugin_output_reports_change(out->stdout_text);
      return PluginActionResult{.changed = changed};
    }
    case PluginTool::Mcode:
      return std::unexpected(not_supported(tool, "plugin update"));
    case PluginTool::Pi:
      return pi_update_package(m, id);
    case PluginTool::Agy:
      break;  // two steps around a remote check: plan_agy_update and finish_agy_update
  }
  return std::unexpected(not_supported(tool, "plugin update"));
}

ActionResult set_plugin_enabled(const PluginManagerContext& m, PluginTool tool, std::string_view id,
                                bool enabled) {
  if (auto invalid = validate_plugin_id(tool, id)) {
    return std::unexpected(*invalid);
  }
  const std::string verb = enabled ? "enable" : "disable";
  switch (tool) {
    case PluginTool::Claude:
      return run_read(m, tool, {"plugin", verb, s(id), "--scope", "user", "--json"}, kRemoveTimeout,
                      Reading::Outcome);
    case PluginTool::Codex: {
      auto changed = write_codex_plugin_enabled(m, id, enabled);
      if (!changed) {
        return std::unexpected(changed.error());
      }
      // Recorded only after the write succeeded. If it came first, a running codex_update could
      // sample the new generation together with the old text and undo this switch. It is recorded
      // even if the file already held the value, since the request is still the user's latest
      // wish.
      record_toggle(id, enabled);
      return PluginActionResult{.changed = *changed};
    }
    case PluginTool::Grok:
    case PluginTool::Agy:
      return run_read(m, tool, {"plugin", verb, s(id)}, kRemoveTimeout, Reading::Plain);
    case PluginTool::Mcode:
      return run_read(m, tool, {"plugin", verb, s(id), "--json"}, kRemoveTimeout, Reading::Json);
    case PluginTool::Openclaw:
      return run_read(m, tool, {"plugins", verb, s(id)}, kRemoveTimeout, Reading::Plain);
    case PluginTool::Pi:
      return pi_set_package_enabled(m, id, enabled);
  }
  return std::unexpected(not_supported(tool, "plugin toggle"));
}

std::expected<std::vector<MarketplaceEntry>, std::string> list_plugin_marketplaces(
    const PluginManagerContext& m, PluginTool tool) {
  std::string config;
  if (tool == PluginTool::Codex) {
    // An unreadable config becomes empty text and the listing goes on, whereas codex_update treats
    // the same failure as an error.
    config = tools::codex::read_codex_config_text(m.folders.codex_dir).value_or("");
  }
  return list_tool_marketplaces(tool, tool_context(m, tool), config);
}

ActionResult add_plugin_marketplace(const PluginManagerContext& m, PluginTool tool,
                                    std::string_view source) {
  const std::string trimmed(core::trim_white_space(source));
  // A leading '-' could be taken for an option by the tool. The limit counts bytes after trimming:
  // 512 pass, 513 don't.
  if (trimmed.empty() || trimmed.size() > 512 || trimmed.starts_with('-') ||
      !tools_install::is_shell_safe_word(trimmed)) {
    return std::unexpected(fmt::format("Invalid marketplace source: {}", trimmed));
  }
  switch (tool) {
    case PluginTool::Claude:
      return run_read(m, tool, {"plugin", "marketplace", "add", trimmed, "--json"}, kChangeTimeout,
                      Reading::Outcome);
    case PluginTool::Codex: {
      auto out =
          run_plugin_cli(tool, tool_context(m, tool),
                         {"plugin", "marketplace", "add", trimmed, "--json"}, kChangeTimeout);
      if (!out) {
        return std::unexpected(out.error());
      }
      auto value = read_plugin_cli_json(*out);
      if (!value) {
        return std::unexpected(value.error());
      }
      // The lookup happens only on an object. A missing or non-boolean "alreadyAdded" counts as
      // newly added.
      auto already = value->is_object() ? value->find("alreadyAdded") : value->end();
      const bool added_before = value->is_object() && already != value->end() &&
                                already->is_boolean() && already->get<bool>();
      // The message carries the marketplace's name here, not the "message" field that run_read
      // would return.
      return PluginActionResult{.changed = !added_before,
                                .message = json_string_field(*value, "marketplaceName")};
    }
    case PluginTool::Grok:
      return run_read(m, tool, {"plugin", "marketplace", "add", trimmed}, kChangeTimeout,
                      Reading::Plain);
    default:
      return std::unexpected(not_supported(tool, "marketplace management"));
  }
}

ActionResult remove_plugin_marketplace(const PluginManagerContext& m, PluginTool tool,
                                       std::string_view name) {
  // The name is tested as given, without the trimming done when adding. The test precedes the
  // switch, so a bad name is reported as such even for a tool without marketplace commands.
  if (!is_plugin_name(name)) {
    return std::unexpected(fmt::format("Invalid marketplace name: {}", name));
  }
  switch (tool) {
    case PluginTool::Claude:
      return run_read(m, tool, {"plugin", "marketplace", "remove", s(name), "--json"},
                      kRemoveTimeout, Reading::Outcome);
    case PluginTool::Codex:
      return run_read(m, tool, {"plugin", "marketplace", "remove", s(name), "--json"},
                      kRemoveTimeout, Reading::Json);
    case PluginTool::Grok:
      return run_read(m, tool, {"plugin", "marketplace", "remove", s(name)}, kRemoveTimeout,
                      Reading::Plain);
    default:
      return std::unexpected(not_supported(tool, "marketplace management"));
  }
}

ActionResult refresh_plugin_marketplaces(const PluginManagerContext& m, PluginTool tool) {
  switch (tool) {
    case PluginTool::Claude:
    case PluginTool::Grok: {
      auto listed = list_plugin_marketplaces(m, tool);
      if (!listed) {
        return std::unexpected(listed.error());
      }
      std::string failures;
      // Marketplaces are refreshed one by one, and a failure doesn't stop the rest. The failures
      // are joined by newlines and make the whole call an error, even if other marketplaces were
      // refreshed.
      for (const MarketplaceEntry& e : *listed) {
        if (auto failed = refresh_marketplace(tool, tool_context(m, tool), e.name)) {
          failures += (failures.empty() ? "" : "\n") + *failed;
        }
      }
      if (!failures.empty()) {
        return std::unexpected(failures);
      }
      // With no marketplaces listed nothing ran, so the call succeeds with `changed` false.
      return PluginActionResult{.changed = !listed->empty()};
    }
    case PluginTool::Codex:
      // Passes no marketplace name, unlike the upgrade in codex_update, which names one.
      return run_read(m, tool, {"plugin", "marketplace", "upgrade", "--json"}, kChangeTimeout,
                      Reading::Json);
    case PluginTool::Mcode:
      return std::unexpected(not_supported(tool, "marketplace refresh"));
    case PluginTool::Openclaw: {
      auto value =
          run_tool_cli_json(tool, tool_context(m, tool),
                            {"plugins", "marketplace", "refresh", "--json"}, kChangeTimeout);
      if (!value) {
        return std::unexpected(value.error());
      }
      return PluginActionResult{.changed = true, .message = json_string_field(*value, "message")};
    }
    case PluginTool::Pi:
    case PluginTool::Agy:
      // No command runs for these two; the call succeeds at once and reports a change.
      return PluginActionResult{.changed = true};
  }
  return std::unexpected(not_supported(tool, "marketplace refresh"));
}

}  // namespace tallowby::services::plugins
