// The scanner session: the helper with its connection, and open devices.
#include "film_scanner/scanner.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "film_core/numeric.hpp"
#include "film_core/try.hpp"

namespace film_scanner::scanner {

namespace fs = std::filesystem;
using types::OptValue;
using types::SaneStatus;
using types::ScanErrorKind;

namespace {

// The descriptors' option text for a number: whole numbers without a
// decimal point, others as the shortest text that reads back the same.
std::string number_text(double v) {
  // Below 9.0e15 a double holds whole numbers exactly and the cast to 64 bits cannot overflow.
  // 300.0 gives "300" and 0.5 takes the other path; infinities and NaN are kept away from the
  // cast.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) {
    return std::to_string(static_cast<std::int64_t>(v));
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Words of a FIXED option are in fixed-point form and must be converted before printing; words of
// other types are plain integers.
std::string word_text(std::int32_t w, bool fixed) {
  return fixed ? number_text(types::fixed_to_double(w)) : std::to_string(w);
}

}  // namespace

// Lists the choices shown when a setting is refused. A range from 75 to 1200 becomes the single
// entry "75-1200", lists give one entry per choice, and an option without a constraint gives none.
std::vector<std::string> supported_values(const types::OptionDescriptor& d) {
  const bool fixed = d.type == types::TYPE_FIXED;
  std::vector<std::string> out;
  if (const auto* r = std::get_if<types::RangeConstraint>(&d.constraint)) {
    out.push_back(word_text(r->min, fixed) + "-" + word_text(r->max, fixed));
  } else if (const auto* wl = std::get_if<types::WordListConstraint>(&d.constraint)) {
    for (std::int32_t w : wl->words) {
      out.push_back(word_text(w, fixed));
    }
  } else if (const auto* sl = std::get_if<types::StringListConstraint>(&d.constraint)) {
    out = sl->texts;
  }
  return out;
}

namespace {

// The value in the descriptor's type, or none when the types don't match.
// Each value type maps to one option type; an Int also serves a FIXED option.
std::optional<OptValue> converted(const types::OptionDescriptor& d, const OptValue& v) {
  // Indexed by the position of the alternative in OptValue, so the order here must follow that
  // variant. The last entry matches no option type, which means a button value is never converted.
  static constexpr std::int32_t type_of[] = {types::TYPE_BOOL, types::TYPE_INT, types::TYPE_FIXED, types::TYPE_STRING,
                                             -1};
  if (d.type == type_of[v.index()]) {
    return v;
  }
  // Whole numbers are widened for a FIXED option, so 300 becomes 300.0. The other direction is
  // refused, as it could lose a fraction.
  if (const auto* iv = std::get_if<types::IntValue>(&v); iv != nullptr && d.type == types::TYPE_FIXED) {
    types::FixedValue f;
    for (std::int32_t w : iv->words) {
      f.values.push_back(static_cast<double>(w));
    }
    return f;
  }
  return std::nullopt;
}

// Compares in the raw word form, because that is how the descriptor holds its limits: a FIXED
// value has to become fixed-point words before it can be measured against them.
bool within_constraint(const types::OptionDescriptor& d, const OptValue& v) {
  const std::vector<std::int32_t> words = types::raw_words(v);
  if (const auto* r = std::get_if<types::RangeConstraint>(&d.constraint)) {
    return std::all_of(words.begin(), words.end(), [&](std::int32_t w) {
      if (w < r->min || w > r->max) {
        return false;
      }
      // The step counts from the minimum, not from zero. With a minimum of 50 and a step of 25,
      // 125 passes because 75 divides evenly, while 130 leaves 5 and fails. A step below 1 means
      // there is none.
      if (r->quant >= 1) {
        const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(w) - static_cast<std::uint32_t>(r->min));
        return offset % r->quant == 0;
      }
      return true;
    });
  }
  if (const auto* wl = std::get_if<types::WordListConstraint>(&d.constraint)) {
    return std::all_of(words.begin(), words.end(), [&](std::int32_t w) {
      return std::find(wl->words.begin(), wl->words.end(), w) != wl->words.end();
    });
  }
  // The text must equal one of the choices exactly, including case; a value that is not a string
  // fails.
  if (const auto* sl = std::get_if<types::StringListConstraint>(&d.constraint)) {
    const auto* s = std::get_if<types::StringValue>(&v);
    return s != nullptr && std::find(sl->texts.begin(), sl->texts.end(), s->text) != sl->texts.end();
  }
  return true;
}

}  // namespace

// The gate before a value is sent: first the type is fitted, then the constraint is checked on the
// fitted value. The result is what should be sent, as it may differ in type from the input.
std::optional<OptValue> checked_value(const types::OptionDescriptor& d, const OptValue& v) {
  auto typed = converted(d, v);
  if (!typed || !within_constraint(d, *typed)) {
    return std::nullopt;
  }
  return typed;
}

// Tells whether the device took the requested value. Two booleans or two strings are compared as
// such; other pairs are compared word by word from the start. A request without words, or fewer
// words read back than asked for, does not match.
bool read_back_matches(const OptValue& requested, const OptValue& read_back) {
  const auto* rb = std::get_if<types::BoolValue>(&requested);
  const auto* bb = std::get_if<types::BoolValue>(&read_back);
  if (rb != nullptr && bb != nullptr) {
    return rb->value == bb->value;
  }
  const auto* rs = std::get_if<types::StringValue>(&requested);
  const auto* bs = std::get_if<types::StringValue>(&read_back);
  if (rs != nullptr && bs != nullptr) {
    return rs->text == bs->text;
  }
  const auto want = types::raw_words(requested);
  const auto got = types::raw_words(read_back);
  // Extra words read back (a longer array) are not compared.
  return !want.empty() && got.size() >= want.size() && std::equal(want.begin(), want.end(), got.begin());
}

namespace {

// Gives a resolution as an unsigned whole number for the capability list. Negative values become 0
// rather than wrapping round to huge ones.
std::uint32_t resolution_value(std::int32_t w, bool fixed) {
  if (fixed) {
    const double v = types::fixed_to_double(w);
    return v < 0 ? 0U : film_core::numeric::sat_round<std::uint32_t>(v);
  }
  return w < 0 ? 0U : static_cast<std::uint32_t>(w);
}

}  // namespace

// Picks the errors for which with_restart tries a fresh helper: those of the connection, and two
// device statuses. Refused settings, rejected credentials and a cancel are not among them, so they
// reach the caller at once.
bool recoverable(const ScanError& e) {
  switch (e.kind) {
    case ScanErrorKind::HelperUnavailable:
    case ScanErrorKind::Protocol:
    case ScanErrorKind::Io: return true;
    case ScanErrorKind::Sane: return e.status == SaneStatus::Inval || e.status == SaneStatus::IoError;
    default: return false;
  }
}

// Folds protocol and I/O errors into the one kind that says the helper cannot be used, keeping
// their text. Other errors pass unchanged, so a device status still reaches the caller as such.
ScanError as_unavailable(ScanError e) {
  if (e.kind == ScanErrorKind::Protocol) {
    return ScanError::helper_unavailable(e.text);
  }
  if (e.kind == ScanErrorKind::Io) {
    return ScanError::helper_unavailable(e.io.text);
  }
  return e;
}

// Gathers what the device offers from the options with well-known names. An option that is
// missing, or has a constraint of another form than expected, leaves its field at the default.
types::Capabilities capabilities_of(const std::vector<std::optional<types::OptionDescriptor>>& options) {
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (options[i] && options[i]->name == name) {
        return i;
      }
    }
    return std::nullopt;
  };
  types::Capabilities caps;
  if (auto i = find("resolution")) {
    const auto& d = *options[*i];
    const bool fixed = d.type == types::TYPE_FIXED;
    if (const auto* r = std::get_if<types::RangeConstraint>(&d.constraint)) {
      // A range is stored as its two ends, and the flag below tells it from a list that happens to
      // hold two values. With 75 and 1200, the resolutions in between are allowed as well.
      caps.resolutions = {resolution_value(r->min, fixed), resolution_value(r->max, fixed)};
      caps.resolution_range = true;
    } else if (const auto* wl = std::get_if<types::WordListConstraint>(&d.constraint)) {
      for (std::int32_t w : wl->words) {
        caps.resolutions.push_back(resolution_value(w, fixed));
      }
    }
  }
  if (auto i = find("depth")) {
    const auto& d = *options[*i];
    if (const auto* wl = std::get_if<types::WordListConstraint>(&d.constraint)) {
      for (std::int32_t w : wl->words) {
        caps.depths.push_back(static_cast<std::uint32_t>(w));
      }
    } else if (const auto* r = std::get_if<types::RangeConstraint>(&d.constraint)) {
      // The counter is wider than the limits, so the loop also ends when the maximum is the
      // largest 32-bit value. A range from 8 to 10 gives 8, 9 and 10.
      for (std::int64_t v = r->min; v <= r->max; ++v) {
        caps.depths.push_back(static_cast<std::uint32_t>(v));
      }
    }
  }
  for (auto [option, list] : {std::pair{"mode", &caps.modes}, std::pair{"source", &caps.sources}}) {
    if (auto i = find(option)) {
      if (const auto* sl = std::get_if<types::StringListConstraint>(&options[*i]->constraint)) {
        *list = sl->texts;
      }
    }
  }
  for (auto [option, max] : {std::pair{"br-x", &caps.max_x}, std::pair{"br-y", &caps.max_y}}) {
    if (auto i = find(option)) {
      const auto& d = *options[*i];
      const bool fixed = d.type == types::TYPE_FIXED;
      auto value = [&](std::int32_t w) { return fixed ? types::fixed_to_double(w) : static_cast<double>(w); };
      if (const auto* r = std::get_if<types::RangeConstraint>(&d.constraint)) {
        *max = value(r->max);
      } else if (const auto* wl = std::get_if<types::WordListConstraint>(&d.constraint)) {
        // The largest entry is the limit. It starts at zero, so an empty list gives 0.
        double best = 0.0;
        for (std::int32_t w : wl->words) {
          best = std::max(best, value(w));
        }
        *max = best;
      }
    }
  }
  return caps;
}

