#pragma once
/// Reading the resident developed state of one image: the residency check,
/// then the lookup under the session's image-map lock with the two answers
/// every image command shares.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "develop/develop.hpp"
#include "develop/session.hpp"
#include "util/try.hpp"

namespace app_lib::develop {

inline constexpr const char* UNKNOWN_IMAGE_ID = "unknown image id";
inline constexpr const char* NOT_DEVELOPED = "not developed";

/// Calls `read(CachedImage&, Developed&)` with the image map locked, and
/// returns what it returns. "unknown image id" when `id` is not in the map,
/// "not developed" when its developed state is not resident.
template <class F>
auto with_developed(develop::Session& session, const std::string& id, F&& read)
    -> std::expected<std::invoke_result_t<F&, develop::CachedImage&, develop::Developed&>, std::string> {
  auto map = session.images.lock();
  const auto it = map->find(id);
  if (it == map->end()) {
    return std::unexpected(std::string(UNKNOWN_IMAGE_ID));
  }
  if (!it->second.developed) {
    return std::unexpected(std::string(NOT_DEVELOPED));
  }
  return read(it->second, *it->second.developed);
}

/// `ensure_resident` (its error passes through), then `with_developed`.
template <class F>
auto resident_developed(develop::Session& session, const std::string& id, F&& read)
    -> std::expected<std::invoke_result_t<F&, develop::CachedImage&, develop::Developed&>, std::string> {
  APP_TRY_VOID(ensure_resident(session, id));
  return with_developed(session, id, std::forward<F>(read));
}

}  // namespace app_lib::develop
