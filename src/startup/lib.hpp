#pragma once
/// The application's run function: start-up, the main loop and exit.

namespace app_lib::startup {

/// Runs the application and returns the process exit code.
int run(int argc, char** argv);

}  // namespace app_lib::startup
