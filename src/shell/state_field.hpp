#pragma once
/// The field name under which command bodies reach a managed state, named
/// once beside the state's type:
///   template <> struct app_lib::shell::StateField<Session> {
///     static constexpr std::string_view name = "session"; };

#include <string_view>

namespace app_lib::shell {

template <class S>
struct StateField;

}  // namespace app_lib::shell
