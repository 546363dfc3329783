/*
 * Formats an error number with its message from a "C" locale made once on the first call, or with
 * "Unknown error" when no message is available.
 */
#include "util/os_error.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <string.h>

namespace app_lib::util::os_error {

std::string text(int errnum) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const char* message = c_locale != static_cast<locale_t>(nullptr) ? strerror_l(errnum, c_locale) : nullptr;
  return fmt::format("{} (os error {})", message != nullptr ? message : "Unknown error", errnum);
}

}  // namespace app_lib::util::os_error
