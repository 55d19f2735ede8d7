// The live-connection list and the room list, their start and their cleanup with the drain at
// a stop (see ServerThreadList.h), the doors the listeners use to reach the loops, and the
// processor each thread of the loops and the pool is kept to.
#include "net/ServerThreadList.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "DomainList.h"
#include "KvText.h"
#include "Processors.h"
#include "U_LogFile.h"
#include "net/Timeouts.h"

namespace dravik {

namespace {

// The one processor this thread is kept to, kAnyCpu when it may run on all, kUnknownCpu when
// it has not been set (a new thread has its creator's). A change costs a system call of some
// microseconds, so a thread keeps its processor until it needs another.
constexpr int kAnyCpu = -1;
constexpr int kUnknownCpu = -2;
thread_local int tThreadCpu = kUnknownCpu;

}  // namespace

TServerThreadListImpl::TServerThreadListImpl() {
  // One loop per processor the program may run on. Connections one after another go to the
  // first loop (the first that waits is woken), so that one alone is kept to a processor:
  // work that follows from one connection to the next (a page's signatures) stays on a warm
  // core, while the others move wherever the scheduler finds room.
  const int cpus = CPU_COUNT(&platform::ProgramCpus());
  const std::size_t count = std::clamp<std::size_t>(
      cpus == 0 ? std::thread::hardware_concurrency() : static_cast<std::size_t>(cpus), 1, 64);
  shards = std::vector<TShard>(count);
  for (std::size_t i = 0; i < count; ++i) {
    const int cpu = i == 0 ? platform::FirstLoopCpu() : -1;
    loops.push_back(std::make_unique<TEventLoop>(*this, i, cpu));
  }
  pool.Runner = [this](TConnection* connection) {
    FreeThreadCpu();  // a queued request runs on any processor
    if (Serve(connection)) AfterServe(connection);
  };
  pool.LoopRunner = [](TEventLoop* loop) { loop->Run(); };
  pool.AnswerCount = [] { return AnswersGiven(); };
  pool.SetWarmThreads(static_cast<int>(count) + kWarmWorkers);
  bool watched = true;
  for (auto& loop : loops) watched = watched && loop->WatchOffers();
  if (watched)
    offers.Start([this](TEventLoop* loop) {
      pool.SubmitLoop(loop, true);  // queued even when no thread could be added
    });
  try {
    for (auto& loop : loops) loop->Start();
  } catch (...) {
    // The loops that did start end with the pool's threads, before anything is freed.
    for (auto& loop : loops) loop->RequestStop();
    offers.Stop();
    pool.Stop();
    throw;
  }
}

bool TServerThreadListImpl::Register(TConnection& connection, std::size_t shard) {
  TShard& s = shards[shard];
  std::lock_guard lock(s.lock);
  if (closed.load(std::memory_order_acquire)) return false;
  connection.shard_ = shard;
  connection.listed_ = true;
  connection.repliesCut_ = &repliesCut;
  s.live.PushFront(connection);
  ++s.count;
  return true;
}

void TServerThreadListImpl::Unlist(TConnection& connection) noexcept {
  if (!connection.listed_) return;
  TShard& s = shards[connection.shard_];
  std::unique_lock lock(s.lock);
  s.live.Remove(connection);
  connection.listed_ = false;
  --s.count;
  lock.unlock();
  if (closed.load(std::memory_order_acquire)) {
    std::lock_guard drainGuard(drainLock);
    drained.notify_all();
  }
}

void TServerThreadListImpl::Release(TConnection* connection) noexcept {
  Unlist(*connection);
  connection->CloseConnection();
  delete connection;
}

void TServerThreadListImpl::AfterServe(TConnection* connection) noexcept {
  if (connection->Replying()) {
    if (loops[connection->shard_]->Resume(*connection)) return;
    // The program is ending: a reply not yet written whole ends with a reset.
    if (connection->phase_ != TConnection::TPhase::Linger) connection->Abort();
  }
  Release(connection);
}

void TServerThreadListImpl::Dispatch(TConnection* connection) {
  try {
    pool.Submit(connection);
  } catch (const ENoThread& error) {
    // Queued all the same: a running thread or the next try takes it.
    connection->ReportNotAccepted(error.what());
  } catch (const ENotQueued& error) {
    connection->ReportNotAccepted(error.what());
    Release(connection);
  }
}

bool TServerThreadListImpl::Serve(TConnection* connection) noexcept {
  std::uint64_t answers = 0;
  while (!connection->Serve(answers)) {
    // Kept aside only within the bound on parked bytes: beyond it the request is dispatched
    // again and answered as a refusal of its domain would answer it.
    if (!connection->HoldParked()) {
      connection->refuseQuestion_ = true;
      continue;
    }
    switch (pool.Park(connection, answers)) {
      case TWorkerPool::TParkResult::Parked:
        return false;  // ResumeParked queues it again once an answer is given
      case TWorkerPool::TParkResult::Answered:
        continue;  // the answer came meanwhile: dispatched again at once
      case TWorkerPool::TParkResult::Stopping:
        Release(connection);
        return false;
    }
  }
  return true;
}

void TServerThreadListImpl::EnterRoom(TConnection& connection) noexcept {
  connection.roomEntered_ = true;
  std::lock_guard lock(roomLock);
  if (connection.roomListed_ || connection.dropPending_ ||
      connection.dropped_.load(std::memory_order_relaxed))
    return;
  room.PushFront(connection);
  connection.roomListed_ = true;
}

void TServerThreadListImpl::UnlinkRoom(TConnection& connection) noexcept {
  room.Remove(connection);
  connection.roomListed_ = false;
}

bool TServerThreadListImpl::LeaveRoom(TConnection& connection) noexcept {
  std::lock_guard lock(roomLock);
  if (connection.dropPending_) return false;
  if (connection.roomListed_) UnlinkRoom(connection);
  return true;
}

bool TServerThreadListImpl::MakeRoom(const TConnection& requester) noexcept {
  const std::int64_t now = NowMs();
  const int window = SlowWindowMs();
  const std::int64_t slow = std::int64_t(window) * kSlowRequestBytesPerSecond / 1000;
  std::lock_guard lock(roomLock);
  TConnection* victim = nullptr;
  std::int64_t victimProgress = 0;
  std::int64_t victimHeld = 0;
  for (TConnection* c = room.Front(); c; c = TConnection::TRoomList::Next(*c)) {
    if (c == &requester) continue;
    std::lock_guard held(c->roomLock_);
    const std::int64_t progress = c->RecentProgress(now, window);
    if (progress < 0 || progress >= slow || c->heldBytes_ == 0) continue;
    if (!victim || progress < victimProgress ||
        (progress == victimProgress && c->heldBytes_ > victimHeld)) {
      victim = c;
      victimProgress = progress;
      victimHeld = c->heldBytes_;
    }
  }
  // Its loop closes it; a loop that has ended closes its connections itself.
  if (!victim || !loops[victim->shard_]->DropForRoom(*victim)) return false;
  victim->droppedBytes_ = victim->TakeBytesForRoom();
  UnlinkRoom(*victim);
  victim->dropPending_ = true;
  return true;
}

void TServerThreadListImpl::Maintain() { pool.Maintain(); }

int TServerThreadListImpl::Count() {
  int total = 0;
  for (TShard& s : shards) {
    std::lock_guard lock(s.lock);
    total += s.count;
  }
  return total;
}

void TServerThreadListImpl::WaitDrained(std::int64_t deadline) {
  std::unique_lock lock(drainLock);
  while (Count() > 0) {
    const std::int64_t left = deadline - NowMs();
    if (left <= 0) return;
    drained.wait_for(lock, std::chrono::milliseconds(left));
  }
}

void TServerThreadListImpl::ShutdownListed() noexcept {
  for (TShard& shard : shards) {
    std::lock_guard lock(shard.lock);
    for (TConnection* c = shard.live.Front(); c; c = TConnection::TLiveList::Next(*c))
      c->ShutdownSocket();
  }
}

void TServerThreadListImpl::KeepThreadOn(int cpu) noexcept {
  if (tThreadCpu == cpu) return;
  tThreadCpu = platform::SetThreadCpu(cpu) ? cpu : kUnknownCpu;
}

void TServerThreadListImpl::FreeThreadCpu() noexcept {
  if (tThreadCpu == kAnyCpu) return;
  tThreadCpu = platform::SetThreadCpu(-1) ? kAnyCpu : kUnknownCpu;
}

TServerThreadList::TServerThreadList() : impl_(std::make_unique<TServerThreadListImpl>()) {}

void TServerThreadList::ResumeAwaitingRequests() noexcept {
  if (!impl_) return;
  try {
    impl_->pool.ResumeParked();
  } catch (...) {
    // Left parked: the stop drops them. A thread that could not be added is retried by the
    // loops, as for any queued request.
  }
}

TServerThreadList::~TServerThreadList() { Cleanup(); }

int TServerThreadList::Count() { return impl_ ? impl_->Count() : 0; }

bool TServerThreadList::AddListener(ThttpDaemon& daemon, int handle) {
  if (!impl_ || impl_->closed.load()) return false;
  TEventLoop::RunOnEach(
      impl_->loops, [&daemon, handle](TEventLoop& loop) { loop.AddListener(daemon, handle); },
      true);
  return true;
}

void TServerThreadList::RemoveListener(const ThttpDaemon& daemon) {
  if (!impl_) return;
  TEventLoop::RunOnEach(
      impl_->loops, [&daemon](TEventLoop& loop) { loop.RemoveListener(daemon); }, false);
}

void TServerThreadList::Cleanup() noexcept {
  if (!impl_) return;
  try {
    std::lock_guard lock(*this);
    TServerThreadListImpl& impl = *impl_;
    if (impl.closed.exchange(true, std::memory_order_acq_rel)) return;
    if (const int count = impl.Count(); count > 0)
      WriteLog(this, "Server threads cleanup: " + IntToText(count) + " threads.", 5);
    // Nothing more is accepted, read or begun: the loops close the connections they read,
    // and the requests queued or awaiting an answer end unanswered.
    const std::int64_t drainEnd = NowMs() + kStopDrainMs;
    const auto drop = [&impl](TConnection* connection) { impl.Release(connection); };
    for (auto& loop : impl.loops) loop->Drain();
    impl.pool.StopTaking(drop);
    // The replies being written leave, and so do those that requests still in a handler begin
    // meanwhile, until none is left or the time is up.
    impl.WaitDrained(drainEnd);
    impl.repliesCut.store(true, std::memory_order_release);
    // The loops reset the replies left and end; a request still in a handler then sends no
    // reply, and its client learns at once that none comes.
    for (auto& loop : impl.loops) loop->Stop();
    impl.ShutdownListed();
    impl.offers.Stop();
    impl.pool.Stop(drop);
  } catch (...) {
    // Nothing may leave the finalisation.
  }
}

void KeepThreadWithTheFirstLoop() noexcept {
  if (const int cpu = platform::FirstLoopCpu(); cpu >= 0) platform::SetThreadCpu(cpu);
}

}  // namespace dravik
