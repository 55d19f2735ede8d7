// An event loop's listening entries: the listening sockets in its epoll set, the accepting
// of connections with the spare descriptor kept for running out of them, and the pause of a
// listener that cannot accept. On the loop's own thread only.
#include "net/EventLoop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "KvSysTools.h"
#include "net/LoopThread.h"
#include "net/Timeouts.h"

namespace dravik {

namespace {

constexpr std::int64_t kAcceptBackoffMs = 100;

}  // namespace

bool TEventLoop::EnterListener(TListenEntry& entry) noexcept {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = &entry;
  return ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, entry.handle, &event) == 0;
}

bool TEventLoop::LeaveListener(const TListenEntry& entry) noexcept {
  return entry.paused || ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, entry.handle, nullptr) == 0;
}

void TEventLoop::AddListener(ThttpDaemon& daemon, int handle) {
  if (draining_) return;  // a listener started while the program stops takes nothing
  TListenEntry& entry = listeners_.emplace_back(TListenEntry{&daemon, handle});
  if (!EnterListener(entry)) Pause(entry);
}

void TEventLoop::RemoveListener(const ThttpDaemon& daemon) {
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->daemon != &daemon) {
      ++it;
      continue;
    }
    it->daemon = nullptr;
    // An entry still in the epoll set stays until the loop ends: its events find no
    // listener, and end with the socket's close.
    if (!LeaveListener(*it)) {
      ++it;
      continue;
    }
    const auto next = std::next(it);
    retired_.splice(retired_.end(), listeners_, it);
    it = next;
  }
}

void TEventLoop::Pause(TListenEntry& entry) {
  LeaveListener(entry);
  entry.paused = true;
  entry.resumeAt = NowMs() + kAcceptBackoffMs;
}

void TEventLoop::ResumeListeners(std::int64_t now) {
  for (TListenEntry& entry : listeners_) {
    if (!entry.paused || entry.resumeAt > now || !entry.daemon) continue;
    if (!reserve_.Valid()) reserve_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (EnterListener(entry))
      entry.paused = false;
    else
      entry.resumeAt = now + kAcceptBackoffMs;
  }
}

bool TEventLoop::DropWithReserve(int handle) {
  // The spare's place, given up already, takes the waiting connection, which closes at once.
  const bool dropped =
      platform::TUniqueFd(::accept4(handle, nullptr, nullptr, SOCK_CLOEXEC)).Valid();
  reserve_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return dropped && reserve_.Valid();
}

void TEventLoop::OnListener(TListenEntry& entry) {
  // A bounded batch, so that one busy port does not hold up this loop's connections. The
  // entry is read again after each connection: serving one may have removed the listener.
  for (int i = 0; i < 64 && entry.daemon; ++i) {
    platform::TUniqueFd handle(
        ::accept4(entry.handle, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (handle.Valid()) {
      // A connection does not keep the lingering it inherits from the listening socket: with
      // it, a close waits until the client has taken the whole reply, up to ten seconds, and
      // a client that stops reading would hold the loop that long. Without it the system
      // still delivers what is left after the close.
      static constexpr linger kNoLinger{};
      ::setsockopt(handle.Get(), SOL_SOCKET, SO_LINGER, &kNoLinger, sizeof kNoLinger);
      std::unique_ptr<TConnection> connection = entry.daemon->TakeConnection(std::move(handle));
      if (connection) Adopt(std::move(connection));  // may serve its request on this thread
      if (tLoopHandedOff) return;                    // the loop is another thread's now
      continue;
    }
    const int error = errno;
    switch (error) {
      case EAGAIN:
        return;
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
        continue;  // that connection is gone; the next may be fine
      default:
        break;
    }
    // Out of descriptors: the spare one is given up first, so that the record can open the
    // log file, then the waiting connection is closed in its place, so the port is not left
    // readable for ever. Otherwise, or when that fails, this loop stops accepting for a
    // moment and the connections wait in the backlog.
    const bool spare = (error == EMFILE || error == ENFILE) && reserve_.Valid();
    if (spare) reserve_.Reset();
    entry.daemon->ReportNotAccepted(SysErrorMessage(error));
    if (spare && DropWithReserve(entry.handle)) continue;
    Pause(entry);
    return;
  }
}

}  // namespace dravik
