// The local web server: the route table and its dispatcher, the origin check with CORS,
// the requests as routes see them, and the HTTP and HTTPS listeners; the connections that
// read one request and write one HTTP/1.0 reply are net/'s, out of sight here.
//
// Routes are registered while the program's modules are initialised, before any listener
// starts; while serving, the table is only read, by any number of worker threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KvStringList.h"
#include "KvThreads.h"
#include "TcpBlockSocket.h"
#include "UniqueFd.h"

namespace dravik {

class TDaemonSettings;
class TDomainList;

// ----- Route table and replies -----

// A route handler. `headers` holds the request's header lines on entry and the reply's own
// header lines on exit; `reply` is empty and `result` 500 on entry. A negative result is
// the same status with the reply kept out of the log.
using TRequestProcessor =
    std::function<void(const std::string& method, const std::string& uri, const std::string& data,
                       TStringList& headers, std::string& reply, std::int32_t& result)>;

// The route table's key: the method, "^", the URI.
std::string MakeProcessorKey(std::string_view method, std::string_view uri);
// Stores the handler under every method and URI pair; a key already present takes the new
// handler. The URI "*" answers its method on every registered path without a handler of
// its own. The shorter forms take one URI, or the URI "/".
void RegisterProcessor(std::initializer_list<std::string_view> methods,
                       const TRequestProcessor& processor,
                       std::initializer_list<std::string_view> uris);
void RegisterProcessor(std::initializer_list<std::string_view> methods,
                       const TRequestProcessor& processor, std::string_view uri);
void RegisterProcessor(std::initializer_list<std::string_view> methods,
                       const TRequestProcessor& processor);
// Whether some key ends with "^" + the URI, without regard to case.
bool IsURIRegistered(std::string_view uri);
// The handler under the exact key, compared with case; null when there is none.
const TRequestProcessor* FindProcessor(std::string_view method, std::string_view uri);
// Frees the route table (the module's finalisation).
void ClearProcessors() noexcept;

// The standard error body of a status ({ "code" : "1", "text" : "..." }); empty for a
// status without one. The detail is used only for 500.
std::string MakeErrorReply(std::int32_t status, std::string_view detail);
// The list's lines joined by CR LF, without a break after the last.
std::string JoinLines(const TStringList& list);
// The value of the first line "Name: value" (name without case, one blank after the
// colon), trimmed; empty when there is none.
std::string GetHeaderValue(std::string_view name, const TStringList& list);

// Dispatches one request that has been read: finds the handler (404 for an unknown path,
// 405 for a method without one), runs it, and leaves the reply body in `replyBody` and the
// reply's header lines in `headers`. Returns the status to send. Logs with `sender`.
std::int32_t DispatchRequest(const TKvObject* sender, const std::string& method,
                             const std::string& uri, const std::string& data, TStringList& headers,
                             std::string& replyBody);

// ----- Origin check and CORS -----

// Passes the request's Origin and Referer to the list. Allowed: the headers become the two
// CORS lines and the result is true. Refused: the headers are emptied, status := 403. A
// request that must await the answer to a question leaves with TAwaitingAnswer (DomainList.h)
// and the headers untouched, to be dispatched again later: a route calls this before it does
// or writes anything.
bool CheckRequestOrigin(TDomainList& domainList, TStringList& headers, std::int32_t& status);
// Where the routes find the server settings' trusted-domain list; the plugin host installs
// its own. Without a provider, or when it gives no list, pages are refused with 403.
void SetServerDomainListProvider(std::function<std::shared_ptr<TDomainList>()> provider);
// Shared, so that the list stays alive while a request uses it, even when its owner goes.
std::shared_ptr<TDomainList> ServerDomainList();
// The handler of OPTIONS "*": 200 with the CORS lines for a trusted page, else 403.
void OptionsProcessor(const std::string& method, const std::string& uri, const std::string& data,
                      TStringList& headers, std::string& reply, std::int32_t& result);

// ----- Time-outs and limits -----

// Past these the connection is closed without a reply, and the failure is logged as memory
// that cannot be had. The header block is the request line and the header lines with their
// line breaks, up to the empty line that ends them.
inline constexpr std::size_t kMaxHeaderBlockLength = 64 * 1024;
inline constexpr int kMaxHeaderLines = 1000;
inline constexpr std::int32_t kMaxRequestBodyLength = 64 * 1024 * 1024;
// The bytes of all requests (header blocks and bodies) received and not yet answered, across
// connections, counted as they arrive. A body that would pass it closes its connection
// without a reply ("Request body refused: ").
inline constexpr std::int64_t kMaxBodyBytesInFlight = 256 * 1024 * 1024;
// Of that bound, and of the bound on reply bytes, the room kept for small ones alone:
// header blocks, bodies and replies of up to kSmallMessageLength bytes. Large bodies and
// replies cannot take the room of ordinary calls.
inline constexpr std::int64_t kReservedBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kSmallMessageLength = 64 * 1024;
// The request bytes, header blocks included, of the requests kept aside for the answer to a
// question, across connections; one that would pass it, or one that holds more itself, is
// refused as a refusal of its domain would refuse it, without a question.
inline constexpr std::int64_t kMaxParkedBytes = 16 * 1024 * 1024;
// The bytes of replies not yet sent, across connections, from SendReply until their last byte
// has gone. A reply that does not fit is not sent: the request is answered 500 instead, logged
// as memory that cannot be had.
inline constexpr std::int64_t kMaxReplyBytesInFlight = 256 * 1024 * 1024;
// When a header block or a small body cannot get room, the incomplete request that has made
// the least progress, under kSlowRequestBytesPerSecond over its last SlowRequestWindowMs, is
// closed without a reply to make room ("Request dropped for room: ").
inline constexpr std::int64_t kSlowRequestBytesPerSecond = 1024;
struct TWebServerTimeouts {
  // Without data while the handshake, a line or the body is read, and without progress
  // while a reply is written.
  int IdleMs = 20000;
  std::int64_t MaxBodyBytesInFlight = kMaxBodyBytesInFlight;
  std::int64_t ReservedBytes = kReservedBytes;
  std::int64_t MaxParkedBytes = kMaxParkedBytes;
  std::int64_t MaxReplyBytesInFlight = kMaxReplyBytesInFlight;
  int SlowRequestWindowMs = 10000;
};
// Module-wide; a connection reads them when its idle timer starts again or its body starts.
void SetWebServerTimeouts(const TWebServerTimeouts& timeouts) noexcept;
TWebServerTimeouts WebServerTimeouts() noexcept;

// After a reply the sending side is shut down and what the client still sends is read and
// discarded, so that a close with unread bytes does not reset the connection and cut the
// reply: at most this long in all, this long without data, and this many bytes.
inline constexpr int kLingerTotalMs = 30000;
inline constexpr int kLingerIdleMs = 5000;
inline constexpr std::size_t kLingerMaxBytes = 1024 * 1024;

// At a stop, replies being written (and those that requests still in a handler begin
// meanwhile) are given this long to leave before the rest are reset.
inline constexpr int kStopDrainMs = 2000;

// Worker threads that dispatch complete requests and begin their replies; at the cap,
// complete requests wait in a queue of this many, and beyond it they are dropped.
inline constexpr int kMaxWorkerThreads = 256;
inline constexpr std::size_t kMaxQueuedRequests = 1024;

// A local time as an RFC 822 date with English names: "Thu, 10 Dec 2026 10:26:11 +0300".
std::string FormatRfc822Date(std::time_t time);

// ----- Requests -----

class TAcceptReport;
class TConnection;
class ThttpDaemon;
struct TServerThreadListImpl;

// One request as the module sees it: its method, URI, header lines and body, the reply that
// its route makes, and the trace name its records carry ("ThttpThread"). The connection
// that reads it and writes the reply (net/) derives from it; nothing of the connection shows
// here. Its connection's loop fills it as the request is read; the thread that serves the
// request then has it alone.
class ThttpThread : public TKvObject {
 public:
  ThttpThread(const ThttpThread&) = delete;
  ThttpThread& operator=(const ThttpThread&) = delete;
  ~ThttpThread() override = default;
  DRAVIK_CLASS_NAME(ThttpThread)

