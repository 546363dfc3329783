/*
 * Answers the request to make a new roll: the body reads parent and name, create_roll checks both
 * and makes the folder, and the reply is its path as a JSON string. The first failed check returns
 * its text, so nothing is created until the checks have passed.
 */
#include "roll/roll_commands.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/command_error.hpp"
#include "roll/files.hpp"
#include "util/durable.hpp"
#include "shell/router.hpp"
#include "shell/router_args.hpp"
#include "util/utf8.hpp"

namespace app_lib::roll {

std::expected<fs::path, std::string> roll_folder_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(NUL_IN_PATH));
  }
  // Must come before the test of the first character, since front() on an empty view is undefined.
  if (text.empty()) {
    return std::unexpected(std::string(NO_FOLDER_GIVEN));
  }
  if (text.front() != '/') {
    return std::unexpected(std::string(NOT_A_FULL_PATH));
  }
  return fs::path(std::string(text));
}

std::expected<std::string, std::string> create_roll(const std::string& parent, const std::string& name) {
  auto parent_dir = roll_folder_path(parent);
  if (!parent_dir) {
    return std::unexpected(
        fmt::format("Couldn't use the folder {}: {}", util::utf8::lossy(parent), parent_dir.error()));
  }
  const std::string trimmed = trim_space(name);
  // Tested after trimming, so " .x " is refused like ".x". The rule on the leading dot also covers
  // "..", which would name the folder above parent.
  if (trimmed.empty() || trimmed.find_first_of(":/") != std::string::npos || trimmed.starts_with('.')) {
    return std::unexpected(std::string("Use a roll name without slashes or colons."));
  }
  if (has_control_character(trimmed)) {
    return std::unexpected(std::string("Use a roll name without control characters."));
  }
  const fs::path target = *parent_dir / trimmed;
  struct stat st{};
  // Anything at this path counts, a plain file too; without the test, open_or_create could take up
  // a roll that is already there.
  if (::stat(target.c_str(), &st) == 0) {
    return std::unexpected(fmt::format("A folder called \u201c{}\u201d already exists there.", trimmed));
  }
  APP_TRY_VOID(Roll::open_or_create(target));
  return util::path_text(target);
}

namespace {

shell::BodyResult create_roll_body(shell::Call& call) {
  APP_TRY(parent, call.arg<std::string>("parent"));
  APP_TRY(name, call.arg<std::string>("name"));
  APP_TRY(folder, create_roll(*parent, *name));
  return shell::Reply::json(nlohmann::json(*folder));
}

}  // namespace

void register_roll_commands(shell::Router& router) { router.add("create_roll", create_roll_body); }

}  // namespace app_lib::roll
