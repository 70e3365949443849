#pragma once
// The usage-script engine: each run starts the engine program (a separate executable beside
// the program, built from engine_helper/) under memory, CPU, file and time limits, hands it the
// rendered script, checks and sends the script's one HTTP request on the runtime, hands the
// answer back to the script's extractor and reads the extractor's value. A run that outlives
// its time budget, or an engine that dies, ends with the step's error and the process killed.
// The provider service's usage query and the script test command reach it as a `ScriptEngine`.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "services/usage_script/runner.hpp"

namespace tallowby::runtime {
class Runtime;
}
namespace tallowby::proxy {
class OutboundClients;
}

namespace tallowby::services::usage_script {

// File name of the engine program, installed beside the program's executable.
inline constexpr std::string_view kEngineProgramName = "quillmark-tallowby-script-engine";

struct EngineSetup {
  std::filesystem::path program;
  // The HTTP request runs on this runtime while the run's blocking worker waits for it.
  runtime::Runtime& runtime;
  std::shared_ptr<tallowby::proxy::OutboundClients> outbound;
  // Time the engine program gets on top of each 5-second script budget (its start, its own
  // interrupt) before it is killed.
  std::chrono::milliseconds grace{2000};
};

// The engine program beside the running executable.
std::filesystem::path default_engine_program();

// A blocking engine over `setup`; call it on a blocking worker, never on the runtime's threads.
ScriptEngine make_script_engine(EngineSetup setup);

}  // namespace tallowby::services::usage_script
