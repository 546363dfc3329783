// The SANE client against Debian's saned with the test backend.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "film_scanner/net.hpp"
#include "film_scanner/scanner.hpp"
#include "sane_support.hpp"

namespace {

namespace net = film_scanner::net;
namespace types = film_scanner::types;
using net::NetClient;
using types::ScanError;

// Throws on failure because a function that returns a value can't use the ASSERT macros; gtest
// reports the exception as a failed test. A wrong password does not fail here, it only shows when
// a device is opened.
NetClient connect(const sane_test::Saned& d, const std::string& password) {
  auto c = NetClient::connect(d.addr(), d.user(), password);
  if (!c) {
    throw std::runtime_error(c.error().to_string());
  }
  return std::move(*c);
}

struct Pnm {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> samples;  // big-endian 16-bit on disk
};

// A binary 16-bit PPM as scanimage writes it.
Pnm parse_ppm16(const std::string& bytes) {
  // The token reader below shares this position by reference, so the calls must follow the header
  // order: magic, width, height, maximum value.
  std::size_t pos = 0;
  auto token = [&]() {
    // White space and comments may alternate, so after a comment the loop goes back to skipping
    // white space.
    for (;;) {
      // The cast matters: isspace is undefined for a negative char, which bytes of 0x80 and above
      // can be.
      while (pos < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[pos]))) {
        ++pos;
      }
      if (pos < bytes.size() && bytes[pos] == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') {
          ++pos;
        }
        continue;
      }
      break;
    }
    // At the end of the input the token is empty, which fails the comparisons and makes stoul
    // throw.
    const std::size_t start = pos;
    while (pos < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[pos]))) {
      ++pos;
    }
    return bytes.substr(start, pos - start);
  };
  Pnm out;
  if (token() != "P6") {
    throw std::runtime_error("not a PPM");
  }
  out.width = static_cast<std::uint32_t>(std::stoul(token()));
  out.height = static_cast<std::uint32_t>(std::stoul(token()));
  // A maximum of 65535 means two bytes per sample; the reading below depends on it.
  if (token() != "65535") {
    throw std::runtime_error("not 16-bit");
  }
  // Just one byte may be skipped, as the first sample may itself look like white space or a
  // comment sign.
  ++pos;  // the single white-space byte before the samples
  // Widened before multiplying, so the product is not computed in 32 bits.
  const std::size_t n = std::size_t{out.width} * out.height * 3;
  if (bytes.size() - pos < n * 2) {
    throw std::runtime_error("short PPM");
  }
  out.samples.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.samples[i] = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[pos + 2 * i]) << 8) |
                                                static_cast<unsigned char>(bytes[pos + 2 * i + 1]));
  }
  return out;
}

TEST(NetSaned, ConnectsAuthorisesListsAndOpens) {
  sane_test::Saned daemon;
  NetClient c = connect(daemon, daemon.password());
  auto devices = c.get_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().to_string();
  ASSERT_GE(devices->size(), 1U);
  // Only the first device is compared in full, since the backend may list more than one.
  EXPECT_EQ((*devices)[0], (types::DeviceInfo{"test:0", "Noname", "frontend-tester", "virtual device"}));
  auto opened = c.open("test:0");
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  // The daemon asked for the credentials: saned.users is in force.
  EXPECT_TRUE(opened->authorized);
  EXPECT_TRUE(c.simple_handle(net::PROC_CLOSE, opened->handle).has_value());
}

TEST(NetSaned, WrongPasswordIsDenied) {
  sane_test::Saned daemon;
  // Connecting succeeds even with the wrong password; the daemon asks for credentials at the open.
  NetClient c = connect(daemon, "not-the-password");
  auto opened = c.open("test:0");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), ScanError::sane(types::SaneStatus::AccessDenied, "opening scanner"));
  // The connection stays usable.
  EXPECT_TRUE(c.get_devices().has_value());
}

// Sets options by name, reloading the descriptors when the device asks.
class Options {
 public:
  // Reads the descriptors at once, so lookups work straight after construction. The client is held
  // by reference and must outlive this object.
  Options(NetClient& c, std::int32_t handle) : m_client(c), m_handle(handle) { reload(); }

  // Replaces the whole list. Indexes and sizes looked up before a reload may no longer apply,
  // which is why set and get look the name up on each call.
  void reload() {
    auto d = m_client.get_option_descriptors(m_handle);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    m_descs = std::move(*d);
  }
  // The position in the list is the option number sent to the server, so empty slots are skipped
  // but still counted. Returns -1 when no option has the name.
  std::int32_t index(const std::string& name) const {
    for (std::size_t i = 0; i < m_descs.size(); ++i) {
      if (m_descs[i] && m_descs[i]->name == name) {
        return static_cast<std::int32_t>(i);
      }
    }
    return -1;
  }
  // Sends the value with the size from the option's descriptor and returns the info bits, or 0 on
  // failure. The reload happens before returning, so the next call sees the new list.
  std::uint32_t set(const std::string& name, const types::OptValue& v) {
    const std::int32_t i = index(name);
    EXPECT_GE(i, 0) << name;
    auto r = m_client.control_option(m_handle, i, types::ACTION_SET_VALUE, v, m_descs[static_cast<std::size_t>(i)]->size);
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().to_string();
    if (r && (r->second & types::INFO_RELOAD_OPTIONS) != 0) {
      reload();
    }
    return r ? r->second : 0;
  }
  // Reading an option also sends a value: an empty one with the type and size from the descriptor,
  // which tells the server how much to return.
  types::OptValue get(const std::string& name) {
    const std::int32_t i = index(name);
    const auto& d = *m_descs[static_cast<std::size_t>(i)];
    auto r = m_client.control_option(m_handle, i, types::ACTION_GET_VALUE, types::empty_value(d.type, d.size), d.size);
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().to_string();
    return r ? r->first : types::OptValue{};
  }

