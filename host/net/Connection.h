// One accepted connection behind a request (TConnection): its socket, its state machine, the
// request and reply bytes it holds against the module's bounds, and its places in its loop's
// timer lists, the live list and the room list. Its loop reads it, a worker (or the loop's
// thread) serves it, and the loop then finishes its reply; the fields say which thread or
// lock each belongs to. TsslThread, in TlsConnection.h, adds TLS.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "KvObject.h"
#include "U_WebServer.h"
#include "UniqueFd.h"
#include "net/IntrusiveList.h"

namespace dravik {

class TBodyBlocks;
class TEventLoop;

// A write the transport could not make: the errno value (EPROTO for a TLS failure) and its
// description, for the record "Error while sending reply (<errno>)".
class ESendFailed : public EOSError {
 public:
  ESendFailed(int error, std::string description)
      : EOSError(std::move(description)), Error(error) {}
  std::string_view ClassName() const noexcept override { return "ESendFailed"; }
  int Error;
};

// One accepted connection. An event loop reads its request (request line, header lines,
// body) without a thread of its own; a worker thread (or the loop's) then dispatches it and
// writes what the socket takes of one reply. The rest of the reply, the shutdown of the
// sending side and the lingering close are the loop's again. Listed in ServerThreads from
// accept until it lingers. Its records carry the request's trace name, "ThttpThread".
class TConnection : public ThttpThread {
 public:
  TConnection(platform::TUniqueFd handle, TDaemonSettings& settings);
  // Closes the connection if it is still open.
  ~TConnection() override;

  // The status line, the header block (only when the request named a protocol) and the body:
  // made and written as far as the socket takes them; the connection's loop writes the rest.
  void SendReply(std::int32_t status);
  // Where "Connection not accepted: " goes for this connection (its listener's report).
  void SetAcceptReport(std::shared_ptr<TAcceptReport> report) noexcept {
    report_ = std::move(report);
  }
  // "Connection not accepted: " + the reason, through its listener's report; any thread.
  void ReportNotAccepted(std::string_view reason) noexcept;

 protected:
  enum class TIo { Done, WantRead, WantWrite, Failed };

  int Handle() const noexcept { return handle_.Get(); }
  // Sets up the transport on the loop, right after accept; false closes the connection.
  virtual bool OpenTransport() { return true; }
  virtual bool NeedsHandshake() const noexcept { return false; }
  // One step of the handshake; Failed has been logged.
  virtual TIo Handshake() { return TIo::Done; }
  // The handshake found no data within the idle time.
  virtual void HandshakeTimedOut() {}
  // Reads what is there: bytes moved, else 0 with `io` telling why.
  virtual std::size_t Receive(char* buffer, std::size_t size, TIo& io);
  // Sends what the socket takes, without waiting: bytes moved, else 0 with `io` telling what
  // it waits for. A failed write throws ESendFailed.
  virtual std::size_t Send(std::string_view bytes, TIo& io);
  // Tells the client, within the transport, that nothing more comes (TLS: close_notify).
  virtual TIo SendCloseNotify() { return TIo::Done; }
  // Ends the transport before the descriptor closes, sending nothing more.
  virtual void CloseTransport() noexcept {}
  // Closes the descriptor (once).
  void CloseConnection() noexcept;

 private:
  friend class TEventLoop;
  friend struct TServerThreadListImpl;

  // Dispatch: the request is complete and in its handler, or about to be; Reply: the reply is
  // being written; Closing: its last byte has gone and the transport is being ended; Linger:
  // the sending side is shut and what arrives is discarded; Ended: nothing is left to write
  // (the reply failed or was cut, or the lingering is over) and the connection only closes.
  enum class TPhase {
    Handshake,
    RequestLine,
    Headers,
    Body,
    Dispatch,
    Reply,
    Closing,
    Linger,
    Ended
  };

