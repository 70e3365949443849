#include "live/live_patch.hpp"

#include <functional>
#include <utility>

#include "core/crypto.hpp"
#include "core/env_text.hpp"
#include "core/fs.hpp"

namespace tallowby::live {
namespace {

// Paths of settings.json that the Gemini provider owns; the editor never changes them.
const KeyPath kGeminiOwnedPaths[] = {
    {"security", "auth", "selectedType"},
    {"model", "name"},
};

bool same_json(const std::optional<json::Value>& expected, const json::Value* current) {
  if (!expected || current == nullptr) {
    return !expected && current == nullptr;
  }
  return json::equal(*expected, *current);
}

bool same_text(const std::optional<std::string>& expected,
               const std::optional<std::string>& current) {
  return expected == current;
}

LiveResult<void> apply_accepted_json(const Path& path,
                                     const std::vector<const JsonEditChange*>& accepted,
                                     json::Value& root) {
  if (accepted.empty()) {
    return {};
  }
  std::vector<JsonEditChange> edits;
  edits.reserve(accepted.size());
  for (const JsonEditChange* c : accepted) {
    edits.push_back(*c);
  }
  return apply_json_patches(partition_json_edits(edits), path.string(), root);
}

// What tells two values apart by their compact text without keeping it: its length and
// digest, the text fed to the digest in pieces as it is written.
struct CompactPrint {
  std::size_t size = 0;
  core::crypto::Sha256Digest digest{};
  bool operator==(const CompactPrint&) const = default;
};

CompactPrint compact_print(const json::Value& value) {
  constexpr std::size_t kPiece = 256 * 1024;
  CompactPrint print;
  core::crypto::Sha256 sha;
  json::write_compact_in_pieces(value, kPiece, [&](std::string_view piece) {
    print.size += piece.size();
    sha.update(piece);
  });
  print.digest = sha.finish();
  return print;
}

std::optional<std::string_view> view_of(const OptBytes& bytes) {
  if (!bytes) {
    return std::nullopt;
  }
  return std::string_view(*bytes);
}

// The common order of a JSON patch: parse, check against the parsed text, apply the accepted
// edits, then the plan, render. `current_of` gives the value a change is compared with;
// `around_edits` runs before and after the edits (Gemini keeps its owned values through them).
// `taken`, when given, is `current` itself, which the patch may empty: once the value is known to
// change, its text goes before the new one is written, so a large file is not held three times
// over (its text, its value and its new text).
LiveResult<std::string> patch_json_with_changes(
    const Path& path, const OptBytes& current, OptBytes* taken,
    const std::vector<JsonEditChange>* changes,
    ConflictPolicy policy, const std::optional<JsonPatchSet>& plan,
    const std::function<std::optional<json::Value>(const json::Value& root,
                                                   const JsonEditChange& change)>& current_of,
    const std::function<LiveResult<void>(
        json::Value& root, const std::function<LiveResult<void>()>& edit)>& around_edits) {
  const std::string path_text = path.string();
  auto doc = parse_json_document(path_text, view_of(current));
  if (!doc) {
    return std::unexpected(std::move(doc.error()));
  }
  // A patch that changes no value gives the file's bytes back, whatever its layout. The values
  // are compared through their compact text's length and digest: the text itself is not kept
  // beside the document, so a large file is not held once more for the whole edit.
  const std::optional<CompactPrint> before =
      current ? std::optional<CompactPrint>(compact_print(doc->root)) : std::nullopt;
  if (changes != nullptr && !changes->empty()) {
    const json::Value& parsed = doc->root;
    auto accepted = check_edit_changes<JsonEditChange>(
        path, *changes, policy, [&](const JsonEditChange& change) {
          std::optional<json::Value> value = current_of(parsed, change);
          return json_value_conflict_note(change, value ? &*value : nullptr);
        });
    if (!accepted) {
      return std::unexpected(std::move(accepted.error()));
    }
    auto edit = [&]() { return apply_accepted_json(path, *accepted, doc->root); };
    auto edited = around_edits ? around_edits(doc->root, edit) : edit();
    if (!edited) {
      return std::unexpected(std::move(edited.error()));
    }
  }
  if (plan) {
    auto applied = apply_json_patches(*plan, path_text, doc->root);
    if (!applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  if (before && compact_print(doc->root) == *before) {
    json::release(doc->root);  // freed before the file's text is copied
    return taken != nullptr ? std::move(**taken) : *current;
  }
  // The file's text goes now; the new one is written into its storage.
  std::string room;
  if (taken != nullptr && *taken) {
    room = std::move(**taken);
    taken->reset();
  }
  auto rendered = render_json_document(path_text, doc->root, doc->style, std::move(room));
  json::release(doc->root);
  return rendered;
}

std::optional<json::Value> plain_current(const json::Value& root, const JsonEditChange& change) {
  const json::Value* v = json_value_at(root, change.key_path);
  return v ? std::optional<json::Value>(*v) : std::nullopt;
}

bool starts_with_path(const KeyPath& path, const KeyPath& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The live value at the change's path without the provider-owned members below it.
std::optional<json::Value> gemini_stripped_current(const json::Value& root,
                                                   const JsonEditChange& change) {
  std::optional<json::Value> value = plain_current(root, change);
  for (const KeyPath& owned : kGeminiOwnedPaths) {
    if (!value) {
      break;
    }
    if (!starts_with_path(owned, change.key_path)) {
      continue;
    }
    if (owned.size() == change.key_path.size()) {
      value.reset();
      break;
    }
    const KeyPath rest(owned.begin() + static_cast<std::ptrdiff_t>(change.key_path.size()),
                       owned.end());
    if (value->is_object() && json::remove_json_path(*value, rest)) {
      value.reset();
    }
  }
  return value;
}

// Puts `value` at `key_path`, creating missing parent objects; drops it when a parent on the
// way is not an object.
void restore_owned_value(json::Value& root, const KeyPath& key_path, json::Value value) {
  json::Value* node = &root;
  for (std::size_t i = 0; i + 1 < key_path.size(); ++i) {
    if (!node->is_object()) {
      return;
    }
    auto it = node->find(key_path[i]);
    if (it == node->end()) {
      node = &((*node)[key_path[i]] = json::Value::object());
    } else {
      node = &*it;
    }
  }
  if (!node->is_object()) {
    return;
  }
  (*node)[key_path.back()] = std::move(value);
}

LiveResult<void> keep_gemini_owned_values(json::Value& root,
                                          const std::function<LiveResult<void>()>& edit) {
  std::vector<std::pair<const KeyPath*, json::Value>> saved;
  for (const KeyPath& owned : kGeminiOwnedPaths) {
    if (const json::Value* v = json_value_at(root, owned)) {
      saved.emplace_back(&owned, *v);
    }
  }
  auto edited = edit();
  if (!edited) {
    return edited;
  }
  for (auto& [owned, value] : saved) {
    restore_owned_value(root, *owned, std::move(value));
  }
  return {};
}

}  // namespace

std::string_view conflict_policy_name(ConflictPolicy policy) {
  switch (policy) {
    case ConflictPolicy::Refuse:
      return "refuse";
    case ConflictPolicy::KeepMine:
      return "keepMine";
    case ConflictPolicy::KeepTheirs:
      return "keepTheirs";
  }
  return "refuse";
}

std::optional<ConflictPolicy> conflict_policy_from_name(std::string_view name) {
  for (ConflictPolicy p :
       {ConflictPolicy::Refuse, ConflictPolicy::KeepMine, ConflictPolicy::KeepTheirs}) {
    if (conflict_policy_name(p) == name) {
      return p;
    }
  }
  return std::nullopt;
}

std::optional<std::string> json_value_conflict_note(const JsonEditChange& change,
                                                    const json::Value* current) {
  if (same_json(change.base, current) || same_json(change.edited, current)) {
    return std::nullopt;
  }
  return key_path_display(change.key_path);
}

JsonPatchSet partition_json_edits(const std::vector<JsonEditChange>& changes) {
  JsonPatchSet plan;
  for (const JsonEditChange& change : changes) {
    if (change.edited) {
      plan.sets.push_back({change.key_path, *change.edited});
    } else {
      plan.removes.push_back(change.key_path);
    }
  }
  return plan;
}

LiveResult<std::string> ClaudeSettingsPatch::apply(const Path& path,
                                                   const OptBytes& current) const {
  return patch_json_with_changes(path, current, nullptr, &changes, policy, plan, plain_current,
                                 nullptr);
}

LiveResult<std::string> ClaudeSettingsPatch::apply_taking(const Path& path,
                                                          OptBytes& current) const {
  return patch_json_with_changes(path, current, &current, &changes, policy, plan, plain_current,
                                 nullptr);
}

LiveResult<std::string> GuardedJsonPatch::apply(const Path& path, const OptBytes& current) const {
  return patch_json_with_changes(path, current, nullptr, checks ? &checks->changes : nullptr,
                                 checks ? checks->policy : ConflictPolicy::Refuse, plan,
                                 plain_current, nullptr);
}

LiveResult<std::string> GuardedJsonPatch::apply_taking(const Path& path, OptBytes& current) const {
  return patch_json_with_changes(path, current, &current, checks ? &checks->changes : nullptr,
                                 checks ? checks->policy : ConflictPolicy::Refuse, plan,
                                 plain_current, nullptr);
}

LiveResult<std::string> GeminiSettingsPatch::apply(const Path& path,
                                                   const OptBytes& current) const {
  return patch_json_with_changes(path, current, nullptr,
                                 editor ? &editor->settings_changes : nullptr,
                                 editor ? editor->on_conflict : ConflictPolicy::Refuse, plan,
                                 gemini_stripped_current, keep_gemini_owned_values);
}

LiveResult<std::string> GeminiSettingsPatch::apply_taking(const Path& path,
                                                          OptBytes& current) const {
  return patch_json_with_changes(path, current, &current,
                                 editor ? &editor->settings_changes : nullptr,
                                 editor ? editor->on_conflict : ConflictPolicy::Refuse, plan,
                                 gemini_stripped_current, keep_gemini_owned_values);
}

LiveResult<std::string> GeminiEnvPatch::apply(const Path& path, const OptBytes& current) const {
  const std::string path_text = path.string();
  std::optional<std::string> text;  // after the editor's changes
  if (editor && !editor->env_changes.empty()) {
    std::vector<std::pair<std::string, std::string>> variables;
    if (current) {
      auto utf8 = live_text_utf8(path_text, *current);
      if (!utf8) {
        return std::unexpected(std::move(utf8.error()));
      }
      variables = env_text::parse_env_text(*utf8);
    }
    auto live_value = [&](const std::string& name) -> std::optional<std::string> {
      for (const auto& [k, v] : variables) {
        if (k == name) {
          return v;
        }
      }
      return std::nullopt;
    };
    auto accepted = check_edit_changes<EnvEditChange>(
        path, editor->env_changes, editor->on_conflict,
        [&](const EnvEditChange& change) -> std::optional<std::string> {
          const std::optional<std::string> now = live_value(change.name);
          if (same_text(change.base, now) || same_text(change.edited, now)) {
            return std::nullopt;
          }
          return ".env " + change.name;
        });
    if (!accepted) {
      return std::unexpected(std::move(accepted.error()));
    }
    if (!accepted->empty()) {
      EnvPatch edits;
      for (const EnvEditChange* c : *accepted) {
        if (c->edited) {
          edits.sets.emplace_back(c->name, *c->edited);
        } else {
          edits.removes.push_back(c->name);
        }
      }
      auto patched = patch_env_text(edits, path_text, view_of(current));
      if (!patched) {
        return std::unexpected(std::move(patched.error()));
      }
      text = std::move(*patched);
    }
  }
  if (plan) {
    const std::optional<std::string_view> input =
        text ? std::optional<std::string_view>(*text) : view_of(current);
    return patch_env_text(*plan, path_text, input);
  }
  if (text) {
    return *text;
  }
  return current ? *current : std::string();
}

}  // namespace tallowby::live
