#pragma once
/// The script every page of the window gets before its own: link clicks
/// that should leave the application go to the default application, and
/// alert and confirm become native dialogs (confirm answers a promise).

namespace app_lib::platform {

const char* page_script();

}  // namespace app_lib::platform
