// The SANE client against a scripted server: the exchanges, the faults and
// the peers the real daemon can't be made to produce.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "film_scanner/net.hpp"
#include "sane_support.hpp"

namespace {

namespace net = film_scanner::net;
namespace types = film_scanner::types;
using net::NetClient;
using sane_test::Listener;
using sane_test::Peer;
using sane_test::ScriptedServer;
using types::ScanError;
using types::ScanErrorKind;
using std::chrono::milliseconds;

// Short limits keep the failure tests fast. Tests that depend on one limit override it, so a
// change here should stay well above the pauses in the scripts that use the defaults.
net::Timeouts quick() {
  net::Timeouts t;
  t.connect = milliseconds(500);
  t.retry_window = milliseconds(500);
  t.receive = milliseconds(2000);
  return t;
}

// Connecting includes the INIT exchange, so a script used with this helper must answer INIT first.
// The password "bc" is the one that belongs to the expected hash in the authorisation tests.
NetClient connect_to(ScriptedServer& server, const net::Timeouts& t = quick()) {
  auto c = NetClient::connect(server.addr(), "user", "bc", t);
  if (!c) {
    throw std::runtime_error(c.error().to_string());
  }
  return std::move(*c);
}

// --- connecting -------------------------------------------------------------

TEST(NetConnect, RetriesWhileRefusedThenConnects) {
  // Nothing listens on this port until the thread below opens it, so the first attempts are
  // refused.
  const std::uint16_t port = sane_test::free_port();
  std::string failure;
  // Exceptions are caught inside the thread, because one that escaped would end the whole process.
  // The message is read only after the join, so the string needs no lock.
  std::thread late([&] {
    try {
      std::this_thread::sleep_for(milliseconds(400));
      Listener l(port);
      auto peer = l.accept();
      peer->serve_init();
      peer->word();  // hold the connection until the client closes it
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // The window must exceed the 400 ms before the listener appears, or the client would give up
  // first.
  net::Timeouts t = quick();
  t.retry_window = milliseconds(3000);
  {
    // The inner scope destroys the client before the join. Closing its connection is what ends the
    // peer's wait in word().
    auto c = NetClient::connect(net::SocketAddr::loopback(port), "user", "pw", t);
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
  }
  late.join();
  // This failure is the expected ending: the peer waited for another word and saw the connection
  // close instead.
  EXPECT_EQ(failure, "client closed or timed out");
}

TEST(NetConnect, GivesUpWhenRefusedBeyondTheWindow) {
  const std::uint16_t port = sane_test::free_port();
  auto c = NetClient::connect(net::SocketAddr::loopback(port), "user", "pw", quick());
  ASSERT_FALSE(c.has_value());
  // After 500 ms of refusals the refusal itself is reported, under the error kind for an
  // unavailable helper.
  EXPECT_EQ(c.error(), ScanError::helper_unavailable("Connection refused (os error 111)"));
}

TEST(NetConnect, ConnectTimeOutIsNotRetried) {
  // A listener with a full backlog leaves further connects hanging.
  Listener l(0, 0);
  auto filler = film_scanner::net::SocketAddr::loopback(l.port());
  // On Linux a backlog of 0 still queues one connection. This socket takes that place and must
  // stay open until the client's attempt is over.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(filler.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  net::Timeouts t = quick();
  // The attempt limit is far below the retry window, so a wrongly retried time-out would show up
  // as elapsed time.
  t.connect = milliseconds(300);
  t.retry_window = milliseconds(20000);
  const auto begin = std::chrono::steady_clock::now();
  auto c = NetClient::connect(filler, "user", "pw", t);
  const auto spent = std::chrono::steady_clock::now() - begin;
  ::close(fd);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), ScanError::helper_unavailable("connection timed out"));
  // A retry would have kept going for the whole 20 s window.
  EXPECT_LT(spent, std::chrono::seconds(10));
}

TEST(NetConnect, InitStatusIsNotRetried) {
  // The server accepts the connection and then answers INIT with status 11, AccessDenied. This is
  // a reply and not a refused connection, so the client must report it at once. The version word
  // still follows the failed status.
  ScriptedServer server([](Peer& p) {
    p.expect(net::PROC_INIT);
    EXPECT_EQ(p.word(), net::VERSION_CODE);
    EXPECT_EQ(p.string(), std::string("user"));
    p.put_word(11);
    p.put_word(net::VERSION_CODE);
  });
  auto c = NetClient::connect(server.addr(), "user", "pw", quick());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), ScanError::sane(types::SaneStatus::AccessDenied, "initializing network session"));
  EXPECT_EQ(server.failure(), "");
}

