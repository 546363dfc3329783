#pragma once
/// The main thread's event loop (the GLib default main context): the thread
/// that runs the window, the synchronous commands and every WebKit call.

#include <functional>

namespace app_lib::platform {

/// Queues `fn` to run on the main loop, after what is already queued, also
/// when called from the main thread itself. False once the loop has ended.
bool post_main(std::function<void()> fn);

/// Marks the calling thread as the main thread (done once at start-up).
void mark_main_thread();
[[nodiscard]] bool is_main_thread();

/// Marks the loop as ended: later posts fail.
void mark_main_loop_ended();

}  // namespace app_lib::platform
