// The bytes a connection holds against the module's bounds: its request's bytes in flight
// (and the room a small request may make by closing a slow one), its parked bytes and its
// unsent reply bytes, with the shared counts of each across connections. A connection's
// counts are written by the thread that reads or serves it, and by a loop making room under
// the connection's roomLock_; the shared counts are atomic.
#include "net/Connection.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

#include "net/ServerThreadList.h"
#include "net/Timeouts.h"

namespace dravik {

namespace {

// The bytes of requests received and not yet answered, of those requests kept aside for the
// answer to a question, and of replies not yet sent, across all connections.
constinit std::atomic<std::int64_t> gBytesInFlight{0};
constinit std::atomic<std::int64_t> gParkedBytes{0};
constinit std::atomic<std::int64_t> gReplyBytes{0};

// Raises the count by `rise` only when the result stays within `limit`: a refused rise never
// shows, even for a moment, to a request that checks the bound meanwhile.
bool RaiseWithin(std::atomic<std::int64_t>& count, std::int64_t rise, std::int64_t limit) noexcept {
  std::int64_t now = count.load(std::memory_order_relaxed);
  do {
    if (now + rise > limit) return false;
  } while (!count.compare_exchange_weak(now, now + rise, std::memory_order_relaxed));
  return true;
}

// What a request or a reply may raise a bound to: all of it when small, all but the reserve
// otherwise.
std::int64_t LimitOf(std::int64_t bound, bool small) noexcept {
  return small ? bound : bound - std::clamp<std::int64_t>(ReservedBytes(), 0, bound);
}

// Replies sent so far from a large body give their memory back in steps of this many bytes.
constexpr std::size_t kReplyDiscardStep = 1024 * 1024;

// Runs `attempt` until it gives an outcome; while it finds no room, a small request (a header
// block or a small body) may make some by closing a slow request elsewhere, a few times at
// most: each closes one, whose bytes another request may take first. A large body past its
// share is refused.
template <class TAttempt>
bool WithRoom(TServerThreadListImpl* list, const TConnection& requester, bool small,
              TAttempt attempt) noexcept {
  for (int tries = 0;; ++tries) {
    if (const std::optional<bool> outcome = attempt()) return *outcome;
    if (!small || !list || tries >= 8 || !list->MakeRoom(requester)) return false;
  }
}

}  // namespace

bool TConnection::HoldBytes(std::int64_t bytes, bool small) noexcept {
  return WithRoom(list_, *this, small, [&]() noexcept -> std::optional<bool> {
    std::lock_guard lock(roomLock_);
    if (dropped_.load(std::memory_order_relaxed)) return bytes == 0;
    const std::int64_t rise = bytes - heldBytes_;
    if (rise > 0 && !RaiseWithin(gBytesInFlight, rise, LimitOf(MaxBodyBytesInFlight(), small)))
      return std::nullopt;
    if (rise < 0) gBytesInFlight.fetch_sub(-rise, std::memory_order_relaxed);
    heldBytes_ = bytes;
    return true;
  });
}

bool TConnection::BytesFit(std::int64_t bytes, bool small) noexcept {
  return WithRoom(list_, *this, small, [&]() noexcept -> std::optional<bool> {
    std::lock_guard lock(roomLock_);
    if (gBytesInFlight.load(std::memory_order_relaxed) - heldBytes_ + bytes <=
        LimitOf(MaxBodyBytesInFlight(), small))
      return true;
    return std::nullopt;
  });
}

void TConnection::NoteProgress(std::size_t count) noexcept {
  const std::int64_t second = NowMs() / 1000;
  std::lock_guard lock(roomLock_);
  // Seconds without data since the last note have their slots emptied.
  const std::int64_t from =
      std::max(progressSecond_ + 1, second - std::int64_t(progress_.size()) + 1);
  for (std::int64_t s = from; s <= second; ++s) progress_[std::size_t(s) % progress_.size()] = 0;
  progressSecond_ = std::max(progressSecond_, second);
  std::uint32_t& slot = progress_[std::size_t(second) % progress_.size()];
  slot = static_cast<std::uint32_t>(std::min<std::size_t>(slot + count, UINT32_MAX));
}

std::int64_t TConnection::RecentProgress(std::int64_t now, int windowMs) const noexcept {
  // The caller holds roomLock_.
  if (now - startedMs_ < windowMs) return -1;
  const std::int64_t second = now / 1000;
  const std::int64_t seconds =
      std::clamp<std::int64_t>((windowMs + 999) / 1000, 1, std::int64_t(progress_.size()));
  std::int64_t bytes = 0;
  for (std::int64_t s = second - seconds + 1; s <= second; ++s)
    if (s <= progressSecond_ && s > progressSecond_ - std::int64_t(progress_.size()))
      bytes += progress_[std::size_t(s) % progress_.size()];
  return bytes;
}

std::int64_t TConnection::TakeBytesForRoom() noexcept {
  std::lock_guard lock(roomLock_);
  dropped_.store(true, std::memory_order_relaxed);
  const std::int64_t bytes = heldBytes_;
  gBytesInFlight.fetch_sub(bytes, std::memory_order_relaxed);
  heldBytes_ = 0;
  return bytes;
}

bool TConnection::HoldParked() noexcept {
  const std::int64_t bytes = heldBytes_;
  if (!RaiseWithin(gParkedBytes, bytes, MaxParkedBytes())) return false;
  parkedBytes_ = bytes;
  return true;
}

void TConnection::ReleaseParked() noexcept {
  if (parkedBytes_ != 0) gParkedBytes.fetch_sub(parkedBytes_, std::memory_order_relaxed);
  parkedBytes_ = 0;
}

bool TConnection::HoldReply(std::int64_t bytes) noexcept {
  ReleaseReply();
  const bool small = bytes <= std::int64_t(kSmallMessageLength);
  if (!RaiseWithin(gReplyBytes, bytes, LimitOf(MaxReplyBytesInFlight(), small))) return false;
  replyHeld_ = bytes;
  return true;
}

void TConnection::ReplySent(std::size_t count) noexcept {
  const std::int64_t gone = std::min<std::int64_t>(replyHeld_, std::int64_t(count));
  gReplyBytes.fetch_sub(gone, std::memory_order_relaxed);
  replyHeld_ -= gone;
  if (!bodyApart_ || replySent_ <= replyHead_.size()) return;
  // The whole pages of the body already sent: they are never read again, and the memory of
  // a reply waiting for a slow reader then follows what is left to send.
  const std::size_t sent = replySent_ - replyHead_.size();
  if (sent < replyDiscarded_ + kReplyDiscardStep) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(replyData_.data());
  const std::uintptr_t from = (base + replyDiscarded_ + page - 1) & ~(page - 1);
  const std::uintptr_t to = (base + sent) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  replyDiscarded_ = sent;
}

void TConnection::ReleaseReply() noexcept {
  if (replyHeld_ != 0) gReplyBytes.fetch_sub(replyHeld_, std::memory_order_relaxed);
  replyHeld_ = 0;
}

}  // namespace dravik
