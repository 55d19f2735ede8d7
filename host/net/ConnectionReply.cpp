// The writing of a connection's reply: SendReply makes it and writes what the socket takes,
// on the thread that serves the request; OnWritable writes the rest, ends the transport and
// lingers, on the connection's loop. Touches only its own connection.
#include "net/Connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>

#include "KvSysTools.h"
#include "KvText.h"
#include "U_LogFile.h"
#include "U_PluginHost.h"
#include "net/Timeouts.h"

namespace dravik {

namespace {

constexpr std::string_view kCrLf = "\r\n";

// The Date line's text, made once a second per thread rather than once a reply.
std::string CurrentDateText() {
  thread_local std::time_t madeAt = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != madeAt) {
    text = FormatRfc822Date(now);
    madeAt = now;
  }
  return text;
}

// A reply that could not be sent, the errno value in the text and its description as the detail.
void LogSendFailure(const TKvObject* sender, int error, const std::string& desc) {
  WriteLog(sender, "Error while sending reply (" + IntToText(error) + ")", 0, desc);
}

}  // namespace

void TConnection::SendReply(std::int32_t status) {
  const int handlerLines = headers_.Count();
  const auto makeHead = [this, handlerLines](std::int32_t code) {
    while (headers_.Count() > handlerLines) headers_.Delete(headers_.Count() - 1);
    std::string head = "HTTP/1.0 " + IntToText(code);
    head.append(kCrLf);
    if (!protocol_.empty()) {
      headers_.Add("Content-length: " + IntToText(static_cast<std::int64_t>(replyData_.size())));
      headers_.Add("Connection: close");
      headers_.Add("Date: " + CurrentDateText());
      headers_.Add("Server: " + TPluginHost::GetServerName());
      headers_.Add("");
      for (const std::string& line : headers_) head.append(line).append(kCrLf);
    }
    return head;
  };
  std::string head = makeHead(status);
  // The reply counts against the bound on unsent reply bytes until its last byte has gone.
  // One that does not fit is not sent: the request is answered 500 instead, logged as memory
  // that cannot be had.
  if (!HoldReply(static_cast<std::int64_t>(head.size() + replyData_.size()))) {
    LogException(this, "ThttpThread.Execute", EOutOfMemory("Out of memory"));
    replyData_ = MakeErrorReply(500, {});
    head = makeHead(500);
    if (!HoldReply(static_cast<std::int64_t>(head.size() + replyData_.size()))) {
      phase_ = TPhase::Ended;  // not even that fits: the connection closes unanswered
      return;
    }
  }
  // A small reply leaves in one piece; the body of a large one follows the header block.
  bodyApart_ = replyData_.size() > 64 * 1024;
  if (!bodyApart_) {
    head.append(replyData_);
    std::string().swap(replyData_);
  }
  replyHead_ = std::move(head);
  replySent_ = 0;
  replyDiscarded_ = 0;
  phase_ = TPhase::Reply;
  bool progressed = false;
  if (!OnWritable(progressed)) phase_ = TPhase::Ended;  // the connection closes
}
bool TConnection::OnWritable(bool& progressed) {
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
    std::size_t sent = 0;
    try {
      sent = Send(rest, io);
    } catch (const ESendFailed& failure) {
      LogSendFailure(this, failure.Error, failure.Message());
      Abort();
      return false;
    }
    if (sent > 0) {
      replySent_ += sent;
      ReplySent(sent);
      progressed = true;
      continue;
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

void TConnection::ReplyTimedOut() noexcept {
  if (phase_ == TPhase::Reply) {
    try {
      LogSendFailure(this, ETIMEDOUT, SysErrorMessage(ETIMEDOUT));
    } catch (...) {
    }
  }
  if (phase_ != TPhase::Linger) Abort();
}

void TConnection::Abort() noexcept {
  // Unsent bytes are dropped and the client sees a reset, never a reply that looks whole.
  static constexpr linger kReset{1, 0};
  ::setsockopt(Handle(), SOL_SOCKET, SO_LINGER, &kReset, sizeof kReset);
  phase_ = TPhase::Ended;  // nothing more to write; the close sends no close_notify
}

}  // namespace dravik