// A reply that comes after the receive time-out must not be read as the
// answer to a later request: the timed-out connection sends nothing more.
TEST(NetConnect, ControlReceiveTimeOutEndsTheConversation) {
  // Written on the server side and read by the test, hence atomic. It is declared before the
  // server so that it is destroyed after it.
  std::atomic<bool> late_reply_sent{false};
  ScriptedServer server([&](Peer& p) {
    p.serve_init();
    p.expect(net::PROC_GET_DEVICES);
    // Longer than the 200 ms receive limit set below, so the client gives up before the reply is
    // written.
    std::this_thread::sleep_for(milliseconds(700));
    p.put_word(0);  // the late reply: Good, no devices
    p.put_word(0);
    late_reply_sent = true;
    p.word();  // throws when the client closes without another request
  });
  net::Timeouts t = quick();
  t.receive = milliseconds(200);
  {
    NetClient c = connect_to(server, t);
    auto d = c.get_devices();
    ASSERT_FALSE(d.has_value());
    // Error 11 is what a Linux socket read returns when its receive time-out expires.
    EXPECT_EQ(d.error().to_string(), "I/O error: Resource temporarily unavailable (os error 11)");
    // The first failure sticks to the connection: later calls return the same text without sending
    // a request.
    auto params = c.get_parameters(0);
    ASSERT_FALSE(params.has_value());
    EXPECT_EQ(params.error().to_string(), d.error().to_string());
    EXPECT_EQ(c.simple_handle(net::PROC_CLOSE, 0).error().to_string(), d.error().to_string());
    // Waits up to 10 s for the late reply to be written. The call after the loop then has bytes it
    // could mistake for an answer, and must still return the first error.
    for (int i = 0; i < 1000 && !late_reply_sent; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(c.get_parameters(0).error().to_string(), d.error().to_string());
  }
  // The script's last read found a closed connection, which shows that no further request was sent
  // after the time-out.
  EXPECT_EQ(server.failure(), "client closed or timed out");
}

// --- authorisation -------------------------------------------------------------

// MD5("abc"): the salt "a" followed by the password "bc".
constexpr const char* kHashed = "$MD5$900150983cd24fb0d6963f7d28e17f72";

// An OPEN reply carries a status, a handle and a resource string. A resource that is not null is a
// challenge: the client sends AUTHORIZE and then reads a second OPEN reply, which holds the real
// handle.
TEST(NetAuth, OpenAnswersTheSaltedChallenge) {
  ScriptedServer server([](Peer& p) {
    p.serve_init();
    p.expect(net::PROC_OPEN);
    EXPECT_EQ(p.string(), std::string("test:0"));
    p.put_word(0);
    p.put_word(0);
    p.put_string("test$MD5$a");
    p.expect(net::PROC_AUTHORIZE);
    // The resource goes back exactly as received, with the marker and the salt still in it.
    EXPECT_EQ(p.string(), std::string("test$MD5$a"));
    EXPECT_EQ(p.string(), std::string("user"));
    EXPECT_EQ(p.string(), std::string(kHashed));
    // The first word acknowledges AUTHORIZE. The status, handle 7 and null resource after it are
    // the repeated OPEN reply.
    p.put_word(0);
    p.put_word(0);
    p.put_word(7);
    p.put_string(std::nullopt);
  });
  NetClient c = connect_to(server);
  auto h = c.open("test:0");
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_EQ(h->handle, 7);
  EXPECT_TRUE(h->authorized);
  EXPECT_EQ(server.failure(), "");
  // Checks the hash function on its own as well, with the salt as the first argument.
  EXPECT_EQ(net::md5_password("a", "bc"), kHashed);
}

TEST(NetAuth, AskingTwiceIsRejected) {
  ScriptedServer server([](Peer& p) {
    p.serve_init();
    p.expect(net::PROC_OPEN);
    p.string();
    // The word at the end of a round acknowledges AUTHORIZE, and the next round starts with
    // another OPEN reply that again holds a challenge. The client answers the second one too, then
    // reports rejection instead of waiting for a third reply.
    for (int round = 0; round < 2; ++round) {
      p.put_word(0);
      p.put_word(0);
      p.put_string("test$MD5$a");
      p.expect(net::PROC_AUTHORIZE);
      p.string();
      p.string();
      EXPECT_EQ(p.string(), std::string(kHashed));
      p.put_word(0);
    }
  });
  NetClient c = connect_to(server);
  auto h = c.open("test:0");
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error(), ScanError::auth_rejected());
  EXPECT_EQ(server.failure(), "");
}

