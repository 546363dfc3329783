/*
 * Turns raw numbers, errno values and SANE wire codes, into typed values and errors, and renders
 * those errors as text. System failures pass through IoError, which keeps a kind, a message and
 * the errno, and can then be wrapped in a ScanError. Code checks return a protocol ScanError for a
 * number out of range, so a cast enum holds a known value. The ScanError factories and to_string
 * form a pair: a factory fills the fields that to_string reads for its kind. Nothing here holds
 * shared state.
 */
#include "film_scanner/types.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "film_core/debug_text.hpp"
#include "film_core/numeric.hpp"

namespace film_scanner::types {

namespace {

// EACCES and EPERM share one kind and unlisted numbers become Other, so the kind alone cannot be
// turned back into an errno.
IoKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    default: return IoKind::Other;
  }
}

}  // namespace

// Keeps the number both in the text and as a field: EACCES, 13 on Linux, gives "Permission denied
// (os error 13)" with kind PermissionDenied.
IoError IoError::from_errno(int err) {
  // The English description, independent of the process locale.
  const char* desc = strerrordesc_np(err);
  // The lookup returns null for a number it does not know, and building a std::string from null is
  // undefined.
  std::string text = desc != nullptr ? std::string(desc) : fmt::format("Unknown error {}", err);
  return IoError{kind_of_errno(err), fmt::format("{} (os error {})", text, err), err};
}

// The last field is 0 in this and the next two factories because no errno lies behind these
// errors.
IoError IoError::invalid_data(std::string text) { return IoError{IoKind::InvalidData, std::move(text), 0}; }

IoError IoError::unexpected_eof() { return IoError{IoKind::UnexpectedEof, "failed to fill whole buffer", 0}; }

IoError IoError::write_zero() { return IoError{IoKind::WriteZero, "failed to write whole buffer", 0}; }

