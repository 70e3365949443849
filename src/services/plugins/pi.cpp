/*
 * Lists, installs, updates, removes, enables and disables Pi's packages, and searches an npm
 * registry for more. Work for the `pi` program goes through run_pi, and the parsers here turn its
 * text into records or a changed flag; enabling and disabling edit the settings file through
 * write_tool_file instead. A package's source string joins the two sides: the listing finds a
 * package's settings entry by it, and so does an edit. The catalogue search stands apart and does
 * its requests through the HttpGet it is handed.
 */
#include "services/plugins/pi.hpp"

#include <fmt/format.h>

#include <set>

#include "core/bom.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "live/json_edit.hpp"
#include "services/tools_install/tool_runner.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::services::plugins {

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
// For install, update and remove, five minutes in all; the list command runs under kListTimeout.
constexpr seconds kPiChangeTimeout{300};
// A package is disabled when all four of these hold an empty array in its entry.
constexpr std::string_view kFilterKeys[] = {"extensions", "skills", "prompts", "themes"};
// Key inside a disabled package's own entry; Enable reads the filters back from it and then drops
// it.
constexpr std::string_view kSavedFilters = "tallowbyFilters";

std::string refusal(std::string_view verb, std::string_view source) {
  return fmt::format(
      "This package source can't be passed safely from Tallowby. Run `pi {} {}` in a terminal "
      "instead.",
      verb, source);
}

fs::path settings_file(const PluginManagerContext& m) { return m.folders.pi_dir / "settings.json"; }

// A program that could not be run and one that ran without success both become an error text, so a
// caller holding a value may read its output as that of a successful run.
std::expected<PluginCliOutput, std::string> run_pi(const PluginManagerContext& m,
                                                   std::vector<std::string> args, seconds timeout) {
  auto out = run_plugin_cli(PluginTool::Pi, tool_context(m, PluginTool::Pi), args, timeout);
  if (!out) {
    return std::unexpected(out.error());
  }
  if (!out->success) {
    return std::unexpected(plugin_cli_failure_text(*out));
  }
  return out;
}

struct PackageJson {
  std::optional<std::string> name, version, description;
};

// A missing or unparsable package.json gives three empty fields, not an error; the listing then
// falls back on the source for the name.
PackageJson read_package_json_summary(const fs::path& dir) {
  auto bytes = core::fs::read_file_bytes(dir / "package.json");
  if (!bytes) {
    return {};
  }
  auto v = json::parse(core::strip_utf8_bom(*bytes));
  if (!v) {
    return {};
  }
  return {json_string_field(*v, "name"), json_string_field(*v, "version"),
          json_string_field(*v, "description")};
}

// Which settings edit the first entry of `source` gets, through the journaled write.
std::expected<bool, std::string> set_pi_package_state(const PluginManagerContext& m,
                                                      std::string_view source,
                                                      PiSettingsEdit mode) {
  const fs::path file = settings_file(m);
  auto packages = pi_settings_packages(file);
  if (!packages) {
    return std::unexpected(packages.error());
  }
  // edit_pi_settings_packages leaves the list as it is when no entry matches, so without this
  // check an unknown source would come back as a success.
  if (std::none_of(packages->begin(), packages->end(),
                   [&](const json::Value& e) { return pi_settings_entry_source(e) == source; })) {
    return std::unexpected(fmt::format("Package not found in Pi settings: {}", source));
  }
  // Works on the bytes the live write hands over, not on `packages` read above; an entry that went
  // away in between is simply not found. The lambda owns its copy of the source.
  auto transform = [source = std::string(source), mode](
                       const live::Path& target,
                       const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
    std::optional<std::string_view> view;
    if (current) {
      view = *current;
    }
    auto text = edit_pi_settings_packages(target.string(), view, source, mode);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    return live::OptBytes(std::move(*text));
  };
  return write_tool_file(m, "pi", file, std::move(transform));
}