 private:
  NetClient& m_client;
  std::int32_t m_handle;
  std::vector<std::optional<types::OptionDescriptor>> m_descs;
};

TEST(NetSaned, SixteenBitColourScanMatchesTheTestBackend) {
  sane_test::Saned daemon;
  NetClient c = connect(daemon, daemon.password());
  auto opened = c.open("test:0");
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  const std::int32_t h = opened->handle;
  Options opts(c, h);
  // The test backend rebuilds its option list after a mode change and
  // refuses further changes until it is read again.
  EXPECT_NE(opts.set("mode", types::StringValue{"Color"}) & types::INFO_RELOAD_OPTIONS, 0U);
  opts.set("depth", types::IntValue{{16}});
  opts.set("resolution", types::FixedValue{{100.0}});
  opts.set("test-picture", types::StringValue{"Color pattern"});
  opts.set("br-x", types::FixedValue{{40.0}});
  opts.set("br-y", types::FixedValue{{30.0}});
  EXPECT_EQ(opts.get("resolution"), types::OptValue(types::FixedValue{{100.0}}));
  EXPECT_EQ(opts.get("mode"), types::OptValue(types::StringValue{"Color"}));

  // Asked for after the last option is set, because resolution, depth and area decide the line
  // length and height.
  auto params = c.get_parameters(h);
  ASSERT_TRUE(params.has_value()) << params.error().to_string();
  auto layout = film_scanner::scanner::Layout::from_params(*params);
  ASSERT_TRUE(layout.has_value()) << layout.error().to_string();
  EXPECT_EQ(layout->depth, 16);
  EXPECT_EQ(layout->channels, 3);
  auto started = c.start(h);
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  film_scanner::scanner::Receiver rx(*params);
  std::vector<float> progress;
  // The token is never cancelled here, so the stream runs to its end. Records go straight to the
  // receiver, which decides when progress is worth reporting.
  auto read = c.read_data_stream(h, started->port, types::CancelToken{}, [&](std::span<const std::uint8_t> rec) {
    if (auto f = rx.append(rec)) {
      progress.push_back(*f);
    }
  });
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // Sent after a complete read as well, to finish the scan before the handle is started again
  // further down.
  ASSERT_TRUE(c.simple_handle(net::PROC_CANCEL, h).has_value());
  // The byte order comes from the START reply and not from the parameters, so the two replies are
  // combined here.
  auto img = layout->assemble(rx.bytes(), started->big_endian, 100U);
  ASSERT_TRUE(img.has_value()) << img.error().to_string();
  ASSERT_FALSE(progress.empty());
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i] - progress[i - 1], 0.005F);
  }
  // The test device announces its height, so a complete scan ends at the cap of 0.99.
  EXPECT_FLOAT_EQ(progress.back(), 0.99F);

  // The same scan straight from the backend, written by scanimage.
  int code = -1;
  // The arguments repeat the option values set above and the environment points at the daemon's
  // configuration, so both paths should scan the same picture.
  const std::string ppm = sane_test::run_capture(
      {"/usr/bin/scanimage", "-d", "test:0", "--mode", "Color", "--depth", "16", "--resolution", "100", "-x", "40",
       "-y", "30", "--test-picture", "Color pattern", "--format=pnm"},
      sane_test::sane_env({"SANE_CONFIG_DIR=" + daemon.config().string(), "PATH=/usr/bin:/bin"}), &code);
  ASSERT_EQ(code, 0);
  const Pnm ref = parse_ppm16(ppm);
  EXPECT_EQ(img->width, ref.width);
  EXPECT_EQ(img->height, ref.height);
  // The announced line count must agree with the real height, not just with the assembled image.
  EXPECT_EQ(static_cast<std::uint32_t>(params->lines), ref.height);
  ASSERT_EQ(img->samples.size(), ref.samples.size());
  EXPECT_TRUE(img->samples == ref.samples);
  // The pattern is not flat: a constant image would hide byte-order faults.
  EXPECT_NE(*std::min_element(img->samples.begin(), img->samples.end()),
            *std::max_element(img->samples.begin(), img->samples.end()));

  // After CANCEL the handle scans again.
  auto again = c.start(h);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  // The second scan is only counted: equal length shows that the handle delivers a full scan
  // again.
  std::size_t bytes = 0;
  ASSERT_TRUE(c.read_data_stream(h, again->port, types::CancelToken{},
                                 [&](std::span<const std::uint8_t> rec) { bytes += rec.size(); }));
  EXPECT_EQ(bytes, rx.bytes().size());
}

}  // namespace
