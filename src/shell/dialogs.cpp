/*
 * Shows message, question and file dialogs by running zenity or kdialog as a separate process and
 * reading its exit status and output. The message, question and file functions ask dialog_tool
 * which program to use, build arguments in that program's own syntax and pass them to run_dialog.
 * The retry dialog does its own search and needs only an exit status. When no dialog can be shown,
 * messages go to standard error, and questions and file choices come back as declined.
 */
#include "shell/dialogs.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/log.hpp"
#include "platform/spawn.hpp"
#include "shell/application.hpp"

namespace tallowby::shell {

namespace {

constexpr const char* kDialogsLog = "tallowby_lib";

}  // namespace

// A variable that is set but empty counts as absent. Only the environment is looked at; no
// connection to the display is tried.
bool display_named() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      return true;
    }
  }
  return false;
}

// True means retry and needs an exit status of 0, which the accepting button gives. Any other
// status, a helper that could not run and a session without one all give false, the exit choice.
// When zenity is found but cannot be run, the text goes straight to standard error and kdialog is
// not tried.
bool show_retry_exit_dialog(const std::string& title, const std::string& body,
                            const std::string& retry_label, const std::string& exit_label) {
  if (display_named()) {
    if (auto zenity = platform::find_program("zenity")) {
      // With --no-markup, characters such as `&` and `<` in the body are shown as they are instead
      // of being parsed as Pango markup.
      std::vector<std::string> argv{"zenity",
                                    "--question",
                                    "--icon-name=dialog-error",
                                    "--no-markup",
                                    "--no-wrap",
                                    "--title=" + title,
                                    "--text=" + body,
                                    "--ok-label=" + retry_label,
                                    "--cancel-label=" + exit_label};
      auto rc = platform::run_and_wait(*zenity, argv);
      if (rc) {
        return *rc == 0;
      }
      TLOG_WARN(kDialogsLog, "zenity failed: {}", rc.error().display());
    } else if (auto kdialog = platform::find_program("kdialog")) {
      std::vector<std::string> argv{"kdialog",        "--title",    title,
                                    "--warningyesno", body,         "--yes-label",
                                    retry_label,      "--no-label", exit_label};
      auto rc = platform::run_and_wait(*kdialog, argv);
      if (rc) {
        return *rc == 0;
      }
      TLOG_WARN(kDialogsLog, "kdialog failed: {}", rc.error().display());
    }
  }
  std::fprintf(stderr, "%s\n\n%s\n", title.c_str(), body.c_str());
  std::fflush(stderr);
  return false;
}

namespace {

enum class Tool { None, Zenity, Kdialog };

// Zenity is preferred when both are installed. None stands for a missing display as well as for
// missing programs, so callers have a single fallback case.
Tool dialog_tool() {
  if (!display_named()) {
    return Tool::None;
  }
  if (platform::find_program("zenity")) {
    return Tool::Zenity;
  }
  if (platform::find_program("kdialog")) {
    return Tool::Kdialog;
  }
  return Tool::None;
}

// Runs a dialog program; none when it could not run.
std::optional<platform::CapturedOutput> run_dialog(std::string program,
                                                   std::vector<std::string> args) {
  platform::CapturedRun run{.program = std::move(program), .args = std::move(args)};
  auto out = platform::run_captured(run);
  if (!out) {
    TLOG_WARN(kDialogsLog, "dialog failed: {}", out.error().display());
    return std::nullopt;
  }
  // A non-zero exit status is still a value here, which lets callers tell a dismissed dialog from
  // one that never ran.
  return std::move(*out);
}

// Splits helper output into paths and drops empty lines: "/a\n\n/b\n" gives "/a" and "/b". The
// last line needs no newline; `end` is then npos, substr takes the rest and the loop stops.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    if (!line.empty()) {
      out.push_back(std::move(line));
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return out;
}

// "--file-filter=SQL | *.sql" for each filter.
void add_zenity_filters(std::vector<std::string>& args, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    std::string arg = "--file-filter=" + f.name + " |";
    for (const std::string& ext : f.extensions) {
      arg += " *." + ext;
    }
    args.push_back(std::move(arg));
  }
}

// kdialog's one filter argument: "*.zip *.skill|ZIP / Skill", one filter per line.
std::string kdialog_filter(const std::vector<FileFilter>& filters) {
  std::string out;
  for (const FileFilter& f : filters) {
    // The newline goes in before each filter but the first, so the argument does not end in an
    // empty filter line.
    if (!out.empty()) {
      out += '\n';
    }
    for (std::size_t i = 0; i < f.extensions.size(); ++i) {
      out += (i == 0 ? "*." : " *.") + f.extensions[i];
    }
    out += "|" + f.name;
  }
  return out;
}

}  // namespace

void show_message_dialog(const std::string& title, const std::string& body, MessageKind kind) {
  switch (dialog_tool()) {
    case Tool::Zenity: {
      const char* flag = kind == MessageKind::Error     ? "--error"
                         : kind == MessageKind::Warning ? "--warning"
                                                        : "--info";
      // Any finished run counts as shown, whatever its exit status. Only a program that could not
      // run leads to the standard error text below.
      if (run_dialog("zenity", {flag, "--no-markup", "--title=" + title, "--text=" + body})) {
        return;
      }
      break;
    }
    case Tool::Kdialog: {
      // The --warning... options of kdialog ask a question with several buttons, so a plain
      // warning uses --sorry, which has just one.
      const char* flag = kind == MessageKind::Error     ? "--error"
                         : kind == MessageKind::Warning ? "--sorry"
                                                        : "--msgbox";
      if (run_dialog("kdialog", {"--title", title, flag, body})) {
        return;
      }
      break;
    }
    case Tool::None:
      break;
  }
  std::fprintf(stderr, "%s\n\n%s\n", title.c_str(), body.c_str());
  std::fflush(stderr);
}

