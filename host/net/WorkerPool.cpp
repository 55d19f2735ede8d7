// The worker pool's threads and queues (see WorkerPool.h); touches nothing outside the pool.
#include "net/WorkerPool.h"

#include <exception>
#include <utility>

namespace dravik {

// Loops have their own unbounded queue, which Work always empties before the request queue; the
// stopping flag is not checked here.
void TWorkerPool::SubmitLoop(TEventLoop* loop, bool waitForThread) {
  std::unique_lock lock(lock_);
  loops_.push_back(loop);
  WakeOrGrow(lock, waitForThread);
}

void TWorkerPool::Submit(TConnection* connection) {
  std::unique_lock lock(lock_);
  // The stopping check comes before the bound; with kMaxQueuedRequests waiting, the next request
  // throws and is not queued.
  if (stopping_) throw ENotQueued("the server is stopping");
  if (queue_.size() >= kMaxQueuedRequests) throw ENotQueued("the request queue is full");
  queue_.push_back(connection);
  WakeOrGrow(lock, false);
}

TWorkerPool::TParkResult TWorkerPool::Park(TConnection* connection, std::uint64_t answers) {
  // Under the lock: an answer given after this look is followed by ResumeParked, which then
  // finds the connection parked.
  std::lock_guard lock(lock_);
  if (stopping_) return TParkResult::Stopping;
  if (AnswerCount() != answers) return TParkResult::Answered;
  parked_.push_back(connection);
  return TParkResult::Parked;
}

void TWorkerPool::ResumeParked() {
  std::unique_lock lock(lock_);
  if (stopping_ || parked_.empty()) return;
  const std::size_t count = parked_.size();
  queue_.insert(queue_.end(), parked_.begin(), parked_.end());
  // Swapping with an empty vector also frees parked_'s storage.
  std::vector<TConnection*>().swap(parked_);
  // A thread for each, as for as many submissions, while one can be woken or added.
  for (std::size_t i = 0; i < count && !stopping_; ++i) {
    if (!CanGrow()) break;
    WakeOrGrow(lock, true);
    // After a failed thread creation, further tries in this call would fail too; what remains is
    // left for Maintain.
    if (starved_.load(std::memory_order_relaxed)) break;
    // WakeOrGrow gives up the lock only when it wakes an idle thread, so it is taken again before
    // the next round.
    if (!lock.owns_lock()) lock.lock();
  }
}

void TWorkerPool::Maintain() {
  // Read without the lock: it is true only after a thread could not be created.
  if (!starved_.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(lock_);
  if (!stopping_ && (!queue_.empty() || !loops_.empty())) WakeOrGrow(lock, true);
}

void TWorkerPool::StopTaking(const std::function<void(TConnection*)>& drop) noexcept {
  std::deque<TConnection*> dropped;
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    // Everything waiting is taken out under the lock; `drop` runs after the lock is released, so
    // it does not hold up the pool.
    dropped.swap(queue_);
    dropped.insert(dropped.end(), parked_.begin(), parked_.end());
    parked_.clear();
    wake_.notify_all();
  }
  for (TConnection* connection : dropped)
    if (drop) drop(connection);
}

void TWorkerPool::Stop(const std::function<void(TConnection*)>& drop) noexcept {
  StopTaking(drop);
  // Repeats because a thread that ends while others are being joined moves its handle into ended_
  // after the lists were taken; it stops only when both lists are found empty.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(lock_);
      for (auto& entry : threads_) threads.push_back(std::move(entry.second));
      threads_.clear();
      for (std::thread& thread : ended_) threads.push_back(std::move(thread));
      ended_.clear();
    }
    if (threads.empty()) return;
    for (std::thread& thread : threads)
      if (thread.joinable()) thread.join();
  }
}

void TWorkerPool::WakeOrGrow(std::unique_lock<std::mutex>& lock, bool waitForThread) {
  // waiting_ counts idle threads, and signalled_ counts those already promised a wake-up: with 3
  // waiting and 1 signalled, a second one is woken instead of a new thread being added.
  if (waiting_ > signalled_) {
    ++signalled_;
    lock.unlock();
    wake_.notify_one();
    return;
  }
  // At the cap, this returns with the lock still held, and the work stays queued for a running
  // thread.
  if (running_ >= kMaxWorkerThreads) return;
  JoinEnded();
  const int id = nextId_++;
  try {
    // running_ is counted only once the thread exists, so a failed construction leaves the counts
    // unchanged.
    threads_.emplace(id, std::thread([this, id] { Work(id); }));
    ++running_;
    starved_.store(false, std::memory_order_relaxed);
  } catch (const std::exception& error) {
    // No thread now: the request waits for a running worker or the next try.
    starved_.store(true, std::memory_order_relaxed);
    if (!waitForThread) throw ENoThread(error.what());
  }
}

void TWorkerPool::JoinEnded() {
  for (std::thread& thread : ended_)
    if (thread.joinable()) thread.join();
  ended_.clear();
}

void TWorkerPool::Work(int id) noexcept {
  std::unique_lock lock(lock_);
  for (;;) {
    if (!loops_.empty()) {
      TEventLoop* loop = loops_.front();
      loops_.pop_front();
      lock.unlock();
      LoopRunner(loop);
      lock.lock();
      continue;
    }
    if (!queue_.empty()) {
      TConnection* connection = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Runner(connection);
      lock.lock();
      continue;
    }
    // On stopping, a thread exits only once no loop and no request is left for it.
    if (stopping_) break;
    ++waiting_;
    const bool woken =
        wake_.wait_for(lock, kWorkerIdleTime, [this] { return signalled_ > 0 || stopping_; });
    --waiting_;
    // A thread takes up one pending signal whether or not the notification reached it.
    if (signalled_ > 0) --signalled_;
    // A thread exits only after a full idle timeout with nothing queued and more than warm_
    // threads running: with warm_ 2 and 3 running, one exits and the other 2 stay.
    if (!woken && queue_.empty() && loops_.empty() && running_ > warm_) break;
  }
  // The thread's own handle goes to the list of ended ones, joined by whoever comes next.
  auto self = threads_.find(id);
  if (self != threads_.end()) {
    ended_.push_back(std::move(self->second));
    threads_.erase(self);
  }
  // Done under the lock, after the handle has moved, so CanGrow counts room for a new thread only
  // from then on.
  --running_;
}

}  // namespace dravik
