#pragma once
/// A field group (record/record.hpp) read from a command's arguments: the
/// group's keys are read one at a time, in the group's order, as
/// `Call::arg` and `Call::opt_arg` read them. A required field fails when
/// its key is absent; any other field takes its default (none for an
/// optional member) when the key is absent or null. The first failure is
/// the command's argument error, with the keys after it left unread.

#include <optional>
#include <type_traits>

#include "record/record.hpp"
#include "shell/router_args.hpp"

namespace app_lib::shell {

namespace detail {

template <class T>
struct ValueOf {
  using type = T;
};
template <class T>
struct ValueOf<std::optional<T>> {
  using type = T;
};

}  // namespace detail

/// The group G of `group` from the arguments of `call`.
template <class G, class... F>
Result<G> group_args(Call& call, const record::Group<G, F...>& group) {
  G out{};
  std::optional<CommandError> failed;
  auto take = [&](const auto& field) {
    if (failed) {
      return;
    }
    using M = typename std::remove_cvref_t<decltype(field)>::Member;
    if (field.absence == record::Absence::required) {
      auto v = call.template arg<M>(field.key);
      if (!v) {
        failed = std::move(v.error());
      } else {
        field.get(out) = std::move(*v);
      }
      return;
    }
    // An optional member reads its value type, so that null is none.
    using Read = typename detail::ValueOf<M>::type;
    auto v = call.template opt_arg<Read>(field.key);
    if (!v) {
      failed = std::move(v.error());
    } else if (*v) {
      field.get(out) = M(std::move(**v));
    } else {
      field.get(out) = field.make_default();
    }
  };
  std::apply([&](const auto&... f) { (take(f), ...); }, group.fields);
  if (failed) {
    return std::unexpected(std::move(*failed));
  }
  return out;
}

}  // namespace app_lib::shell