// The resource has no MD5 marker, so an answer would expose the password in clear text. The client
// sends the user name with a null string in place of the password and leaves the decision to the
// server.
TEST(NetAuth, PlainChallengeNeverGetsThePassword) {
  ScriptedServer server([](Peer& p) {
    p.serve_init();
    p.expect(net::PROC_OPEN);
    p.string();
    p.put_word(0);
    p.put_word(0);
    p.put_string("test");
    p.expect(net::PROC_AUTHORIZE);
    EXPECT_EQ(p.string(), std::string("test"));
    EXPECT_EQ(p.string(), std::string("user"));
    EXPECT_EQ(p.string(), std::nullopt);
    // Acknowledges AUTHORIZE; the three values after it are a complete OPEN reply with the denied
    // status.
    p.put_word(0);
    p.put_word(static_cast<std::int32_t>(types::SaneStatus::AccessDenied));
    p.put_word(0);
    p.put_string(std::nullopt);
    // The conversation is still in step.
    p.expect(net::PROC_GET_DEVICES);
    p.put_word(0);
    p.put_word(0);
  });
  NetClient c = connect_to(server);
  auto h = c.open("test:0");
  ASSERT_FALSE(h.has_value());
  // A denial that follows a challenge is reported as rejected credentials and not as a plain
  // AccessDenied status.
  EXPECT_EQ(h.error(), ScanError::auth_rejected());
  auto d = c.get_devices();
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_TRUE(d->empty());
  EXPECT_EQ(server.failure(), "");
}

// --- procedures -------------------------------------------------------------

TEST(NetProcedures, FailedRepliesLeaveTheConnectionInStep) {
  // A failed reply still carries its full payload after the status, and the client has to read it.
  // One word left behind would be taken for the status of the next reply, so the successful calls
  // at the end prove that the failed ones were consumed whole.
  ScriptedServer server([](Peer& p) {
    p.serve_init();
    p.expect(net::PROC_GET_DEVICES);
    p.put_word(static_cast<std::int32_t>(types::SaneStatus::IoError));
    // The empty device array of the failed reply.
    p.put_word(0);
    p.expect(net::PROC_OPEN);
    p.string();
    p.put_word(static_cast<std::int32_t>(types::SaneStatus::DeviceBusy));
    p.put_word(0);
    p.put_string(std::nullopt);
    p.expect(net::PROC_GET_PARAMETERS);
    EXPECT_EQ(p.word(), 3);
    p.put_word(static_cast<std::int32_t>(types::SaneStatus::Inval));
    // The six parameter words are sent even though the status says they mean nothing.
    for (int i = 0; i < 6; ++i) {
      p.put_word(0);
    }
    p.expect(net::PROC_GET_DEVICES);
    p.put_word(0);
    // The array length counts the closing null as well, so 3 stands for two devices.
    p.put_word(3);
    p.put_word(0);  // a record
    for (const char* s : {"test:0", "Noname", "frontend-tester", "virtual device"}) {
      p.put_string(s);
    }
    p.put_word(0);  // a record with null strings
    for (int i = 0; i < 4; ++i) {
      p.put_string(std::nullopt);
    }
    p.put_word(1);  // the closing null
    p.expect(net::PROC_GET_PARAMETERS);
    p.word();
    p.put_word(0);
    // In wire order: frame type, last-frame flag, bytes per line, pixels per line, lines and
    // depth. The height of -1 means unknown and must survive as a negative number.
    for (std::int32_t w : {0, 1, 6002, 1000, -1, 16}) {
      p.put_word(w);
    }
    p.expect(net::PROC_CLOSE);
    EXPECT_EQ(p.word(), 3);
    p.put_word(0);
  });
  NetClient c = connect_to(server);
  EXPECT_EQ(c.get_devices().error(), ScanError::sane(types::SaneStatus::IoError, "listing devices"));
  EXPECT_EQ(c.open("x").error(), ScanError::sane(types::SaneStatus::DeviceBusy, "opening scanner"));
  EXPECT_EQ(c.get_parameters(3).error(), ScanError::sane(types::SaneStatus::Inval, "reading scan parameters"));
  auto d = c.get_devices();
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  ASSERT_EQ(d->size(), 2U);
  EXPECT_EQ((*d)[0], (types::DeviceInfo{"test:0", "Noname", "frontend-tester", "virtual device"}));
  // Null strings become empty ones, so the record equals a default DeviceInfo.
  EXPECT_EQ((*d)[1], types::DeviceInfo{});
  auto params = c.get_parameters(3);
  ASSERT_TRUE(params.has_value()) << params.error().to_string();
  EXPECT_EQ(*params, (net::ScanParameters{types::Frame::Gray, true, 6002, 1000, -1, 16}));
  ASSERT_TRUE(c.simple_handle(net::PROC_CLOSE, 3).has_value());
  EXPECT_EQ(server.failure(), "");
}