// ---------------------------------------------------------------------------
// Scanner

struct Scanner::Impl {
  // The two paths and the timeouts are kept from start because restart_helper needs them to launch
  // and reach a new daemon.
  fs::path root;
  fs::path state;
  net::Timeouts timeouts;
  std::optional<helper::HelperProcess> helper;
  std::optional<net::NetClient> client_slot;

  ~Impl() {
    // Close the connection first (no EXIT), then stop the daemon.
    client_slot.reset();
    if (helper) {
      helper->stop();
    }
  }

  // Gives the current connection, provided the daemon still runs. The pointer is good until the
  // slot is reset or refilled, so callers ask again after steps that may replace it instead of
  // holding on to it.
  std::expected<net::NetClient*, ScanError> client() {
    if (!client_slot || !helper || !helper->running()) {
      return std::unexpected(ScanError::helper_unavailable("scanner helper is not running"));
    }
    return &*client_slot;
  }

  // Connects to the helper that is already running. The slot is replaced on success alone, so a
  // failure leaves an earlier client where it was.
  std::expected<void, ScanError> connect() {
    if (!helper) {
      return std::unexpected(ScanError::helper_unavailable("scanner helper is not running"));
    }
    FILM_TRY(c, net::NetClient::connect(helper->addr(), helper->user(), helper->password(), timeouts));
    client_slot = std::move(*c);
    return {};
  }