// The parameters are taken by value because the coroutine's frame must keep them over each
// suspension. The status is passed on unjudged: a 404 is an HttpReply, not an error.
awaitable<std::expected<HttpReply, std::string>> fetch_text(
    std::shared_ptr<proxy::HttpClient> client, std::string url, std::chrono::seconds timeout) {
  proxy::HttpClientRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  auto sent = co_await usage_http::send_request(*client, std::move(request));
  if (!sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  const std::uint16_t status = sent->status;
  auto body = co_await usage_http::read_body(std::move(sent->body));
  if (!body) {
    co_return std::unexpected(std::move(body.error()));
  }
  co_return HttpReply{status, std::move(*body)};
}

}  // namespace

HttpGet http_get_over(ClientForUrl client_for_url) {
  return
      [client_for_url = std::move(client_for_url)](std::string url, std::chrono::seconds timeout) {
        // The client is chosen before the next line moves `url` away.
        auto client = client_for_url(url);
        return fetch_text(std::move(client), std::move(url), timeout);
      };
}

// Goes by the prefix alone, in any letter case and with outer white space ignored; " NPM:foo" is
// Npm. Text with none of the prefixes is Local, a bare name included.
PiPackageSourceKind pi_package_source_kind(std::string_view source) {
  const std::string s = core::ascii_lower(core::trim_white_space(source));
  if (s.starts_with("npm:")) {
    return PiPackageSourceKind::Npm;
  }
  for (std::string_view p : {"git:", "http://", "https://", "ssh://", "git://"}) {
    if (s.starts_with(p)) {
      return PiPackageSourceKind::Git;
    }
  }
  return PiPackageSourceKind::Local;
}

// A leading "-" would reach `pi` as an option. The empty test must stay first, as front() needs at
// least one character.
bool pi_source_is_passable(std::string_view source) {
  return !source.empty() && source.front() != '-' && source != "self" && source != "pi" &&
         tools_install::is_shell_safe_word(source);
}

std::optional<std::string> npm_spec_package_name(std::string_view source) {
  source = core::trim_white_space(source);
  if (!source.starts_with("npm:")) {
    return std::nullopt;
  }
  std::string_view spec = core::trim_white_space(source.substr(4));
  if (spec.empty()) {
    return std::nullopt;
  }
  const auto at = spec.find('@', spec.starts_with('@') ? 1 : 0);
  return std::string(spec.substr(0, at));
}

// An npm source shows its package name, others their last path part: "git:a/b/tool.git@v1" becomes
// "tool.git@v1", then "tool.git", then "tool".
std::string pi_package_display_name(std::string_view source) {
  if (auto npm = npm_spec_package_name(source)) {
    return *npm;
  }
  std::string_view s = core::trim_white_space(source);
  while (s.starts_with("git:")) {
    s.remove_prefix(4);
  }
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) {
    s.remove_suffix(1);
  }
  if (const auto cut = s.find_last_of("/\\"); cut != std::string_view::npos) {
    s = s.substr(cut + 1);
  }
  // Comes after the path cut, so a user name before an "@" earlier in the URL is already gone, and
  // before the ".git" cut, which looks at the end only. A local folder keeps its "@".
  if (pi_package_source_kind(source) == PiPackageSourceKind::Git) {
    s = s.substr(0, s.find('@'));
  }
  while (s.ends_with(".git")) {
    s.remove_suffix(4);
  }
  // A source made of separators alone, such as "/", is shown as it is.
  return s.empty() ? std::string(source) : std::string(s);
}

// Drops ESC "[" up to and including the next ASCII letter, so ESC "[1mUser" becomes "User". An ESC
// before anything else goes alone, and a sequence with no final letter takes the rest of the text
// with it.
std::string strip_ansi_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      out += text[i++];
      continue;
    }
    ++i;  // the ESC
    if (i < text.size() && text[i] == '[') {
      ++i;
      while (i < text.size() &&
             !((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) {
        ++i;
      }
      if (i < text.size()) {
        ++i;  // the final letter
      }
    }
  }
  return out;
}

