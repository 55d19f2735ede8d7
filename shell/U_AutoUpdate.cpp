/*
 * Runs the plugin's background self-update. A TUpdateThread checks once per interval: it fetches a
 * JSON manifest over HTTPS through TCurlTransport, compares its minimalDravikPluginVersion with
 * the program's own file version, downloads the installer into a temporary file created
 * exclusively, requires that file's own version to equal the manifest's, and launches it detached
 * through TSpawnLauncher. TAutoUpdate builds the thread through a factory and stops it with a
 * bounded wait. The thread and the message code share the process-wide atomics UpdateInProgress
 * and LastUpdateError. InitAutoUpdateState must run before any transfer, since it initialises
 * libcurl; FinalizeAutoUpdateState tears libcurl down unless a thread was left behind.
 */
#include "U_AutoUpdate.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "DravikConfig.h"
#include "Environment.h"
#include "KvCommonUtils.h"
#include "KvSysTools.h"
#include "KvText.h"
#include "Spawn.h"
#include "U_LogFile.h"
#include "U_ThreadDialogs.h"
#include "UniqueFd.h"

#ifndef DRAVIK_UPDATE_URL
// The update server used when the build defines no URL of its own; read only in builds without
// test hooks.
#define DRAVIK_UPDATE_URL "https://update.dravik.invalid"
#endif

namespace dravik {

// True while a check runs, and left true once an installer has been launched; LastUpdateError
// holds the kind of the last error shown.
constinit std::atomic<bool> UpdateInProgress{false};
constinit std::atomic<TAutoUpdateError> LastUpdateError{TAutoUpdateError::errNone};

namespace {

// Set only in test builds from an environment variable; it makes UpdateInProgress() report true
// whatever the thread does.
constinit std::atomic<bool> heldByTestHook{false};
// Whether curl_global_init ran, and whether a thread that may still use libcurl was left
// behind by a stop that timed out (then the library is not torn down).
constinit std::atomic<bool> curlReady{false};
constinit std::atomic<bool> threadLeftBehind{false};

// Created on first use; its address is what InitAutoUpdateState passes to SetUpdateState.
TAutoUpdateState& State() {
  static TAutoUpdateState state;
  return state;
}

}  // namespace

// The user-facing text for each error kind; a value outside the enum gives an empty text.
std::string_view AutoUpdateErrorText(TAutoUpdateError error) noexcept {
  switch (error) {
    case TAutoUpdateError::errNone:
      return "Нет ошибки";
    case TAutoUpdateError::errGetManifest:
      return "Ошибки возникли при получении манифеста обновления.";
    case TAutoUpdateError::errParseManifest:
      return "Ошибки возникли при разборе манифеста обновления.";
    case TAutoUpdateError::errGetInstaller:
      return "Ошибки возникли при получении инсталлятора обновления.";
    case TAutoUpdateError::errCheckInstaller:
      return "Ошибки возникли при проверке инсталлятора обновления.";
    case TAutoUpdateError::errRunInstaller:
      return "Ошибки возникли при запуске инсталлятора обновления.";
  }
  return {};
}

// An error stored in LastUpdateError takes precedence; otherwise the user is told an update is
// under way.
void TAutoUpdateState::ShowUpdateMessage() {
  const TAutoUpdateError error = LastUpdateError.load();
  if (error != TAutoUpdateError::errNone) {
    ThreadMessageDlg(ApplicationTitle() + " - Ошибка",
                     "Ошибка при попытке обновления крипто-плагина.\r\n" +
                         std::string(AutoUpdateErrorText(error)) +
                         "\r\nИсправьте ошибки и перезапустите крипто-плагин.",
                     TMsgDlgType::mtError, {TMsgDlgBtn::mbOK});
    return;
  }
  ThreadMessageDlg(ApplicationTitle() + " - Информация",
                   "Подождите, идет процесс обновления сервиса.\r\nЭто может занять несколько "
                   "минут...",
                   TMsgDlgType::mtInformation, {TMsgDlgBtn::mbOK});
}

// Either source counts: the test hold or a real check or launch.
bool TAutoUpdateState::UpdateInProgress() const noexcept {
  return heldByTestHook.load() || dravik::UpdateInProgress.load();
}

// exchange makes curl_global_init run once even if this is called again; the test hold is read
// only in test builds.
void InitAutoUpdateState() {
#if DRAVIK_TEST_HOOKS
  const char* hold = std::getenv("DRAVIK_TEST_UPDATE_IN_PROGRESS");
  heldByTestHook.store(hold && std::string_view(hold) == "1");
#endif
  SetUpdateState(&State());
  if (!curlReady.exchange(true)) curl_global_init(CURL_GLOBAL_DEFAULT);
}

// Clears the registered state first; libcurl is torn down only if it was set up and no thread that
// may still be inside it was left behind.
void FinalizeAutoUpdateState() noexcept {
  SetUpdateState(nullptr);
  if (!threadLeftBehind.load() && curlReady.exchange(false)) curl_global_cleanup();
}

namespace {

using TCurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using TCurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using TCurlText = std::unique_ptr<char, decltype(&curl_free)>;

// Four 16-bit fields fill the 64-bit packed version.
constexpr int kMaxVersionParts = 4;
// Numbers 00000 to 99999, the five digits the name format gives.
constexpr int kInstallerNameCount = 100000;

// Per-transfer data handed to both curl callbacks; it lives on HttpGetToStream's stack for the
// whole perform call.
struct TTransfer {
  CURL* curl = nullptr;
  const TCurlTransport::TSink* sink = nullptr;
  std::int64_t maxBytes = 0;
  std::int64_t received = 0;
  std::stop_token stop;
};

// Statuses 100 to 299 inclusive count as success.
bool SuccessStatus(long status) { return status >= 100 && status <= 299; }

// Bodies of failed replies are counted but dropped; returning less than given aborts.
std::size_t OnCurlWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<TTransfer*>(user);
  const std::size_t bytes = size * count;
  transfer.received += static_cast<std::int64_t>(bytes);
  if (transfer.received > transfer.maxBytes) return 0;
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (!SuccessStatus(status)) return bytes;
  try {
    return (*transfer.sink)(std::string_view(data, bytes)) ? bytes : 0;
  } catch (...) {
    return 0;
  }
}

// A nonzero return makes curl abort, so Stop ends a transfer already in progress, not only the
// wait between checks.
int OnCurlProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TTransfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Writes until everything is out, retrying after EINTR; a write that returns 0 counts as failure
// instead of looping forever.
bool WriteAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Empty when the part is absent or cannot be read; curl's own copy of the text is freed with
// curl_free.
std::string CurlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || !raw) return {};
  const TCurlText text(raw, &curl_free);
  return text.get();
}