  // Replaces daemon and connection, in the order connection, old daemon, new daemon. Handles
  // opened before belong to the old daemon and are useless afterwards. If the new start fails, the
  // slot stays empty and client() reports the helper as unavailable.
  std::expected<void, ScanError> restart_helper() {
    client_slot.reset();
    if (helper) {
      helper->stop();
    }
    FILM_TRY(h, helper::HelperProcess::start(root, state));
    helper = std::move(*h);
    return connect();
  }

  // OPEN through the current client. A daemon that opens without asking for
  // the credentials is not running with our saned.users: refuse it.
  std::expected<std::int32_t, ScanError> open_handle(std::string_view name) {
    FILM_TRY(c, client());
    FILM_TRY(opened, (*c)->open(name));
    // The handle is closed before the refusal so that the device is not left open. The result of
    // the close is ignored, as the refusal is the error that matters.
    if (!opened->authorized) {
      (void)(*c)->simple_handle(net::PROC_CLOSE, opened->handle);
      return std::unexpected(ScanError::helper_unavailable("saned opened the scanner without asking for the credentials"));
    }
    return opened->handle;
  }

  // One try, then one helper restart and a second try on a recoverable error.
  template <class Request>
  auto with_restart(Request&& request) -> decltype(request()) {
    // The request runs up to twice, with a new connection the second time, so it has to fetch the
    // client itself on each call. A pointer captured outside would refer to the connection that
    // the restart dropped.
    auto first = request();
    if (first || !recoverable(first.error())) {
      return first;
    }
    if (auto restarted = restart_helper(); !restarted) {
      return std::unexpected(as_unavailable(restarted.error()));
    }
    // There is no third try. What fails now, if it is a protocol or I/O error, is reported as an
    // unavailable helper.
    auto second = request();
    if (!second) {
      return std::unexpected(as_unavailable(second.error()));
    }
    return second;
  }
};

