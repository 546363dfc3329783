#pragma once
/// The scanner library's face to the application. A `Scanner` owns the
/// private saned and the control connection to it; a `Device` is one open
/// scanner with checked settings, scanning with progress and cancel, and
/// reopening itself after a broken connection.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "film_scanner/helper.hpp"
#include "film_scanner/net.hpp"
#include "film_scanner/types.hpp"

namespace film_scanner::scanner {

using types::ScanError;

/// How the bytes of one scan are laid out, from its parameters.
struct Layout {
  std::uint32_t bytes_per_line = 0;   ///< bytes of one line on the wire, positive
  std::uint32_t pixels_per_line = 0;  ///< the image width, positive
  std::uint8_t channels = 3;          ///< 1 gray, 3 RGB
  std::uint8_t depth = 16;            ///< 8 or 16

  /// Single-pass gray or RGB frames of depth 8 or 16 with a consistent line
  /// size; anything else is refused.
  [[nodiscard]] static std::expected<Layout, ScanError> from_params(const net::ScanParameters& p);

  /// Complete lines of `bytes` as samples; a trailing partial line is
  /// dropped and padding at the end of each line skipped.
  [[nodiscard]] std::expected<types::ScanImage, ScanError> assemble(std::span<const std::uint8_t> bytes,
                                                                    bool big_endian,
                                                                    std::optional<std::uint32_t> dpi) const;
};

/// The receive buffer of one scan with its progress fraction.
class Receiver {
 public:
  /// Reserves lines x bytes per line (at most 1 GiB) when the height is known.
  explicit Receiver(const net::ScanParameters& p);

  /// Appends one record; returns the fraction to report when it rose by at
  /// least 0.005 since the last report. Stays at or below 0.99.
  std::optional<float> append(std::span<const std::uint8_t> record);

  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return m_bytes; }
  /// Hands the bytes over and leaves the buffer empty.
  [[nodiscard]] std::vector<std::uint8_t> take() { return std::move(m_bytes); }

 private:
  std::vector<std::uint8_t> m_bytes;
  std::uint64_t m_expected = 0;  ///< lines x bytes per line, 0 when unknown
  std::uint64_t m_bytes_per_line = 0;
  float m_last = 0.0F;
};

/// Protocol, I/O and helper failures (and Sane with Inval or IoError) are
/// worth a reconnect or a helper restart.
[[nodiscard]] bool recoverable(const ScanError& e);
/// Protocol and I/O errors read as the helper being unavailable, with the
/// same text; others are unchanged.
[[nodiscard]] ScanError as_unavailable(ScanError e);

/// What an option allows, as texts for an Unsupported error: "{min}-{max}"
/// of a range, the words of a list (fixed-point words in real units), the
/// texts of a string list.
[[nodiscard]] std::vector<std::string> supported_values(const types::OptionDescriptor& d);
/// The value in the option's type (an Int for a FIXED option becomes Fixed)
/// when it passes the option's constraint; none otherwise.
[[nodiscard]] std::optional<types::OptValue> checked_value(const types::OptionDescriptor& d,
                                                           const types::OptValue& v);
/// Whether a value read back after a set is the value requested.
[[nodiscard]] bool read_back_matches(const types::OptValue& requested, const types::OptValue& read_back);
/// What a device offers, from its option descriptors (the first slot of
/// each name counts).
[[nodiscard]] types::Capabilities capabilities_of(const std::vector<std::optional<types::OptionDescriptor>>& options);

class Device;

/// The running helper and the client connected to it. Used by one thread at
/// a time. Dropping it closes the connection (no EXIT) and stops the helper.
class Scanner {
 public:
  /// Creates the state folder, starts the helper and connects to it.
  [[nodiscard]] static std::expected<Scanner, ScanError> start(const std::filesystem::path& helper_root,
                                                               const std::filesystem::path& state_dir,
                                                               const net::Timeouts& timeouts = {});

  Scanner(Scanner&&) noexcept;
  Scanner& operator=(Scanner&&) noexcept;
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;
  ~Scanner();

  /// The connected client, or HelperUnavailable "scanner helper is not
  /// running" when there is none or the daemon has exited.
  [[nodiscard]] std::expected<net::NetClient*, ScanError> client();
  /// A new connection to the helper; the old one stays when this fails.
  std::expected<void, ScanError> connect();
  /// Drops the connection, stops the helper, starts a new one and connects.
  std::expected<void, ScanError> restart_helper();

  /// The device list, with one helper restart on a recoverable failure.
  std::expected<std::vector<types::DeviceInfo>, ScanError> devices();
  /// Opens a device and reads its options, with one helper restart on a
  /// recoverable failure. The device borrows this scanner: it must not
  /// outlive it.
  std::expected<Device, ScanError> open(std::string_view name);

  /// The running helper (its address, process id and log).
  [[nodiscard]] const helper::HelperProcess& helper() const;

 private:
  friend class Device;
  struct Impl;
  explicit Scanner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

/// One setting made through `Device::set_checked`.
struct Setting {
  std::string name;
  std::string value_text;
  types::OptValue value;
  friend bool operator==(const Setting&, const Setting&) = default;
};

/// One open SANE handle. Dropping it closes the handle when the daemon is
/// still there.
class Device {
 public:
  Device(Device&&) noexcept;
  Device& operator=(Device&&) = delete;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  /// Sets an option only after checking it against its descriptor, then
  /// reads it back; any refusal is Unsupported with what the device allows.
  std::expected<void, ScanError> set_checked(std::string_view name, std::string value_text, types::OptValue value);
  /// Source (when given), mode, depth and resolution, in that order.
  std::expected<void, ScanError> apply(const types::ScanSettings& settings);
  /// What the device offers, from its descriptors.
  [[nodiscard]] types::Capabilities capabilities() const;
  /// Reads the option descriptors again.
  std::expected<void, ScanError> reload_options();
  /// Scans one frame. `progress` gets 0, rising fractions up to 0.99, and 1
  /// once the image is assembled.
  std::expected<types::ScanImage, ScanError> scan(const types::CancelToken& cancel,
                                                  const std::function<void(float)>& progress);
  /// Reconnects (or restarts the helper), reopens the device and applies
  /// every setting again.
  std::expected<void, ScanError> recover();

  [[nodiscard]] const std::string& name() const { return m_name; }
  [[nodiscard]] std::int32_t handle() const { return m_handle; }
  [[nodiscard]] const std::vector<std::optional<types::OptionDescriptor>>& options() const { return m_options; }
  [[nodiscard]] const std::vector<Setting>& settings() const { return m_settings; }

 private:
  friend class Scanner;
  Device(Scanner::Impl* scanner, std::string name, std::int32_t handle);
  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const;

  Scanner::Impl* m_scanner;
  std::string m_name;
  std::int32_t m_handle = 0;
  std::vector<std::optional<types::OptionDescriptor>> m_options;
  std::vector<Setting> m_settings;
};

}  // namespace film_scanner::scanner
