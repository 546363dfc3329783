/*
 * Registers three commands that end in an error: two answer at once without looking at their call,
 * the third first reads its two string arguments, so a bad argument is reported instead of the
 * fixed message.
 */
#include "commands/unavailable.hpp"

#include "router.hpp"
#include "router_args.hpp"

namespace app_lib::commands {

namespace {

constexpr const char* kNotAvailable = "This feature isn't available in Vantrel yet.";

router::BodyResult not_available(router::Call&) { return std::unexpected(std::string(kNotAvailable)); }

router::BodyResult ai_enhance_image(router::Call& call) {
  // The key is read like any argument and then dropped: nothing is sent.
  if (auto image = call.arg<std::string>("imageBase64"); !image) {
    return std::unexpected(image.error());
  }
  if (auto key = call.arg<std::string>("apiKey"); !key) {
    return std::unexpected(key.error());
  }
  return std::unexpected(std::string(kNotAvailable));
}

}  // namespace

void register_unavailable_commands(router::Router& router) {
  router.add("download_autodust", not_available);
  router.add("download_upscaler", not_available);
  router.add("ai_enhance_image", ai_enhance_image);
}

}  // namespace app_lib::commands
