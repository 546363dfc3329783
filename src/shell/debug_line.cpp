/*
 * Ties the two texts of a console line to their JSON keys, both required, through one compile-time
 * record table.
 */
#include "shell/debug_line.hpp"

#include "record/record.hpp"

namespace app_lib::shell {

namespace {

constexpr auto debug_line_table = record::record<DebugLine>("DebugLine", record::required("level", &DebugLine::level),
                                                          record::required("msg", &DebugLine::msg));

}  // namespace

APP_LIB_JSON_DEFINE(DebugLine, debug_line_table)

}  // namespace app_lib::shell