// The installer's temporary file: the first free "DravikPluginSetupZRTnnnnn.tmp" of the
// folder, created 0600 and exclusively, so no other file or link is ever written through.
struct TInstallerFile {
  // Owns the descriptor; TUniqueFd closes it unless it is released.
  platform::TUniqueFd fd;
  std::string name;
};

// O_CREAT with O_EXCL fails with EEXIST on any existing name, a symbolic link included, and the
// loop then tries the next number: with ...00000 and ...00001 present the file is ...00002. Any
// other error throws at once, and so does finding no free name among all 100000.
TInstallerFile CreateInstallerFile(const std::string& folder) {
  char number[8];
  for (int n = 0; n < kInstallerNameCount; ++n) {
    std::snprintf(number, sizeof number, "%05d", n);
    TInstallerFile file;
    file.name = folder + "/" + std::string(TUpdateThread::kInstallerPrefix) + number + ".tmp";
    file.fd.Reset(
        ::open(file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.fd.Valid()) return file;
    if (errno != EEXIST)
      throw EFCreateError("Cannot create file \"" + file.name + "\". " + SysErrorMessage(errno));
  }
  throw EFCreateError("No free name for the installer in \"" + folder + "\"");
}

// Only in test builds: a clock whose speed comes from the environment, used only when the whole
// value parses as a number. nullptr means the caller uses the system clock.
std::unique_ptr<IClock> MakeUpdateClock() {
#if DRAVIK_TEST_HOOKS
  if (const char* speed = std::getenv("DRAVIK_TEST_CLOCK_SPEED"); speed && *speed) {
    char* end = nullptr;
    const double value = std::strtod(speed, &end);
    if (end && *end == '\0') return std::make_unique<TSystemClock>(value);
  }
#endif
  return nullptr;
}

}  // namespace

