#pragma once
/// What a record's header needs to declare that the record layer reads and
/// writes it: the reading and writing hooks, defined in the record's source
/// file from its field table (see record/record.hpp).

#include <expected>
#include <string_view>

#include "record/error.hpp"

namespace app_lib::record {

class Source;
class Writer;

/// Selects the reader of a type by overload.
template <class T>
struct Tag {};

}  // namespace app_lib::record

/// Declares the reading and writing hooks of `Type` in the current namespace,
/// and its name as its table gives it (the name a command row uses for it).
#define APP_LIB_JSON_RECORD(Type)                                                                  \
  [[nodiscard]] std::expected<Type, ::app_lib::record::Error> json_read(::app_lib::record::Source& source, \
                                                                      ::app_lib::record::Tag<Type>); \
  [[nodiscard]] std::string_view json_name(::app_lib::record::Tag<Type>);                          \
  void json_write(::app_lib::record::Writer& writer, const Type& value)
