#pragma once
// The long texts of the built-in Codex templates.

namespace tallowby::tools::codex::texts {

const char* agent_prompt();
// The same prompt with the "{{ personality }}" placeholder.
const char* agent_prompt_template();
const char* friendly_personality();
const char* pragmatic_personality();
const char* availability_message();

}  // namespace tallowby::tools::codex::texts