// Devices keep a plain pointer to the Impl. As it is held by a unique_ptr, moving the Scanner does
// not move the Impl, but the Scanner must outlive the devices it opened.
Scanner::Scanner(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;
Scanner::~Scanner() = default;

// Creates the state directory, starts the helper and connects, in that order, since each step
// needs the one before. A directory that already exists is no error.
std::expected<Scanner, ScanError> Scanner::start(const fs::path& helper_root, const fs::path& state_dir,
                                                 const net::Timeouts& timeouts) {
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) {
    return std::unexpected(ScanError::io_error(types::IoError::from_errno(ec.value())));
  }
  FILM_TRY(h, helper::HelperProcess::start(helper_root, state_dir));
  auto impl = std::make_unique<Impl>();
  impl->root = helper_root;
  impl->state = state_dir;
  impl->timeouts = timeouts;
  impl->helper = std::move(*h);
  FILM_TRY_VOID(impl->connect());  // dropping impl stops the daemon
  return Scanner(std::move(impl));
}

std::expected<net::NetClient*, ScanError> Scanner::client() { return m_impl->client(); }
std::expected<void, ScanError> Scanner::connect() { return m_impl->connect(); }
std::expected<void, ScanError> Scanner::restart_helper() { return m_impl->restart_helper(); }
// start fills the helper before a Scanner exists and a restart replaces it in place, so there is
// one to refer to. It may have stopped, however.
const helper::HelperProcess& Scanner::helper() const { return *m_impl->helper; }

std::expected<std::vector<types::DeviceInfo>, ScanError> Scanner::devices() {
  return m_impl->with_restart([&]() -> std::expected<std::vector<types::DeviceInfo>, ScanError> {
    FILM_TRY(c, m_impl->client());
    return (*c)->get_devices();
  });
}

// Opens the device, with one restart if needed, and loads its options, without which no setting
// could be found. An error from that loading is returned as it is, without a restart.
std::expected<Device, ScanError> Scanner::open(std::string_view name) {
  FILM_TRY(handle, m_impl->with_restart([&] { return m_impl->open_handle(name); }));
  Device device(m_impl.get(), std::string(name), *handle);
  FILM_TRY_VOID(device.reload_options());  // dropping the device closes the handle
  return device;
}

