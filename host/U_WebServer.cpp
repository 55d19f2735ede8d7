// The web server module: the route table and dispatch, the replies, the origin check, the
// listeners and the module's start and end. The machinery under the listeners (event loops,
// worker pool, connections and their TLS) lives in net/.
#include "U_WebServer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include "DomainList.h"
#include "KvJSON.h"
#include "KvSysTools.h"
#include "KvText.h"
#include "ServerTls.h"
#include "U_InitSSL.h"
#include "U_LogFile.h"
#include "U_Settings.h"
#include "net/AcceptReport.h"
#include "net/Connection.h"
#include "net/EventLoop.h"
#include "net/TlsConnection.h"

namespace dravik {

namespace {

constexpr std::string_view kCrLf = "\r\n";

using TRouteMap = std::map<std::string, TRequestProcessor, std::less<>>;
// Created by the first registration, freed by the module's finalisation.
constinit TRouteMap* gRoutes = nullptr;

constinit std::atomic<TServerThreadList*> gServerThreads{nullptr};

struct TDomainListProviderSlot {
  std::mutex lock;
  std::function<std::shared_ptr<TDomainList>()> provider;
};

TDomainListProviderSlot& ProviderSlot() {
  static TDomainListProviderSlot slot;
  return slot;
}

struct TErrorText {
  std::int32_t status;
  int code;
  std::string_view text;
};

// Maps each HTTP status to the numeric code and text of its standard error body; a status not
// listed here, such as 200 or 0, has no error body.
constexpr std::array<TErrorText, 7> kErrorTexts = {{
    {404, 1, "Метод API отсутствует"},
    {405, 2, "Метод вызова не допустим"},
    {403, 3, "Передан недопустимый Origin"},
    {400, 4, "Некорректный формат параметров запроса"},
    {401, 6, "Передан некорректный идентификатор сессии"},
    {423, 7, "Сервис заблокирован, идет процесс обновления"},
    {500, 99, "Внутренняя ошибка сервера"},
}};

// Up to the hard limit, so that many idle connections do not run the process out of
// descriptors.
void RaiseDescriptorLimit() noexcept {
  // A failing getrlimit leaves the limit untouched, and the result of setrlimit is ignored, so a
  // refused raise only keeps the old soft limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

// ----- Route table and replies -----

std::string JoinLines(const TStringList& list) {
  std::string text;
  // The separator goes before every line but the first: {"A", "B"} gives "A\r\nB", and an empty
  // list gives "".
  for (int i = 0; i < list.Count(); ++i) {
    if (i > 0) text.append(kCrLf);
    text.append(list[i]);
  }
  return text;
}

// For example, "GET" and "/x" give "GET^/x"; the map keeps keys in this form and compares them
// exactly.
std::string MakeProcessorKey(std::string_view method, std::string_view uri) {
  std::string key(method);
  key.append("^").append(uri);
  return key;
}

void RegisterProcessor(std::initializer_list<std::string_view> methods,
                       const TRequestProcessor& processor,
                       std::initializer_list<std::string_view> uris) {
  // The table is created on the first registration even when `methods` or `uris` is empty;
  // assigning through operator[] lets a later registration replace the handler under the same key.
  if (!gRoutes) gRoutes = new TRouteMap;
  for (std::string_view method : methods) {
    for (std::string_view uri : uris) (*gRoutes)[MakeProcessorKey(method, uri)] = processor;
  }
}

void RegisterProcessor(std::initializer_list<std::string_view> methods,
                       const TRequestProcessor& processor, std::string_view uri) {
  RegisterProcessor(methods, processor, {uri});
}

void RegisterProcessor(std::initializer_list<std::string_view> methods,
                       const TRequestProcessor& processor) {
  RegisterProcessor(methods, processor, std::string_view("/"));
}

bool IsURIRegistered(std::string_view uri) {
  if (!gRoutes) return false;
  // The suffix ignores the method, so a path counts as registered when any method has it. OPTIONS
  // "*" is stored as "OPTIONS^*", so it matches only a request for the URI "*" itself and never
  // makes another path known.
  const std::string suffix = "^" + std::string(uri);
  for (const auto& entry : *gRoutes) {
    if (EndsText(suffix, entry.first)) return true;
  }
  return false;
}

const TRequestProcessor* FindProcessor(std::string_view method, std::string_view uri) {
  if (!gRoutes) return nullptr;
  const auto found = gRoutes->find(MakeProcessorKey(method, uri));
  // The pointer aims into the map and stays valid only until ClearProcessors frees the table.
  return found == gRoutes->end() ? nullptr : &found->second;
}

void ClearProcessors() noexcept {
  // Any pointer handed out by FindProcessor dangles after this, so it must run only once no
  // handler can still be looked up.
  delete gRoutes;
  gRoutes = nullptr;
}

std::string MakeErrorReply(std::int32_t status, std::string_view detail) {
  for (const TErrorText& entry : kErrorTexts) {
    if (entry.status != status) continue;
    std::string text(entry.text);
    // For example, 500 with the detail "x" gives the text followed by " (x)"; a detail passed with
    // any other status is dropped.
    if (status == 500 && !detail.empty()) text.append(" (").append(detail).append(")");
    return "{ \"code\" : \"" + IntToText(entry.code) + "\", \"text\" : " + JsonQuoteString(text) +
           " }";
  }
  return {};
}

std::string GetHeaderValue(std::string_view name, const TStringList& list) {
  for (const std::string& line : list) {
    const std::string_view text(line);
    if (text.size() < name.size() + 2 || !StartsText(name, text) ||
        text.substr(name.size(), 2) != ": ")
      continue;
    return Trim(text.substr(text.find(": ") + 2));
  }
  return {};
}

std::int32_t DispatchRequest(const TKvObject* sender, const std::string& method,
                             const std::string& uri, const std::string& data, TStringList& headers,
                             std::string& replyBody) {
  std::string reply;
  std::int32_t status = 500;
  bool called = false;
  // An unknown path gives 404 whatever the method, so the OPTIONS "*" fallback below applies only
  // to paths that some route has registered.
  if (!IsURIRegistered(uri)) {
    status = 404;
  } else {
    const TRequestProcessor* handler = FindProcessor(method, uri);
    // The method's "*" handler answers any registered path that has no handler of its own under
    // that method.
    if (!handler) handler = FindProcessor(method, "*");
    if (!handler) {
      status = 405;
    } else {
      called = true;
      (*handler)(method, uri, data, headers, reply, status);
    }
  }
  // Tested before abs(): a handler's -400 goes out as 400, but its reply is kept out of the log.
  const bool success = status > 0;
  // The lowest value has no positive counterpart; it can only be a handler's mistake.
  if (status == std::numeric_limits<std::int32_t>::min()) status = 500;
  status = std::abs(status);
  // Request header lines never go out with a reply that no handler made.
  if (!called) headers.Clear();
  headers.Add("Content-Type: text/html; charset=utf-8");
  if (LogEnabled()) WriteLog(sender, "Reply: Status = " + IntToText(status), 3, JoinLines(headers));
  // A handler that left the body empty gets the standard error body of its status; with a status
  // outside kErrorTexts, such as 200, the body stays empty.
  if (reply.empty()) reply = MakeErrorReply(status, {});
  replyBody.clear();
  if (!reply.empty()) {
    WriteLog(sender, "Reply [" + method + "]: WriteBuffer done.", 3,
             success ? std::string_view(reply) : std::string_view());
    replyBody = std::move(reply);
  }
  return status;
}

// ----- Origin check and CORS -----

bool CheckRequestOrigin(TDomainList& domainList, TStringList& headers, std::int32_t& status) {
  // Both values are read before the list is cleared below. If IsAllowed leaves by throwing, the
  // Clear is never reached and the request headers stay as they were.
  const std::string origin = GetHeaderValue("origin", headers);
  const std::string referer = GetHeaderValue("referer", headers);
  const bool allowed = domainList.IsAllowed(origin, referer);
  headers.Clear();
  if (allowed) {
    headers.Add("Access-Control-Allow-Origin: " + domainList.GetAllowOrigin(origin));
    headers.Add("Access-Control-Allow-Headers: content-type, x-compress");
  } else {
    status = 403;
  }
  return allowed;
}

void SetServerDomainListProvider(std::function<std::shared_ptr<TDomainList>()> provider) {
  TDomainListProviderSlot& slot = ProviderSlot();
  std::lock_guard lock(slot.lock);
  slot.provider = std::move(provider);
}

// The provider is copied under the lock and called after the lock is released, so a slow provider,
// or one that installs another provider, does not run while the slot is locked.
std::shared_ptr<TDomainList> ServerDomainList() {
  TDomainListProviderSlot& slot = ProviderSlot();
  std::function<std::shared_ptr<TDomainList>()> provider;
  {
    std::lock_guard lock(slot.lock);
    provider = slot.provider;
  }
  return provider ? provider() : nullptr;
}

void OptionsProcessor(const std::string& /*method*/, const std::string& /*uri*/,
                      const std::string& /*data*/, TStringList& headers, std::string& /*reply*/,
                      std::int32_t& result) {
  // With no provider installed, or a provider that gives no list, OPTIONS is refused with 403 and
  // no CORS lines.
  const std::shared_ptr<TDomainList> list = ServerDomainList();
  if (!list) {
    headers.Clear();
    result = 403;
    return;
  }
  if (CheckRequestOrigin(*list, headers, result)) result = 200;
}

// ----- Replies -----

std::string FormatRfc822Date(std::time_t time) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  // A time that localtime_r cannot convert gives an empty string.
  if (!::localtime_r(&time, &local)) return {};
  const long offset = local.tm_gmtoff;
  // The sign is printed apart from the magnitude: an offset of -12600 seconds gives 210 minutes,
  // printed as "-0330". The "% 7" and "% 12" keep the table indexes in range.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[static_cast<std::size_t>(local.tm_wday) % 7], local.tm_mday,
                kMonths[static_cast<std::size_t>(local.tm_mon) % 12], local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

std::int32_t ThttpThread::ProcessRequest(const std::string& method, const std::string& uri) {
  return DispatchRequest(this, method, uri, requestData_, headers_, replyData_);
}

// ----- Live connections -----

TServerThreadList* ServerThreads() noexcept { return gServerThreads.load(); }

namespace {

// Taken by the answer hook while it uses the list and by its removal, so that the list is not
// freed meanwhile, whatever thread gave the answer.
std::mutex& AnswerHookLock() {
  static std::mutex lock;
  return lock;
}

void ResumeAwaitingRequests() noexcept {
  // Holding the same lock that CleanupServerThreads takes means the list cannot be freed while the
  // hook still uses it.
  std::lock_guard lock(AnswerHookLock());
  if (TServerThreadList* list = gServerThreads.load()) list->ResumeAwaitingRequests();
}

}  // namespace

void CleanupServerThreads() noexcept {
  std::unique_ptr<TServerThreadList> list;
  {
    std::lock_guard lock(AnswerHookLock());
    // Only the exchange is made under the lock, so an answer hook running at that moment finishes
    // first, and any later one finds null.
    list.reset(gServerThreads.exchange(nullptr));
  }
  // Cleanup drains and joins outside the lock, so answer hooks fired meanwhile do not wait on it.
  if (list) list->Cleanup();
}

// ----- ThttpDaemon -----

namespace {

// Listeners and the loops they are handed to meet under this lock, so that a listener
// stopped after the loops have gone does not reach them.
std::mutex& ListenLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// Delegates with a deferred start and then starts, so the listener is handed to the loops only
// once the object is fully built.
ThttpDaemon::ThttpDaemon(TDaemonSettings& settings, TConnectEvent onConnect)
    : ThttpDaemon(settings, std::move(onConnect), TDeferredStart{}) {
  Start();
}

// A derived class starts in its own constructor body, so the loops never call StartConnection
// while only the base part is built.
ThttpDaemon::ThttpDaemon(TDaemonSettings& settings, TConnectEvent onConnect, TDeferredStart)
    : settings_(settings),
      onConnect_(std::move(onConnect)),
      report_(std::make_shared<TAcceptReport>(this)) {}

ThttpDaemon::~ThttpDaemon() { Stop(); }

void ThttpDaemon::Start() {
  // Start runs at most once: a listener already listening or already finished, including after a
  // failure, is left as it is.
  if (listening_.load() || finished_.load()) return;
  try {
    if (StartListening()) {
      std::lock_guard lock(ListenLock());
      TServerThreadList* list = ServerThreads();
      if (!list || !list->AddListener(*this, socket_.Handle()))
        throw Exception("The web server module is not initialised");
      threads_ = list;
      listening_.store(true, std::memory_order_release);
      return;
    }
  } catch (const std::exception& error) {
    LogException(this, "ThttpDaemon.Execute", error);
  }
  // Reached on a failed bind or listen, and on an exception, such as a module that is not
  // initialised; the listener then stays finished.
  finished_.store(true, std::memory_order_release);
}

void ThttpDaemon::Stop() noexcept {
  {
    // The exclusive lock waits for any CallConnectEvent that holds the shared lock, so once it is
    // cleared no connect event is running or can start.
    std::unique_lock lock(eventLock_);
    onConnect_ = nullptr;
  }
  {
    std::lock_guard lock(ListenLock());
    // The loops enter the listener only on their own threads, through its entries: once
    // every loop has removed them, nothing reaches the listener any more.
    if (threads_ && threads_ == ServerThreads()) threads_->RemoveListener(*this);
    threads_ = nullptr;
  }
  // After Detach, connections that outlive the listener still report through the shared report,
  // but nothing is written.
  report_->Detach();
  socket_.CloseSocket();
  listening_.store(false, std::memory_order_release);
  finished_.store(true, std::memory_order_release);
}

bool ThttpDaemon::StartListening() {
  // The chain stops at the first step that fails, so the error logged below is that step's error.
  const bool ok = socket_.CreateSocket() && socket_.SetLinger(true, 10000) &&
                  socket_.Bind("localhost", settings_.Port()) && socket_.Listen() &&
                  socket_.SetNonBlocking();
  if (!ok) {
    WriteLog(this, "Socket error (" + IntToText(socket_.LastError()) + ")", 0,
             socket_.LastErrorDesc());
  }
  return ok;
}

std::unique_ptr<TConnection> ThttpDaemon::StartConnection(platform::TUniqueFd handle) {
  return std::make_unique<TConnection>(std::move(handle), settings_);
}

std::unique_ptr<TConnection> ThttpDaemon::TakeConnection(platform::TUniqueFd handle) noexcept {
  std::unique_ptr<TConnection> connection;
  try {
    // The accept report is set only after the connection exists; a connection that could not be
    // made is reported and returns null.
    connection = StartConnection(std::move(handle));  // a failure closes the handle
    connection->SetAcceptReport(report_);
  } catch (const std::exception& error) {
    report_->Report(error.what());
    return nullptr;
  } catch (...) {
    return nullptr;
  }
  // The connect event runs only for a connection that was made.
  CallConnectEvent();
  return connection;
}

void ThttpDaemon::ReportNotAccepted(std::string_view reason) noexcept { report_->Report(reason); }

void ThttpDaemon::CallConnectEvent() noexcept {
  try {
    // The lock is shared, so several loops can run the event at once; exceptions end here because
    // the caller is noexcept.
    std::shared_lock lock(eventLock_);
    if (onConnect_) onConnect_(*this);
  } catch (const std::exception& error) {
    LogException(this, "ThttpDaemon.Execute", error);
  } catch (...) {
  }
}

// ----- TsslDaemon -----

namespace {

// The TLS material must be ready before the listener takes connections.
TDaemonSettings& WithSslData(TDaemonSettings& settings) {
  // Called from the member initializer list, so the TLS material is prepared before the base part
  // is built and before Start runs.
  PrepareSSLData(nullptr);
  return settings;
}

}  // namespace

TsslDaemon::TsslDaemon(TDaemonSettings& settings, TConnectEvent onConnect)
    : ThttpDaemon(WithSslData(settings), std::move(onConnect), TDeferredStart{}) {
  Start();
}

// Stopping here, before the derived part is destroyed, keeps the loops from calling this class's
// StartConnection on an object being torn down.
TsslDaemon::~TsslDaemon() { Stop(); }

std::unique_ptr<TConnection> TsslDaemon::StartConnection(platform::TUniqueFd handle) {
  return std::make_unique<TsslThread>(std::move(handle), Settings());
}

// ----- Module -----

void InitWebServer() {
  WriteLog(nullptr, GetServerHostNameReport(), 2);
  WriteLog(nullptr, GetOpenSSLReport(), 2);
  RaiseDescriptorLimit();
  BlockingHook.store(&HandOffLoop, std::memory_order_release);
  SetAnswerHook(&ResumeAwaitingRequests);
  // A second call keeps the existing list, but it still registers OPTIONS "*" again, and that
  // registration replaces the same key.
  if (!gServerThreads.load()) gServerThreads.store(new TServerThreadList);
  RegisterProcessor({"OPTIONS"}, OptionsProcessor, "*");
}

void FinalizeWebServer() noexcept {
  // The connections end first, so no worker is inside a handler or the answer hook when the hooks,
  // the route table and the TLS context are released next.
  CleanupServerThreads();
  SetAnswerHook(nullptr);
  BlockingHook.store(nullptr, std::memory_order_release);
  ClearProcessors();
  ReleaseServerContext();
}

}  // namespace dravik
