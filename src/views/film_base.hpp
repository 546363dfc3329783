#pragma once
/// The film-base commands: the base develop found for an image and the
/// confidence of its rebate detector, a base sampled where the user points,
/// and one base for a whole roll. They change nothing on the native side.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "record/fwd.hpp"
#include "develop/roll_base.hpp"

namespace app_lib::shell {
class Router;
}

namespace app_lib::views {

/// Answer of "auto_base_info".
struct AutoBaseInfo {
  develop::Rgb base{};
  float confidence = 0.0F;
};

APP_LIB_JSON_RECORD(AutoBaseInfo);


/// "auto_base_info", "sample_base_at" and "roll_base".
void register_film_base_commands(shell::Router& router);

}  // namespace app_lib::views
