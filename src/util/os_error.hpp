#pragma once
/// Operating-system errors as the page sees them: the system's English
/// message followed by its number, "No such file or directory (os error 2)".
/// The message never follows the process locale, which the window sets.

#include <string>

namespace app_lib::util::os_error {

/// The text of the error number `errnum`.
[[nodiscard]] std::string text(int errnum);

}  // namespace app_lib::util::os_error
