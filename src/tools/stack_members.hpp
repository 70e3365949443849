#pragma once
// The pieces of a stack (several providers behind one local route) that list member models and
// name member routes: merging a model into a member's list, and the short route name under
// which a member provider is offered.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::models {
struct Provider;
}

namespace tallowby::tools {

struct StackMemberModel {
  std::string key;    // the name without a trailing "[1m]", trimmed; unique in a list
  std::string model;  // the name as the provider gives it
  std::optional<std::string> label;
  bool has_1m = false;
  friend bool operator==(const StackMemberModel&, const StackMemberModel&) = default;
};

// Appends the model, or folds it into the entry of the same key: its "[1m]" form wins and a
// missing label is filled. Blank names add nothing.
void add_stack_member_model(std::vector<StackMemberModel>& list, std::string_view name,
                            std::optional<std::string> label);

// Lower-case ASCII letters and digits, every other run as one "-", at most 24 characters, no
// leading or trailing "-".
std::string stack_route_slug(std::string_view text);

// The provider's route name in `routes` (route name -> provider id), registered when new: the
// slug of its icon (not a data URL) or name, else "p" and its id's slug, numbered "-2", "-3", ...
// when taken.
std::string stack_route_model(std::map<std::string, std::string>& routes,
                              const models::Provider& provider);

// A Codex stack model's name: "tallowby-<member key>/<slug>".
std::string codex_stack_model_route_name(std::string_view member_key, std::string_view slug);
// Whether a Codex model name has that form (a non-empty key and model).
bool is_codex_stack_route_name(std::string_view name);
// The slug, then " · " and the context size (2M, 1049K, 800) when the size is not 0.
std::string stack_model_description(std::string_view slug, std::uint64_t context_size);

}  // namespace tallowby::tools
