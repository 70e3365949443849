#pragma once
// Blocking message dialogs of start-up. With a display and zenity or kdialog on PATH
// the dialog is shown by that program (argv, no shell); otherwise the title and body
// go to standard error and the answer is the cancel button.

#include <string>

namespace tallowby::shell {

// Shows an error dialog with two buttons and blocks until it is answered. Returns
// true for the retry (confirm) button, false for exit, a closed dialog, or no dialog.
bool show_retry_exit_dialog(const std::string& title, const std::string& body,
                            const std::string& retry_label, const std::string& exit_label);

}  // namespace tallowby::shell
