#pragma once
// Blocking message dialogs of start-up. With a display and zenity or kdialog on PATH
// the dialog is shown by that program (argv, no shell); otherwise the title and body
// go to standard error and the answer is the cancel button.

#include <string>

namespace tallowby::shell {

// Whether the environment names a display to open.
bool display_named();

// Shows an error dialog with two buttons and blocks until it is answered. Returns
// true for the retry (confirm) button, false for exit, a closed dialog, or no dialog.
bool show_retry_exit_dialog(const std::string& title, const std::string& body,
                            const std::string& retry_label, const std::string& exit_label);

}  // namespace tallowby::shell

#include <functional>
#include <optional>
#include <vector>

namespace tallowby::shell {

class Application;

// The interface's dialogs. Each blocks until answered (call it on a blocking worker). Without
// a display or a dialog program, a message counts as acknowledged, a question as "no" and a
// picker as cancelled.
enum class MessageKind { Info, Warning, Error };

// One entry of a picker's type list: a shown name and the extensions it admits (no dots).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::string title;
  std::string default_path;  // a folder to start in, or a file name for save
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
};

void show_message_dialog(const std::string& title, const std::string& body, MessageKind kind);
// True for the confirm button.
bool show_question_dialog(const std::string& title, const std::string& body,
                          const std::string& ok_label, const std::string& cancel_label);
// The chosen paths; none when cancelled.
std::optional<std::vector<std::string>> show_open_dialog(const FileDialogOptions& options);
std::optional<std::string> show_save_dialog(const FileDialogOptions& options);

// The four dialogs as one record: the dialog programs above by default, native dialogs
// parented to the main window when the program has windows of its own.
struct Dialogs {
  std::function<void(const std::string&, const std::string&, MessageKind)> message =
      show_message_dialog;
  std::function<bool(const std::string&, const std::string&, const std::string&,
                     const std::string&)>
      question = show_question_dialog;
  std::function<std::optional<std::vector<std::string>>(const FileDialogOptions&)> open =
      show_open_dialog;
  std::function<std::optional<std::string>(const FileDialogOptions&)> save = show_save_dialog;
};

// The dialogs managed on the application (the native ones), else the defaults.
Dialogs dialogs_of(const Application& app);

}  // namespace tallowby::shell
