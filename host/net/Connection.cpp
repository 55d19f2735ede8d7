// The connection (TConnection) as a state machine: its socket, the reading of one request on
// its loop's thread (request line, header lines, body, within the bounds of the module) and
// the serving of the request, on a worker's thread or the loop's. Touches only its own
// connection; the bytes it holds against the bounds are ConnectionBytes.cpp's, the writing of
// the reply ConnectionReply.cpp's.
#include "net/Connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "DomainList.h"
#include "KvSysTools.h"
#include "KvText.h"
#include "U_LogFile.h"
#include "net/AcceptReport.h"
#include "net/RequestBody.h"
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
void LogRoomRefused(const TConnection* request, std::int64_t length, bool dropped) {
  if (dropped) return;
  if (length > 0)
    LogBodyRefused(request, static_cast<std::size_t>(length));
  else
    LogOutOfMemory(request);
}

}  // namespace

TConnection::TConnection(platform::TUniqueFd handle, TDaemonSettings& settings)
    : ThttpThread(settings), handle_(std::move(handle)) {}

TConnection::~TConnection() {
  CloseConnection();
  ReleaseBody();
  ReleaseParked();
  ReleaseReply();
}

void TConnection::ReportNotAccepted(std::string_view reason) noexcept {
  if (report_) report_->Report(reason);
}

void TConnection::CloseConnection() noexcept {
  if (!handle_.Valid()) return;
  CloseTransport();
  std::lock_guard lock(handleLock_);
  handle_.Reset();
}

void TConnection::ShutdownSocket() noexcept {
  std::lock_guard lock(handleLock_);
  if (handle_.Valid()) ::shutdown(handle_.Get(), SHUT_RDWR);
}

void TConnection::ReleaseBody() noexcept {
  std::string().swap(requestData_);
  std::string().swap(input_);
  bodyBlocks_.reset();
  HoldBytes(0, true);
}

std::size_t TConnection::Receive(char* buffer, std::size_t size, TIo& io) {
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

std::size_t TConnection::Send(std::string_view bytes, TIo& io) {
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
    const int error = sent < 0 ? errno : EPIPE;
    throw ESendFailed(error, SysErrorMessage(error));
  }
}

bool TConnection::OnReadable() {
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

bool TConnection::TakeLine(std::string& line, bool& failed) {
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

bool TConnection::ParseRequest(bool& complete) {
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

bool TConnection::StartBody(bool& complete) {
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

bool TConnection::ReceiveBody(TIo& io, std::size_t& count) {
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

bool TConnection::Serve(std::uint64_t& answers) noexcept {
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

}  // namespace dravik
