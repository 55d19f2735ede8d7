// The connection (ThttpThread) as a state machine: its socket, the reading of one request on
// its loop (request line, header lines, body, within the bounds of the module), the count of
// request bytes in flight, the worker's part that serves the request, and the writing of the
// reply as the socket takes it, the end of the transport and the lingering close. Touches only
// its own connection and the shared count of request bytes; the reply's bytes are made by
// SendReply, in the module.
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>

#include "DomainList.h"
#include "KvSysTools.h"
#include "KvText.h"
#include "U_LogFile.h"
#include "U_WebServer.h"
#include "net/RequestBody.h"
#include "net/ServerThreadList.h"
#include "net/Timeouts.h"

namespace dravik {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A body up to this length grows in one string; a longer one in mapped blocks.
constexpr std::size_t kSmallBodyLength = kSmallMessageLength;

// The text up to the first blank, trimmed; the rest after it, trimmed, stays in `rest`.
std::string FetchRequestToken(std::string& rest) {
  const std::size_t blank = rest.find(' ');
  std::string token;
  if (blank == std::string::npos) {
    token = Trim(rest);
    rest.clear();
  } else {
    token = Trim(std::string_view(rest).substr(0, blank));
    rest = Trim(std::string_view(rest).substr(blank + 1));
  }
  return token;
}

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

// A reply that could not be sent, the errno value in the text and its description as the detail.
void LogSendFailure(const TKvObject* sender, int error, const std::string& desc) {
  WriteLog(sender, "Error while sending reply (" + IntToText(error) + ")", 0, desc);
}

// A body that would pass the bound on request bytes in flight, with its announced length.
void LogBodyRefused(const TKvObject* sender, std::size_t length) {
  WriteLog(sender, "Request body refused: " + IntToText(static_cast<std::int64_t>(length)), 0);
}

// A request too large to be held: logged as a failed allocation is.
void LogOutOfMemory(const TKvObject* sender) noexcept {
  try {
    LogException(sender, "ThttpThread.Execute", EOutOfMemory("Out of memory"));
  } catch (...) {
  }
}

// A request that got no room for its bytes: a body with its announced length (`length`
// above 0), else as memory that cannot be had. Nothing for one dropped for room, whose record
// its loop writes.
void LogRoomRefused(const ThttpThread* request, std::int64_t length, bool dropped) {
  if (dropped) return;
  if (length > 0)
    LogBodyRefused(request, static_cast<std::size_t>(length));
  else
    LogOutOfMemory(request);
}

}  // namespace

ThttpThread::ThttpThread(platform::TUniqueFd handle, TDaemonSettings& settings)
    : handle_(std::move(handle)), settings_(&settings) {}

ThttpThread::~ThttpThread() {
  CloseConnection();
  ReleaseBody();
  ReleaseParked();
  ReleaseReply();
}

void ThttpThread::CloseConnection() noexcept {
  if (!handle_.Valid()) return;
  CloseTransport();
  std::lock_guard lock(handleLock_);
  handle_.Reset();
}

void ThttpThread::ShutdownSocket() noexcept {
  std::lock_guard lock(handleLock_);
  if (handle_.Valid()) ::shutdown(handle_.Get(), SHUT_RDWR);
}

void ThttpThread::ReleaseBody() noexcept {
  std::string().swap(requestData_);
  std::string().swap(input_);
  bodyBlocks_.reset();
  HoldBytes(0, true);
}

bool ThttpThread::HoldBytes(std::int64_t bytes, bool small) noexcept {
  // A few tries at most: each closes one slow request, whose bytes another may take first.
  for (int tries = 0;; ++tries) {
    {
      std::lock_guard lock(roomLock_);
      if (dropped_.load(std::memory_order_relaxed)) return bytes == 0;
      const std::int64_t rise = bytes - heldBytes_;
      if (rise <= 0 || RaiseWithin(gBytesInFlight, rise, LimitOf(MaxBodyBytesInFlight(), small))) {
        if (rise < 0) gBytesInFlight.fetch_sub(-rise, std::memory_order_relaxed);
        heldBytes_ = bytes;
        return true;
      }
    }
    // Only header blocks and small bodies make room: a large body past its share is refused.
    if (!small || !list_ || tries >= 8 || !list_->MakeRoom(*this)) return false;
  }
}

bool ThttpThread::BytesFit(std::int64_t bytes, bool small) noexcept {
  for (int tries = 0;; ++tries) {
    {
      std::lock_guard lock(roomLock_);
      if (gBytesInFlight.load(std::memory_order_relaxed) - heldBytes_ + bytes <=
          LimitOf(MaxBodyBytesInFlight(), small))
        return true;
    }
    if (!small || !list_ || tries >= 8 || !list_->MakeRoom(*this)) return false;
  }
}

