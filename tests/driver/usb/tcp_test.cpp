// SPDX-License-Identifier: MIT
// The TCP sockets under the USB/IP client and server.
#include <gtest/gtest.h>

#include <future>

#include "platform/tcp.h"

namespace platform::net {
namespace {

// An accepted port is decimal and runs from 1 to 65535, so 65536, 0 and "32a0" all fail. An IPv6
// host needs brackets, which are stripped from the result: in "::1:3240" nothing marks where the
// address ends.
TEST(ParseHostPortTest, AcceptsHostPortAndRejectsMalformedText) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:3240", true, "127.0.0.1", 3240},
      {"scanhost:1", true, "scanhost", 1},
      {"[::1]:3240", true, "::1", 3240},
      {"host:65535", true, "host", 65535},
      {"host:65536", false, "", 0},
      {"host:0", false, "", 0},
      {"host:", false, "", 0},
      {":3240", false, "", 0},
      {"host", false, "", 0},
      {"host:32a0", false, "", 0},
      {"::1:3240", false, "", 0},
      {"[::1]3240", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(ParseHostPort(c.text, host, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

struct Pair {
  Socket client;
  Socket server;
};

// Port 0 lets the system pick a free port, which Port() then reports. Connect can finish before
// Accept is called because the listening socket queues the connection, so one thread is enough.
Pair Connected() {
  auto listener = Listener::Bind("127.0.0.1", 0, nullptr);
  EXPECT_TRUE(listener);
  std::string error;
  auto client = Connect("127.0.0.1", listener->Port(), 1000, &error);
  EXPECT_TRUE(client) << error;
  auto server = listener->Accept(1000);
  EXPECT_TRUE(server);
  return {std::move(*client), std::move(*server)};
}

TEST(SocketTest, ReceiveEndsWithDataTimeoutOrClose) {
  Pair p = Connected();
  uint8_t buffer[4];
  EXPECT_EQ(p.client.RecvExact(buffer, 4, 20), IoResult::Timeout);
  ASSERT_EQ(p.server.SendAll("ab", 2), IoResult::Ok);
  size_t received = 0;
  // RecvSome returns as soon as something is there, here 2 of the 4 bytes it has room for, whereas
  // RecvExact waits for the full count.
  EXPECT_EQ(p.client.RecvSome(buffer, 4, received, 1000), IoResult::Ok);
  EXPECT_EQ(received, 2u);
  // Bytes that arrive in pieces are gathered; a close in the middle is Closed.
  ASSERT_EQ(p.server.SendAll("cd", 2), IoResult::Ok);
  ASSERT_EQ(p.server.SendAll("ef", 2), IoResult::Ok);
  EXPECT_EQ(p.client.RecvExact(buffer, 4, 1000), IoResult::Ok);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "cdef");
  ASSERT_EQ(p.server.SendAll("g", 1), IoResult::Ok);
  p.server.Close();
  EXPECT_EQ(p.client.RecvExact(buffer, 4, 1000), IoResult::Closed);
}

TEST(SocketTest, ShutdownWakesABlockedReaderAndTheListenerCloses) {
  Pair p = Connected();
  // A time-out of 0 means no limit, so only the shutdown can end this read. The shutdown may come
  // before or after the reader blocks; either order must give Closed.
  auto reader = std::async(std::launch::async, [&] {
    uint8_t b;
    return p.client.RecvExact(&b, 1, 0);
  });
  p.client.Shutdown();
  EXPECT_EQ(reader.get(), IoResult::Closed);

  auto listener = Listener::Bind("127.0.0.1", 0, nullptr);
  ASSERT_TRUE(listener);
  auto accepting = std::async(std::launch::async, [&] { return listener->Accept(0).has_value(); });
  listener->Close();
  EXPECT_FALSE(accepting.get());
  std::string error;
  // Port() still gives the old number after Close, and connecting to it must fail with a message.
  EXPECT_FALSE(Connect("127.0.0.1", listener->Port(), 1000, &error));
  EXPECT_NE(error, "");
}

}  // namespace
}  // namespace platform::net