  // The dispatcher on this request; leaves the reply body in ReplyData and the reply's
  // header lines in Headers.
  std::int32_t ProcessRequest(const std::string& method, const std::string& uri);

  TStringList& Headers() noexcept { return headers_; }
  std::string& RequestData() noexcept { return requestData_; }
  std::string& ReplyData() noexcept { return replyData_; }
  TDaemonSettings& Settings() const noexcept { return *settings_; }

 protected:
  explicit ThttpThread(TDaemonSettings& settings) noexcept : settings_(&settings) {}

  TDaemonSettings* settings_;
  TStringList headers_;
  std::string requestData_;
  std::string replyData_;
  std::string method_;
  std::string uri_;
};

// The live connections, the event loops that read their requests and the worker pool that
// answers them. Created by InitWebServer, emptied and freed by CleanupServerThreads.
class TServerThreadList final : public TKvThreadSafetyClass {
 public:
  TServerThreadList();
  ~TServerThreadList() override;
  DRAVIK_CLASS_NAME(TServerThreadList)

  // The live connections.
  int Count();
  // The stop: accepting and reading end at once, and so do the requests queued or awaiting
  // an answer; the replies being written, and those that requests in a handler begin
  // meanwhile, drain for up to kStopDrainMs (less when none is left), then the rest are reset.
  // Ends the loops and the workers and waits for them.
  void Cleanup() noexcept;
  // Dispatches again the requests kept aside for the answer to a domain question.
  void ResumeAwaitingRequests() noexcept;

