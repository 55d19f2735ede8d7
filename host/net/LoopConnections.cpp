// An event loop's connections: their adoption after accept, their epoll entries, their idle
// and lingering timers, the reading of their requests, the serving of a complete one on the
// loop's thread or in the pool, and the rest of their replies and their close. On the loop's
// own thread only, besides the commands it runs for other threads (EventLoop.cpp).
#include "net/Connection.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>

#include "DomainList.h"
#include "KvSysTools.h"
#include "KvText.h"
#include "U_LogFile.h"
#include "net/EventLoop.h"
#include "net/LoopThread.h"
#include "net/ServerThreadList.h"
#include "net/Timeouts.h"

namespace dravik {

void TEventLoop::Adopt(std::unique_ptr<TConnection> connection) noexcept {
  // A TLS connection enters the live list once its handshake is done (Advance).
  if (!connection->NeedsHandshake() && !owner_.Register(*connection, index_))
    return;  // the program is ending
  TConnection& c = *connection.release();
  c.list_ = &owner_;
  c.shard_ = index_;
  c.startedMs_ = NowMs();
  bool open = false;
  try {
    open = c.OpenTransport();
  } catch (const std::exception& error) {
    c.ReportNotAccepted(error.what());
  } catch (...) {
  }
  if (!open) {
    owner_.Release(&c);
    return;
  }
  c.phase_ = c.NeedsHandshake() ? TConnection::TPhase::Handshake : TConnection::TPhase::RequestLine;
  Touch(c);
  // The client has usually sent its first bytes already, often its whole request: the
  // connection is watched only when it has to wait for more.
  Advance(c);
}

bool TEventLoop::Watch(TConnection& c, std::uint32_t events) {
  if (c.events_ == events) return true;
  epoll_event event{};
  event.events = events;
  event.data.u64 = reinterpret_cast<std::uintptr_t>(&c) | kConnectionTag;
  if (::epoll_ctl(epoll_.Get(), c.events_ == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.Handle(),
                  &event) != 0) {
    c.ReportNotAccepted(SysErrorMessage(errno));
    return false;
  }
  c.events_ = events;
  return true;
}

void TEventLoop::Touch(TConnection& c) {
  // Every connection has the same idle time, so moving it to the end keeps the list sorted.
  Unlink(c);
  c.deadline_ = NowMs() + IdleMs();
  idle_.PushBack(c);
}

void TEventLoop::Unlink(TConnection& c) noexcept {
  (c.inLingerList_ ? linger_ : idle_).Remove(c);
  c.inLingerList_ = false;
}

void TEventLoop::TouchLinger(TConnection& c) {
  Unlink(c);
  c.deadline_ = std::min(NowMs() + kLingerIdleMs, c.lingerEnd_);
  // Mostly the latest deadline; one near its end goes a few places further up.
  TConnection* before = linger_.Back();
  while (before && before->deadline_ > c.deadline_) before = TConnection::TTimerList::Prev(*before);
  linger_.InsertAfter(before, c);
  c.inLingerList_ = true;
}

bool TEventLoop::Detach(TConnection& c) noexcept {
  Unlink(c);
  const bool left =
      c.events_ == 0 || ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, c.Handle(), nullptr) == 0;
  c.events_ = 0;
  return left;
}

void TEventLoop::Close(TConnection& c) noexcept {
  // The close takes the descriptor out of the epoll set, whatever Detach met.
  Detach(c);
  // One dropped for room is closed by its command (CloseDropped).
  if (c.roomEntered_ && !owner_.LeaveRoom(c)) return;
  owner_.Release(&c);
}

void TEventLoop::CloseDropped(TConnection& c) noexcept {
  std::int64_t bytes = 0;
  {
    std::lock_guard lock(owner_.roomLock);
    c.dropPending_ = false;
    bytes = c.droppedBytes_;
  }
  try {
    WriteLog(&c, "Request dropped for room: " + IntToText(bytes), 0);
  } catch (...) {
  }
  // The rest of the batch may still name it: those events go nowhere now.
  const std::uint64_t tag = reinterpret_cast<std::uintptr_t>(&c) | kConnectionTag;
  for (int i = batchNext_; i < batchCount_; ++i)
    if (batch_[static_cast<std::size_t>(i)].data.u64 == tag)
      batch_[static_cast<std::size_t>(i)].events = 0;
  Close(c);
}

