/*
 * Speaks the SANE network protocol as a client over one control connection. A request is built in
 * a wire buffer, sent through rpc and answered by a reply that must be read to its last word,
 * since replies are not framed and the next one starts where the last reader stopped. Open,
 * control_option and start can be interrupted by an authorisation exchange, which
 * with_authorization runs before reading the real reply. connect comes first, open gives the
 * handle that later calls name, and start gives the port from which read_data_stream fetches the
 * image over a second connection.
 */
#include "film_scanner/net.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "film_core/try.hpp"
#include "film_scanner/wire.hpp"
#include "socket.hpp"

// Passes the error of a std::expected<T, IoError or ScanError> on as a
// ScanError, else binds its value.
#define SANE_TRY(var, expr)                    \
  FILM_TRY_AS(as_scan, var##_res, expr);       \
  auto var = std::move(*var##_res)

#define SANE_TRY_VOID(expr) FILM_TRY_VOID_AS(as_scan, expr)

namespace film_scanner::net {

using types::IoError;
using types::IoKind;
using types::OptValue;
using types::SaneStatus;

namespace {

// The two overloads let the macros above take results that fail with either error type, so wire
// calls and calls that already return ScanError can be mixed in one function.
ScanError as_scan(const IoError& e) { return ScanError::io_error(e); }
ScanError as_scan(const ScanError& e) { return e; }

// Used by connect to decide whether another attempt is worthwhile. The kinds listed can occur
// while a daemon is still coming up; the others, a timeout for instance, end the connecting at
// once.
bool retryable(IoKind k) {
  switch (k) {
    case IoKind::ConnectionRefused:
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
    case IoKind::BrokenPipe:
    case IoKind::InvalidInput:
    case IoKind::UnexpectedEof: return true;
    default: return false;
  }
}

// Option sizes beyond this are not values a device can hold; refusing them
// keeps a bad descriptor from sizing a huge request.
constexpr std::int32_t MAX_OPTION_SIZE = 16 << 20;

}  // namespace

std::string SocketAddr::to_string() const {
  return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

// Decodes an option value, which travels as big-endian words. The bytes 00 00 01 2C give one word,
// 300; six bytes are refused as a broken word, and no bytes give an empty list.
std::expected<std::vector<std::int32_t>, ScanError> word_values(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) {
    return std::unexpected(ScanError::protocol("word option value has invalid size"));
  }
  std::vector<std::int32_t> out;
  out.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    // Each byte is widened to unsigned before the shift, because a top byte of 0x80 or more would
    // otherwise be shifted into the sign bit of an int. FF FF FF FE becomes 0xFFFFFFFE and then
    // -2.
    const std::uint32_t u = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                            (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    out.push_back(static_cast<std::int32_t>(u));
  }
  return out;
}

IoError invalid(std::string text) { return IoError::invalid_data(std::move(text)); }

// Builds the answer to a salted challenge: the marker followed by the MD5 digest of salt and
// password, in that order, as 32 lower-case hex digits. Swapping the two inputs would give a
// digest the server does not expect.
std::string md5_password(std::string_view salt, std::string_view password) {
  std::string input;
  // Reserving the full length keeps the text in one buffer while it grows, and that is the buffer
  // wiped below.
  input.reserve(salt.size() + password.size());
  input.append(salt);
  input.append(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
  // The salted input holds the password: do not leave it in freed memory.
  OPENSSL_cleanse(input.data(), input.size());
  std::string out = "$MD5$";
  for (unsigned int i = 0; i < len; ++i) {
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

// The state of one control connection. It lives behind a pointer, so its address, and the reader's
// with its buffered bytes, stay put when a NetClient is moved.
struct NetClient::Impl {
  // Must be declared before the reader: members are initialised in declaration order, and the
  // reader is built from this descriptor's number.
  detail::Fd fd;
  detail::SocketReader reader;
  std::string user;
  std::string password;
  SocketAddr peer;
  Timeouts timeouts;
  // The first failed write, kept for the rest of the connection's life. Read failures are
  // remembered by the reader itself, so rpc has two places to look.
  std::optional<IoError> write_failure;

  Impl(detail::Fd f, std::string u, std::string p, SocketAddr a, Timeouts t)
      : fd(std::move(f)), reader(fd.get(), 64 * 1024, true), user(std::move(u)), password(std::move(p)), peer(a), timeouts(t) {}

  // Once a read or a write on the connection has failed, where the next
  // reply starts is unknown: a late answer to the failed request would be
  // taken for the answer to the next one. Such a connection takes no more
  // requests; each fails at once with the error that broke it.
  std::expected<void, IoError> rpc(const wire::Buffer& request) {
    if (const auto& failed = reader.failure()) {
      return std::unexpected(*failed);
    }
    if (write_failure) {
      return std::unexpected(*write_failure);
    }
    // A failed write may have sent part of the request, so the error is stored as well as
    // returned, and later calls stop at the check above.
    auto sent = detail::write_all(fd.get(), request);
    if (!sent) {
      write_failure = sent.error();
    }
    return sent;
  }

  // Takes one word from the reply and converts it. A code that sane_status_from does not know
  // becomes an error here, which leaves the rest of that reply unread.
  std::expected<SaneStatus, ScanError> status() {
    SANE_TRY(code, wire::get_word(reader));
    return types::sane_status_from(code);
  }

  std::expected<void, ScanError> authorize(const std::string& resource);
  std::expected<void, ScanError> refuse_authorization(const std::string& resource);

  // Reads a reply with `read`, which returns (reply, resource); runs the
  // authorisation step while the server asks for it.
  template <class Read>
  auto with_authorization(Read&& read, bool* authorized = nullptr) -> decltype(read()) {
    // Set once a request for authorisation without the salted marker has been answered. From then
    // on a reply that asks for nothing more still counts as rejected, even if its status is good.
    bool refused = false;
    // In the usual case round 0 reads a reply that names a resource and answers it, and round 1
    // reads the real reply and returns it. A server that asks for nothing is done in round 0.
    for (int round = 0;; ++round) {
      auto reply = read();
      if (!reply) {
        return reply;
      }
      // The resource is the last field of these replies, and its presence means that the fields
      // before it are not yet the real answer. The status inside the reply is left for the caller
      // to judge.
      const std::optional<std::string>& resource = reply->second;
      if (!resource) {
        if (refused) {
          return std::unexpected(ScanError::auth_rejected());
        }
        return reply;
      }
      // Records that the server asked at all, whatever the outcome. open passes the flag on so
      // that its caller can tell a server that checks credentials from one that does not.
      if (authorized != nullptr) {
        *authorized = true;
      }
      const bool md5 = resource->find("$MD5$") != std::string::npos;
      // After one refusal the password hash is no longer offered, even if the next request carries
      // a salt.
      FILM_TRY(sent, md5 && !refused ? authorize(*resource) : refuse_authorization(*resource));
      if (!md5) {
        refused = true;
      }
      // A second request for authorisation means the first answer was not accepted. Giving up here
      // bounds the loop to two rounds against a server that keeps asking.
      if (round == 1) {
        return std::unexpected(ScanError::auth_rejected());
      }
    }
  }
};

// Answers a challenge with the salted hash. The caller has already found the marker in the
// resource; without it the position below would be meaningless.
std::expected<void, ScanError> NetClient::Impl::authorize(const std::string& resource) {
  const std::size_t at = resource.find("$MD5$");
  // The marker is five characters long and the salt is everything behind it: for "net$MD5$ab12"
  // the marker is at 3 and the salt is "ab12".
  const std::string salt = resource.substr(at + 5);
  std::string hashed = md5_password(salt, password);
  wire::Buffer req;
  wire::put_word(req, PROC_AUTHORIZE);
  // The resource goes back complete, with marker and salt, so the server can match the answer to
  // its challenge.
  SANE_TRY_VOID(wire::put_string(req, resource));
  SANE_TRY_VOID(wire::put_string(req, user));
  SANE_TRY_VOID(wire::put_string(req, hashed));
  SANE_TRY_VOID(rpc(req));
  // The acknowledgement has to be consumed, or its word would be taken for the status of the reply
  // that follows. Its value is not judged, because the outcome shows in that next reply.
  SANE_TRY(ignored, wire::get_word(reader));
  (void)ignored;
  return {};
}

// A request without the salted form would carry the password in the clear:
// answer it with no password so the conversation stays in step, and count
// it as rejected.
std::expected<void, ScanError> NetClient::Impl::refuse_authorization(const std::string& resource) {
  wire::Buffer req;
  wire::put_word(req, PROC_AUTHORIZE);
  SANE_TRY_VOID(wire::put_string(req, resource));
  SANE_TRY_VOID(wire::put_string(req, user));
  // The absent string fills the password's place, so the request keeps its four fields.
  SANE_TRY_VOID(wire::put_string(req, std::nullopt));
  SANE_TRY_VOID(rpc(req));
  SANE_TRY(ignored, wire::get_word(reader));
  (void)ignored;
  return {};
}

NetClient::NetClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
NetClient::NetClient(NetClient&&) noexcept = default;
NetClient& NetClient::operator=(NetClient&&) noexcept = default;
// A moved-from client has no Impl and nothing to wipe. Otherwise the password is overwritten
// before the string's memory is released with the Impl.
NetClient::~NetClient() {
  if (m_impl) {
    OPENSSL_cleanse(m_impl->password.data(), m_impl->password.size());
  }
}

// This and peer() need a client that has not been moved from. The references stay valid as long as
// the connection's Impl lives.
const std::string& NetClient::user() const { return m_impl->user; }
const SocketAddr& NetClient::peer() const { return m_impl->peer; }

// Tries until the session is initialised, a non-retryable error occurs or the retry window has
// passed. The deadline is checked after a failure, so even a window of zero gets one attempt.
std::expected<NetClient, ScanError> NetClient::connect(const SocketAddr& addr, std::string user, std::string password,
                                                       const Timeouts& timeouts) {
  // The steady clock keeps a change of the system time from stretching or cutting the window.
  const auto deadline = std::chrono::steady_clock::now() + timeouts.retry_window;
  for (;;) {
    // One attempt: connect, configure, INIT. I/O errors come back as
    // IoError for the retry decision; a bad INIT status as ScanError.
    auto attempt = [&]() -> std::expected<std::expected<NetClient, ScanError>, IoError> {
      FILM_TRY(fd, detail::connect_tcp(addr, timeouts.connect));
      FILM_TRY_VOID(detail::set_recv_timeout(fd->get(), timeouts.receive));
      FILM_TRY_VOID(detail::set_nodelay(fd->get()));
      // User and password are copied, not moved, because a later attempt needs them again. A
      // failed attempt drops its Impl and starts over with a new connection.
      auto impl = std::make_unique<Impl>(std::move(*fd), user, password, addr, timeouts);
      wire::Buffer req;
      wire::put_word(req, PROC_INIT);
      wire::put_word(req, VERSION_CODE);
      FILM_TRY_VOID(wire::put_string(req, impl->user));
      FILM_TRY_VOID(impl->rpc(req));
      FILM_TRY(code, wire::get_word(impl->reader));
      // Nothing compares the version, but the word must be read so that the next reply starts in
      // the right place.
      FILM_TRY(version, wire::get_word(impl->reader));
      auto status = types::sane_status_from(*code);
      if (!status) {
        return std::expected<NetClient, ScanError>(std::unexpected(status.error()));
      }
      if (*status != SaneStatus::Good) {
        return std::expected<NetClient, ScanError>(
            std::unexpected(ScanError::sane(*status, "initializing network session")));
      }
      return std::expected<NetClient, ScanError>(NetClient(std::move(impl)));
    };
    auto result = attempt();
    if (result) {
      return std::move(*result);
    }
    const IoError& err = result.error();
    // The check comes before the pause, so the last attempt can begin after the deadline. With a
    // window of 1000 ms and a pause of 200 ms, a failure at 990 ms still leads to a try at about
    // 1190 ms.
    if (retryable(err.kind) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(timeouts.retry_pause);
      continue;
    }
    return std::unexpected(ScanError::helper_unavailable(err.text));
  }
}

std::expected<std::vector<types::DeviceInfo>, ScanError> NetClient::get_devices() {
  Impl& c = *m_impl;
  wire::Buffer req;
  wire::put_word(req, PROC_GET_DEVICES);
  SANE_TRY_VOID(c.rpc(req));
  SANE_TRY(status, c.status());
  // Reads one list entry: a pointer word, then four strings if the entry is present. Absent
  // strings become empty ones, so callers need not tell the two apart.
  auto read_device = [](wire::Reader& r) -> std::expected<std::optional<types::DeviceInfo>, IoError> {
    FILM_TRY(present, wire::get_pointer(r));
    if (!*present) {
      return std::optional<types::DeviceInfo>{};
    }
    types::DeviceInfo d;
    for (std::string* field : {&d.name, &d.vendor, &d.model, &d.type}) {
      FILM_TRY(s, wire::get_string(r));
      *field = s->value_or(std::string{});
    }
    return std::optional<types::DeviceInfo>{std::move(d)};
  };
  SANE_TRY(entries, wire::get_array(c.reader, read_device));
  // The status is judged after the array has been read, because the array follows even a bad
  // status and would otherwise be taken for the next reply.
  if (status != SaneStatus::Good) {
    return std::unexpected(ScanError::sane(status, "listing devices"));
  }
  std::vector<types::DeviceInfo> out;
  for (auto& e : entries) {
    // Absent entries, such as the terminator of a null-ended list, yield no device.
    if (e) {
      out.push_back(std::move(*e));
    }
  }
  return out;
}

// Opens a device by name and returns its handle, together with whether the server asked for
// credentials. An open that needed none still succeeds here; refusing it is left to the caller.
std::expected<Opened, ScanError> NetClient::open(std::string_view name) {
  Impl& c = *m_impl;
  wire::Buffer req;
  wire::put_word(req, PROC_OPEN);
  SANE_TRY_VOID(wire::put_string(req, name));
  SANE_TRY_VOID(c.rpc(req));
  using Reply = std::pair<std::pair<SaneStatus, std::int32_t>, std::optional<std::string>>;
  // Called again after an authorisation step, so it must read one complete reply each time and
  // keep nothing between calls.
  auto read = [&]() -> std::expected<Reply, ScanError> {
    SANE_TRY(status, c.status());
    SANE_TRY(handle, wire::get_word(c.reader));
    SANE_TRY(resource, wire::get_string(c.reader));
    return Reply{{status, handle}, std::move(resource)};
  };
  bool authorized = false;
  SANE_TRY(reply, c.with_authorization(read, &authorized));
  if (reply.first.first != SaneStatus::Good) {
    return std::unexpected(ScanError::sane(reply.first.first, "opening scanner"));
  }
  return Opened{reply.first.second, authorized};
}

// For requests that name a handle and are answered by one word, such as CLOSE and CANCEL. The word
// is consumed but not judged: success means that the exchange worked, not that the device agreed.
std::expected<void, ScanError> NetClient::simple_handle(std::int32_t procedure, std::int32_t handle) {
  Impl& c = *m_impl;
  wire::Buffer req;
  wire::put_word(req, procedure);
  wire::put_word(req, handle);
  SANE_TRY_VOID(c.rpc(req));
  SANE_TRY(ignored, wire::get_word(c.reader));
  (void)ignored;
  return {};
}

namespace {

// Reads one option descriptor, field by field in wire order. An absent descriptor gives an empty
// optional and is not an error, so the caller can keep its slot.
std::expected<std::optional<types::OptionDescriptor>, IoError> read_descriptor(wire::Reader& r) {
  FILM_TRY(present, wire::get_pointer(r));
  if (!*present) {
    return std::optional<types::OptionDescriptor>{};
  }
  types::OptionDescriptor d;
  for (std::string* field : {&d.name, &d.title, &d.desc}) {
    FILM_TRY(s, wire::get_string(r));
    *field = s->value_or(std::string{});
  }
  FILM_TRY(type, wire::get_word(r));
  // Checked early because later code picks the value's encoding by this type. The protocol error
  // is turned into an IoError to fit the return type of the wire readers.
  if (*type < 0 || *type > types::TYPE_GROUP) {
    return std::unexpected(
        invalid(ScanError::protocol(fmt::format("unknown SANE option type {}", *type)).to_string()));
  }
  d.type = *type;
  for (std::int32_t* field : {&d.unit, &d.size, &d.cap}) {
    FILM_TRY(w, wire::get_word(r));
    *field = *w;
  }
  FILM_TRY(ctype, wire::get_word(r));
  // The tag tells which form follows: nothing, a range, a list of words or a list of strings. Each
  // branch must consume its form completely, or the next descriptor would start in the middle of
  // this one.
  switch (*ctype) {
    case 0: d.constraint = types::NoConstraint{}; break;
    case 1: {
      FILM_TRY(has, wire::get_pointer(r));
      // A range announced but absent carries no limits, so the option counts as unconstrained.
      if (!*has) {
        d.constraint = types::NoConstraint{};
        break;
      }
      types::RangeConstraint range;
      for (std::int32_t* field : {&range.min, &range.max, &range.quant}) {
        FILM_TRY(w, wire::get_word(r));
        *field = *w;
      }
      d.constraint = range;
      break;
    }
    case 2: {
      FILM_TRY(words, wire::get_array(r, [](wire::Reader& rr) { return wire::get_word(rr); }));
      // The first word is the list's own count.
      types::WordListConstraint list;
      // The words 3, 75, 150, 300 become the list 75, 150, 300. An empty array has no count to
      // skip, and begin() + 1 would then run past its end.
      if (!words->empty()) {
        list.words.assign(words->begin() + 1, words->end());
      }
      d.constraint = std::move(list);
      break;
    }
    case 3: {
      FILM_TRY(texts, wire::get_array(r, [](wire::Reader& rr) { return wire::get_string(rr); }));
      types::StringListConstraint list;
      for (auto& t : *texts) {
        // Null entries, including a terminator, are dropped, so the list holds real choices.
        if (t) {
          list.texts.push_back(std::move(*t));
        }
      }
      d.constraint = std::move(list);
      break;
    }
    // With an unknown tag the length of what follows is unknown too, so the rest of the reply
    // cannot be skipped.
    default: return std::unexpected(invalid(fmt::format("unknown constraint {}", *ctype)));
  }
  return std::optional<types::OptionDescriptor>{std::move(d)};
}

}  // namespace

// The position in the returned vector is the option index that control_option sends. Absent
// descriptors therefore stay as empty slots; removing them would shift the options behind them.
std::expected<std::vector<std::optional<types::OptionDescriptor>>, ScanError> NetClient::get_option_descriptors(
    std::int32_t handle) {
  Impl& c = *m_impl;
  wire::Buffer req;
  wire::put_word(req, PROC_GET_OPTION_DESCRIPTORS);
  wire::put_word(req, handle);
  SANE_TRY_VOID(c.rpc(req));
  SANE_TRY(count, wire::get_word(c.reader));
  if (count < 0) {
    return std::unexpected(ScanError::protocol("negative option descriptor count"));
  }
  std::vector<std::optional<types::OptionDescriptor>> out;
  // The vector grows as descriptors arrive and reserves nothing from the count, so a huge count
  // costs no memory until the data for it has been read.
  for (std::int32_t i = 0; i < count; ++i) {
    SANE_TRY(d, read_descriptor(c.reader));
    out.push_back(std::move(d));
  }
  return out;
}

// Sends one option request and returns the value and info flags from the reply. The request
// carries a value block of exactly the option's size whatever the action, so a read also needs a
// value of the right type as a placeholder.
std::expected<std::pair<OptValue, std::uint32_t>, ScanError> NetClient::control_option(std::int32_t handle,
                                                                                        std::int32_t index,
                                                                                        std::int32_t action,
                                                                                        const OptValue& value,
                                                                                        std::int32_t size) {
  Impl& c = *m_impl;
  std::int32_t use_size = size < 0 ? 0 : size;
  if (use_size > MAX_OPTION_SIZE) {
    return std::unexpected(ScanError::protocol(fmt::format("option size {} is too large", use_size)));
  }
  std::int32_t type = types::TYPE_BOOL;
  wire::Buffer bytes;
  if (const auto* b = std::get_if<types::BoolValue>(&value)) {
    type = types::TYPE_BOOL;
    wire::put_word(bytes, b->value ? 1 : 0);
  } else if (const auto* iv = std::get_if<types::IntValue>(&value)) {
    type = types::TYPE_INT;
    for (std::int32_t w : iv->words) {
      wire::put_word(bytes, w);
    }
  } else if (const auto* fv = std::get_if<types::FixedValue>(&value)) {
    type = types::TYPE_FIXED;
    for (double v : fv->values) {
      wire::put_word(bytes, types::fixed_from_double(v));
    }
  } else if (const auto* sv = std::get_if<types::StringValue>(&value)) {
    type = types::TYPE_STRING;
    bytes.insert(bytes.end(), sv->text.begin(), sv->text.end());
    // The closing NUL counts towards the size: "Gray" takes five bytes and does not fit an option
    // of size 4.
    bytes.push_back(0);
  } else {
    // What remains is a button, which has no value. The size is forced to zero, whatever the
    // descriptor says.
    type = types::TYPE_BUTTON;
    use_size = 0;
  }
  if (bytes.size() > static_cast<std::size_t>(use_size)) {
    return std::unexpected(ScanError::protocol(
        fmt::format("option value of {} bytes exceeds option size {}", bytes.size(), use_size)));
  }
  // Shorter values are padded with zeros to the option's size: "Gray" in an option of 20 bytes is
  // sent as five bytes and 15 zeros.
  bytes.resize(static_cast<std::size_t>(use_size), 0);
  // The count is in elements, not bytes: a string of size 20 has 20, and a word value of size 8
  // has 2.
  const std::int32_t count =
      type == types::TYPE_BUTTON ? 0 : (type == types::TYPE_STRING ? use_size : use_size / 4);

  wire::Buffer req;
  req.reserve(32 + bytes.size());
  wire::put_word(req, PROC_CONTROL_OPTION);
  wire::put_word(req, handle);
  wire::put_word(req, index);
  wire::put_word(req, action);
  wire::put_word(req, type);
  wire::put_word(req, use_size);
  wire::put_word(req, count);
  req.insert(req.end(), bytes.begin(), bytes.end());
  SANE_TRY_VOID(c.rpc(req));

  struct Body {
    SaneStatus status;
    std::uint32_t info;
    std::int32_t type;
    std::vector<std::uint8_t> value;
  };
  using Reply = std::pair<Body, std::optional<std::string>>;
  auto read = [&]() -> std::expected<Reply, ScanError> {
    SANE_TRY(status, c.status());
    SANE_TRY(info, wire::get_word(c.reader));
    SANE_TRY(vtype, wire::get_word(c.reader));
    // As unsigned, a negative type becomes a huge number, so one comparison refuses both ends.
    if (static_cast<std::uint32_t>(vtype) > static_cast<std::uint32_t>(types::TYPE_GROUP)) {
      return std::unexpected(ScanError::protocol(fmt::format("unknown SANE option type {}", vtype)));
    }
    SANE_TRY(vsize, wire::get_word(c.reader));
    (void)vsize;
    // This count, not the size word before it, gives the length of the data that follows.
    SANE_TRY(n, wire::get_word(c.reader));
    std::vector<std::uint8_t> raw;
    if (vtype != types::TYPE_BUTTON && vtype != types::TYPE_GROUP) {
      // Computed in 64 bits because four times the count can leave the 32-bit range: 0x40000000
      // words would be 4294967296 bytes, which is then refused.
      const std::int64_t nbytes = vtype == types::TYPE_STRING ? std::int64_t{n} : std::int64_t{n} * 4;
      if (nbytes < 0 || nbytes > std::int64_t{INT32_MAX}) {
        return std::unexpected(ScanError::io_error(invalid("negative option value size")));
      }
      SANE_TRY_VOID(wire::read_bytes(c.reader, static_cast<std::size_t>(nbytes), raw));
    }
    SANE_TRY(resource, wire::get_string(c.reader));
    return Reply{Body{status, static_cast<std::uint32_t>(info), vtype, std::move(raw)}, std::move(resource)};
  };
  SANE_TRY(reply, c.with_authorization(read));
  Body& body = reply.first;
  if (body.status != SaneStatus::Good) {
    return std::unexpected(ScanError::sane(body.status, "controlling scanner option"));
  }
  OptValue out;
  // Decoded by the type in the reply, not the type that was sent, so callers must be ready for
  // another alternative than the one they passed.
  switch (body.type) {
    case types::TYPE_BOOL: {
      SANE_TRY(words, word_values(body.value));
      out = types::BoolValue{!words.empty() && words[0] != 0};
      break;
    }
    case types::TYPE_INT: {
      SANE_TRY(words, word_values(body.value));
      out = types::IntValue{std::move(words)};
      break;
    }
    case types::TYPE_FIXED: {
      SANE_TRY(words, word_values(body.value));
      types::FixedValue f;
      f.values.reserve(words.size());
      for (std::int32_t w : words) {
        f.values.push_back(types::fixed_to_double(w));
      }
      out = std::move(f);
      break;
    }
    case types::TYPE_STRING: {
      // The text ends at the first NUL and the padding behind it is dropped, so "Gray" in a block
      // of 20 bytes comes back as four characters.
      const auto nul = std::find(body.value.begin(), body.value.end(), std::uint8_t{0});
      if (nul == body.value.end()) {
        return std::unexpected(ScanError::protocol("string option value has no NUL"));
      }
      std::string text(body.value.begin(), nul);
      if (auto ok = wire::check_utf8(text); !ok) {
        return std::unexpected(ScanError::protocol(ok.error()));
      }
      out = types::StringValue{std::move(text)};
      break;
    }
    default: out = types::ButtonValue{}; break;
  }
  return std::pair<OptValue, std::uint32_t>{std::move(out), body.info};
}

std::expected<ScanParameters, ScanError> NetClient::get_parameters(std::int32_t handle) {
  Impl& c = *m_impl;
  wire::Buffer req;
  wire::put_word(req, PROC_GET_PARAMETERS);
  wire::put_word(req, handle);
  SANE_TRY_VOID(c.rpc(req));
  SANE_TRY(status, c.status());
  std::int32_t w[6];
  // All six words are read before the status is judged, since they follow a failed status as well.
  for (std::int32_t& x : w) {
    SANE_TRY(v, wire::get_word(c.reader));
    x = v;
  }
  if (status != SaneStatus::Good) {
    return std::unexpected(ScanError::sane(status, "reading scan parameters"));
  }
  SANE_TRY(format, types::frame_from(w[0]));
  return ScanParameters{format, w[1] != 0, w[2], w[3], w[4], w[5]};
}

// Starts the scan and returns the data port and the byte order of the samples. read_data_stream
// has to be called with that port to fetch the image.
std::expected<Started, ScanError> NetClient::start(std::int32_t handle) {
  Impl& c = *m_impl;
  wire::Buffer req;
  wire::put_word(req, PROC_START);
  wire::put_word(req, handle);
  SANE_TRY_VOID(c.rpc(req));
  struct Body {
    SaneStatus status;
    std::int32_t port;
    std::int32_t order;
  };
  using Reply = std::pair<Body, std::optional<std::string>>;
  auto read = [&]() -> std::expected<Reply, ScanError> {
    SANE_TRY(status, c.status());
    SANE_TRY(port, wire::get_word(c.reader));
    SANE_TRY(order, wire::get_word(c.reader));
    SANE_TRY(resource, wire::get_string(c.reader));
    return Reply{Body{status, port, order}, std::move(resource)};
  };
  SANE_TRY(reply, c.with_authorization(read));
  const Body& body = reply.first;
  if (body.status != SaneStatus::Good) {
    return std::unexpected(ScanError::sane(body.status, "starting scan"));
  }
  // The byte order is judged after the status: the reply that asks for
  // authorisation, and a failed start, carry no meaningful order.
  if (body.order != BYTE_ORDER_LITTLE && body.order != BYTE_ORDER_BIG) {
    return std::unexpected(ScanError::protocol(
        fmt::format("unknown image byte order {:#x}", static_cast<std::uint32_t>(body.order))));
  }
  // The unsigned comparison refuses negative ports as well as those of 65536 and above, so the
  // narrowing below loses nothing.
  if (static_cast<std::uint32_t>(body.port) >= 65536U) {
    return std::unexpected(ScanError::protocol("invalid data port"));
  }
  return Started{static_cast<std::uint16_t>(body.port), body.order == BYTE_ORDER_BIG};
}

// Reads the image as records, each a big-endian length word and that many bytes, until the length
// word 0xFFFFFFFF announces a closing status byte. Returns success at the regular end of the data;
// records already handed on are not taken back on an error.
std::expected<void, ScanError> NetClient::read_data_stream(std::int32_t handle, std::uint16_t port,
                                                           const types::CancelToken& cancel,
                                                           const RecordHandler& on_record) {
  Impl& c = *m_impl;
  SocketAddr data_addr = c.peer;
  // The data connection goes to the host that the control connection actually reached, with the
  // port replaced by the one from start.
  SANE_TRY(control_peer, detail::peer_addr(c.fd.get()));
  data_addr.ip = control_peer.ip;
  data_addr.port = port;
  SANE_TRY(fd, detail::connect_tcp(data_addr, std::nullopt));
  SANE_TRY_VOID(detail::set_recv_timeout(fd.get(), c.timeouts.receive));
  detail::SocketReader reader(fd.get(), 256 * 1024);

  // Once set, records are still read, to reach the end of the stream, but are no longer handed on.
  bool cancel_sent = false;
  // After CANCEL the server may close the data connection at any point, so an end of file is then
  // the expected outcome. Before CANCEL the same end means lost data and stays an I/O error.
  auto read_failed = [&](const IoError& e) -> ScanError {
    if (cancel_sent && e.kind == IoKind::UnexpectedEof) {
      return ScanError::cancelled();
    }
    return ScanError::io_error(e);
  };
  std::vector<std::uint8_t> record;
  for (;;) {
    // The token is looked at between records, so a cancel waits for a blocked read to finish or
    // time out. The request goes over the control connection, which is free while the data flows
    // here.
    if (!cancel_sent && cancel.is_cancelled()) {
      SANE_TRY_VOID(simple_handle(PROC_CANCEL, handle));
      cancel_sent = true;
    }
    std::uint8_t len_bytes[4];
    if (auto ok = reader.read_exact(len_bytes); !ok) {
      return std::unexpected(read_failed(ok.error()));
    }
    const std::uint32_t len = (std::uint32_t{len_bytes[0]} << 24) | (std::uint32_t{len_bytes[1]} << 16) |
                              (std::uint32_t{len_bytes[2]} << 8) | std::uint32_t{len_bytes[3]};
    if (len == 0xFFFFFFFFU) {
      std::uint8_t code = 0;
      if (auto ok = reader.read_exact(std::span(&code, 1)); !ok) {
        // A stream that closes right after the end marker, without a status byte, has still
        // delivered its records and counts as complete.
        if (ok.error().kind == IoKind::UnexpectedEof) {
          if (cancel_sent) {
            return std::unexpected(ScanError::cancelled());
          }
          return {};
        }
        return std::unexpected(ScanError::io_error(ok.error()));
      }
      SANE_TRY(status, types::sane_status_from(code));
      // A cancel wins even over a good status, because records read after it were dropped and the
      // image would have gaps.
      if (cancel_sent || status == SaneStatus::Cancelled) {
        return std::unexpected(ScanError::cancelled());
      }
      if (status == SaneStatus::Good || status == SaneStatus::Eof) {
        return {};
      }
      return std::unexpected(ScanError::sane(status, "reading scan data"));
    }
    // The record grows with the bytes that arrive, never from the length
    // word alone.
    record.clear();
    if (auto ok = wire::read_bytes(reader, len, record); !ok) {
      return std::unexpected(read_failed(ok.error()));
    }
    // The handler is given the buffer that the next round clears and refills, so it must copy what
    // it wants to keep.
    if (!cancel_sent) {
      on_record(record);
    }
  }
}

}  // namespace film_scanner::net