const char* name(SaneStatus s) noexcept {
  switch (s) {
    case SaneStatus::Good: return "Good";
    case SaneStatus::Unsupported: return "Unsupported";
    case SaneStatus::Cancelled: return "Cancelled";
    case SaneStatus::DeviceBusy: return "DeviceBusy";
    case SaneStatus::Inval: return "Inval";
    case SaneStatus::Eof: return "Eof";
    case SaneStatus::Jammed: return "Jammed";
    case SaneStatus::NoDocs: return "NoDocs";
    case SaneStatus::CoverOpen: return "CoverOpen";
    case SaneStatus::IoError: return "IoError";
    case SaneStatus::NoMem: return "NoMem";
    case SaneStatus::AccessDenied: return "AccessDenied";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "?";
}

// The cast needs the enumerators to carry the wire numbers 0 to 11, so a new status means changing
// the bound, the enum and name() together.
std::expected<SaneStatus, ScanError> sane_status_from(std::int32_t code) {
  if (code < 0 || code > 11) {
    return std::unexpected(ScanError::protocol(fmt::format("unknown SANE status {}", code)));
  }
  return static_cast<SaneStatus>(code);
}

const char* name(Frame f) noexcept {
  switch (f) {
    case Frame::Gray: return "Gray";
    case Frame::Rgb: return "Rgb";
    case Frame::Red: return "Red";
    case Frame::Green: return "Green";
    case Frame::Blue: return "Blue";
  }
  return "?";
}

std::expected<Frame, ScanError> frame_from(std::int32_t code) {
  // As unsigned, a negative code becomes a huge number (-1 is 4294967295), so one comparison
  // rejects both ends of the range.
  if (static_cast<std::uint32_t>(code) > 4U) {
    return std::unexpected(ScanError::protocol(fmt::format("unknown SANE frame {}", code)));
  }
  return static_cast<Frame>(code);
}

// Fixed-point words have 16 fraction bits: 1.5 is stored as 98304, and one step is 1/65536.
std::int32_t fixed_from_double(double v) noexcept {
  return film_core::numeric::sat_round<std::int32_t>(v * 65536.0);
}

// Exact for any word, since a double has more than 32 bits of precision; -32768 gives -0.5.
double fixed_to_double(std::int32_t w) noexcept { return static_cast<double>(w) / 65536.0; }

// Gives the numeric payload as words: true becomes {1}, and fixed values {0.5, 2.0} become {32768,
// 131072}.
std::vector<std::int32_t> raw_words(const OptValue& v) {
  if (const auto* b = std::get_if<BoolValue>(&v)) {
    return {b->value ? 1 : 0};
  }
  if (const auto* i = std::get_if<IntValue>(&v)) {
    return i->words;
  }
  if (const auto* f = std::get_if<FixedValue>(&v)) {
    std::vector<std::int32_t> out;
    out.reserve(f->values.size());
    for (double x : f->values) {
      out.push_back(fixed_from_double(x));
    }
    return out;
  }
  // The remaining alternatives, such as strings and buttons, have no words, so an empty result can
  // also mean a value that is not numeric.
  return {};
}

// Builds a zeroed value of the right alternative. The size is in bytes with four to a word, so 8
// gives two elements and 10 also gives two.
OptValue empty_value(std::int32_t type, std::int32_t size) {
  // Clamping comes before the cast, as a negative size would otherwise turn into an enormous
  // element count.
  const auto words = static_cast<std::size_t>(size < 0 ? 0 : size) / 4;
  switch (type) {
    case TYPE_BOOL: return BoolValue{false};
    case TYPE_INT: return IntValue{std::vector<std::int32_t>(words, 0)};
    case TYPE_FIXED: return FixedValue{std::vector<double>(words, 0.0)};
    case TYPE_BUTTON:
    case TYPE_GROUP: return ButtonValue{};
    // An unrecognised type number ends up as an empty string value, not as an error.
    default: return StringValue{};
  }
}

ScanError ScanError::helper_unavailable(std::string text) {
  ScanError e;
  e.kind = ScanErrorKind::HelperUnavailable;
  e.text = std::move(text);
  return e;
}

ScanError ScanError::protocol(std::string text) {
  ScanError e;
  e.kind = ScanErrorKind::Protocol;
  e.text = std::move(text);
  return e;
}

// The context must read well after "while", because to_string puts it there: DeviceBusy with
// "starting" gives "SANE DeviceBusy while starting".
ScanError ScanError::sane(SaneStatus status, std::string context) {
  ScanError e;
  e.kind = ScanErrorKind::Sane;
  e.status = status;
  e.text = std::move(context);
  return e;
}

ScanError ScanError::auth_rejected() {
  ScanError e;
  e.kind = ScanErrorKind::AuthRejected;
  return e;
}

ScanError ScanError::no_device() {
  ScanError e;
  e.kind = ScanErrorKind::NoDevice;
  return e;
}

ScanError ScanError::unsupported(std::string name, std::string value, std::vector<std::string> supported) {
  ScanError e;
  e.kind = ScanErrorKind::Unsupported;
  e.name = std::move(name);
  e.value = std::move(value);
  e.supported = std::move(supported);
  return e;
}

ScanError ScanError::cancelled() {
  ScanError e;
  e.kind = ScanErrorKind::Cancelled;
  return e;
}

// Stores the whole IoError, so callers can still test its kind and errno although to_string prints
// only its text.
ScanError ScanError::io_error(IoError err) {
  ScanError e;
  e.kind = ScanErrorKind::Io;
  e.io = std::move(err);
  return e;
}

ScanError ScanError::tiff(std::string text) {
  ScanError e;
  e.kind = ScanErrorKind::Tiff;
  e.text = std::move(text);
  return e;
}

std::string ScanError::to_string() const {
  switch (kind) {
    case ScanErrorKind::HelperUnavailable: return fmt::format("scanner helper is unavailable: {}", text);
    case ScanErrorKind::Protocol: return fmt::format("invalid SANE network protocol: {}", text);
    // The qualification is needed because the member called name hides the free function inside
    // this class.
    case ScanErrorKind::Sane: return fmt::format("SANE {} while {}", types::name(status), text);
    case ScanErrorKind::AuthRejected: return "scanner helper rejected the credentials";
    case ScanErrorKind::NoDevice: return "no matching scanner was found";
    case ScanErrorKind::Unsupported:
      return fmt::format("requested scanner setting {}={} is unsupported; supported: {}", name, value,
                         debug_list(supported));
    case ScanErrorKind::Cancelled: return "scan was cancelled";
    case ScanErrorKind::Io: return fmt::format("I/O error: {}", io.text);
    case ScanErrorKind::Tiff: return fmt::format("TIFF error: {}", text);
  }
  return {};
}

// The separator goes before each item except the first, so an empty list gives "[]".
std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += film_core::debug_text::quoted(texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace film_scanner::types
