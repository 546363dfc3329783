#pragma once
/// The descriptive record of a library image: shown by the page, stored in
/// the catalog as compact JSON, overridable at export and written as EXIF.

#include <cstdint>
#include <optional>
#include <string>

#include "record/fwd.hpp"

namespace app_lib::develop::metadata {

/// Fields in declaration order, which is also the JSON key order. A copy is
/// a deep copy. Written with every key present, absent texts as null; read
/// back, `width`, `height` and `file_size` are required.
struct Metadata {
  std::optional<std::string> camera;    ///< camera model
  std::optional<std::string> lens;      ///< lens model
  std::optional<std::string> iso;       ///< sensitivity
  std::optional<std::string> shutter;   ///< exposure time
  std::optional<std::string> aperture;  ///< f-number
  std::uint32_t width = 0;              ///< pixels; 0 until developed
  std::uint32_t height = 0;             ///< pixels; 0 until developed
  std::uint64_t file_size = 0;          ///< bytes at import; 0 when unknown
  std::optional<std::string> date;      ///< date taken
  std::optional<std::string> note;      ///< free description
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

APP_LIB_JSON_RECORD(Metadata);

}  // namespace app_lib::develop::metadata