// Reads line by line, with the indent telling headings, sources and paths apart. Escapes are
// stripped first because headings are compared exactly and the indent is counted from the line's
// start.
std::expected<std::vector<PiListedEntry>, std::string> parse_pi_list_output(std::string_view text) {
  const std::string stripped = strip_ansi_escapes(text);
  std::vector<PiListedEntry> entries;
  bool in_section = false;
  bool recognised = false;
  std::string_view rest = stripped;
  std::optional<std::string_view> first_line;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (core::trim_white_space(line).empty()) {
      continue;
    }
    // Kept for the error text; the view points into `stripped`, which lives until the return.
    if (!first_line) {
      first_line = core::trim_white_space(line);
    }
    const std::size_t indent = line.find_first_not_of(" \t");
    // A line at the margin is a heading or a message. An unknown one closes the section too, so
    // the indented lines under it are not taken for user packages.
    if (indent == 0) {
      if (line == "User packages:") {
        // `recognised` is separate from the entries: "No packages installed." gives an empty list,
        // while text with no known heading gives an error.
        in_section = recognised = true;
      } else if (line == "Project packages:" || line == "No packages installed.") {
        recognised = true;
        in_section = false;
      } else {
        in_section = false;
      }
      continue;
    }
    if (!in_section) {
      continue;
    }
    std::string_view body = line.substr(indent);
    // One to three characters of indent mark a source, four or more the path of the source above.
    // "  npm:foo (filtered)" followed by "    /x/foo" gives source "npm:foo" and path "/x/foo";
    // further deep lines are ignored once the path is set.
    if (indent <= 3) {
      // The mark is not part of the source; left on, it would keep the entry from matching the
      // settings and end up in the record's id.
      if (body.ends_with(" (filtered)")) {
        body.remove_suffix(std::string_view(" (filtered)").size());
      }
      entries.push_back({std::string(body), {}});
    } else if (!entries.empty() && entries.back().path.empty()) {
      entries.back().path = std::string(body);
    }
  }
  if (!recognised) {
    std::string excerpt = "<empty>";
    if (first_line) {
      excerpt = core::first_chars(*first_line, 160);
      // A shorter excerpt means first_chars cut something off, and only then is the ellipsis
      // added.
      if (excerpt.size() < first_line->size()) {
        excerpt += "…";
      }
    }
    return std::unexpected(fmt::format(
        "Unexpected output from `pi list` (the resolved `pi` command may not be Pi coding "
        "agent): {}",
        excerpt));
  }
  return entries;
}

std::expected<std::vector<json::Value>, std::string> pi_settings_packages(
    const fs::path& settings_file) {
  auto bytes = core::fs::read_file_bytes(settings_file);
  if (!bytes) {
    // Only a missing file counts as having no packages; another read failure is reported, as is
    // text that does not parse.
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::vector<json::Value>{};
    }
    return std::unexpected(
        fmt::format("Failed to read {}: {}", settings_file.string(), bytes.error().message()));
  }
  const std::string_view text = core::strip_utf8_bom(*bytes);
  if (core::trim_white_space(text).empty()) {
    return std::vector<json::Value>{};
  }
  auto root = json::parse(text);
  if (!root) {
    return std::unexpected(fmt::format("{}: {}", settings_file.string(), root.error().display()));
  }
  std::vector<json::Value> out;
  // A root or "packages" of another type reads as no packages here, whereas
  // edit_pi_settings_packages refuses the latter with a shape error.
  if (root->is_object()) {
    auto it = root->find("packages");
    if (it != root->end() && it->is_array()) {
      out.assign(it->begin(), it->end());
    }
  }
  return out;
}

