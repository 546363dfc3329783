#include "lib.hpp"

#include <cstdio>

namespace app_lib {

int run(int /*argc*/, char** /*argv*/) {
  // The window and the command router arrive with the application shell.
  std::fputs("Vantrel: the application shell is not part of this build yet.\n", stderr);
  return 0;
}

}  // namespace app_lib