// ---------------------------------------------------------------------------
// Device

Device::Device(Scanner::Impl* scanner, std::string name, std::int32_t handle)
    : m_scanner(scanner), m_name(std::move(name)), m_handle(handle) {}

Device::Device(Device&& o) noexcept
    : m_scanner(o.m_scanner),
      m_name(std::move(o.m_name)),
      m_handle(o.m_handle),
      m_options(std::move(o.m_options)),
      m_settings(std::move(o.m_settings)) {
  // Marks the source as empty, so that its destructor does not close the handle that now belongs
  // to the new object.
  o.m_scanner = nullptr;
}

Device::~Device() {
  if (m_scanner == nullptr) {
    return;
  }
  // Nothing is sent when the daemon is gone.
  if (auto c = m_scanner->client()) {
    (void)(*c)->simple_handle(net::PROC_CLOSE, m_handle);
  }
}

// The result is also the option's number on the wire. Empty slots are passed over but still
// counted.
std::optional<std::size_t> Device::find(std::string_view name) const {
  for (std::size_t i = 0; i < m_options.size(); ++i) {
    if (m_options[i] && m_options[i]->name == name) {
      return i;
    }
  }
  return std::nullopt;
}

// Replaces the whole list, so references into m_options are invalid afterwards. On a failure the
// old list stays.
std::expected<void, ScanError> Device::reload_options() {
  FILM_TRY(c, m_scanner->client());
  FILM_TRY(d, (*c)->get_option_descriptors(m_handle));
  m_options = std::move(*d);
  return {};
}

// Sets one option and believes it only after reading it back: find the option, check that it can
// be set, fit the value, send it, read it again and compare. The text is the form of the value
// used in refusals and in the stored setting.
std::expected<void, ScanError> Device::set_checked(std::string_view name, std::string value_text, OptValue value) {
  const auto slot = find(name);
  if (!slot) {
    return std::unexpected(ScanError::unsupported(std::string(name), value_text, {}));
  }
  // Copy: a reload below replaces the descriptor list.
  const types::OptionDescriptor desc = *m_options[*slot];
  const auto index = static_cast<std::int32_t>(*slot);
  auto refuse = [&] { return std::unexpected(ScanError::unsupported(std::string(name), value_text, supported_values(desc))); };
  // The option must be settable by software and active at the moment. Comparing the two masked
  // bits with the first alone demands that one is set and the other clear.
  if ((desc.cap & (types::CAP_SOFT_SELECT | types::CAP_INACTIVE)) != types::CAP_SOFT_SELECT) {
    return refuse();
  }
  auto typed = checked_value(desc, value);
  if (!typed) {
    return refuse();
  }
  FILM_TRY(c, m_scanner->client());
  FILM_TRY(set, (*c)->control_option(m_handle, index, types::ACTION_SET_VALUE, *typed, desc.size));
  // Done before the inexact check, so that the descriptors are up to date even when the value is
  // then refused.
  if ((set->second & types::INFO_RELOAD_OPTIONS) != 0) {
    if (auto ok = reload_options(); !ok) {
      return ok;
    }
  }
  // The device took a nearby value instead of the one asked for. This counts as a refusal and is
  // not recorded, although the device keeps the value it chose.
  if ((set->second & types::INFO_INEXACT) != 0) {
    return refuse();
  }
  c = m_scanner->client();
  if (!c) {
    return std::unexpected(c.error());
  }
  // The size and type come from the copied descriptor, and the empty value is the placeholder that
  // the request has to carry.
  FILM_TRY(back, (*c)->control_option(m_handle, index, types::ACTION_GET_VALUE,
                                      types::empty_value(desc.type, desc.size), desc.size));
  if (!read_back_matches(*typed, back->first)) {
    return refuse();
  }
  // Recorded after the read-back has matched, so m_settings holds confirmed values and recover can
  // replay them.
  Setting entry{std::string(name), std::move(value_text), std::move(*typed)};
  // There is one entry per option. A repeated setting is replaced in place, so the order of first
  // use is kept, and recover follows that order.
  auto it = std::find_if(m_settings.begin(), m_settings.end(), [&](const Setting& s) { return s.name == entry.name; });
  if (it != m_settings.end()) {
    *it = std::move(entry);
  } else {
    m_settings.push_back(std::move(entry));
  }
  return {};
}