// An entry is either the source string itself or an object with a string "source". Other shapes
// give none, which equals no source in the comparisons.
std::optional<std::string> pi_settings_entry_source(const json::Value& entry) {
  if (entry.is_string()) {
    return entry.get<std::string>();
  }
  if (entry.is_object()) {
    auto it = entry.find("source");
    if (it != entry.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

// A key that is absent means no filter, so an entry with only "skills" empty is still enabled, and
// a plain string always is.
bool pi_package_is_disabled(const json::Value& entry) {
  if (!entry.is_object()) {
    return false;
  }
  return std::all_of(std::begin(kFilterKeys), std::end(kFilterKeys), [&](std::string_view k) {
    auto it = entry.find(k);
    return it != entry.end() && it->is_array() && it->empty();
  });
}

// Parses the whole document, changes the first matching entry at most, and renders it again. Later
// entries with the same source stay untouched, which agrees with the listing, where the first
// match decides the enabled state.
live::LiveResult<std::string> edit_pi_settings_packages(std::string_view path,
                                                        std::optional<std::string_view> text,
                                                        std::string_view source,
                                                        PiSettingsEdit edit) {
  auto doc = live::parse_json_document(path, text);
  if (!doc) {
    return std::unexpected(std::move(doc.error()));
  }
  auto packages = doc->root.find("packages");
  if (packages == doc->root.end() || !packages->is_array()) {
    return std::unexpected(live::LiveError::shape(std::string(path), {"packages"}, "数组"));
  }
  json::Value& list = *packages;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (pi_settings_entry_source(list[i]) != source) {
      continue;
    }
    json::Value& entry = list[i];
    switch (edit) {
      case PiSettingsEdit::RemoveEntry:
        // Leaves `entry` dangling, so nothing after this may use it; the two breaks leave the
        // switch and then the loop.
        list.erase(i);
        break;
      case PiSettingsEdit::Enable: {
        // An entry that is not disabled keeps its present filters; saved ones must not overwrite
        // them.
        if (!pi_package_is_disabled(entry)) {
          break;
        }
        json::Value copy = entry;
        // Stays null when nothing was saved, and then all four filter keys are erased below.
        json::Value saved;
        if (auto it = copy.find(kSavedFilters); it != copy.end()) {
          saved = *it;
        }
        // A saved filter goes back in its key's place; the empty ones go.
        for (std::string_view k : kFilterKeys) {
          auto it = saved.is_object() ? saved.find(k) : saved.end();
          if (saved.is_object() && it != saved.end()) {
            copy[std::string(k)] = *it;
          } else {
            copy.erase(std::string(k));
          }
        }
        copy.erase(std::string(kSavedFilters));
        // Undoes the step from string to object that Disable makes: "npm:foo" disabled and enabled
        // again is "npm:foo". Another key left in the object keeps it an object.
        if (copy.size() == 1 && copy.contains("source") && copy["source"].is_string()) {
          entry = copy["source"];
        } else {
          entry = std::move(copy);
        }
        break;
      }
      case PiSettingsEdit::Disable: {
        // Disabling twice would save the empty arrays over the real filters, and Enable could no
        // longer bring them back.
        if (pi_package_is_disabled(entry)) {
          break;
        }
        json::Value copy;
        // A plain string has no room for filters, so it becomes an object with the string as its
        // "source".
        if (entry.is_string()) {
          copy = json::Value::object();
          copy["source"] = entry;
        } else if (entry.is_object()) {
          copy = entry;
        } else {
          break;
        }
        // Only keys that are present are saved, so Enable can tell a filter from none. An entry
        // with "skills" set to ["a"] saves just that, and then all four keys become empty arrays.
        json::Value saved = json::Value::object();
        for (std::string_view k : kFilterKeys) {
          if (auto it = copy.find(k); it != copy.end()) {
            saved[std::string(k)] = *it;
          }
        }
        // Filters left from an earlier time are removed, or a later Enable would restore them
        // although the entry has none now.
        if (saved.empty()) {
          copy.erase(std::string(kSavedFilters));
        } else {
          copy[std::string(kSavedFilters)] = std::move(saved);
        }
        // Must follow the saving above, as it overwrites the same keys.
        for (std::string_view k : kFilterKeys) {
          copy[std::string(k)] = json::Value::array();
        }
        entry = std::move(copy);
        break;
      }
    }
    break;
  }
  return live::render_json_document(path, doc->root, doc->style);
}

// The program says what is installed; the settings file only adds whether it is enabled.
std::expected<PluginList, std::string> pi_list_installed_packages(const PluginManagerContext& m) {
  auto out = run_pi(m, {"list"}, kListTimeout);
  if (!out) {
    return std::unexpected(out.error());
  }
  auto entries = parse_pi_list_output(out->stdout_text);
  if (!entries) {
    return std::unexpected(entries.error());
  }
  // Settings that can't be read do not fail the listing; the packages then show as enabled.
  const auto settings = pi_settings_packages(settings_file(m)).value_or(std::vector<json::Value>{});
  PluginList list;
  for (const PiListedEntry& e : *entries) {
    PluginRecord r;
    r.id = e.source;
    r.marketplace = "";
    const PackageJson pkg = e.path.empty() ? PackageJson{} : read_package_json_summary(e.path);
    r.name = pkg.name.value_or(pi_package_display_name(e.source));
    r.version = pkg.version;
    r.description = pkg.description;
    if (auto npm = npm_spec_package_name(e.source); npm && "npm:" + *npm != e.source) {
      r.catalog_id = "npm:" + *npm;
    }
    if (!e.path.empty()) {
      r.install_path = e.path;
    }
    r.installed = true;
    auto first = std::find_if(settings.begin(), settings.end(), [&](const json::Value& s) {
      return pi_settings_entry_source(s) == e.source;
    });
    // A package without a settings entry counts as enabled.
    r.enabled = first == settings.end() || !pi_package_is_disabled(*first);
    r.manageable = r.removable = r.installable = true;
    list.push_back(std::move(r));
  }
  return list;
}

// The source is checked twice before it becomes an argument: as a plugin id, then as a word for
// the command line. A successful run is reported as a change without a look at its output.
std::expected<PluginActionResult, std::string> pi_install_package(const PluginManagerContext& m,
                                                                  std::string_view source) {
  if (auto invalid = validate_plugin_id(PluginTool::Pi, source)) {
    return std::unexpected(*invalid);
  }
  if (!pi_source_is_passable(source)) {
    return std::unexpected(refusal("install", source));
  }
  auto out = run_pi(m, {"install", std::string(source)}, kPiChangeTimeout);
  if (!out) {
    return std::unexpected(out.error());
  }
  return PluginActionResult{.changed = true};
}

std::expected<PluginActionResult, std::string> pi_update_package(const PluginManagerContext& m,
                                                                 std::string_view source) {
  if (auto invalid = validate_plugin_id(PluginTool::Pi, source)) {
    return std::unexpected(*invalid);
  }
  // A local source is not handed to `pi`; the answer is an unchanged success. Placed before the
  // passable check, so a local path that check would refuse gets no error.
  if (pi_package_source_kind(source) == PiPackageSourceKind::Local) {
    return PluginActionResult{.changed = false};
  }
  if (!pi_source_is_passable(source)) {
    return std::unexpected(refusal("update", source));
  }
  auto out = run_pi(m, {"update", std::string(source)}, kPiChangeTimeout);
  if (!out) {
    return std::unexpected(out.error());
  }
  return PluginActionResult{.changed = pi_update_reported_changes(out->stdout_text)};
}

// Stops at the first matching line. Escapes go first, since a colour code before "Updating " would
// hide it from starts_with.
bool pi_update_reported_changes(std::string_view output) {
  const std::string text = strip_ansi_escapes(output);
  std::string_view rest = text;
  bool changed = false;
  while (!rest.empty() && !changed) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    changed = core::trim_white_space(line).starts_with("Updating ");
  }
  return changed;
}

// Runs `pi remove` when the source can go on the command line. Of the others, npm and Git sources
// are refused with advice to use a terminal, and a local one loses its settings entry only; its
// folder is not touched.
std::expected<PluginActionResult, std::string> pi_uninstall_package(const PluginManagerContext& m,
                                                                    std::string_view source) {
  if (auto invalid = validate_plugin_id(PluginTool::Pi, source)) {
    return std::unexpected(*invalid);
  }
  if (!pi_source_is_passable(source)) {
    if (pi_package_source_kind(source) != PiPackageSourceKind::Local) {
      return std::unexpected(refusal("remove", source));
    }
    auto removed = set_pi_package_state(m, source, PiSettingsEdit::RemoveEntry);
    if (!removed) {
      return std::unexpected(removed.error());
    }
    return PluginActionResult{.changed = *removed};
  }
  auto out = run_pi(m, {"remove", std::string(source)}, kPiChangeTimeout);
  if (!out) {
    return std::unexpected(out.error());
  }
  return PluginActionResult{.changed = true};
}

// `pi` is not run here. A source missing from the settings is an error, and `changed` tells
// whether the file's bytes differ after the edit.
std::expected<PluginActionResult, std::string> pi_set_package_enabled(const PluginManagerContext& m,
                                                                      std::string_view source,
                                                                      bool enabled) {
  if (auto invalid = validate_plugin_id(PluginTool::Pi, source)) {
    return std::unexpected(*invalid);
  }
  auto changed =
      set_pi_package_state(m, source, enabled ? PiSettingsEdit::Enable : PiSettingsEdit::Disable);
  if (!changed) {
    return std::unexpected(changed.error());
  }
  return PluginActionResult{.changed = *changed};
}

awaitable<std::expected<PluginList, std::string>> search_pi_package_catalog(
    HttpGet get, std::string registry_base) {
  // The path added below starts with a slash of its own.
  while (registry_base.ends_with('/')) {
    registry_base.pop_back();
  }
  PluginList out;
  // Spans all pages, so a package that turns up again on a later page is listed once, with the
  // data of its first appearance.
  std::set<std::string> seen;
  std::uint64_t offset = 0;
  while (true) {
    std::string url = fmt::format("{}/-/v1/search?text=keywords:pi-package&size=250&from={}",
                                  registry_base, offset);
    auto reply = co_await get(std::move(url), seconds(30));
    // A failure on a later page gives up the whole search; the records gathered so far are not
    // returned.
    if (!reply) {
      co_return std::unexpected(
          fmt::format("Failed to search the npm registry: {}", reply.error()));
    }
    if (reply->status >= 400 && reply->status <= 599) {
      co_return std::unexpected(
          fmt::format("Failed to search the npm registry: HTTP status {}", reply->status));
    }
    auto page = json::parse(reply->body);
    if (!page) {
      co_return std::unexpected(
          fmt::format("Unexpected response from the npm registry: {}", page.error().display()));
    }
    // Both stay 0 when the answer lacks the expected fields, which ends the loop below.
    std::uint64_t total = 0;
    std::size_t count = 0;
    if (page->is_object()) {
      if (auto t = page->find("total"); t != page->end() && t->is_number_unsigned()) {
        total = t->get<std::uint64_t>();
      }
      if (auto objects = page->find("objects"); objects != page->end() && objects->is_array()) {
        // Counts what the registry sent, skipped and repeated objects included, because the next
        // offset is a position in its results and not in `out`.
        count = objects->size();
        for (const json::Value& object : *objects) {
          auto pkg = object.is_object() ? object.find("package") : object.end();
          if (!object.is_object() || pkg == object.end()) {
            continue;
          }
          auto name = json_string_field(*pkg, "name");
          // insert reports false in `second` for a name already seen.
          if (!name || !seen.insert(*name).second) {
            continue;
          }
          PluginRecord r;
          r.id = "npm:" + *name;
          r.name = *name;
          r.version = json_string_field(*pkg, "version");
          r.description = json_string_field(*pkg, "description");
          r.updated_at = json_string_field(*pkg, "date");
          r.installed = r.enabled = false;
          r.manageable = r.removable = r.installable = true;
          out.push_back(std::move(r));
        }
      }
    }
    offset += count;
    // A total of 600 ends at offsets 250, 500, 600; a total of 5,000 in full pages ends at 2,000,
    // after the eighth. An empty page must stop the loop too, as the offset would no longer move.
    if (offset > 1999 || count == 0 || offset >= total) {
      break;
    }
  }
  co_return out;
}

}  // namespace tallowby::services::plugins
