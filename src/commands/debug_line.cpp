/*
 * Binds the two required JSON keys, level and msg, to DebugLine's fields and defines its JSON
 * conversion from that table.
 */
#include "commands/debug_line.hpp"

#include "json/record.hpp"

namespace app_lib::commands {

namespace {

constexpr auto debug_line_table = json::record<DebugLine>("DebugLine", json::required("level", &DebugLine::level),
                                                          json::required("msg", &DebugLine::msg));

}  // namespace

APP_LIB_JSON_DEFINE(DebugLine, debug_line_table)

}  // namespace app_lib::commands