// Sets source, mode, depth and resolution one after the other. The first refusal ends it, and
// settings made before that stay in force on the device.
std::expected<void, ScanError> Device::apply(const types::ScanSettings& s) {
  if (s.source) {
    if (auto ok = set_checked("source", *s.source, types::StringValue{*s.source}); !ok) {
      return ok;
    }
  }
  const std::string mode = s.gray ? "Gray" : "Color";
  if (auto ok = set_checked("mode", mode, types::StringValue{mode}); !ok) {
    return ok;
  }
  // The cap keeps the cast from turning negative: a depth of 4000000000 becomes 2147483647, which
  // is then left to the option's constraint.
  if (auto ok = set_checked("depth", std::to_string(s.depth),
                            types::IntValue{{static_cast<std::int32_t>(std::min<std::uint32_t>(s.depth, INT32_MAX))}});
      !ok) {
    return ok;
  }
  // Looked up at this point because the settings above may have reloaded the descriptors. If the
  // option is missing, the integer form is used and set_checked reports it.
  const auto res = find("resolution");
  const bool fixed = res && m_options[*res]->type == types::TYPE_FIXED;
  OptValue dpi = fixed ? OptValue(types::FixedValue{{static_cast<double>(s.dpi)}})
                       : OptValue(types::IntValue{{static_cast<std::int32_t>(std::min<std::uint32_t>(s.dpi, INT32_MAX))}});
  return set_checked("resolution", std::to_string(s.dpi), std::move(dpi));
}

types::Capabilities Device::capabilities() const { return capabilities_of(m_options); }