bool show_question_dialog(const std::string& title, const std::string& body,
                          const std::string& ok_label, const std::string& cancel_label) {
  std::optional<platform::CapturedOutput> out;
  switch (dialog_tool()) {
    case Tool::Zenity:
      out = run_dialog("zenity", {"--question", "--no-markup", "--title=" + title, "--text=" + body,
                                  "--ok-label=" + ok_label, "--cancel-label=" + cancel_label});
      break;
    case Tool::Kdialog:
      out = run_dialog("kdialog", {"--title", title, "--yesno", body, "--yes-label", ok_label,
                                   "--no-label", cancel_label});
      break;
    case Tool::None:
      break;
  }
  // `out` is empty when there is no tool or the run failed, and that reads as a cancel. True
  // therefore always rests on a real exit status of 0.
  return out && out->status == 0;
}

// A returned list holds at least one path. Cancelling, having no tool, a failed run and empty
// output all give none, so the caller cannot tell them apart.
std::optional<std::vector<std::string>> show_open_dialog(const FileDialogOptions& o) {
  std::optional<platform::CapturedOutput> out;
  switch (dialog_tool()) {
    case Tool::Zenity: {
      std::vector<std::string> args{"--file-selection"};
      if (o.directory) {
        args.push_back("--directory");
      }
      if (o.multiple) {
        args.push_back("--multiple");
        // Zenity joins several paths with `|` by default; a newline matches what lines() splits
        // on.
        args.push_back("--separator=\n");
      }
      if (!o.title.empty()) {
        args.push_back("--title=" + o.title);
      }
      if (!o.default_path.empty()) {
        // The trailing slash makes zenity open inside the folder: "/home/u" becomes "/home/u/".
        // Without it, the last part would be taken as an entry to select within "/home".
        std::string start = o.default_path;
        if (!start.ends_with('/')) {
          start += '/';
        }
        args.push_back("--filename=" + start);
      }
      add_zenity_filters(args, o.filters);
      out = run_dialog("zenity", std::move(args));
      break;
    }
    case Tool::Kdialog: {
      std::vector<std::string> args;
      if (!o.title.empty()) {
        args.insert(args.end(), {"--title", o.title});
      }
      // --separate-output puts each path on its own line, as lines() expects. `multiple` has no
      // effect here when a directory is asked for.
      if (o.multiple && !o.directory) {
        args.insert(args.end(), {"--multiple", "--separate-output"});
      }
      args.push_back(o.directory ? "--getexistingdirectory" : "--getopenfilename");
      args.push_back(o.default_path.empty() ? "." : o.default_path);
      if (!o.directory && !o.filters.empty()) {
        args.push_back(kdialog_filter(o.filters));
      }
      out = run_dialog("kdialog", std::move(args));
      break;
    }
    case Tool::None:
      break;
  }
  if (!out || out->status != 0) {
    return std::nullopt;
  }
  auto paths = lines(out->stdout_text);
  if (paths.empty()) {
    return std::nullopt;
  }
  return paths;
}

// `default_path` reaches zenity unchanged here, without an added slash, so it can end in a
// suggested file name. `directory` and `multiple` are not read.
std::optional<std::string> show_save_dialog(const FileDialogOptions& o) {
  std::optional<platform::CapturedOutput> out;
  switch (dialog_tool()) {
    case Tool::Zenity: {
      std::vector<std::string> args{"--file-selection", "--save", "--confirm-overwrite"};
      if (!o.title.empty()) {
        args.push_back("--title=" + o.title);
      }
      if (!o.default_path.empty()) {
        args.push_back("--filename=" + o.default_path);
      }
      add_zenity_filters(args, o.filters);
      out = run_dialog("zenity", std::move(args));
      break;
    }
    case Tool::Kdialog: {
      std::vector<std::string> args;
      if (!o.title.empty()) {
        args.insert(args.end(), {"--title", o.title});
      }
      args.push_back("--getsavefilename");
      args.push_back(o.default_path.empty() ? "." : o.default_path);
      if (!o.filters.empty()) {
        args.push_back(kdialog_filter(o.filters));
      }
      out = run_dialog("kdialog", std::move(args));
      break;
    }
    case Tool::None:
      break;
  }
  if (!out || out->status != 0) {
    return std::nullopt;
  }
  auto paths = lines(out->stdout_text);
  if (paths.empty()) {
    return std::nullopt;
  }
  // A save has one target, so any further output lines are ignored.
  return paths.front();
}

// The application's own Dialogs state wins when there is one; otherwise the caller gets a
// default-constructed value. Either way the result is returned by value.
Dialogs dialogs_of(const Application& app) {
  if (auto native = app.state<Dialogs>()) {
    return *native;
  }
  return Dialogs{};
}

}  // namespace tallowby::shell
