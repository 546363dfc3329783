#pragma once
/// One invocation as a transport hands it over to the router: the command's
/// name, its JSON arguments or raw body, and the request headers.

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/router.hpp"

namespace app_lib::shell {

struct Request {
  std::string name;
  /// The JSON arguments (an object), or a raw byte body.
  std::variant<nlohmann::json, Bytes> payload = nlohmann::json::object();
  Headers headers;
};

}  // namespace app_lib::shell
