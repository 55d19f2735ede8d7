// The loops that serve the HTTP listener's connections and the listeners themselves: requests
// that wait in their handlers, listeners that start, cannot bind or stop, and the cleanup of the
// connections at program end.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ListenerFixture.h"

namespace dravik {
namespace {

using namespace dravik::testing;

TEST_F(ListenerTest, ConnectEventThatThrowsIsLoggedAndTheListenerGoesOn) {
  TDaemonSettings settings;
  settings.SetPort(FreePort());
  std::atomic<int> events{0};
  auto daemon = std::make_unique<ThttpDaemon>(settings, [&](ThttpDaemon&) {
    if (++events == 1) throw EConvertError("event failed");
  });
  ASSERT_TRUE(daemon->Listening());
  // The event of a connection runs when it is taken, before its request is served.
  RegisterProcessor(
      {"GET"},
      [&](const std::string&, const std::string&, const std::string&, TStringList& headers,
          std::string& reply,
          std::int32_t& result) { Answer(std::to_string(events.load()), headers, reply, result); },
      "/events");

  const TReceived first = Exchange(settings.Port(), "GET /events\r\n");
  const TReceived second = Exchange(settings.Port(), "GET /events\r\n");

  EXPECT_EQ(first.bytes, "HTTP/1.0 200\r\n1");
  EXPECT_EQ(second.bytes, "HTTP/1.0 200\r\n2");
  const std::vector<TRecord> thrown = sink_.WaitFor("ThttpDaemon.Execute: Exception");
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_NE(thrown[0].details.find("event failed"), std::string::npos);
  EXPECT_TRUE(daemon->Listening());
}

TEST_F(ListenerTest, ConcurrentRequestsWaitingInHandlersLeaveEveryLoopServing) {
  // More waiting requests than there are loops: each hands its loop on before it waits, so
  // the other requests are still read and answered meanwhile.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  RegisterWaitingRoute([&] {
    ++waiting;
    released.wait();
  });
  const int waiters = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::future<TReceived>> held;
  for (int i = 0; i < waiters; ++i)
    held.push_back(std::async(std::launch::async,
                              [this] { return Exchange(Port(), "GET /wait\r\n", 20000); }));
  const auto deadline = Clock::now() + milliseconds(10000);
  while (waiting < waiters && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(waiting, waiters);

  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(Exchange(Port(), "GET /hello\r\n").bytes, "HTTP/1.0 200\r\nHello");

  release.set_value();
  for (auto& reply : held) EXPECT_EQ(reply.get().bytes, "HTTP/1.0 200\r\nwaited");
}

TEST_F(ListenerTest, ConcurrentListenerStartReachesTheLoopOfAWaitingRequest) {
  // One request waits in its handler, so its loop waits too until an event needs it. Starting
  // and stopping another listener runs a command on every loop, that one included.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> waiting{false};
  RegisterWaitingRoute([&] {
    waiting = true;
    released.wait();
  });
  auto held =
      std::async(std::launch::async, [this] { return Exchange(Port(), "GET /wait\r\n", 20000); });
  const auto deadline = Clock::now() + milliseconds(10000);
  while (!waiting && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(waiting);

  TDaemonSettings settings;
  settings.SetPort(FreePort());
  auto second = std::async(std::launch::async, [&] {
    auto daemon = StartDaemon<ThttpDaemon>(settings);
    const TReceived reply = Exchange(settings.Port(), "GET /hello\r\n");
    daemon->Stop();
    return reply.bytes;
  });
  const bool done = second.wait_for(milliseconds(5000)) == std::future_status::ready;
  release.set_value();  // a loop left behind would run again now

  EXPECT_TRUE(done);
  EXPECT_EQ(second.get(), "HTTP/1.0 200\r\nHello");
  EXPECT_EQ(held.get().bytes, "HTTP/1.0 200\r\nwaited");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Exchange(Port(), "GET /hello\r\n").bytes, "HTTP/1.0 200\r\nHello");
}

// How many processors the calling thread may run on.
int ThreadCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::pthread_getaffinity_np(::pthread_self(), sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

TEST_F(ListenerTest, WaitingRequests_OneKeepsTheFirstLoopsProcessor_UntilAnswered) {
  cpu_set_t process;
  ASSERT_EQ(::sched_getaffinity(0, sizeof process, &process), 0);
  const int cpus = CPU_COUNT(&process);
  if (cpus < 2) GTEST_SKIP() << "one processor: a kept one cannot be told from all";
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::mutex lock;
  // For each waiting request, the processors its thread may run on as it was read (one: the
  // first loop's thread read it) and once it waits.
  std::vector<int> read, counts;
  RegisterProcessor(
      {"GET"},
      [&](const std::string&, const std::string&, const std::string&, TStringList& headers,
          std::string& reply, std::int32_t& result) {
        const int before = ThreadCpuCount();
        BeforeBlockingWait();
        {
          const std::lock_guard guard(lock);
          read.push_back(before);
          counts.push_back(ThreadCpuCount());
        }
        released.wait();
        Answer("waited", headers, reply, result);
      },
      "/wait");
  std::vector<std::future<TReceived>> held;
  const auto send = [&] {
    held.push_back(std::async(std::launch::async,
                              [this] { return Exchange(Port(), "GET /wait\r\n", 20000); }));
  };
  const auto waitSeen = [&](int expected) {
    const auto deadline = Clock::now() + milliseconds(10000);
    for (;;) {
      {
        const std::lock_guard guard(lock);
        if (static_cast<int>(counts.size()) >= expected) return true;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
  };
  // Which loop reads a connection is the scheduler's choice: while the first loop's processor
  // is busy with other work, the other loops take what arrives. So requests go one at a time
  // until the first loop has read one: that one keeps its processor, the others run anywhere.
  bool kept = false;
  for (int i = 1; i <= 100 && !kept; ++i) {
    send();
    if (!waitSeen(i)) break;
    bool asRead = true;
    {
      const std::lock_guard guard(lock);
      EXPECT_EQ(counts.back(), read.back()) << "processors as it waits and as it was read";
      asRead = counts.back() == read.back();
      kept = counts.back() == 1;
    }
    if (!asRead) break;
    if (!kept) std::this_thread::sleep_for(milliseconds(10));
  }
  // Then many at once, wherever they are read: none keeps a processor while that one does.
  const int waiters = static_cast<int>(held.size()) + 3 * cpus;
  if (kept) {
    while (static_cast<int>(held.size()) < waiters) send();
    waitSeen(waiters);
  }
  release.set_value();
  for (auto& reply : held) EXPECT_EQ(reply.get().bytes, "HTTP/1.0 200\r\nwaited");

  // One request holds the first loop's processor; every other one may run anywhere.
  ASSERT_TRUE(kept);
  ASSERT_EQ(static_cast<int>(counts.size()), waiters);
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 1), 1);
  EXPECT_EQ(std::count(counts.begin(), counts.end(), cpus), waiters - 1);

  // Answered, the keeper gives the processor back: one request after another, waiting in turn,
  // keeps it again (the keeper may still be finishing when its client has the reply).
  bool keptAgain = false;
  for (int i = 0; i < 100 && !keptAgain; ++i) {
    {
      const std::lock_guard guard(lock);
      read.clear();
      counts.clear();
    }
    EXPECT_EQ(Exchange(Port(), "GET /wait\r\n", 20000).bytes, "HTTP/1.0 200\r\nwaited");
    {
      const std::lock_guard guard(lock);
      keptAgain = counts.size() == 1 && counts[0] == 1;
    }
    if (!keptAgain) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(keptAgain);
}

// ----- Listeners -----

TEST_F(ListenerTest, ListenerThatCannotBindLogsSocketErrorAndOthersServe) {
  const struct {
    std::int32_t port;
    const char* text;
    const char* desc;
  } cases[] = {
      {Port(), "Socket error (98)", "Address already in use"},
      {0, "Socket error (22)", "Invalid argument"},
      {65536, "Socket error (22)", "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const std::size_t before = sink_.Find(c.text).size();
    TDaemonSettings settings;
    settings.SetPort(c.port);

    const auto second = StartDaemon<ThttpDaemon>(settings);

    EXPECT_TRUE(second->Finished());
    const std::vector<TRecord> records = sink_.Find(c.text);
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_NE(records.back().firstLine.find("[DataID: Error]"), std::string::npos);
    EXPECT_NE(records.back().details.find(c.desc), std::string::npos) << records.back().details;
    EXPECT_TRUE(Exchange(Port(), "GET /hello\r\n").bytes.starts_with("HTTP/1.0 200\r\n"));
  }
}

TEST_F(ListenerTest, StopEndsListenerWithoutWaitingForAcceptTimeout) {
  TDaemonSettings settings;
  settings.SetPort(FreePort());
  auto daemon = StartDaemon<ThttpDaemon>(settings);
  ASSERT_TRUE(daemon->Listening());
  std::this_thread::sleep_for(milliseconds(50));  // the loops wait on its socket by now
  const auto start = Clock::now();

  daemon->Stop();

  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  EXPECT_TRUE(daemon->Finished());
  TFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = Loopback(settings.Port());
  EXPECT_NE(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
}

// ----- Cleanup -----

TEST_F(ListenerTest, ConcurrentCleanupEndsRequestsAwaitingAnAnswerAtOnce) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  domains_.SetOnConfirmDomain([&](const std::string&, const std::string&) {
    BeforeBlockingWait();
    released.wait();
    return true;
  });
  const auto clients = SendForNewDomain(Port(), sink_, 10);

  auto cleanup = std::async(std::launch::async, [] { CleanupServerThreads(); });
  // The question is still open: the stop does not wait for its answer to end the others.
  for (const auto& client : clients) {
    const TReceived received = ReceiveUntilClosed(client->Get(), Clock::now(), 3000);
    EXPECT_EQ(received.bytes, "");
    EXPECT_TRUE(received.closed);
  }
  release.set_value();
  cleanup.get();

  EXPECT_EQ(ServerThreads(), nullptr);
}

TEST_F(ListenerTest, CleanupServerThreadsEndsConnectionBlockedInRead) {
  SetWebServerTimeouts({.IdleMs = 60000});
  TFd client(Connect(Port()));
  SendBytes(client.Get(), "GET /hello HTTP/1.1\r\n");
  ASSERT_EQ(sink_.WaitFor("Variables:").size(), 1u);  // now blocked reading the headers
  daemon_.reset();
  const auto start = Clock::now();

  CleanupServerThreads();

  EXPECT_LT(Clock::now() - start, milliseconds(5000));
  const TReceived received = ReceiveUntilClosed(client.Get(), Clock::now(), 2000);
  EXPECT_EQ(received.bytes, "");
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(sink_.Find("Server threads cleanup: 1 threads.").size(), 1u);
  EXPECT_EQ(ServerThreads(), nullptr);
}

TEST_F(ListenerTest, CleanupResetsStalledRepliesAfterTheDrainAndEndsLingeringCloses) {
  SetWebServerTimeouts({.IdleMs = 60000});
  // One reply that its client does not read, and one read whole whose client stays.
  TReplyClient stalled(Port(), false, 4096);
  stalled.Send(EchoRequest(std::string(8 * 1024 * 1024, 's')));
  TReplyClient lingering(Port(), false);
  lingering.Send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(BodyOf(lingering.ReadToEnd().bytes), "Hello");
  ASSERT_EQ(sink_.WaitFor("Reply: SendReply done.", 1, milliseconds(5000)).size(), 1u);
  ASSERT_EQ(sink_.WaitFor("Reply [POST]", 1, milliseconds(15000)).size(), 1u);
  daemon_.reset();
  const auto start = Clock::now();

  CleanupServerThreads();

  EXPECT_LT(Clock::now() - start, milliseconds(5000));
  // Only the connection still being answered counts.
  EXPECT_EQ(sink_.Find("Server threads cleanup: 1 threads.").size(), 1u);
  EXPECT_FALSE(stalled.ReadToEnd().clean);
  // The lingering connection is gone: what its client sends now is refused with a reset.
  SendBytes(lingering.Fd(), "x");
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(::send(lingering.Fd(), "y", 1, MSG_NOSIGNAL), -1);
}

TEST_F(ListenerTest, ConcurrentCleanupDrainsRepliesBegunWithinTheDrainAndCutsLaterOnes) {
  SetWebServerTimeouts({.IdleMs = 60000});
  // Handlers that answer a given time after the stop has begun.
  std::promise<void> stop;
  const std::shared_future<void> stopped = stop.get_future().share();
  std::atomic<int> inHandler{0};
  const auto answerAfter = [&](int ms) {
    return [&, ms](const std::string&, const std::string&, const std::string&, TStringList& headers,
                   std::string& reply, std::int32_t& result) {
      ++inHandler;
      BeforeBlockingWait();
      stopped.wait();
      std::this_thread::sleep_for(milliseconds(ms));
      Answer("answered", headers, reply, result);
    };
  };
  RegisterProcessor({"GET"}, answerAfter(300), "/soon");
  RegisterProcessor({"GET"}, answerAfter(kStopDrainMs + 1000), "/late");
  // A large reply under way, its client not reading until the stop, and two in handlers.
  TReplyClient writing(Port(), false, 4096);
  writing.Send(EchoRequest(std::string(8 * 1024 * 1024, 'w')));
  TReplyClient soon(Port(), false);
  soon.Send("GET /soon HTTP/1.0\r\n\r\n");
  TReplyClient late(Port(), false);
  late.Send("GET /late HTTP/1.0\r\n\r\n");
  ASSERT_EQ(sink_.WaitFor("Reply [POST]", 1, milliseconds(15000)).size(), 1u);
  const auto deadline = Clock::now() + milliseconds(5000);
  while (inHandler.load() < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(inHandler.load(), 2);
  daemon_.reset();

  auto cleanup = std::async(std::launch::async, [] { CleanupServerThreads(); });
  stop.set_value();
  const TReplyClient::TEnd whole = writing.ReadToEnd();
  const TReplyClient::TEnd begunInTime = soon.ReadToEnd();
  const TReplyClient::TEnd begunLate = late.ReadToEnd();
  cleanup.get();

  EXPECT_EQ(BodyOf(whole.bytes), "[" + std::string(8 * 1024 * 1024, 'w') + "]");
  EXPECT_TRUE(whole.clean);
  EXPECT_EQ(BodyOf(begunInTime.bytes), "answered");
  EXPECT_TRUE(begunInTime.clean);
  // No reply at all: the client learnt at the drain's end that none would come.
  EXPECT_EQ(begunLate.bytes, "");
  EXPECT_EQ(sink_.Find("Server threads cleanup: 3 threads.").size(), 1u);
}

}  // namespace
}  // namespace dravik
