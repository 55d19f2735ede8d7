// The event loops (see EventLoop.h): their set-up, commands from other threads, run, drain and
// stop, and the hand-off of a loop whose thread goes into a request that waits. The listening
// entries are LoopListeners.cpp's, the connections' reading and timers LoopConnections.cpp's.
#include "net/EventLoop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>

#include "KvSysTools.h"
#include "net/LoopThread.h"
#include "net/ServerThreadList.h"
#include "net/Timeouts.h"

namespace dravik {

constinit thread_local TEventLoop* tLoop = nullptr;
constinit thread_local TConnection* tInlineRequest = nullptr;
constinit thread_local bool tLoopHandedOff = false;

namespace {

thread_local std::uint64_t tOffer = 0;  // the offer this thread made of its loop, 0 for none
thread_local TEventLoop* tKeptCpuOf = nullptr;  // the loop whose processor this thread's
                                                // request keeps

}  // namespace

TEventLoop::TEventLoop(TServerThreadListImpl& owner, std::size_t index, int cpu)
    : owner_(owner), index_(index), cpu_(cpu) {
  const auto fail = [] {
    throw EOSError("Cannot create an event loop: " + SysErrorMessage(errno));
  };
  epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.Valid()) fail();
  wake_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.Valid()) fail();
  // Without its wake-up the loop would never see a command, nor the stop.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &event) != 0) fail();
  // The spare may be missing: it is taken again when a paused listener resumes.
  reserve_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// By now the loop has ended (Cleanup) or never ran on any thread.
TEventLoop::~TEventLoop() = default;

void TEventLoop::HandOff(TConnection& request) noexcept {
  bool offered = false;
  if (owner_.offers.Running() && CanWaitOffered()) {
    // Offered before the watcher is armed: an event then always finds the offer to take.
    const std::uint64_t offer = offer_.load(std::memory_order_relaxed) + 1;
    offer_.store(offer, std::memory_order_release);
    if (owner_.offers.Arm(this, epoll_.Get())) {
      tOffer = offer;
      offered = true;
    } else {
      std::uint64_t expected = offer;
      offered = !offer_.compare_exchange_strong(expected, offer + 1, std::memory_order_acq_rel);
    }
  }
  if (!offered) {
    try {
      owner_.pool.SubmitLoop(this);
    } catch (const std::exception& error) {
      // Queued even when no thread could be added (ENoThread): the next free one takes it.
      request.ReportNotAccepted(error.what());
    }
  }
  if (cpu_ < 0) return;
  // One waiting request at a time goes on on the loop's processor, which its work keeps
  // warm (a page's signatures come one request after another); the others may run anywhere,
  // so that many at once spread over the processors.
  bool kept = false;
  if (cpuKept_.compare_exchange_strong(kept, true, std::memory_order_acq_rel)) {
    tKeptCpuOf = this;
    return;
  }
  owner_.FreeThreadCpu();
}

bool TEventLoop::CanWaitOffered() const noexcept {
  if (idle_.Front() || linger_.Front() || batchNext_ < batchCount_) return false;
  for (const TListenEntry& entry : listeners_)
    if (entry.paused) return false;
  return true;
}

bool TEventLoop::TakeOffer() noexcept {
  std::uint64_t offer = offer_.load(std::memory_order_acquire);
  return (offer & 1) != 0 &&
         offer_.compare_exchange_strong(offer, offer + 1, std::memory_order_acq_rel);
}

bool TEventLoop::Reclaim() noexcept {
  std::uint64_t offer = tOffer;
  tOffer = 0;
  if (offer == 0 || !offer_.compare_exchange_strong(offer, offer + 1, std::memory_order_acq_rel))
    return false;
  // A watcher left armed finds no offer to take when it fires: nothing to mend.
  [[maybe_unused]] const bool disarmed = owner_.offers.Disarm(this, epoll_.Get());
  return true;
}

bool TEventLoop::WatchOffers() noexcept { return owner_.offers.Add(this, epoll_.Get()); }

void TEventLoop::ReleaseCpu() noexcept {
  // The thread itself stays on the processor until it runs something else: most often the
  // same loop again, one request later.
  TEventLoop* loop = tKeptCpuOf;
  if (!loop) return;
  tKeptCpuOf = nullptr;
  loop->cpuKept_.store(false, std::memory_order_release);
}

void TEventLoop::Start() {
  {
    std::lock_guard lock(commandLock_);
    started_ = true;
  }
  try {
    owner_.pool.SubmitLoop(this);
  } catch (const ENoThread& error) {
    throw EOSError("Cannot start an event loop: " + std::string(error.what()));
  }
}

void TEventLoop::RunOnEach(const std::vector<std::unique_ptr<TEventLoop>>& loops,
                           const std::function<void(TEventLoop&)>& command, bool inOrder) {
  std::mutex lock;
  std::condition_variable ran;
  std::size_t pending = 0;  // under lock
  const auto waitForAll = [&lock, &ran, &pending] {
    std::unique_lock wait(lock);
    ran.wait(wait, [&pending] { return pending == 0; });
  };
  for (const auto& loop : loops) {
    TEventLoop& target = *loop;
    if (&target == tLoop) {
      command(target);
      continue;
    }
    {
      std::lock_guard guard(target.commandLock_);
      if (target.ended_) continue;
      target.commands_.emplace_back([&command, &target, &lock, &ran, &pending] {
        command(target);
        std::lock_guard done(lock);
        if (--pending == 0) ran.notify_all();
      });
      // Counted before the loop can take the command, which needs commandLock_.
      std::lock_guard count(lock);
      ++pending;
    }
    target.Wake();
    if (inOrder) waitForAll();
  }
  waitForAll();
}