  // Hands a listener's socket to every loop, in the loops' order (a new connection then wakes
  // the first loop that waits); false once the list is closed (the stop has begun).
  bool AddListener(ThttpDaemon& daemon, int handle);
  // Takes the listener from every loop: once it has returned, no loop reaches it.
  void RemoveListener(const ThttpDaemon& daemon);

 private:
  std::unique_ptr<TServerThreadListImpl> impl_;
};

// The module's list from InitWebServer to FinalizeWebServer; null outside.
TServerThreadList* ServerThreads() noexcept;
// Ends and frees every connection, the loops and the workers, after the drain of the replies
// being written (the stop; then the module's finalisation finds nothing left).
void CleanupServerThreads() noexcept;

// Keeps the calling thread (the main thread, which shows every request's question) on the
// first event loop's processor, where a request that waits goes on: the question handed
// over and the answer handed back then wake no other processor. Nothing on one processor.
void KeepThreadWithTheFirstLoop() noexcept;

// ----- Listeners -----

// The listener of one port on "localhost". The constructor binds and listens and hands the
// socket to the event loops, which accept connections, give each its connection object and
// then call OnConnect. A failed bind is logged and the listener stays finished; a failure
// to take one connection never ends it.
class ThttpDaemon : public TKvObject {
 public:
  using TConnectEvent = std::function<void(ThttpDaemon& sender)>;

  ThttpDaemon(TDaemonSettings& settings, TConnectEvent onConnect);
  ThttpDaemon(const ThttpDaemon&) = delete;
  ThttpDaemon& operator=(const ThttpDaemon&) = delete;
  ~ThttpDaemon() override;
  DRAVIK_CLASS_NAME(ThttpDaemon)

  // Clears OnConnect, takes the socket from the loops and closes it. Live connections go on.
  // Once it has returned nothing reaches the listener any more: it may be freed at once.
  void Stop() noexcept;
  // Whether the port is bound and listened on; false again after Stop.
  bool Listening() const noexcept { return listening_.load(std::memory_order_acquire); }
  // Whether the listener has ended (failed set-up or Stop).
  bool Finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  TDaemonSettings& Settings() const noexcept { return settings_; }

  // On a loop: one accepted handle becomes a connection, then the connection event runs;
  // null when no connection could be made (reported; the handle is closed). The loop then
  // reads and serves the connection outside the listener: the listener is entered only on
  // a loop's own thread, through its entry there, and never across a request, so once Stop
  // has taken it from every loop no thread is inside it and no event can reach it.
  std::unique_ptr<TConnection> TakeConnection(platform::TUniqueFd handle) noexcept;
  // "Connection not accepted: " + the reason, at most once a second; on a loop's thread, as
  // TakeConnection.
  void ReportNotAccepted(std::string_view reason) noexcept;

 protected:
  struct TDeferredStart {};
  // For derived classes, whose constructor calls Start() once it has run.
  ThttpDaemon(TDaemonSettings& settings, TConnectEvent onConnect, TDeferredStart);
  void Start();
  // The connection object of an accepted handle.
  virtual std::unique_ptr<TConnection> StartConnection(platform::TUniqueFd handle);

 private:
  bool StartListening();
  void CallConnectEvent() noexcept;

  TTcpBlockSocket socket_;
  TDaemonSettings& settings_;
  std::shared_mutex eventLock_;
  TConnectEvent onConnect_;
  std::shared_ptr<TAcceptReport> report_;
  TServerThreadList* threads_ = nullptr;  // the loops the socket is handed to
  std::atomic<bool> listening_{false};
  std::atomic<bool> finished_{false};
};

// The listener of the HTTPS port: prepares the TLS material before it starts, and gives
// every connection a TsslThread.
class TsslDaemon final : public ThttpDaemon {
 public:
  TsslDaemon(TDaemonSettings& settings, TConnectEvent onConnect);
  ~TsslDaemon() override;
  DRAVIK_CLASS_NAME(TsslDaemon)

 protected:
  std::unique_ptr<TConnection> StartConnection(platform::TUniqueFd handle) override;
};

// ----- Module -----

// Writes the host-name and OpenSSL reports, raises the soft descriptor limit to the hard one,
// creates ServerThreads and registers OPTIONS "*".
void InitWebServer();
// Ends the connections, then frees the route table and the TLS context.
void FinalizeWebServer() noexcept;

}  // namespace dravik
