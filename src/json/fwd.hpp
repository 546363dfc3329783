#pragma once
/// What a record's header needs to declare that the record layer reads and
/// writes it: the reading and writing hooks, defined in the record's source
/// file from its field table (see json/record.hpp).

#include <expected>

#include "json/error.hpp"

namespace app_lib::json {

class Source;
class Writer;

/// Selects the reader of a type by overload.
template <class T>
struct Tag {};

}  // namespace app_lib::json

/// Declares the reading and writing hooks of `Type` in the current namespace.
#define APP_LIB_JSON_RECORD(Type)                                                                  \
  [[nodiscard]] std::expected<Type, ::app_lib::json::Error> json_read(::app_lib::json::Source& source, \
                                                                      ::app_lib::json::Tag<Type>); \
  void json_write(::app_lib::json::Writer& writer, const Type& value)