  // On the loop's thread: takes what arrived and moves the request on; false ends the
  // connection without a reply.
  bool OnReadable();
  bool ParseRequest(bool& complete);
  bool TakeLine(std::string& line, bool& failed);
  bool StartBody(bool& complete);
  // Reads what arrived of the body; false ends the connection (refusals are logged).
  bool ReceiveBody(TIo& io, std::size_t& count);
  // On the serving thread: dispatch, then the reply as far as the socket takes it. False when the
  // request awaits the answer to a domain question instead (TAwaitingAnswer, whose count goes
  // to `answers`): nothing of it was done, and it is dispatched again later.
  bool Serve(std::uint64_t& answers) noexcept;
  // Whether the loop still has to write, end or linger on the connection.
  bool Replying() const noexcept {
    return phase_ == TPhase::Reply || phase_ == TPhase::Closing || phase_ == TPhase::Linger;
  }
  // Moves the reply, the end of the transport and the lingering on as far as the socket
  // lets them, without waiting; `progressed` when bytes went or came. False ends the
  // connection (after a failed send, logged and with a reset).
  bool OnWritable(bool& progressed);
  // The reply made no progress within the idle time: logged, and the close resets.
  void ReplyTimedOut() noexcept;
  // The close resets the connection (no lingering, no close_notify).
  void Abort() noexcept;
  // Ends the connection both ways for its client at the end of a stop's drain, while its
  // request is still in a handler; any thread.
  void ShutdownSocket() noexcept;
  void ReleaseBody() noexcept;
  // Sets the request's count of held bytes to `bytes`; false, with the count unchanged, when a
  // rise would pass the bound: the whole bound for a header block or a small body (`small`),
  // which may first close a slow request elsewhere to make room, the bound but its reserve
  // otherwise. False too once the request was dropped for room.
  bool HoldBytes(std::int64_t bytes, bool small) noexcept;
  // Whether the request would stay within the bound holding `bytes`, as things are (a small
  // one may make room first, as HoldBytes).
  bool BytesFit(std::int64_t bytes, bool small) noexcept;
  // `count` bytes of the request arrived, for the measure of its progress.
  void NoteProgress(std::size_t count) noexcept;
  // The bytes received over the last `windowMs`, or -1 when the request is younger than that.
  std::int64_t RecentProgress(std::int64_t now, int windowMs) const noexcept;
  // Counts the request's bytes among those of parked requests; false when they would pass
  // that bound.
  // Dropped for room, under its room lock: its bytes count no more; returns how many it held.
  std::int64_t TakeBytesForRoom() noexcept;
  bool HoldParked() noexcept;
  void ReleaseParked() noexcept;
  // Counts the reply's unsent bytes; false when they would pass the bound on reply bytes.
  bool HoldReply(std::int64_t bytes) noexcept;
  // `count` bytes of the reply went: they count no more, and the memory of a large body's
  // bytes already sent goes back to the system.
  void ReplySent(std::size_t count) noexcept;
  void ReleaseReply() noexcept;

  platform::TUniqueFd handle_;
  std::mutex handleLock_;  // close versus ShutdownSocket from another thread
  std::string protocol_;
  // Reading state, touched only by the owning loop.
  TPhase phase_ = TPhase::RequestLine;
  std::string input_;
  std::size_t inputHead_ = 0;  // bytes of input_ already taken
  std::size_t lineScan_ = 0;   // where the search for the next CR LF goes on
  std::size_t bodyLength_ = 0;
  std::int64_t headBytes_ = 0;               // the header block's bytes, once its body starts
  std::unique_ptr<TBodyBlocks> bodyBlocks_;  // a large body while it arrives
  // Bytes counted against kMaxBodyBytesInFlight, and the progress of the request's reading:
  // its loop writes them, and so may another loop making room (HoldBytes), under roomLock_.
  std::mutex roomLock_;
  std::int64_t heldBytes_ = 0;
  std::int64_t startedMs_ = 0;                // accepted, on NowMs's clock
  std::int64_t progressSecond_ = 0;           // the second of the last slot of progress_
  std::array<std::uint32_t, 16> progress_{};  // bytes received per second, a ring
  std::atomic<bool> dropped_{false};          // closed for room: its bytes were taken
  // Its loop's room list (TServerThreadListImpl::room): links and state under that lock.
  TListLink<TConnection> roomLink_;
  bool roomListed_ = false;
  bool dropPending_ = false;  // its loop's command closes it
  std::int64_t droppedBytes_ = 0;
  bool roomEntered_ = false;               // its loop's own note that it entered the list once
  TServerThreadListImpl* list_ = nullptr;  // set when its loop adopts it
  // Bytes counted among those of parked requests, and whether a question may not be raised
  // or waited for: its dispatch then answers as a refusal of its domain would.
  std::int64_t parkedBytes_ = 0;
  bool refuseQuestion_ = false;
  std::int64_t replyHeld_ = 0;      // unsent reply bytes counted against the bound
  std::size_t replyDiscarded_ = 0;  // bytes of a large body already given back
  std::uint64_t readOrder_ = 0;     // when it was read whole (NextRequestReadOrder)
  std::uint32_t events_ = 0;        // what the loop waits for
  std::uint32_t wanted_ = 0;        // what the reading needs next (EPOLLIN or EPOLLOUT)
  std::int64_t deadline_ = 0;       // idle time-out, on NowMs's clock
  // Writing state: the status line and header block (with the body when it is small), and
  // the bytes of both already sent.
  std::string replyHead_;
  std::size_t replySent_ = 0;
  bool bodyApart_ = false;
  std::int64_t lingerEnd_ = 0;   // the end of the lingering close, however much arrives
  std::size_t lingerBytes_ = 0;  // discarded so far
  bool inLingerList_ = false;    // which of its loop's timer lists holds it
  TListLink<TConnection> timerLink_;
  std::shared_ptr<TAcceptReport> report_;
  // Set by the stop once its drain is over: a reply not begun by then is not sent (set when
  // the connection enters the live list, before its request can be served).
  const std::atomic<bool>* repliesCut_ = nullptr;
  // The list of live connections of one loop.
  TListLink<TConnection> liveLink_;
  std::size_t shard_ = 0;
  bool listed_ = false;  // in the live list: from accept, over TLS from the handshake's end

 public:
  // The lists a connection is in, each over its own link.
  using TTimerList = TIntrusiveList<TConnection, &TConnection::timerLink_>;
  using TLiveList = TIntrusiveList<TConnection, &TConnection::liveLink_>;
  using TRoomList = TIntrusiveList<TConnection, &TConnection::roomLink_>;
};

}  // namespace dravik
