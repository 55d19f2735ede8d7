// The live connections (the list behind ServerThreads), split in one shard per event loop,
// together with the loops, the worker pool and the loop offers it owns and starts, and the
// room list of incomplete requests that may be dropped to make room. It links and unlinks
// connections and frees them once closed, and at a stop waits while the replies being written
// drain; the loops read them and the workers serve them. Any thread may use it:
// a shard's list under its lock, the room list under roomLock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "U_WebServer.h"
#include "net/Connection.h"
#include "net/EventLoop.h"
#include "net/LoopOffers.h"
#include "net/WorkerPool.h"

namespace dravik {

struct TServerThreadListImpl {
  struct TShard {
    std::mutex lock;
    TConnection::TLiveList live;
    int count = 0;
  };

  TServerThreadListImpl();

  // Enters a connection; false once the list is closed. A TLS connection is entered once
  // its handshake is done; until then only its loop holds it.
  bool Register(TConnection& connection, std::size_t shard);

  // Closes a connection, takes it out of the list (when it was entered) and frees it.
  void Release(TConnection* connection) noexcept;
  // Takes a connection out of the list while it lives on (its lingering close); nothing when
  // it is not in it.
  void Unlist(TConnection& connection) noexcept;
  // Once a connection's request is served, away from its loop: its loop finishes the reply,
  // or, when that loop has ended, the connection closes.
  void AfterServe(TConnection* connection) noexcept;

  void Dispatch(TConnection* connection);

  // The incomplete requests of every loop that hold bytes, which a request that cannot get
  // room may close (MakeRoom). Entered and left by their loops.
  void EnterRoom(TConnection& connection) noexcept;
  // Takes the connection out; false when it was dropped for room and its loop's command is
  // still to close it.
  bool LeaveRoom(TConnection& connection) noexcept;
  // Closes the incomplete request, other than `requester`, that has made the least progress,
  // under kSlowRequestBytesPerSecond over the window, the one holding most first among equals:
  // its bytes count no more at once and its loop closes it. False when none is that slow.
  bool MakeRoom(const TConnection& requester) noexcept;

  // Serves the connection's request: true when its reply is under way (AfterServe or its loop
  // goes on with it); false when the connection is no longer the caller's, parked in the pool
  // while the request awaits the answer to a domain question, or dropped at a stop.
  bool Serve(TConnection* connection) noexcept;

  // The retries of a thread that could not be created; their failures belong to the burst
  // the listener has already reported.
  void Maintain();

  int Count();
  // The stop's drain: waits until no connection is listed (none is read, in a handler or
  // being answered) or the deadline (NowMs's clock) has passed.
  void WaitDrained(std::int64_t deadline);
  // At the end of the stop, once the loops have ended: the connections still listed, whose
  // requests are in a handler, are shut both ways for their clients.
  void ShutdownListed() noexcept;

  // The calling thread: kept to `cpu`, or free to run on every processor the program has.
  // A failure leaves the thread where it may be; the loops work on any processor.
  void KeepThreadOn(int cpu) noexcept;
  void FreeThreadCpu() noexcept;

  std::vector<TShard> shards;
  std::vector<std::unique_ptr<TEventLoop>> loops;
  TWorkerPool pool;
  TLoopOffers offers;  // ends before the pool, to which it gives loops
  std::atomic<bool> closed{false};
  // Under roomLock.
  void UnlinkRoom(TConnection& connection) noexcept;
  std::mutex roomLock;  // the room list and each member's links, before its roomLock_
  TConnection::TRoomList room;
  // Once the stop's drain is over: no reply begins any more.
  std::atomic<bool> repliesCut{false};
  // Told whenever a connection leaves the list once it is closed.
  std::mutex drainLock;
  std::condition_variable drained;
};

}  // namespace dravik