// Packs up to four dot-separated parts into 16-bit fields, from bit 48 down, so packed values
// compare part by part: "3.1.20" gives 3<<48 | 1<<32 | 20<<16. Empty text or a fifth part gives 0;
// a part that does not parse counts as 0, and a part above 65535 keeps its low 16 bits, so 70000
// becomes 4464.
std::uint64_t VersionToInt64(std::string_view text) noexcept {
  if (text.empty()) return 0;
  std::uint64_t packed = 0;
  int index = 0;
  for (std::size_t start = 0;; ++index) {
    if (index >= kMaxVersionParts) return 0;
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot - start);
    std::int32_t value = 0;
    if (!TryParseInt(part, value)) value = 0;
    const auto field = static_cast<std::uint64_t>(static_cast<std::uint32_t>(value) & 0xFFFFu);
    packed |= field << (48 - 16 * index);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return packed;
}

// Exposes minimalDravikPluginVersion to the visitor under that JSON name, after the base type's
// properties.
void TUpdateManifest::Publish(TjsonPropertyVisitor& visitor) {
  TjsonPersistent::Publish(visitor);
  visitor.Text("minimalDravikPluginVersion", minimalDravikPluginVersion);
}

TUpdateEndpoint UpdateEndpointAt(std::string_view baseUrl) {
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.remove_suffix(1);
  TUpdateEndpoint endpoint;
  endpoint.ManifestUrl = std::string(baseUrl) + std::string(TUpdateThread::kManifestPath);
  endpoint.InstallerUrl = std::string(baseUrl) + std::string(TUpdateThread::kInstallerPath);
  return endpoint;
}

// Test builds take the endpoint only from the environment, and an unset URL gives nullopt, so no
// checks run; they also allow HTTP to loopback and an optional CA file. Other builds always use
// the built-in URL.
std::optional<TUpdateEndpoint> ConfiguredUpdateEndpoint() {
#if DRAVIK_TEST_HOOKS
  const char* url = std::getenv("DRAVIK_TEST_UPDATE_URL");
  if (!url || !*url) return std::nullopt;
  TUpdateEndpoint endpoint = UpdateEndpointAt(url);
  if (const char* ca = std::getenv("DRAVIK_TEST_UPDATE_CA")) endpoint.CaFile = ca;
  endpoint.AllowLoopbackHttp = true;
  return endpoint;
#else
  return UpdateEndpointAt(DRAVIK_UPDATE_URL);
#endif
}

// Outside test builds loopback HTTP is switched off, whatever the endpoint passed in says.
TCurlTransport::TCurlTransport(TUpdateEndpoint endpoint) : endpoint_(std::move(endpoint)) {
#if !DRAVIK_TEST_HOOKS
  endpoint_.AllowLoopbackHttp = false;
#endif
}

bool TCurlTransport::UrlAllowed(const std::string& url) const {
  const TCurlUrl parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return false;
  const std::string scheme = CurlPart(parsed.get(), CURLUPART_SCHEME);
  if (scheme == "https") return true;
  if (!endpoint_.AllowLoopbackHttp || scheme != "http") return false;
  const std::string host = CurlPart(parsed.get(), CURLUPART_HOST);
  return host == "127.0.0.1" || host == "[::1]" || SameText(host, "localhost");
}

// resultCode is -1 for a refused URL, a failed handle or any curl error, including an abort by the
// size cap, the sink or Stop; otherwise it is the HTTP status, and only 100 to 299 returns true.
// Redirects are not followed, and the protocol list limits both request and redirect. TLS 1.2 or
// later is required, with the peer and its host name verified. With a CA file set, CAPATH is
// cleared so only that file is trusted. MAXFILESIZE refuses early a reply that announces a larger
// size; OnCurlWrite enforces the cap on the bytes that actually arrive. NOSIGNAL keeps curl's
// timeouts from using signals in this worker thread.
bool TCurlTransport::HttpGetToStream(const std::string& url, const TSink& sink,
                                     std::int64_t maxBytes, long timeoutMs, int& resultCode,
                                     std::stop_token stop) {
  resultCode = 0;
  if (!UrlAllowed(url)) {
    resultCode = -1;
    return false;
  }
  const TCurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    resultCode = -1;
    return false;
  }
  TTransfer transfer;
  transfer.curl = curl.get();
  transfer.sink = &sink;
  transfer.maxBytes = maxBytes;
  transfer.stop = stop;
  const char* protocols = endpoint_.AllowLoopbackHttp ? "http,https" : "https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!endpoint_.CaFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, endpoint_.CaFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnCurlWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnCurlProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

  if (curl_easy_perform(c) != CURLE_OK) {
    resultCode = -1;
    return false;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resultCode = static_cast<int>(status);
  return SuccessStatus(status);
}

