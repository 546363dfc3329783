#pragma once
/// The client side of the SANE network protocol (version 3) over one blocking
/// TCP control connection, with the salted MD5 authorisation step and the
/// image data channel of a scan.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "film_scanner/types.hpp"

namespace film_scanner::net {

using types::ScanError;

/// Procedure numbers.
inline constexpr std::int32_t PROC_INIT = 0;
inline constexpr std::int32_t PROC_GET_DEVICES = 1;
inline constexpr std::int32_t PROC_OPEN = 2;
inline constexpr std::int32_t PROC_CLOSE = 3;
inline constexpr std::int32_t PROC_GET_OPTION_DESCRIPTORS = 4;
inline constexpr std::int32_t PROC_CONTROL_OPTION = 5;
inline constexpr std::int32_t PROC_GET_PARAMETERS = 6;
inline constexpr std::int32_t PROC_START = 7;
inline constexpr std::int32_t PROC_CANCEL = 8;
inline constexpr std::int32_t PROC_AUTHORIZE = 9;

/// Version 1.0.3 as INIT sends it.
inline constexpr std::int32_t VERSION_CODE = 0x01000003;

/// Byte-order words of a START reply.
inline constexpr std::int32_t BYTE_ORDER_LITTLE = 0x1234;
inline constexpr std::int32_t BYTE_ORDER_BIG = 0x4321;

/// An IPv4 socket address.
struct SocketAddr {
  std::array<std::uint8_t, 4> ip{127, 0, 0, 1};
  std::uint16_t port = 0;

  [[nodiscard]] static SocketAddr loopback(std::uint16_t port) { return SocketAddr{{127, 0, 0, 1}, port}; }
  /// "a.b.c.d:port"
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

/// Time limits of the client. The defaults are the production values;
/// tests shorten them.
struct Timeouts {
  std::chrono::milliseconds connect{5000};        ///< one connect attempt
  std::chrono::milliseconds retry_window{3000};   ///< how long refused connects are retried
  std::chrono::milliseconds retry_pause{50};      ///< pause between attempts
  std::chrono::milliseconds receive{180000};      ///< receive time-out of both connections
};

/// The decoded GET_PARAMETERS reply. `lines` of 0 or less means the height
/// is not known in advance.
struct ScanParameters {
  types::Frame format = types::Frame::Gray;
  bool last_frame = true;
  std::int32_t bytes_per_line = 0;
  std::int32_t pixels_per_line = 0;
  std::int32_t lines = 0;
  std::int32_t depth = 0;
  friend bool operator==(const ScanParameters&, const ScanParameters&) = default;
};

/// The result of OPEN: the handle, and whether the server made the client
/// authorise before opening.
struct Opened {
  std::int32_t handle = 0;
  bool authorized = false;
};

/// The result of START.
struct Started {
  std::uint16_t port = 0;
  bool big_endian = false;
};

/// Called with the bytes of each data record received before any cancel.
using RecordHandler = std::function<void(std::span<const std::uint8_t>)>;

/// Splits a byte block into big-endian words; a length that is not a
/// multiple of 4 is a protocol error.
[[nodiscard]] std::expected<std::vector<std::int32_t>, ScanError> word_values(std::span<const std::uint8_t> bytes);

/// An "invalid data" I/O error with the given text.
[[nodiscard]] types::IoError invalid(std::string text);

/// The salted MD5 password form: "$MD5$" and the lowercase hex digest of
/// salt + password.
[[nodiscard]] std::string md5_password(std::string_view salt, std::string_view password);

/// One control connection to a SANE daemon. Used by one thread at a time.
/// Dropping it closes the connection; EXIT is never sent.
class NetClient {
 public:
  /// Connects and sends INIT. Refused, reset or cut-off attempts are
  /// retried for `timeouts.retry_window`; then, or on any other connect
  /// failure, the result is HelperUnavailable. A non-Good INIT status is
  /// returned at once.
  [[nodiscard]] static std::expected<NetClient, ScanError> connect(const SocketAddr& addr, std::string user,
                                                                   std::string password,
                                                                   const Timeouts& timeouts = {});

  NetClient(NetClient&&) noexcept;
  NetClient& operator=(NetClient&&) noexcept;
  NetClient(const NetClient&) = delete;
  NetClient& operator=(const NetClient&) = delete;
  ~NetClient();

  /// The device list in wire order, null entries left out.
  std::expected<std::vector<types::DeviceInfo>, ScanError> get_devices();
  /// Opens a device, authorising when the server asks.
  std::expected<Opened, ScanError> open(std::string_view name);
  /// CLOSE or CANCEL with a handle; the one-word reply is read and ignored.
  std::expected<void, ScanError> simple_handle(std::int32_t procedure, std::int32_t handle);
  /// One slot per option number; null descriptors are empty slots.
  std::expected<std::vector<std::optional<types::OptionDescriptor>>, ScanError> get_option_descriptors(
      std::int32_t handle);
  /// Gets or sets one option: the value the server returns and its info word.
  std::expected<std::pair<types::OptValue, std::uint32_t>, ScanError> control_option(std::int32_t handle,
                                                                                      std::int32_t index,
                                                                                      std::int32_t action,
                                                                                      const types::OptValue& value,
                                                                                      std::int32_t size);
  std::expected<ScanParameters, ScanError> get_parameters(std::int32_t handle);
  std::expected<Started, ScanError> start(std::int32_t handle);
  /// Reads the image data channel of a started scan. The token is looked at
  /// once per record, before its length is read; once it is set, CANCEL is
  /// sent, later records are dropped and the result is Cancelled.
  std::expected<void, ScanError> read_data_stream(std::int32_t handle, std::uint16_t port,
                                                  const types::CancelToken& cancel, const RecordHandler& on_record);

  [[nodiscard]] const std::string& user() const;
  /// The daemon's address as connected.
  [[nodiscard]] const SocketAddr& peer() const;

 private:
  struct Impl;
  explicit NetClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace film_scanner::net