// Writes a descriptor up to its capability word. The leading 0 marks a pointer that is not null,
// and the title is sent as null. The caller must go on with the constraint kind and its data, or
// the client keeps waiting for them.
void put_descriptor_head(Peer& p, const char* name, std::int32_t type, std::int32_t size, std::int32_t cap) {
  p.put_word(0);
  p.put_string(name);
  p.put_string(std::nullopt);
  p.put_string("about");
  p.put_word(type);
  p.put_word(4);  // unit
  p.put_word(size);
  p.put_word(cap);
}

TEST(NetProcedures, OptionDescriptors) {
  ScriptedServer server([](Peer& p) {
    p.serve_init();
    p.expect(net::PROC_GET_OPTION_DESCRIPTORS);
    EXPECT_EQ(p.word(), 5);
    // The count includes the empty slot. That slot stays in the result as an entry without a
    // value, so positions still match option numbers.
    p.put_word(5);
    p.put_word(1);  // an empty slot
    put_descriptor_head(p, "resolution", types::TYPE_INT, 4, 5);
    // Kind 2 is a word list. Its array has 4 words because the first one is the number of values,
    // 3, which is dropped from the decoded constraint.
    p.put_word(2);
    p.put_word(4);
    for (std::int32_t w : {3, 300, 600, 1200}) {
      p.put_word(w);
    }
    put_descriptor_head(p, "br-x", types::TYPE_FIXED, 4, 5);
    // Kind 1 is a range behind a pointer marker: 0 means that minimum, maximum and step follow.
    p.put_word(1);
    p.put_word(0);
    // These are raw words: 200 << 16 is 200 with 16 fraction bits, and the decoded range keeps the
    // raw form.
    for (std::int32_t w : {0, 200 << 16, 1 << 16}) {
      p.put_word(w);
    }
    put_descriptor_head(p, "mode", types::TYPE_STRING, 32, 5);
    // Kind 3 is a string list. Its array length of 3 includes the null string that closes it, so
    // two entries remain.
    p.put_word(3);
    p.put_word(3);
    p.put_string("Gray");
    p.put_string("Color");
    p.put_string(std::nullopt);
    put_descriptor_head(p, "preview", types::TYPE_BOOL, 4, 5);
    p.put_word(1);
    p.put_word(1);  // a range pointer that is null
  });
  NetClient c = connect_to(server);
  auto opts = c.get_option_descriptors(5);
  ASSERT_TRUE(opts.has_value()) << opts.error().to_string();
  ASSERT_EQ(opts->size(), 5U);
  EXPECT_FALSE((*opts)[0].has_value());
  const types::OptionDescriptor& res = *(*opts)[1];
  EXPECT_EQ(res.name, "resolution");
  // The title was sent as null and arrives as an empty string.
  EXPECT_EQ(res.title, "");
  EXPECT_EQ(res.desc, "about");
  EXPECT_EQ(res.unit, 4);
  EXPECT_EQ(res.constraint, types::Constraint(types::WordListConstraint{{300, 600, 1200}}));
  EXPECT_EQ((*opts)[2]->constraint, types::Constraint(types::RangeConstraint{0, 200 << 16, 1 << 16}));
  EXPECT_EQ((*opts)[3]->constraint, types::Constraint(types::StringListConstraint{{"Gray", "Color"}}));
  // A range whose pointer is null is treated as no constraint instead of an error.
  EXPECT_EQ((*opts)[4]->constraint, types::Constraint(types::NoConstraint{}));
  EXPECT_EQ(server.failure(), "");
}

// The replies break off or go wrong at successive points of the descriptor format. The texts are
// compared exactly, and only the negative count comes without the I/O error prefix.
TEST(NetProcedures, BadDescriptorsAreRefused) {
  struct Case {
    std::function<void(Peer&)> reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Peer& p) { p.put_word(-1); }, "invalid SANE network protocol: negative option descriptor count"},
      {[](Peer& p) {
         p.put_word(1);
         put_descriptor_head(p, "x", 6, 4, 5);
       },
       "I/O error: invalid SANE network protocol: unknown SANE option type 6"},
      {[](Peer& p) {
         p.put_word(1);
         put_descriptor_head(p, "x", types::TYPE_INT, 4, 5);
         p.put_word(4);
       },
       "I/O error: unknown constraint 4"},
      {[](Peer& p) {
         p.put_word(1);
         p.put_word(7);
       },
       "I/O error: invalid SANE pointer marker 7"},
      {[](Peer& p) {
         p.put_word(1);
         put_descriptor_head(p, "x", types::TYPE_INT, 4, 5);
         p.put_word(2);
         p.put_word(-3);
       },
       "I/O error: negative SANE array length"},
      // An absurd count with the peer gone: fails on the missing bytes.
      {[](Peer& p) { p.put_word(0x7FFFFFFF); }, "I/O error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A new server and client for each case, because a malformed reply leaves no known position to
    // continue from.
    ScriptedServer server([&](Peer& p) {
      p.serve_init();
      p.expect(net::PROC_GET_OPTION_DESCRIPTORS);
      p.word();
      c.reply(p);
    });
    NetClient client = connect_to(server);
    auto opts = client.get_option_descriptors(1);
    ASSERT_FALSE(opts.has_value());
    EXPECT_EQ(opts.error().to_string(), c.error);
  }
}