// The body is buffered and moved out only on success; on failure text is left empty.
bool TCurlTransport::HttpGetToString(const std::string& url, std::string& text, int& resultCode,
                                     std::stop_token stop) {
  std::string body;
  const TSink sink = [&body](std::string_view bytes) {
    body.append(bytes);
    return true;
  };
  const bool ok =
      HttpGetToStream(url, sink, kMaxManifestBytes, kManifestTimeoutMs, resultCode, stop);
  text = ok ? std::move(body) : std::string();
  return ok;
}

// Bytes go straight to fd; on failure the partial file stays for the caller to remove.
bool TCurlTransport::HttpGetToFile(const std::string& url, int fd, int& resultCode,
                                   std::stop_token stop) {
  const TSink sink = [fd](std::string_view bytes) { return WriteAllTo(fd, bytes); };
  return HttpGetToStream(url, sink, kMaxInstallerBytes, kInstallerTimeoutMs, resultCode, stop);
}

// The installer runs in its own folder: "/tmp/x" runs in "/tmp", "/x" in "/", and a bare "x" in
// the empty folder. A spawn exception becomes false, with its class and message in cause.
bool TSpawnLauncher::RunHidden(const std::string& fileName,
                               const std::vector<std::string>& parameters, std::string& cause) {
  const std::size_t slash = fileName.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string()
                             : slash == 0               ? std::string("/")
                                                        : fileName.substr(0, slash);
  try {
    platform::SpawnDetached(fileName, parameters, folder);
    return true;
  } catch (const std::exception& error) {
    cause = "Exception " + std::string(ExceptionClassName(error)) + ": " + error.what();
    return false;
  }
}

// Throws before any thread exists when a dependency is missing.
TUpdateThread::TUpdateThread(TUpdateContext context) : context_(std::move(context)) {
  if (!context_.Clock || !context_.Transport || !context_.Launcher)
    throw Exception("TUpdateThread: a clock, a transport and a launcher are needed");
}

// Joins without a time limit, so this blocks until Execute returns.
TUpdateThread::~TUpdateThread() {
  Stop();
  // The body uses this object: it must end before the object goes.
  if (thread_.joinable()) thread_.join();
}

// Runs at most once; the stop token is taken before the thread starts, so a Stop made at any time
// is seen by Execute.
void TUpdateThread::Start() {
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this, stop = stopSource_.get_token()] { Execute(stop); });
}

// Only asks the thread to stop; WaitFor or the destructor does the waiting.
void TUpdateThread::Stop() noexcept { stopSource_.request_stop(); }

// True at once if no thread is running or it was already joined. It waits on finished_, which
// Execute sets as its last step, so the join that follows is short. On a timeout it returns false
// and leaves the thread joinable.
bool TUpdateThread::WaitFor(std::int64_t timeoutMs) noexcept {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(mutex_);
    if (!finishedChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [this] { return finished_; }))
      return false;
  }
  thread_.join();
  return true;
}

// Arguments for an unattended installer run with no user interface; built once and shared.
const std::vector<std::string>& TUpdateThread::InstallerParameters() {
  static const std::vector<std::string> parameters = {"--mode", "unattended", "--unattendedmodeui",
                                                      "none"};
  return parameters;
}

