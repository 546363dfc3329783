#pragma once
/// The value types that cross the scanner library's boundary: protocol
/// enumerations, device and option records, option values, scan settings and
/// results, the cancel flag and the library's error type.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace film_scanner::types {

// ---------------------------------------------------------------------------
// I/O errors

/// What went wrong on a stream, in the categories the client reacts to
/// (connect retries, end-of-stream handling on the data channel).
enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Other,
};

/// An I/O failure with its display text. Operating-system errors read
/// "{description} (os error {n})"; the library's own read "failed to fill
/// whole buffer", or the decoding message for invalid data.
struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
  int os_error = 0;  ///< errno for operating-system errors, else 0

  /// The error for an errno value, with the system's English description.
  [[nodiscard]] static IoError from_errno(int err);
  /// An "invalid data" error carrying a decoding message.
  [[nodiscard]] static IoError invalid_data(std::string text);
  /// End of stream before a read was filled.
  [[nodiscard]] static IoError unexpected_eof();
  /// A write the system accepted with 0 bytes.
  [[nodiscard]] static IoError write_zero();

  [[nodiscard]] const std::string& to_string() const { return text; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

// ---------------------------------------------------------------------------
// Protocol enumerations

/// Value type codes of option descriptors and values.
inline constexpr std::int32_t TYPE_BOOL = 0;
inline constexpr std::int32_t TYPE_INT = 1;
inline constexpr std::int32_t TYPE_FIXED = 2;
inline constexpr std::int32_t TYPE_STRING = 3;
inline constexpr std::int32_t TYPE_BUTTON = 4;
inline constexpr std::int32_t TYPE_GROUP = 5;

/// Capability bits the library looks at.
inline constexpr std::int32_t CAP_SOFT_SELECT = 0x01;
inline constexpr std::int32_t CAP_INACTIVE = 0x20;

/// Info bits of a CONTROL_OPTION reply.
inline constexpr std::uint32_t INFO_INEXACT = 0x01;
inline constexpr std::uint32_t INFO_RELOAD_OPTIONS = 0x02;

/// Option actions.
inline constexpr std::int32_t ACTION_GET_VALUE = 0;
inline constexpr std::int32_t ACTION_SET_VALUE = 1;

struct ScanError;

/// The status word of a reply. `name()` is also its text in messages.
enum class SaneStatus : std::int32_t {
  Good = 0,
  Unsupported = 1,
  Cancelled = 2,
  DeviceBusy = 3,
  Inval = 4,
  Eof = 5,
  Jammed = 6,
  NoDocs = 7,
  CoverOpen = 8,
  IoError = 9,
  NoMem = 10,
  AccessDenied = 11,
};

[[nodiscard]] const char* name(SaneStatus s) noexcept;
/// 0..11 map to a status; anything else is a protocol error
/// "unknown SANE status {}".
[[nodiscard]] std::expected<SaneStatus, ScanError> sane_status_from(std::int32_t code);

/// The frame format of scan parameters.
enum class Frame : std::int32_t { Gray = 0, Rgb = 1, Red = 2, Green = 3, Blue = 4 };

[[nodiscard]] const char* name(Frame f) noexcept;
/// 0..4 map to a frame; anything else (negative values too) is a protocol
/// error "unknown SANE frame {}".
[[nodiscard]] std::expected<Frame, ScanError> frame_from(std::int32_t code);

// ---------------------------------------------------------------------------
// Device and option records

/// One entry of the device list; absent strings read as empty text.
struct DeviceInfo {
  std::string name;
  std::string vendor;
  std::string model;
  std::string type;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct NoConstraint {
  friend bool operator==(const NoConstraint&, const NoConstraint&) = default;
};
/// Bounds and step in raw words (fixed-point words for FIXED options).
struct RangeConstraint {
  std::int32_t min = 0;
  std::int32_t max = 0;
  std::int32_t quant = 0;
  friend bool operator==(const RangeConstraint&, const RangeConstraint&) = default;
};
/// The allowed words in order, without the wire form's leading count.
struct WordListConstraint {
  std::vector<std::int32_t> words;
  friend bool operator==(const WordListConstraint&, const WordListConstraint&) = default;
};
/// The allowed texts in order.
struct StringListConstraint {
  std::vector<std::string> texts;
  friend bool operator==(const StringListConstraint&, const StringListConstraint&) = default;
};
using Constraint = std::variant<NoConstraint, RangeConstraint, WordListConstraint, StringListConstraint>;

/// One option of an open device, fields in wire order.
struct OptionDescriptor {
  std::string name;
  std::string title;
  std::string desc;
  std::int32_t type = TYPE_BOOL;  ///< 0..5, validated when decoded
  std::int32_t unit = 0;
  std::int32_t size = 0;  ///< bytes: 4 per element for word types, the buffer length for strings
  std::int32_t cap = 0;
  Constraint constraint;
  friend bool operator==(const OptionDescriptor&, const OptionDescriptor&) = default;
};

// ---------------------------------------------------------------------------
// Option values

struct BoolValue {
  bool value = false;
  friend bool operator==(const BoolValue&, const BoolValue&) = default;
};
struct IntValue {
  std::vector<std::int32_t> words;
  friend bool operator==(const IntValue&, const IntValue&) = default;
};
/// Values in real units (dots per inch, millimetres), one fixed-point word
/// each on the wire.
struct FixedValue {
  std::vector<double> values;
  friend bool operator==(const FixedValue&, const FixedValue&) = default;
};
struct StringValue {
  std::string text;
  friend bool operator==(const StringValue&, const StringValue&) = default;
};
/// BUTTON or GROUP: no value.
struct ButtonValue {
  friend bool operator==(const ButtonValue&, const ButtonValue&) = default;
};
using OptValue = std::variant<BoolValue, IntValue, FixedValue, StringValue, ButtonValue>;

/// Fixed point: value x 65536 rounded half away from zero, saturated to the
/// signed 32-bit range.
[[nodiscard]] std::int32_t fixed_from_double(double v) noexcept;
[[nodiscard]] double fixed_to_double(std::int32_t w) noexcept;

/// The words a value puts on the wire, for constraint checks and
/// comparisons. Strings and buttons have none.
[[nodiscard]] std::vector<std::int32_t> raw_words(const OptValue& v);

/// The value used to read an option back: zeros of the descriptor's type
/// and size (a negative size counts as 0).
[[nodiscard]] OptValue empty_value(std::int32_t type, std::int32_t size);

// ---------------------------------------------------------------------------
// Capabilities, settings, results

/// What a device offers.
struct Capabilities {
  std::vector<std::string> modes;
  /// Allowed resolutions in dots per inch, or [min, max] of a range.
  std::vector<std::uint32_t> resolutions;
  bool resolution_range = false;
  std::vector<std::uint32_t> depths;
  std::vector<std::string> sources;
  double max_x = 0.0;  ///< largest "br-x" in the option's unit, 0 when unusable
  double max_y = 0.0;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

/// The settings `Device::apply` sets.
struct ScanSettings {
  std::optional<std::string> source;
  std::uint32_t dpi = 0;
  std::uint32_t depth = 0;
  bool gray = false;  ///< "Gray" mode instead of "Color"
  friend bool operator==(const ScanSettings&, const ScanSettings&) = default;
};

/// The result of one scan: row-major samples with channels interleaved.
/// 8-bit scans keep their values 0..255 (widened, not rescaled).
struct ScanImage {
  std::vector<std::uint16_t> samples;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 3;
  std::uint8_t depth = 16;
  std::optional<std::uint32_t> dpi;
};

/// A cancel flag shared between the scanning thread and whoever may cancel
/// it. Copies share the flag; it is never reset, each scan takes a new one.
class CancelToken {
 public:
  CancelToken() : m_flag(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const noexcept { m_flag->store(true, std::memory_order_seq_cst); }
  [[nodiscard]] bool is_cancelled() const noexcept { return m_flag->load(std::memory_order_seq_cst); }

 private:
  std::shared_ptr<std::atomic<bool>> m_flag;
};

// ---------------------------------------------------------------------------
// The library's error

enum class ScanErrorKind {
  HelperUnavailable,
  Protocol,
  Sane,
  AuthRejected,
  NoDevice,
  Unsupported,
  Cancelled,
  Io,
  Tiff,
};

/// The scanner library's error. Which fields are meaningful depends on
/// `kind`; build values with the factories below. `to_string()` is the
/// display text; user sentences are made elsewhere.
struct ScanError {
  ScanErrorKind kind = ScanErrorKind::Protocol;
  /// HelperUnavailable, Protocol and Tiff: the detail; Sane: the context.
  std::string text;
  SaneStatus status = SaneStatus::Good;  ///< Sane
  std::string name;                      ///< Unsupported: the setting
  std::string value;                     ///< Unsupported: the requested value
  std::vector<std::string> supported;    ///< Unsupported: what the device allows
  IoError io;                            ///< Io

  [[nodiscard]] static ScanError helper_unavailable(std::string text);
  [[nodiscard]] static ScanError protocol(std::string text);
  [[nodiscard]] static ScanError sane(SaneStatus status, std::string context);
  [[nodiscard]] static ScanError auth_rejected();
  [[nodiscard]] static ScanError no_device();
  [[nodiscard]] static ScanError unsupported(std::string name, std::string value,
                                             std::vector<std::string> supported);
  [[nodiscard]] static ScanError cancelled();
  [[nodiscard]] static ScanError io_error(IoError err);
  [[nodiscard]] static ScanError tiff(std::string text);

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const ScanError&, const ScanError&) = default;
};

/// A list of texts in debug form: ["8", "16"], quotes and special
/// characters escaped.
[[nodiscard]] std::string debug_list(const std::vector<std::string>& texts);

}  // namespace film_scanner::types