void TEventLoop::Wake() noexcept {
  const std::uint64_t one = 1;
  if (wake_.Valid()) [[maybe_unused]]
    const ssize_t written = ::write(wake_.Get(), &one, sizeof one);
}

bool TEventLoop::Enqueue(std::vector<TConnection*>& queue, TConnection& connection) noexcept {
  try {
    std::lock_guard lock(commandLock_);
    if (ended_) return false;
    queue.push_back(&connection);
  } catch (...) {
    return false;
  }
  Wake();
  return true;
}

bool TEventLoop::Resume(TConnection& connection) { return Enqueue(resumed_, connection); }

bool TEventLoop::DropForRoom(TConnection& connection) noexcept {
  return Enqueue(dropped_, connection);
}

void TEventLoop::RunCommands() {
  std::vector<std::function<void()>> commands;
  std::vector<TConnection*> resumed;
  std::vector<TConnection*> dropped;
  {
    std::lock_guard lock(commandLock_);
    commands.swap(commands_);
    resumed.swap(resumed_);
    dropped.swap(dropped_);
  }
  for (TConnection* connection : dropped) CloseDropped(*connection);
  for (TConnection* connection : resumed) Settle(*connection, true);
  for (auto& command : commands) command();
}

void TEventLoop::RequestStop() noexcept {
  stop_.store(true, std::memory_order_release);
  Wake();
}

void TEventLoop::Drain() noexcept {
  drain_.store(true, std::memory_order_release);
  Wake();
}

void TEventLoop::StartDrain() noexcept {
  draining_ = true;
  // The entries stay until the loop ends: an event of this batch may still name one, and
  // finds no listener.
  for (TListenEntry& entry : listeners_) {
    LeaveListener(entry);
    entry.daemon = nullptr;
  }
  retired_.splice(retired_.end(), listeners_);
  for (TConnection* c = idle_.Front(); c;) {
    TConnection* next = TConnection::TTimerList::Next(*c);
    if (!c->Replying()) Close(*c);
    c = next;
  }
}

void TEventLoop::Stop() noexcept {
  RequestStop();
  if (tLoop == this) return;
  std::unique_lock lock(commandLock_);
  if (!started_) ended_ = true;
  endedChanged_.wait(lock, [this] { return ended_; });
}

void TEventLoop::Run() noexcept {
  {
    std::lock_guard lock(commandLock_);
    if (ended_) return;
  }
  tLoop = this;
  if (cpu_ >= 0)
    owner_.KeepThreadOn(cpu_);
  else
    owner_.FreeThreadCpu();
  while (!stop_.load(std::memory_order_acquire)) {
    // A batch that a thread left when its request had to wait goes on where that thread
    // stopped: fetched anew, the same events would come in the same order, and under a
    // stream of such requests the first of them would be the only one ever handled.
    if (batchNext_ == batchCount_) {
      batchCount_ = std::max(::epoll_wait(epoll_.Get(), batch_.data(),
                                          static_cast<int>(batch_.size()), NextWaitMs(NowMs())),
                             0);
      batchNext_ = 0;
    }
    while (batchNext_ < batchCount_) {
      const epoll_event event = batch_[static_cast<std::size_t>(batchNext_++)];
      const std::uint64_t data = event.data.u64;
      if (data & kConnectionTag) {
        OnConnection(*reinterpret_cast<TConnection*>(data & ~kConnectionTag), event.events);
      } else if (data == 0) {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_.Get(), &value, sizeof value);
        RunCommands();
      } else {
        OnListener(*static_cast<TListenEntry*>(event.data.ptr));
      }
      if (tLoopHandedOff) {
        // Another thread runs the loop now, and the rest of the batch with it.
        tLoopHandedOff = false;
        tLoop = nullptr;
        return;
      }
    }
    retired_.clear();
    if (!draining_ && drain_.load(std::memory_order_acquire)) StartDrain();
    const std::int64_t now = NowMs();
    ExpireIdle(now);
    ResumeListeners(now);
    owner_.Maintain();
  }
  {
    std::lock_guard lock(commandLock_);
    ended_ = true;
  }
  RunCommands();
  for (const TListenEntry& entry : listeners_) LeaveListener(entry);
  listeners_.clear();
  retired_.clear();
  // Replies still being written (the stop's drain is over) end with a reset: never a reply
  // that looks whole. Lingering closes end too.
  while (TConnection* c = idle_.Front()) {
    if (c->Replying()) c->Abort();
    Close(*c);
  }
  while (TConnection* c = linger_.Front()) Close(*c);
  tLoop = nullptr;
  std::lock_guard lock(commandLock_);
  endedChanged_.notify_all();
}

void HandOffLoop() noexcept {
  TEventLoop* loop = tLoop;
  if (!loop || !tInlineRequest || tLoopHandedOff) return;
  tLoopHandedOff = true;
  tLoop = nullptr;
  loop->HandOff(*tInlineRequest);
}

}  // namespace dravik