// Runs one scan: read resolution and parameters, start, collect the records, end the cycle and
// assemble the image. On a broken connection it also tries to bring the device back, so that a
// later scan can work, but it does not repeat this one.
std::expected<types::ScanImage, ScanError> Device::scan(const types::CancelToken& cancel,
                                                        const std::function<void(float)>& progress) {
  auto report = [&](float f) {
    if (progress) {
      progress(f);
    }
  };
  // Checked before any request, so a scan cancelled beforehand does not touch the device.
  if (cancel.is_cancelled()) {
    return std::unexpected(ScanError::cancelled());
  }
  // The resolution the scan runs at, when it can be read.
  std::optional<std::uint32_t> dpi;
  if (auto i = find("resolution")) {
    const auto& d = *m_options[*i];
    // Failures here are passed over, because the image can be made without a resolution. If the
    // connection has broken, the next request reports it.
    if (auto c = m_scanner->client()) {
      auto got = (*c)->control_option(m_handle, static_cast<std::int32_t>(*i), types::ACTION_GET_VALUE,
                                      types::empty_value(d.type, d.size), d.size);
      if (got) {
        if (const auto* iv = std::get_if<types::IntValue>(&got->first); iv != nullptr && !iv->words.empty()) {
          dpi = resolution_value(iv->words[0], false);
        } else if (const auto* fv = std::get_if<types::FixedValue>(&got->first); fv != nullptr && !fv->values.empty()) {
          dpi = fv->values[0] < 0 ? 0U : film_core::numeric::sat_round<std::uint32_t>(fv->values[0]);
        }
      }
    }
  }
  FILM_TRY(c, m_scanner->client());
  FILM_TRY(params, (*c)->get_parameters(m_handle));
  // Worked out before the scan starts, so parameters that the layout cannot handle are refused
  // before the device begins.
  FILM_TRY(layout, Layout::from_params(*params));
  report(0.0F);
  FILM_TRY(started, (*c)->start(m_handle));
  Receiver rx(*params);
  c = m_scanner->client();
  if (!c) {
    return std::unexpected(c.error());
  }
  auto read = (*c)->read_data_stream(m_handle, started->port, cancel, [&](std::span<const std::uint8_t> record) {
    if (auto f = rx.append(record)) {
      report(*f);
    }
  });
  std::optional<ScanError> failure;
  // Tells the two kinds of failure apart: one from the data stream leaves the scan cycle open,
  // whereas one from ending the cycle comes after CANCEL has been tried.
  bool from_channel = false;
  if (!read) {
    failure = read.error();
    from_channel = true;
  } else {
    // CANCEL ends the scan cycle on the server.
    auto done = m_scanner->client();
    auto ended = done ? (*done)->simple_handle(net::PROC_CANCEL, m_handle)
                      : std::expected<void, ScanError>(std::unexpected(done.error()));
    if (!ended) {
      failure = ended.error();
    }
  }
  if (!failure) {
    std::vector<std::uint8_t> bytes = rx.take();
    // The sample order comes from start and not from this machine. An error in assembling returns
    // directly, as the scan cycle has already ended by then.
    FILM_TRY(img, layout->assemble(bytes, started->big_endian, dpi));
    report(1.0F);
    return img;
  }
  // These kinds mean that the connection or the helper can no longer be relied on. The others,
  // such as a paper or device error, leave both usable.
  const bool broken = failure->kind == ScanErrorKind::HelperUnavailable || failure->kind == ScanErrorKind::Protocol ||
                      failure->kind == ScanErrorKind::Io;
  // The connection still works, so CANCEL is sent to end the cycle that the stream error left
  // open. Its result is ignored in favour of the first error.
  if (from_channel && !broken) {
    if (auto again = m_scanner->client()) {
      (void)(*again)->simple_handle(net::PROC_CANCEL, m_handle);
    }
  }
  if (broken) {
    (void)recover();
  }
  // A cancel hides whatever error it ran into, so the user who stopped the scan is not told of a
  // failure. It is checked after the recovery, so the device has been looked after either way.
  if (cancel.is_cancelled()) {
    return std::unexpected(ScanError::cancelled());
  }
  return std::unexpected(as_unavailable(*failure));
}

// Brings the device back after a broken connection: a new connection, a new handle, fresh options
// and then the recorded settings. It changes this object in place, so the caller's Device remains
// usable if all steps succeed.
std::expected<void, ScanError> Device::recover() {
  Scanner::Impl& s = *m_scanner;
  s.client_slot.reset();
  bool connected = false;
  // A daemon that still runs gets a new connection first, which is cheaper than a restart. The
  // restart follows if that fails, and it connects by itself.
  if (s.helper && s.helper->running()) {
    connected = s.connect().has_value();
  }
  if (!connected) {
    if (auto ok = s.restart_helper(); !ok) {
      return ok;
    }
  }
  FILM_TRY(handle, s.open_handle(m_name));
  // The old handle died with its connection.
  m_handle = *handle;
  // The options must be loaded before the settings are replayed, since set_checked looks them up
  // by name.
  if (auto ok = reload_options(); !ok) {
    return ok;
  }
  // The list is moved aside because set_checked adds each confirmed setting to m_settings again,
  // which would disturb a loop running over it. The first setting that fails ends the replay, and
  // the ones behind it are no longer recorded.
  std::vector<Setting> previous = std::move(m_settings);
  m_settings.clear();
  for (auto& entry : previous) {
    if (auto ok = set_checked(entry.name, std::move(entry.value_text), std::move(entry.value)); !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace film_scanner::scanner
