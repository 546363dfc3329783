/*
 * Finds arguments in the payload and builds the failure sentences that the templates in the header
 * return.
 */
#include "record/args.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace app_lib::record {

std::string Args::wrap(std::string_view key, std::string_view message) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, message);
}

// Needs a JSON payload: required and optional rule out raw bytes first, as m_payload is null then.
// The result points into the payload and lives only as long as it.
const nlohmann::json* Args::find(std::string_view key) const {
  // Anything but an object has no members, so every key is absent.
  if (!m_payload->is_object()) {
    return nullptr;
  }
  const auto it = m_payload->find(key);
  return it == m_payload->end() ? nullptr : &*it;
}

std::string Args::missing(std::string_view key) const {
  return wrap(key, fmt::format("command {} missing required key {}", m_command, key));
}

std::string Args::bytes_payload(std::string_view key) const {
  return wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                               m_command, key));
}

}  // namespace app_lib::record
