#include "shell/unavailable.hpp"

#include "shell/router.hpp"
#include "shell/router_args.hpp"

namespace app_lib::shell {

namespace {

constexpr const char* kNotAvailable = "This feature isn't available in Vantrel yet.";

shell::BodyResult not_available(shell::Call&) { return std::unexpected(std::string(kNotAvailable)); }

shell::BodyResult ai_enhance_image(shell::Call& call) {
  // The key is read like any argument and then dropped: nothing is sent.
  APP_TRY_VOID(call.arg<std::string>("imageBase64"));
  APP_TRY_VOID(call.arg<std::string>("apiKey"));
  return std::unexpected(std::string(kNotAvailable));
}

}  // namespace

void register_unavailable_commands(shell::Router& router) {
  router.add("download_autodust", not_available);
  router.add("download_upscaler", not_available);
  router.add("ai_enhance_image", ai_enhance_image);
}

}  // namespace app_lib::shell