TEST(NetProcedures, ControlOptionEncodesAndDecodesValues) {
  struct Case {
    const char* label;
    types::OptValue value;
    std::int32_t size;
    std::int32_t type;   // sent
    std::int32_t count;  // sent
    std::vector<std::uint8_t> bytes;
  };
  // The text followed by 27 zero bytes: a string is filled up to the option size of 32.
  std::vector<std::uint8_t> color(32, 0);
  std::copy_n("Color", 5, color.begin());
  // For strings the count equals the size in bytes, for the word types it is the size divided by
  // 4, and a button sends no data. Fixed 300.0 is 300 x 65536, or 0x012C0000.
  const std::vector<Case> cases = {
      {"string padded to the size", types::StringValue{"Color"}, 32, types::TYPE_STRING, 32, color},
      {"fixed", types::FixedValue{{300.0}}, 4, types::TYPE_FIXED, 1, {0x01, 0x2C, 0x00, 0x00}},
      {"int padded", types::IntValue{{5}}, 8, types::TYPE_INT, 2, {0, 0, 0, 5, 0, 0, 0, 0}},
      {"bool", types::BoolValue{true}, 4, types::TYPE_BOOL, 1, {0, 0, 0, 1}},
      {"button", types::ButtonValue{}, 4, types::TYPE_BUTTON, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedServer server([&](Peer& p) {
      p.serve_init();
      p.expect(net::PROC_CONTROL_OPTION);
      EXPECT_EQ(p.word(), 9);  // handle
      EXPECT_EQ(p.word(), 2);  // index
      EXPECT_EQ(p.word(), types::ACTION_SET_VALUE);
      EXPECT_EQ(p.word(), c.type);
      // The size read from the request decides how many value bytes to read, so a wrong size shows
      // in the byte comparison. For the button it has to be 0, although the option size is 4.
      const std::int32_t size = p.word();
      EXPECT_EQ(p.word(), c.count);
      EXPECT_EQ(p.bytes(static_cast<std::size_t>(size)), c.bytes);
      // Echo the value back with the reload bit.
      p.put_word(0);
      p.put_word(2);
      p.put_word(c.type);
      p.put_word(size);
      p.put_word(c.count);
      p.put_raw(c.bytes);
      // The null resource says that no authorisation is needed, so the client accepts the values
      // before it as final.
      p.put_string(std::nullopt);
    });
    NetClient client = connect_to(server);
    auto r = client.control_option(9, 2, types::ACTION_SET_VALUE, c.value, c.size);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // One number in an 8-byte option was padded with a zero word, and the echo decodes to both
    // words. The result can't equal the value that was passed in.
    if (std::holds_alternative<types::IntValue>(c.value)) {
      EXPECT_EQ(r->first, types::OptValue(types::IntValue{{5, 0}}));
    } else {
      EXPECT_EQ(r->first, c.value);
    }
    EXPECT_EQ(r->second, 2U);
    EXPECT_EQ(server.failure(), "");
  }
}

TEST(NetProcedures, ControlOptionRefusals) {
  // Refused before anything is sent.
  {
    // The script ends after INIT, so the errors below come from the client's own checks and need
    // no reply.
    ScriptedServer server([](Peer& p) { p.serve_init(); });
    NetClient client = connect_to(server);
    // The terminating NUL counts: 5 letters and the NUL make 6 bytes, 2 more than the option
    // holds.
    EXPECT_EQ(client.control_option(1, 1, 1, types::StringValue{"Color"}, 4).error(),
              ScanError::protocol("option value of 6 bytes exceeds option size 4"));
    // 0x7FFFFFFC is positive and a multiple of 4, so the refusal is about its magnitude alone.
    EXPECT_EQ(client.control_option(1, 1, 0, types::IntValue{}, 0x7FFFFFFC).error(),
              ScanError::protocol("option size 2147483644 is too large"));
  }
  struct Case {
    std::function<void(Peer&)> reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Peer& p) {
         // Status 4 is Inval. The rest of the reply is complete and well formed, so the status
         // alone causes the error.
         p.put_word(4);
         p.put_word(0);
         p.put_word(types::TYPE_INT);
         p.put_word(4);
         p.put_word(1);
         p.put_word(0);
         p.put_string(std::nullopt);
       },
       "SANE Inval while controlling scanner option"},
      {[](Peer& p) {
         p.put_word(0);
         p.put_word(0);
         p.put_word(9);
       },
       "invalid SANE network protocol: unknown SANE option type 9"},
      {[](Peer& p) {
         p.put_word(0);
         p.put_word(0);
         p.put_word(types::TYPE_INT);
         p.put_word(4);
         // The count passes as a positive number, but 0x20000000 words of 4 bytes are 0x80000000
         // bytes, which is negative as a signed 32-bit size.
         p.put_word(0x20000000);
       },
       "I/O error: negative option value size"},
      {[](Peer& p) {
         p.put_word(0);
         p.put_word(0);
         p.put_word(types::TYPE_STRING);
         p.put_word(2);
         p.put_word(2);
         // Both announced bytes arrive but neither is the NUL that must end a string.
         p.put_raw(std::vector<std::uint8_t>{'a', 'b'});
         p.put_string(std::nullopt);
       },
       "invalid SANE network protocol: string option value has no NUL"},
      {[](Peer& p) {
         p.put_word(0);
         p.put_word(0);
         p.put_word(types::TYPE_STRING);
         p.put_word(3);
         p.put_word(3);
         // 0xC3 opens a two-byte UTF-8 sequence, and the text ends before its second byte. Index 1
         // is the position of 0xC3.
         p.put_raw(std::vector<std::uint8_t>{'a', 0xC3, 0});
         p.put_string(std::nullopt);
       },
       "invalid SANE network protocol: incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedServer server([&](Peer& p) {
      p.serve_init();
      p.expect(net::PROC_CONTROL_OPTION);
      // Takes in handle, index, action, type and size. The count comes next, and its words are
      // read so that the request is consumed before the reply.
      for (int i = 0; i < 5; ++i) {
        p.word();
      }
      p.bytes(static_cast<std::size_t>(p.word()) * 4);
      c.reply(p);
    });
    NetClient client = connect_to(server);
    auto r = client.control_option(1, 1, 0, types::IntValue{{0}}, 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(NetProcedures, StartReplies) {
  struct Case {
    std::int32_t status, port, order;
    // Empty when the reply must be refused; the error text then applies.
    std::optional<net::Started> ok;
    std::string error;
  };
  // 0x4321 announces big-endian data and 0x1234 little-endian. Port 70000 does not fit 16 bits and
  // must be refused, not cut down to 4464. In the busy case port and order are 0, so the status
  // has to be checked before either of them.
  const std::vector<Case> cases = {
      {0, 45000, 0x4321, net::Started{45000, true}, ""},
      {0, 1234, 0x1234, net::Started{1234, false}, ""},
      {0, 70000, 0x1234, std::nullopt, "invalid SANE network protocol: invalid data port"},
      {0, 1234, 0x1235, std::nullopt, "invalid SANE network protocol: unknown image byte order 0x1235"},
      // The little-endian word written by a peer that got its own order wrong.
      {0, 1234, 0x34120000, std::nullopt, "invalid SANE network protocol: unknown image byte order 0x34120000"},
      {3, 0, 0, std::nullopt, "SANE DeviceBusy while starting scan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedServer server([&](Peer& p) {
      p.serve_init();
      p.expect(net::PROC_START);
      p.word();
      p.put_word(c.status);
      p.put_word(c.port);
      p.put_word(c.order);
      p.put_string(std::nullopt);
    });
    NetClient client = connect_to(server);
    auto r = client.start(1);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->port, c.ok->port);
      EXPECT_EQ(r->big_endian, c.ok->big_endian);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// --- the data channel -------------------------------------------------------------

struct DataRun {
  // Holds the error of START too, if that fails before the data channel is opened.
  std::expected<void, ScanError> result;
  std::vector<std::size_t> records;  // sizes handed to the handler
  std::vector<std::uint8_t> bytes;   // their content, in order
  // Stays empty when START fails, because the run returns before asking the server.
  std::string server_failure;
};

// Runs START and the data channel against `body`, which gets the control
// and the data connection. `on_record` may act on the token per record.
DataRun run_data(const std::function<void(Peer& ctl, Peer& data)>& body, const types::CancelToken& token = {},
                 const std::function<void(std::size_t)>& on_record = {}, net::Timeouts t = quick(),
                 bool refuse_data = false) {
  ScriptedServer server([&](Peer& p) {
    p.serve_init();
    p.expect(net::PROC_START);
    p.word();
    std::optional<Listener> data;
    // Without a listener this port refuses connections, which is how refuse_data gets its effect.
    std::uint16_t port = sane_test::free_port();
    if (!refuse_data) {
      // The listener has to exist before its port is sent, since the client may connect as soon as
      // it has the reply.
      data.emplace();
      port = data->port();
    }
    p.put_word(0);
    p.put_word(port);
    p.put_word(net::BYTE_ORDER_LITTLE);
    p.put_string(std::nullopt);
    if (data) {
      // The data connection lives only in this block, so it closes when the body returns. Cases
      // that end in the middle of a record rely on that.
      auto d = data->accept();
      body(p, *d);
    }
  });
  DataRun run;
  NetClient client = connect_to(server, t);
  auto started = client.start(4);
  if (!started) {
    run.result = std::unexpected(started.error());
    return run;
  }
  // The bytes are copied because the span is used only during the call. The handler runs inside
  // read_data_stream, so the run needs no locking.
  run.result = client.read_data_stream(4, started->port, token, [&](std::span<const std::uint8_t> rec) {
    run.records.push_back(rec.size());
    run.bytes.insert(run.bytes.end(), rec.begin(), rec.end());
    // Called after the record is stored, with the number of records so far starting at 1. Without
    // a callback the step is skipped.
    if (on_record) {
      on_record(run.records.size());
    }
  });
  run.server_failure = server.failure();
  return run;
}

std::vector<std::uint8_t> block(std::size_t n) { return std::vector<std::uint8_t>(n, 0xAB); }

TEST(NetData, EndingsAndBrokenStreams) {
  struct Case {
    const char* label;
    std::function<void(Peer&, Peer&)> body;
    std::optional<ScanError> error;
    std::vector<std::size_t> records;
  };
  // A stream ends with a length of -1 and then a status. Eof counts as success, and so does a
  // close right after the marker; a close before the marker is an error. Records that arrived
  // whole are handed on even if the stream fails later.
  const std::vector<Case> cases = {
      {"records then Eof",
       [](Peer&, Peer& d) {
         d.put_record(block(100));
         // An empty record is not an ending: it reaches the handler with size 0 and reading goes
         // on.
         d.put_record(block(0));
         d.put_record(block(50));
         d.put_end(5);
       },
       std::nullopt,
       {100, 0, 50}},
      {"end marker then close", [](Peer&, Peer& d) {
         d.put_record(block(10));
         d.put_word(-1);
       },
       std::nullopt, {10}},
      {"Jammed", [](Peer&, Peer& d) { d.put_end(6); }, ScanError::sane(types::SaneStatus::Jammed, "reading scan data"),
       {}},
      {"server cancelled", [](Peer&, Peer& d) { d.put_end(2); }, ScanError::cancelled(), {}},
      {"unknown status", [](Peer&, Peer& d) { d.put_end(12); }, ScanError::protocol("unknown SANE status 12"), {}},
      {"closed mid-record",
       [](Peer&, Peer& d) {
         d.put_record(block(8));
         // Announces 100 bytes and delivers 40. The handler must not see the partial record, so
         // only the 8-byte one is listed.
         d.put_word(100);
         d.put_raw(block(40));
       },
       ScanError::io_error(types::IoError::unexpected_eof()),
       {8}},
      {"closed before the end marker", [](Peer&, Peer& d) { d.put_record(block(8)); },
       ScanError::io_error(types::IoError::unexpected_eof()), {8}},
      {"absurd record length",
       [](Peer&, Peer& d) {
         // Close to the end marker 0xFFFFFFFF but not equal to it, so it counts as a length of
         // nearly 4 GiB. The read fails when the stream ends after 10 bytes.
         d.put_word(static_cast<std::int32_t>(0xFFFFFFF0U));
         d.put_raw(block(10));
       },
       ScanError::io_error(types::IoError::unexpected_eof()),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DataRun run = run_data(c.body);
    if (c.error) {
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(run.result.error(), *c.error);
    } else {
      EXPECT_TRUE(run.result.has_value()) << run.result.error().to_string();
    }
    EXPECT_EQ(run.records, c.records);
    EXPECT_EQ(run.server_failure, "");
  }
}

TEST(NetData, RefusedDataPort) {
  // The body is never called, because the script skips it when there is no listener.
  DataRun run = run_data({}, {}, {}, quick(), true);
  ASSERT_FALSE(run.result.has_value());
  // Unlike the control connection, a refused data port is a plain I/O error.
  EXPECT_EQ(run.result.error().to_string(), "I/O error: Connection refused (os error 111)");
}

TEST(NetData, ReceiveTimeOut) {
  net::Timeouts t = quick();
  // Shorter than the 700 ms silence in the script, so the wait for the second record runs out.
  t.receive = milliseconds(200);
  DataRun run = run_data(
      [](Peer&, Peer& d) {
        d.put_record(block(16));
        std::this_thread::sleep_for(milliseconds(700));
      },
      {}, {}, t);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().to_string(), "I/O error: Resource temporarily unavailable (os error 11)");
  // The record received before the time-out has already been handed over and is not taken back.
  EXPECT_EQ(run.records, std::vector<std::size_t>{16});
}

TEST(NetData, SlowStreamArrivesWhole) {
  // Every record trickles in: its length word in two halves, its data in
  // pieces, with pauses well inside the receive time-out.
  std::vector<std::uint8_t> sent(9000);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The i / 256 term keeps the pattern from repeating after 256 bytes, so lost, repeated or
    // shifted pieces show in the comparison.
    sent[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  }
  DataRun run = run_data([&](Peer&, Peer& d) {
    auto pause = [] { std::this_thread::sleep_for(milliseconds(25)); };
    for (std::size_t r = 0; r < 3; ++r) {
      // The two halves form 0x00000BB8. A client that took a short read for a whole length word
      // would lose its place here.
      d.put_raw(std::vector<std::uint8_t>{0x00, 0x00});
      pause();
      d.put_raw(std::vector<std::uint8_t>{0x0B, 0xB8});  // 3000
      // Five pieces of 600 bytes make up one record, which must still reach the handler as a
      // single span of 3000.
      for (std::size_t at = 0; at < 3000; at += 600) {
        pause();
        d.put_raw(std::span(sent).subspan(r * 3000 + at, 600));
      }
    }
    pause();
    d.put_end(0);
  });
  EXPECT_TRUE(run.result.has_value()) << run.result.error().to_string();
  EXPECT_EQ(run.records, std::vector<std::size_t>(3, 3000));
  EXPECT_EQ(run.bytes, sent);
  EXPECT_EQ(run.server_failure, "");
}

TEST(NetData, CancelBeforeTheFirstRecord) {
  types::CancelToken token;
  // Cancelled before the run starts, so the client sees it on its first check.
  token.cancel();
  DataRun run = run_data(
      [](Peer& ctl, Peer& d) {
        // CANCEL comes before the client reads anything.
        ctl.expect(net::PROC_CANCEL);
        // CANCEL travels on the control connection and names the same handle as START, while the
        // data connection is still open.
        EXPECT_EQ(ctl.word(), 4);
        ctl.put_word(0);
        // Data may still arrive after CANCEL has been answered. It must not reach the handler, and
        // the Good status at the end must not turn the result into a success.
        d.put_record(block(10));
        d.put_record(block(10));
        d.put_end(0);
      },
      token);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), ScanError::cancelled());
  EXPECT_TRUE(run.records.empty());
  EXPECT_EQ(run.server_failure, "");
}

