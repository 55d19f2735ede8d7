// The memory bounds of the HTTP listener, with bounds small enough to reach: the requests kept
// aside for an open question, the room kept for header blocks and small bodies with the slow
// request closed to make room, and the unsent reply bytes.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ListenerFixture.h"

namespace dravik {
namespace {

using namespace dravik::testing;

constexpr char kError403[] = R"({ "code" : "3", "text" : "Передан недопустимый Origin" })";
constexpr char kError500[] = R"({ "code" : "99", "text" : "Внутренняя ошибка сервера" })";
constexpr char kOutOfMemory[] = "ThttpThread.Execute: Exception EOutOfMemory: Out of memory";
constexpr std::int64_t kKiB = 1024;

// ----- Requests kept aside for a question -----

// Past the bound on parked bytes a request of the asking domain is answered at once as the
// refusal of its domain would answer it, without a question or a record; the others take the
// answer. One that holds more than that bound itself never asks.
TEST_F(ListenerTest, ConcurrentRequestsAwaitingOneAnswer_PastTheParkedBound_AreRefusedAtOnce) {
  const std::string request = "GET /cors HTTP/1.0\r\nOrigin: https://new.example\r\n\r\n";
  SetWebServerTimeouts({.IdleMs = 10000, .MaxParkedBytes = 2 * std::int64_t(request.size())});
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> questions{0};
  domains_.SetOnConfirmDomain([&](const std::string&, const std::string&) {
    ++questions;
    BeforeBlockingWait();
    released.wait();
    return true;
  });
  // One asks, two park, and whichever comes last is answered while the question is open.
  const auto clients = SendForNewDomain(Port(), sink_, 4);
  std::vector<pollfd> fds;
  for (const auto& client : clients) fds.push_back({client->Get(), POLLIN, 0});
  ::poll(fds.data(), fds.size(), 3000);
  std::this_thread::sleep_for(milliseconds(200));  // time for a wrong second one to show
  ::poll(fds.data(), fds.size(), 0);
  std::vector<TReceived> answeredWhileOpen;
  for (const pollfd& fd : fds)
    if (fd.revents != 0) answeredWhileOpen.push_back(ReceiveUntilClosed(fd.fd, Clock::now()));
  release.set_value();

  ASSERT_EQ(answeredWhileOpen.size(), 1u);
  EXPECT_TRUE(answeredWhileOpen[0].bytes.starts_with("HTTP/1.0 403\r\n"))
      << answeredWhileOpen[0].bytes;
  EXPECT_EQ(BodyOf(answeredWhileOpen[0].bytes), kError403);
  for (const pollfd& fd : fds) {
    if (fd.revents != 0) continue;
    const TReceived reply = ReceiveUntilClosed(fd.fd, Clock::now(), 10000);
    EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.0 200\r\n")) << reply.bytes;
  }
  // One request holding more than the bound, while no question is open: refused, nothing
  // asked.
  const TReceived large =
      Exchange(Port(), "GET /cors HTTP/1.0\r\nOrigin: https://big.example\r\nX-Fill: " +
                           std::string(request.size() * 2, 'a') + "\r\n\r\n");

  EXPECT_TRUE(large.bytes.starts_with("HTTP/1.0 403\r\n")) << large.bytes;
  EXPECT_EQ(BodyOf(large.bytes), kError403);
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(sink_.WaitFor("Trusted domain ADDED: new.example").size(), 1u);
  EXPECT_TRUE(sink_.Find("Trusted domain CANCELED: ").empty());
}

// ----- Room for small requests -----

TEST_F(ListenerTest, LargeBodiesHaveTheBoundButTheReserve) {
  // 200 KiB in all, of which 128 KiB only header blocks and bodies of up to 64 KiB may use.
  SetWebServerTimeouts(
      {.IdleMs = kIdleMs, .MaxBodyBytesInFlight = 200 * kKiB, .ReservedBytes = 128 * kKiB});
  const struct {
    std::int64_t length;
    bool served;
  } cases[] = {{64 * kKiB, true}, {70 * kKiB, true}, {80 * kKiB, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string body(static_cast<std::size_t>(c.length), 'b');

    const TReceived received = Exchange(Port(), EchoRequest(body));

    EXPECT_EQ(BodyOf(received.bytes), c.served ? "[" + body + "]" : "");
    EXPECT_EQ(sink_.Find("Request body refused: " + std::to_string(c.length)).size(),
              c.served ? 0u : 1u);
  }
}

// A request that cannot get room closes the incomplete request that made the least progress
// over the window, one at least that old; a younger one stays and the request is refused.
TEST_F(ListenerTest, RequestWithoutRoomClosesTheSlowestIncompleteOne) {
  // Progress is counted by the second: the stalled request is left two of them.
  constexpr int kWindowMs = 1000;
  SetWebServerTimeouts({.IdleMs = 10000,
                        .MaxBodyBytesInFlight = 100 * kKiB,
                        .ReservedBytes = 0,
                        .SlowRequestWindowMs = kWindowMs});
  const std::string stalledBytes = "GET /hello HTTP/1.1\r\nX-Fill: " + std::string(60 * kKiB, 'a');
  const std::string body(50 * kKiB, 'b');
  TFd stalled(Connect(Port()));
  SendBytes(stalled.Get(), stalledBytes);
  std::this_thread::sleep_for(milliseconds(2 * kWindowMs + 100));

  const TReceived served = Exchange(Port(), EchoRequest(body));
  const TReceived dropped = ReceiveUntilClosed(stalled.Get(), Clock::now(), 3000);
  TFd young(Connect(Port()));
  SendBytes(young.Get(), stalledBytes);
  std::this_thread::sleep_for(milliseconds(kWindowMs / 3));
  const TReceived refused = Exchange(Port(), EchoRequest(body));
  SendBytes(young.Get(), "\r\n\r\n");
  const TReceived youngReply = ReceiveUntilClosed(young.Get(), Clock::now(), 3000);

  EXPECT_EQ(BodyOf(served.bytes), "[" + body + "]");
  EXPECT_TRUE(dropped.closed);
  EXPECT_EQ(dropped.bytes, "");
  EXPECT_EQ(sink_.Find("Request dropped for room: " + std::to_string(stalledBytes.size())).size(),
            1u);
  EXPECT_EQ(refused.bytes, "");
  EXPECT_EQ(sink_.Find("Request body refused: " + std::to_string(body.size())).size(), 1u);
  EXPECT_TRUE(youngReply.bytes.starts_with("HTTP/1.0 200\r\n")) << youngReply.bytes;
}

// ----- Unsent reply bytes -----

TEST_F(ListenerTest, ReplyPastItsShareOfTheReplyBoundIsAnswered500) {
  // Room for 80 KiB of large replies, beside 128 KiB kept for small ones; each reply has gone
  // whole before the next, so its bytes count no more.
  SetWebServerTimeouts(
      {.IdleMs = kIdleMs, .ReservedBytes = 128 * kKiB, .MaxReplyBytesInFlight = 208 * kKiB});
  const struct {
    std::int64_t length;
    bool sent;
  } cases[] = {{70 * kKiB, true}, {70 * kKiB, true}, {90 * kKiB, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string body(static_cast<std::size_t>(c.length), 'r');

    const TReceived received = Exchange(Port(), EchoRequest(body));

    EXPECT_TRUE(received.bytes.starts_with(c.sent ? "HTTP/1.0 200\r\n" : "HTTP/1.0 500\r\n"))
        << received.bytes.substr(0, 64);
    EXPECT_EQ(BodyOf(received.bytes), c.sent ? "[" + body + "]" : kError500);
  }
  EXPECT_EQ(sink_.WaitFor(kOutOfMemory).size(), 1u);
}

}  // namespace
}  // namespace dravik