void ThttpThread::NoteProgress(std::size_t count) noexcept {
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

std::int64_t ThttpThread::RecentProgress(std::int64_t now, int windowMs) const noexcept {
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

std::int64_t ThttpThread::TakeBytesForRoom() noexcept {
  std::lock_guard lock(roomLock_);
  dropped_.store(true, std::memory_order_relaxed);
  const std::int64_t bytes = heldBytes_;
  gBytesInFlight.fetch_sub(bytes, std::memory_order_relaxed);
  heldBytes_ = 0;
  return bytes;
}

bool ThttpThread::HoldParked() noexcept {
  const std::int64_t bytes = heldBytes_;
  if (!RaiseWithin(gParkedBytes, bytes, MaxParkedBytes())) return false;
  parkedBytes_ = bytes;
  return true;
}

void ThttpThread::ReleaseParked() noexcept {
  if (parkedBytes_ != 0) gParkedBytes.fetch_sub(parkedBytes_, std::memory_order_relaxed);
  parkedBytes_ = 0;
}

bool ThttpThread::HoldReply(std::int64_t bytes) noexcept {
  ReleaseReply();
  const bool small = bytes <= std::int64_t(kSmallMessageLength);
  if (!RaiseWithin(gReplyBytes, bytes, LimitOf(MaxReplyBytesInFlight(), small))) return false;
  replyHeld_ = bytes;
  return true;
}

void ThttpThread::ReplySent(std::size_t count) noexcept {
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

void ThttpThread::ReleaseReply() noexcept {
  if (replyHeld_ != 0) gReplyBytes.fetch_sub(replyHeld_, std::memory_order_relaxed);
  replyHeld_ = 0;
}

std::size_t ThttpThread::Receive(char* buffer, std::size_t size, TIo& io) {
  for (;;) {
    const ssize_t count = ::recv(Handle(), buffer, size, 0);
    if (count > 0) {
      io = TIo::Done;
      return static_cast<std::size_t>(count);
    }
    if (count < 0 && errno == EINTR) continue;
    io = count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? TIo::WantRead : TIo::Failed;
    return 0;
  }
}

std::size_t ThttpThread::Send(std::string_view bytes, TIo& io, int& error, std::string& desc) {
  for (;;) {
    const ssize_t sent = ::send(Handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      io = TIo::Done;
      return static_cast<std::size_t>(sent);
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      io = TIo::WantWrite;
      return 0;
    }
    error = sent < 0 ? errno : EPIPE;
    desc = SysErrorMessage(error);
    io = TIo::Failed;
    return 0;
  }
}

bool ThttpThread::OnReadable() {
  wanted_ = EPOLLIN;
  if (dropped_.load(std::memory_order_relaxed)) return false;  // its loop closes it
  if (phase_ == TPhase::Handshake) {
    switch (Handshake()) {
      case TIo::Done:
        phase_ = TPhase::RequestLine;
        break;
      case TIo::WantRead:
        wanted_ = EPOLLIN;
        return true;
      case TIo::WantWrite:
        wanted_ = EPOLLOUT;
        return true;
      case TIo::Failed:
        return false;
    }
  }
  char chunk[16 * 1024];
  for (;;) {
    TIo io = TIo::Done;
    std::size_t count;
    if (phase_ == TPhase::Body) {
      if (!ReceiveBody(io, count)) return false;
    } else {
      count = Receive(chunk, sizeof chunk, io);
      if (count > 0) input_.append(chunk, count);
    }
    if (count == 0) {
      if (io == TIo::WantRead || io == TIo::WantWrite) {
        wanted_ = io == TIo::WantWrite ? EPOLLOUT : EPOLLIN;
        return true;
      }
      return false;  // the peer closed or the socket failed: no reply
    }
    NoteProgress(count);
    bool complete = false;
    if (!ParseRequest(complete)) return false;
    // The bytes of a header block that has not ended yet are held as they are.
    if (!complete && (phase_ == TPhase::RequestLine || phase_ == TPhase::Headers) &&
        !HoldBytes(static_cast<std::int64_t>(input_.size()), true)) {
      LogRoomRefused(this, -1, dropped_);
      return false;
    }
    if (complete) {
      phase_ = TPhase::Dispatch;
      return true;
    }
  }
}

bool ThttpThread::TakeLine(std::string& line, bool& failed) {
  failed = false;
  // input_ begins with the request line, so its offsets count the header block's bytes.
  const std::size_t end = input_.find("\r\n", std::max(lineScan_, inputHead_));
  if (end == std::string::npos) {
    // A header block over the limit fails as soon as it is certain, without waiting for
    // the end of its line.
    const bool mayEndWithCr = !input_.empty() && input_.back() == '\r';
    if (input_.size() + (mayEndWithCr ? 1 : 2) > kMaxHeaderBlockLength) failed = true;
    lineScan_ = input_.empty() ? 0 : input_.size() - 1;
    return false;
  }
  if (end + 2 > kMaxHeaderBlockLength) {
    failed = true;
    return false;
  }
  line.assign(input_, inputHead_, end - inputHead_);
  inputHead_ = end + 2;
  lineScan_ = inputHead_;
  return true;
}

bool ThttpThread::ParseRequest(bool& complete) {
  complete = false;
  std::string line;
  bool failed = false;
  while (phase_ == TPhase::RequestLine || phase_ == TPhase::Headers) {
    if (!TakeLine(line, failed)) {
      if (failed) LogOutOfMemory(this);
      return !failed;
    }
    if (phase_ == TPhase::RequestLine) {
      if (line.empty()) return false;
      method_ = FetchRequestToken(line);
      if (method_.empty() || line.empty()) return false;
      uri_ = FetchRequestToken(line);
      if (uri_.empty()) return false;
      protocol_ = FetchRequestToken(line);
      if (LogEnabled()) {
        WriteLog(this, "Variables:", 3,
                 "Method=" + method_ + "\r\nURI=" + uri_ + "\r\nProtocol=" + protocol_);
      }
      headers_.Clear();
      if (protocol_.empty()) return StartBody(complete);
      if (!protocol_.starts_with("HTTP/")) return false;
      phase_ = TPhase::Headers;
      continue;
    }
    if (!line.empty()) {
      if (headers_.Count() >= kMaxHeaderLines) {
        LogOutOfMemory(this);
        return false;
      }
      headers_.Add(std::move(line));
      line = std::string();
      continue;
    }
    if (LogEnabled()) WriteLog(this, "Headers:", 3, JoinLines(headers_));
    return StartBody(complete);
  }
  if (phase_ == TPhase::Body &&
      requestData_.size() + (bodyBlocks_ ? bodyBlocks_->Size() : 0) == bodyLength_) {
    if (bodyBlocks_) {
      bodyBlocks_->MoveTo(requestData_);
      bodyBlocks_.reset();
    }
    WriteLog(this, "Data:", 3, requestData_);
    complete = true;
  }
  return true;
}

bool ThttpThread::StartBody(bool& complete) {
  requestData_.clear();
  const auto headerBytes = static_cast<std::int64_t>(inputHead_);
  std::int32_t length = -1;
  if (!TryParseInt(GetHeaderValue("CONTENT-LENGTH", headers_), length)) length = -1;
  if (length < 0) {
    complete = true;
    std::string().swap(input_);
    if (HoldBytes(headerBytes, true)) return true;
    LogRoomRefused(this, -1, dropped_);
    return false;
  }
  if (length > kMaxRequestBodyLength) {
    LogOutOfMemory(this);
    return false;
  }
  bodyLength_ = static_cast<std::size_t>(length);
  const std::size_t buffered = std::min(input_.size() - inputHead_, bodyLength_);
  // A body that cannot fit beside what the other requests hold now is refused before it is
  // read; the bound is kept as its bytes arrive (ReceiveBody).
  // Only a small body may use the reserve; a large one is refused past its share.
  const bool small = bodyLength_ <= kSmallBodyLength;
  headBytes_ = headerBytes;
  if (!HoldBytes(headerBytes + static_cast<std::int64_t>(buffered), small) ||
      !BytesFit(headerBytes + length, small)) {
    LogRoomRefused(this, length > 0 ? std::int64_t(length) : -1, dropped_);
    return false;
  }
  if (bodyLength_ > kSmallBodyLength) {
    bodyBlocks_ = std::make_unique<TBodyBlocks>(bodyLength_);
    if (!bodyBlocks_->Append(std::string_view(input_).substr(inputHead_, buffered))) {
      LogOutOfMemory(this);
      return false;
    }
  } else {
    requestData_.append(input_, inputHead_, buffered);
  }
  // Bytes after the body are not part of the request.
  std::string().swap(input_);
  inputHead_ = lineScan_ = 0;
  phase_ = TPhase::Body;
  return ParseRequest(complete);
}

bool ThttpThread::ReceiveBody(TIo& io, std::size_t& count) {
  // The body grows as it arrives: a small one in its string, a large one in blocks.
  char chunk[16 * 1024];
  if (bodyBlocks_) {
    const std::span<char> room = bodyBlocks_->Room();
    if (room.empty()) {
      LogOutOfMemory(this);
      return false;
    }
    count = Receive(room.data(), std::min(room.size(), kReadChunk), io);
    bodyBlocks_->Commit(count);
  } else {
    count = Receive(chunk, std::min(bodyLength_ - requestData_.size(), sizeof chunk), io);
    requestData_.append(chunk, count);
  }
  // A body whose bytes would pass the bound, as the others grew meanwhile, is refused then.
  const std::size_t received = requestData_.size() + (bodyBlocks_ ? bodyBlocks_->Size() : 0);
  if (count > 0 && !HoldBytes(headBytes_ + static_cast<std::int64_t>(received), !bodyBlocks_)) {
    LogRoomRefused(this, std::int64_t(bodyLength_), dropped_);
    return false;
  }
  return true;
}

bool ThttpThread::Serve(std::uint64_t& answers) noexcept {
  TRequestInDispatch& request = RequestInDispatch();
  struct TDispatching {
    TRequestInDispatch& request;
    ~TDispatching() { request = {}; }
  } dispatching{request};
  // Dispatched again: no longer parked.
  ReleaseParked();
  try {
    std::int32_t status = 0;
    // A request too large to be kept aside may neither raise a question nor wait for one.
    request = {readOrder_, true, refuseQuestion_ || heldBytes_ > MaxParkedBytes()};
    try {
      status = ProcessRequest(method_, uri_);
    } catch (const TAwaitingAnswer& awaiting) {
      answers = awaiting.Answers;
      return false;
    }
    ReleaseBody();
    if (repliesCut_ && repliesCut_->load(std::memory_order_acquire)) {
      Abort();  // the stop's drain is over: a reply begun now would be cut, so none is sent
      return true;
    }
    SendReply(status);
    return true;
  } catch (const std::exception& error) {
    LogException(this, "ThttpThread.Execute", error);
  } catch (...) {
  }
  // The request is over: its bytes count no more while the connection ends or lingers.
  ReleaseBody();
  if (phase_ != TPhase::Dispatch) {
    Abort();  // a reply begun and not finished must not look whole
    return true;
  }
  // No reply: the connection still ends as after one.
  std::string().swap(replyHead_);
  std::string().swap(replyData_);
  phase_ = TPhase::Closing;
  bool progressed = false;
  if (!OnWritable(progressed)) phase_ = TPhase::Ended;
  return true;
}

bool ThttpThread::OnWritable(bool& progressed) {
  progressed = false;
  wanted_ = EPOLLOUT;
  while (phase_ == TPhase::Reply) {
    const std::size_t headSize = replyHead_.size();
    const std::size_t total = headSize + (bodyApart_ ? replyData_.size() : 0);
    if (replySent_ >= total) {
      WriteLog(this, "Reply: SendReply done.", 3);
      std::string().swap(replyHead_);
      std::string().swap(replyData_);
      headers_.Clear();
      phase_ = TPhase::Closing;
      break;
    }
    // The retry of a write that found the socket full is the same write, as TLS requires:
    // the same bytes from the same place, of the same length.
    const std::string_view rest = replySent_ < headSize
                                      ? std::string_view(replyHead_).substr(replySent_)
                                      : std::string_view(replyData_).substr(replySent_ - headSize);
    TIo io = TIo::Done;
    int error = 0;
    std::string desc;
    const std::size_t sent = Send(rest, io, error, desc);
    if (sent > 0) {
      replySent_ += sent;
      ReplySent(sent);
      progressed = true;
      continue;
    }
    if (io == TIo::Failed) {
      LogSendFailure(this, error, desc);
      Abort();
      return false;
    }
    wanted_ = io == TIo::WantRead ? EPOLLIN : EPOLLOUT;
    return true;
  }
  if (phase_ == TPhase::Closing) {
    switch (SendCloseNotify()) {
      case TIo::Done:
        break;
      case TIo::WantRead:
      case TIo::WantWrite:
        return true;  // the socket is full: on when it drains
      case TIo::Failed:
        return false;
    }
    ::shutdown(Handle(), SHUT_WR);
    CloseTransport();  // nothing more goes through it
    phase_ = TPhase::Linger;
    lingerEnd_ = NowMs() + kLingerTotalMs;
  }
  if (phase_ != TPhase::Linger) return false;
  // What the client still sends is read and dropped until it closes its side.
  wanted_ = EPOLLIN;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t count = ::recv(Handle(), chunk, sizeof chunk, 0);
    if (count > 0) {
      progressed = true;
      lingerBytes_ += static_cast<std::size_t>(count);
      if (lingerBytes_ > kLingerMaxBytes) return false;
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void ThttpThread::ReplyTimedOut() noexcept {
  if (phase_ == TPhase::Reply) {
    try {
      LogSendFailure(this, ETIMEDOUT, SysErrorMessage(ETIMEDOUT));
    } catch (...) {
    }
  }
  if (phase_ != TPhase::Linger) Abort();
}

void ThttpThread::Abort() noexcept {
  // Unsent bytes are dropped and the client sees a reset, never a reply that looks whole.
  static constexpr linger kReset{1, 0};
  ::setsockopt(Handle(), SOL_SOCKET, SO_LINGER, &kReset, sizeof kReset);
  phase_ = TPhase::Ended;  // nothing more to write; the close sends no close_notify
}

}  // namespace dravik