void TEventLoop::OnConnection(TConnection& c, std::uint32_t events) {
  if ((events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
  if (c.Replying()) {
    OnReplying(c);
    return;
  }
  Touch(c);  // data (or the end) arrived: the idle time starts again
  Advance(c);
}

void TEventLoop::OnReplying(TConnection& c) {
  bool progressed = false;
  bool keep = false;
  try {
    keep = c.OnWritable(progressed);
  } catch (...) {
    if (c.phase_ == TConnection::TPhase::Reply) c.Abort();
  }
  if (!keep) {
    Close(c);
    return;
  }
  Settle(c, progressed);
}

void TEventLoop::Settle(TConnection& c, bool progressed) {
  if (!c.Replying()) {
    Close(c);
    return;
  }
  if (c.phase_ == TConnection::TPhase::Linger) {
    // Its reply is done: a lingering connection is no longer one being served.
    owner_.Unlist(c);
    if (progressed || !c.inLingerList_) TouchLinger(c);
  } else if (progressed) {
    Touch(c);  // bytes went: the time without progress starts again
  }
  if (!Watch(c, c.wanted_)) {
    if (c.phase_ != TConnection::TPhase::Linger) c.Abort();  // never a reply that looks whole
    Close(c);
  }
}

void TEventLoop::Advance(TConnection& c) {
  // A stop reads nothing more: a request not read whole by then goes unanswered.
  if (drain_.load(std::memory_order_acquire)) {
    Close(c);
    return;
  }
  const bool handshaking = c.phase_ == TConnection::TPhase::Handshake;
  bool keep = false;
  try {
    keep = c.OnReadable();
  } catch (const std::exception& error) {
    LogException(&c, "TConnection.Execute", error);
  } catch (...) {
  }
  if (keep && handshaking && c.phase_ != TConnection::TPhase::Handshake)
    keep = owner_.Register(c, index_);  // false once the program is ending
  if (!keep) {
    Close(c);
    return;
  }
  if (c.phase_ == TConnection::TPhase::Dispatch) {
    // Read whole: no longer one that may be dropped for room, unless it already was.
    if (c.roomEntered_ && !owner_.LeaveRoom(c)) {
      Close(c);
      return;
    }
    c.readOrder_ = NextRequestReadOrder();
    // Served elsewhere, it must be out of the epoll set: no event may reach it meanwhile.
    if (!Detach(c)) {
      c.ReportNotAccepted(SysErrorMessage(errno));
      Close(c);
      return;
    }
    // Most requests are answered at once: they are served here, without the cost of waking
    // another thread. One that has to wait hands this loop on or offers it first
    // (HandOffLoop), so that reading goes on; when no thread could take the loop, the request
    // queues instead.
    if (!owner_.pool.CanGrow()) {
      owner_.Dispatch(&c);
      return;
    }
    TServerThreadListImpl& owner = owner_;  // this loop may be another thread's after Serve
    tInlineRequest = &c;
    const bool served = owner.Serve(&c);
    tInlineRequest = nullptr;
    // An offered loop that nothing reached meanwhile goes on on this thread.
    if (tLoopHandedOff && Reclaim()) {
      tLoopHandedOff = false;
      tLoop = this;
      if (cpu_ >= 0) owner.KeepThreadOn(cpu_);  // the request may have let the processor go
    }
    ReleaseCpu();
    if (!served) return;  // parked or dropped: no longer this loop's
    // The rest of the reply is the loop's, on whichever thread runs it now.
    if (tLoopHandedOff)
      owner.AfterServe(&c);
    else
      Settle(c, true);
    return;
  }
  // An incomplete request holding bytes may be closed to make room for others.
  if (!c.roomEntered_ && c.heldBytes_ > 0) owner_.EnterRoom(c);
  if (!Watch(c, c.wanted_)) Close(c);
}

void TEventLoop::ExpireIdle(std::int64_t now) {
  while (idle_.Front() && idle_.Front()->deadline_ <= now) {
    TConnection& c = *idle_.Front();
    if (c.phase_ == TConnection::TPhase::Handshake) {
      try {
        c.HandshakeTimedOut();
      } catch (...) {
      }
    } else if (c.Replying()) {
      c.ReplyTimedOut();
    }
    Close(c);
  }
  while (linger_.Front() && linger_.Front()->deadline_ <= now) Close(*linger_.Front());
}

int TEventLoop::NextWaitMs(std::int64_t now) const {
  std::int64_t wait = 500;  // the pool's retries and paused listeners are looked at so often
  if (idle_.Front()) wait = std::min(wait, idle_.Front()->deadline_ - now);
  if (linger_.Front()) wait = std::min(wait, linger_.Front()->deadline_ - now);
  return static_cast<int>(std::max<std::int64_t>(wait, 0));
}

}  // namespace dravik
