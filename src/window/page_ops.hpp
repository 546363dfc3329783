#pragma once
/// The platform facilities the page calls besides the commands, at
/// "<origin>/__platform/<op>" with JSON arguments and the answer forms of
/// the commands:
///
///   app_info                       -> {name, version, identifier, os}
///   open_url     {url}             -> null (https, mailto and tel only)
///   reveal       {path}            -> null
///   open_dialog  {title?, defaultPath?, directory?, multiple?,
///                 filters?: [{name, extensions: [..]}]}
///                                  -> null | path | [path, ...]
///   save_dialog  {title?, defaultPath?, filters?}  -> null | path
///   message      {message, title?, kind?: "info"|"warning"|"error",
///                 buttons?: "ok"|"ok_cancel"}      -> bool (OK pressed)
///   restart                        -> (the process restarts)
///
/// Everything but app_info needs the window.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "shell/router.hpp"

namespace app_lib::window {

class MainWindow;

/// Runs one platform operation on the main thread; `window` is null without
/// a window. Exactly one answer goes to `resolve`, possibly later (dialogs).
void run_page_op(shell::AppHandle& app, MainWindow* window, const std::string& op, nlohmann::json args,
                 shell::Resolver resolve);

}  // namespace app_lib::window