TEST(NetData, CancelInTheMiddleStopsWithinOneRecord) {
  types::CancelToken token;
  DataRun run = run_data(
      [](Peer& ctl, Peer& d) {
        // Six records are written before the script looks for CANCEL, so the client may have more
        // data waiting when the token is set.
        for (int i = 0; i < 6; ++i) {
          d.put_record(block(64));
        }
        ctl.expect(net::PROC_CANCEL);
        ctl.word();
        ctl.put_word(0);
        d.put_end(0);
      },
      token, [&](std::size_t n) {
        // The token is set from inside the handler of the third record. That record counts, and
        // the fourth must not be handed over even if it has already arrived.
        if (n == 3) {
          token.cancel();
        }
      });
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), ScanError::cancelled());
  EXPECT_EQ(run.records.size(), 3U);
  EXPECT_EQ(run.server_failure, "");
}

TEST(NetData, CancelThenServerCloses) {
  types::CancelToken token;
  DataRun run = run_data(
      [](Peer& ctl, Peer& d) {
        d.put_record(block(64));
        ctl.expect(net::PROC_CANCEL);
        ctl.word();
        ctl.put_word(0);
        // Only the length word is sent before the connection closes. Without the cancellation this
        // would be an unexpected end of file; after CANCEL it must be reported as cancelled.
        d.put_word(64);  // cut off in the middle of a record
      },
      token, [&](std::size_t) { token.cancel(); });
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), ScanError::cancelled());
}

}  // namespace
