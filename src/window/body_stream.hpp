#pragma once
/// A request body read from a stream whose length is not known beforehand
/// (the custom scheme's body stream states none).

#include <gio/gio.h>

#include <optional>

#include "shell/router.hpp"

namespace app_lib::window {

/// Reads `in` to its end into one buffer; none when it grows past
/// `MAX_BODY_BYTES` (reading stops there). The pieces are kept outside the
/// heap until the end and each is given back as soon as it is copied, so the
/// body costs its own size once and a piece.
[[nodiscard]] std::optional<shell::Bytes> read_body_stream(GInputStream* in);

}  // namespace app_lib::window