// The loop ends when an installer has been launched or a stop was requested, and otherwise waits
// in kPollMs steps on the clock's stop-aware wait. An exception escaping a check ends the loop,
// and with it every later check; UpdateInProgress is cleared unless an installer is already
// running. finished_ is set under the mutex so WaitFor cannot miss the notification.
void TUpdateThread::Execute(std::stop_token stop) noexcept {
  bool launched = false;
  try {
    WriteLog(this, "AutoUpdate Started!", 5);
    LastCheck = TDateTime();
    OwnVersion = VersionToInt64(GetFileVersion(context_.OwnFile));
    const IClock& clock = *context_.Clock;
    while (!launched && !stop.stop_requested()) {
      // Either direction counts, so a clock put back by an hour or more checks at once.
      const std::int64_t sinceMs = DateTimeToUnixMs(clock.Now()) - DateTimeToUnixMs(LastCheck);
      if (sinceMs >= kCheckIntervalMs || sinceMs <= -kCheckIntervalMs)
        launched = CheckForUpdate(stop);
      else
        clock.WaitMs(kPollMs, stop);
    }
  } catch (const std::exception& error) {
    LogException(this, "AutoUpdate", error);
    if (!launched) UpdateInProgress.store(false);
  } catch (...) {
    WriteLog(this, "AutoUpdate: unknown exception", 0);
    if (!launched) UpdateInProgress.store(false);
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  finishedChanged_.notify_all();
}

// LastCheck is set before any work, so a failed check also waits a full interval before the next.
// A download happens only when the manifest's version is strictly above the program's own. After a
// launch UpdateInProgress stays true while the installer runs; on an exception it is cleared and
// the exception passed on to Execute.
bool TUpdateThread::CheckForUpdate(std::stop_token stop) {
  WriteLog(this, "AutoUpdate checking ...", 5);
  UpdateInProgress.store(true);
  LastCheck = context_.Clock->Now();
  bool launched = false;
  try {
    std::uint64_t version = 0;
    std::string fileName;
    if (GetManifestVersion(version, stop) && OwnVersion < version &&
        DownloadInstaller(fileName, version, stop)) {
      if (stop.stop_requested()) {
        // The program is ending: the next start checks again.
        ::unlink(fileName.c_str());
      } else {
        std::string cause;
        launched = context_.Launcher->RunHidden(fileName, InstallerParameters(), cause);
        if (!launched)
          ReportUpdateError("Error executing installer!", TAutoUpdateError::errRunInstaller, false,
                            stop, cause);
      }
    }
  } catch (...) {
    if (!launched) UpdateInProgress.store(false);
    throw;
  }
  if (!launched) UpdateInProgress.store(false);
  return launched;
}

// A failed manifest download is only logged (quiet), while a manifest that cannot be read is shown
// to the user. ManifestText keeps the last text fetched. A version that does not parse packs to 0,
// and 0 is never above the unsigned OwnVersion, so it never leads to a download.
bool TUpdateThread::GetManifestVersion(std::uint64_t& version, std::stop_token stop) {
  version = 0;
  int code = 0;
  if (!context_.Transport->HttpGetToString(context_.Endpoint.ManifestUrl, ManifestText, code,
                                           stop)) {
    ReportUpdateError("Error downloading manifest: " + std::to_string(code),
                      TAutoUpdateError::errGetManifest, true, stop);
    return false;
  }
  TUpdateManifest manifest;
  bool filled = false;
  try {
    filled = manifest.LoadFromJSON(ManifestText);
  } catch (const std::exception&) {
    filled = false;  // text that is no JSON object counts as a manifest that cannot be read
  }
  if (!filled) {
    ReportUpdateError("Error parsing manifest: " + ManifestText, TAutoUpdateError::errParseManifest,
                      false, stop);
    return false;
  }
  WriteLog(this, "AutoUpdate: manifest version: " + manifest.minimalDravikPluginVersion, 5);
  version = VersionToInt64(manifest.minimalDravikPluginVersion);
  return true;
}

// Uses the context's folder, else the platform's temporary folder. If the transport throws, the
// descriptor is closed and the file removed before the exception is passed on. If the download
// worked but close failed, -1 is reported instead of the HTTP code.
bool TUpdateThread::DownloadInstaller(std::string& fileName, std::uint64_t version,
                                      std::stop_token stop) {
  fileName.clear();
  const std::string folder = context_.TempDir.empty() ? platform::TempDir() : context_.TempDir;
  TInstallerFile file = CreateInstallerFile(folder);
  int code = 0;
  bool downloaded = false;
  try {
    downloaded = context_.Transport->HttpGetToFile(context_.Endpoint.InstallerUrl, file.fd.Get(),
                                                   code, stop);
  } catch (...) {
    file.fd.Reset();
    ::unlink(file.name.c_str());
    throw;
  }
  // Closed here, for its result: a write that failed late shows only there.
  const bool closed = ::close(file.fd.Release()) == 0;
  if (!downloaded || !closed) {
    // A failed download is of no use and would pile up, one file an hour.
    ::unlink(file.name.c_str());
    ReportUpdateError("Error downloading installer: " + std::to_string(downloaded ? -1 : code),
                      TAutoUpdateError::errGetInstaller, false, stop);
    return false;
  }
  const std::string fileVersion = GetFileVersion(file.name);
  std::string v = fileVersion;
  if (!StartsText("3.", v)) v = "3." + v;
  // A file without a version of its own never passes, whatever the manifest says.
  if (!fileVersion.empty() && VersionToInt64(v) == version &&
      ::chmod(file.name.c_str(), 0700) == 0) {
    WriteLog(this, "AutoUpdate: installer downloaded: " + file.name, 5);
    fileName = file.name;
    return true;
  }
  ::unlink(file.name.c_str());
  ReportUpdateError("Wrong installer version: " + v, TAutoUpdateError::errCheckInstaller, false,
                    stop);
  return false;
}

// Always logged; LastUpdateError is stored before the message, so ShowUpdateMessage reads this
// error. The context's ShowMessage hook replaces the state's own dialog when it is set.
void TUpdateThread::ReportUpdateError(std::string_view text, TAutoUpdateError kind, bool quiet,
                                      std::stop_token stop, std::string_view detail) {
  WriteLog(this, "AutoUpdate: " + std::string(text), 0, detail);
  // While the program ends nobody is there to read it.
  if (quiet || stop.stop_requested()) return;
  LastUpdateError.store(kind);
  if (context_.ShowMessage)
    context_.ShowMessage();
  else
    State().ShowUpdateMessage();
}

// The default factory: with no configured endpoint it returns null and no checks run. The clock,
// transport and launcher live in members so they outlive the thread, which gets only raw pointers
// to them.
TAutoUpdate::TAutoUpdate()
    : factory_([this]() -> std::unique_ptr<TUpdateThread> {
        const std::optional<TUpdateEndpoint> endpoint = ConfiguredUpdateEndpoint();
        if (!endpoint) return nullptr;
        clock_ = MakeUpdateClock();
        transport_ = std::make_unique<TCurlTransport>(*endpoint);
        launcher_ = std::make_unique<TSpawnLauncher>();
        TUpdateContext context;
        // The scaled test clock when one was made, the system clock otherwise.
        context.Clock = clock_ ? clock_.get() : &SystemClock();
        context.Transport = transport_.get();
        context.Launcher = launcher_.get();
        context.Endpoint = *endpoint;
        context.OwnFile = GetExePath();
        return std::make_unique<TUpdateThread>(std::move(context));
      }) {}

// Lets a caller supply its own thread, with its own dependencies.
TAutoUpdate::TAutoUpdate(TThreadFactory factory) : factory_(std::move(factory)) {}

// Stopping here ends the thread before the objects it uses go.
TAutoUpdate::~TAutoUpdate() { StopAutoUpdate(); }

// Runs once; an exception from the factory or from Start is logged, never thrown.
void TAutoUpdate::StartAutoUpdate() noexcept {
  if (started_) return;
  started_ = true;
  WriteLog(nullptr, "AutoUpdate starting ...", 5);
  try {
    thread_ = factory_ ? factory_() : nullptr;
    if (!thread_) {
      WriteLog(nullptr, "AutoUpdate: no update endpoint is set, no checks run", 5);
      return;
    }
    thread_->Start();
  } catch (const std::exception& error) {
    LogException(nullptr, "AutoUpdate", error);
  }
}

// On a timeout, every owned object is released on purpose: destroying the thread would block in
// its destructor's join, and freeing the others would pull them out from under a running body.
// threadLeftBehind then keeps FinalizeAutoUpdateState from tearing down libcurl.
void TAutoUpdate::StopAutoUpdate() noexcept {
  if (!thread_) return;
  thread_->Stop();
  if (!thread_->WaitFor(kStopWaitMs)) {
    // A running thread's objects cannot be freed; they stay until the process ends.
    WriteLog(nullptr, "AutoUpdate: the update thread did not stop in time; it is left behind", 0);
    threadLeftBehind.store(true);
    static_cast<void>(thread_.release());
    static_cast<void>(clock_.release());
    static_cast<void>(transport_.release());
    static_cast<void>(launcher_.release());
    return;
  }
  // WaitFor has already joined the thread, so this only destroys it.
  thread_.reset();
}
}  // namespace dravik
