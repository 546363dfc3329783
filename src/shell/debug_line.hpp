#pragma once
/// One console line sent by the page: an object {level, msg} or an array of
/// the two texts, level first.

#include <string>

#include "record/fwd.hpp"

namespace app_lib::shell {

struct DebugLine {
  std::string level;
  std::string msg;
};

APP_LIB_JSON_RECORD(DebugLine);

}  // namespace app_lib::shell
