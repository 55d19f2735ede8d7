#include "U_InitSSL.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "DravikConfig.h"
#include "Environment.h"
#include "KvCommonUtils.h"
#include "Resources.h"
#include "U_LogFile.h"
#include "UniqueFd.h"

namespace dravik {
namespace {

constexpr std::uint8_t kLogWarning = 1;
constexpr std::uint8_t kLogMessage = 2;

constexpr std::string_view kSslLibraryName = "libssl.so.3";
constexpr std::string_view kCryptoLibraryName = "libcrypto.so.3";

// Overwrites the whole buffer of a text that held a secret, then empties it.
void WipeText(std::string& text) noexcept {
  text.resize(text.capacity());  // within the capacity, so nothing is reallocated
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Wipes a local copy of the pass phrase however its scope is left.
class TWipeOnExit {
 public:
  explicit TWipeOnExit(std::string& text) noexcept : text_(text) {}
  TWipeOnExit(const TWipeOnExit&) = delete;
  TWipeOnExit& operator=(const TWipeOnExit&) = delete;
  ~TWipeOnExit() { WipeText(text_); }

 private:
  std::string& text_;
};

// The material last prepared: SSLCertCAFile, SSLCertificateFile, SSLPrivateKeyFile (indexed
// by TsslResource) and SSLKeyPassword. Guarded by SSLDataLock.
struct TSslData {
  std::array<std::string, kSslResourceCount> files;
  std::string keyPassword;

  TSslData() = default;
  TSslData(const TSslData&) = delete;
  TSslData& operator=(const TSslData&) = delete;
  ~TSslData() { WipeText(keyPassword); }
};

TSslData& SslData() {
  static TSslData data;
  return data;
}

// Created by InitInitSSL and freed by FinalizeInitSSL, both on the main thread while no
// connection thread exists, so the pointer itself needs no guard.
constinit std::unique_ptr<std::mutex> SSLDataLock;

std::mutex& DataLock() {
  if (!SSLDataLock) throw ESSLDataError("The SSL data lock does not exist");
  return *SSLDataLock;
}

// The temporary files' names: the folder, this prefix and six letters or digits (mkostemp).
constexpr std::string_view kTempFilePrefix = "DravikSSL-";
constexpr std::size_t kTempFileUniqueLength = 6;
// A run holds an advisory lock (flock) on each of its files from before its first byte until
// the file is deleted, so a start removes only the files of runs that have ended. An empty
// file this young may be one another start has just created and not yet locked.
constexpr std::time_t kFreshFileSeconds = 60;

// A file SaveToTempFile wrote, and the descriptor that holds its lock (none once the file
// has gone).
struct TTempFile {
  std::string name;
  platform::TUniqueFd lock;
};

// A name SaveToTempFile gives: the prefix and the six letters or digits mkostemp chose.
bool IsTempFileName(std::string_view name) noexcept {
  if (name.size() != kTempFilePrefix.size() + kTempFileUniqueLength ||
      !name.starts_with(kTempFilePrefix))
    return false;
  for (const char c : name.substr(kTempFilePrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// TempFiles: every file SaveToTempFile wrote; absent until the first one.
struct TTempFiles {
  std::mutex lock;
  std::optional<std::vector<TTempFile>> files;
};

TTempFiles& TempFiles() {
  static TTempFiles files;
  return files;
}

bool IsExistingFile(const std::string& fileName) noexcept {
  struct stat status {};
  return !fileName.empty() && ::stat(fileName.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void WriteAll(int fd, const std::string& fileName, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw EWriteError("Cannot write file \"" + fileName + "\". " + SysErrorMessage(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The state of a library of ours that holds `function`: its real path and OpenSSL's version.
TOpenSSLLibraryState LibraryState(std::string_view defaultName, const void* function) {
  TOpenSSLLibraryState state;
  state.defaultName = defaultName;
  Dl_info info{};
  if (::dladdr(function, &info) != 0 && info.dli_fname != nullptr && *info.dli_fname != '\0') {
    state.loaded = true;
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(info.dli_fname, nullptr),
                                                           &std::free);
    state.fileName = real ? real.get() : info.dli_fname;
    state.version = OpenSSL_version(OPENSSL_VERSION);
  } else {
    state.fileName = FindOnSearchPath(defaultName);
    if (!state.fileName.empty()) state.version = GetFileVersion(state.fileName);
  }
  state.fileExists = IsExistingFile(state.fileName);
  return state;
}

// AddLibraryReportLine: the library's line, after CR LF.
void AddLibraryReportLine(std::string& report, const TOpenSSLLibraryState& library) {
  report += "\r\n\t";
  if (!library.fileName.empty() && library.fileExists) {
    report += "[";
    report += library.loaded ? "загружена" : "не загружена";
    report += "] " + library.fileName + " (" + library.version + ")";
  } else {
    report += library.defaultName;
    report += " не найдена!";
  }
}

}  // namespace

TSslConnectionSettings::~TSslConnectionSettings() { WipeText(KeyPassword); }

std::string LoadSSLResource(std::string_view name) { return platform::ResourceText(name); }

std::string SaveToTempFile(const std::string& text) {
  TTempFiles& temp = TempFiles();
  {
    const std::lock_guard lock(temp.lock);
    if (!temp.files) temp.files.emplace();
    // The lock of a file that has gone (deleted while the program runs) guards nothing.
    for (TTempFile& file : *temp.files) {
      struct stat status {};
      if (file.lock.Valid() && ::fstat(file.lock.Get(), &status) == 0 && status.st_nlink == 0)
        file.lock.Reset();
    }
  }
  const std::string dir = platform::TempDir();
  std::string fileName = (dir == "/" ? dir : dir + "/") + std::string(kTempFilePrefix) +
                         std::string(kTempFileUniqueLength, 'X');
  // A name no file or folder has yet, created with O_EXCL and mode 0600, and locked before
  // anything is written: another start takes it for a left-over only once it has content
  // and no lock. The descriptor stays open, holding the lock, until the file is deleted.
  platform::TUniqueFd fd(::mkostemp(fileName.data(), O_CLOEXEC));
  if (!fd.Valid())
    throw EFCreateError("Cannot create file \"" + fileName + "\". " + SysErrorMessage(errno));
  try {
    // Without a lock (a file system that has none) the file still serves; another start
    // may then delete it, and the next connection writes the material anew.
    while (::flock(fd.Get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    WriteAll(fd.Get(), fileName, text);
    const std::lock_guard lock(temp.lock);
    if (!temp.files) temp.files.emplace();  // cleared meanwhile
    temp.files->push_back(TTempFile{fileName, {}});
    temp.files->back().lock = std::move(fd);
  } catch (...) {
    ::unlink(fileName.c_str());  // before fd closes, with its lock
    throw;
  }
  return fileName;
}

void RemoveStaleTempFiles() noexcept {
  const std::string dir = platform::TempDir();
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(dir.c_str()), &::closedir);
  if (!folder) return;
  const int dirFd = ::dirfd(folder.get());
  const uid_t user = ::geteuid();
  while (const dirent* entry = ::readdir(folder.get())) {
    const char* name = entry->d_name;
    if (!IsTempFileName(name)) continue;
    // Only the user's own regular files: never a link, a folder, a pipe or a device.
    struct stat named {};
    if (::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != user)
      continue;
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev &&
                      opened.st_ino == named.st_ino && S_ISREG(opened.st_mode) &&
                      opened.st_uid == user;
    const bool fresh =
        opened.st_size == 0 && std::time(nullptr) - opened.st_mtime < kFreshFileSeconds;
    // A live run holds its files locked; a lock taken here also keeps another start from
    // deleting the file at the same time.
    if (same && !fresh && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Still the file that was looked at, not one a live run has created under its name
      // since another start deleted it.
      struct stat now {};
      if (::fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == opened.st_dev &&
          now.st_ino == opened.st_ino)
        ::unlinkat(dirFd, name, 0);
    }
    ::close(fd);
  }
}

std::string BuildKeyPassword(std::string_view certCA, std::string_view certificate,
                             std::string_view privateKey) {
  const std::array<std::string_view, kSslResourceCount> texts = {certCA, certificate, privateKey};
  std::string password(kKeyPasswordLength, '\0');
  const std::size_t fault = ComposeKeyPassword(
      texts, std::span<char, kKeyPasswordLength>(password.data(), kKeyPasswordLength));
  if (fault < kKeyPasswordLength) {
    const auto item = static_cast<std::size_t>(KeyPasswordTable[fault].resource);
    throw ESSLDataError("The resource " + std::string(SSLResourceNames[item]) +
                        " is missing or too short for the key pass phrase");
  }
  return password;
}

void PrepareSSLData(const TKvObject* sender) noexcept {
  try {
    WriteLog(sender, "Preparing SSL data...", kLogMessage);
    std::array<std::string, kSslResourceCount> texts;
    for (std::size_t i = 0; i < kSslResourceCount; ++i)
      texts[i] = LoadSSLResource(SSLResourceNames[i]);
    {
      const std::lock_guard lock(DataLock());
      TSslData& data = SslData();
      // Each name is set as soon as its file is written, so that the names written before
      // an error stay set.
      for (std::size_t i = 0; i < kSslResourceCount; ++i) data.files[i] = SaveToTempFile(texts[i]);
      std::string password = BuildKeyPassword(texts[0], texts[1], texts[2]);
      const TWipeOnExit wipe(password);
      data.keyPassword.assign(password);  // overwrites the old pass phrase in place
    }
    WriteLog(sender, "SSL data prepared!", kLogMessage);
  } catch (const std::exception& e) {
    LogException(sender, "Preparing SSL data", e);
  }
}

bool SSLFilesReady() {
  std::array<std::string, kSslResourceCount> files;
  {
    if (!SSLDataLock) return false;
    const std::lock_guard lock(*SSLDataLock);
    files = SslData().files;
  }
  for (const std::string& file : files)
    if (!IsExistingFile(file)) return false;
  return true;
}

void InitSSLConnection(TSslConnectionSettings& ssl) noexcept {
  try {
    if (!SSLFilesReady()) PrepareSSLData(&ssl);
    WriteLog(&ssl, "Initializing SSL connection...", kLogMessage);
    {
      const std::lock_guard lock(DataLock());
      const TSslData& data = SslData();
      ssl.CertCAFile = data.files[static_cast<std::size_t>(TsslResource::sslCertCA)];
      ssl.CertificateFile = data.files[static_cast<std::size_t>(TsslResource::sslCertificate)];
      ssl.PrivateKeyFile = data.files[static_cast<std::size_t>(TsslResource::sslPrivateKey)];
      ssl.KeyPassword.assign(data.keyPassword);
    }
    ssl.VerifyCert = false;
    WriteLog(&ssl, "SSL connection initialized!", kLogMessage);
  } catch (const std::exception& e) {
    LogException(&ssl, "Initializing SSL connection", e);
  }
}

void ClearTempFiles() noexcept {
  std::vector<TTempFile> files;
  {
    TTempFiles& temp = TempFiles();
    const std::lock_guard lock(temp.lock);
    if (!temp.files) return;
    files.swap(*temp.files);
    temp.files.reset();
  }
  WriteLog(nullptr, "Clearing temporary files...", kLogMessage);
  for (TTempFile& file : files) {
    // Deleted before its lock goes, so that no other start finds it unlocked.
    const bool deleted = ::unlink(file.name.c_str()) == 0;
    file.lock.Reset();
    if (deleted) continue;
    try {
      WriteLog(nullptr, "Failed to delete temporary file: " + file.name, kLogWarning);
    } catch (const std::exception&) {
      // Out of memory for the message: the remaining files are still deleted.
    }
  }
  WriteLog(nullptr, "Temporary files cleared!", kLogMessage);
}

bool ResolveHostIPv4(std::string_view hostName, std::string& address) {
  address.clear();
  const std::string host(hostName);
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr) continue;
    address = text;
    return true;
  }
  return false;
}

bool CheckServerHostName(std::string& address) {
  return ResolveHostIPv4(DRAVIK_SERVER_HOST, address);
}

bool IsServerHostNameAvailable() {
  std::string address;
  return CheckServerHostName(address);
}

std::string MakeServerHostNameReport(std::string_view hostName) {
  std::string address;
  const std::string host(hostName);
  if (ResolveHostIPv4(hostName, address)) return "Адрес " + host + " (" + address + ") доступен!";
  return "Адрес " + host + " НЕ доступен!";
}

std::string GetServerHostNameReport() {
  static const std::string report = MakeServerHostNameReport(DRAVIK_SERVER_HOST);
  return report;
}

std::string FormatOpenSSLReport(const TOpenSSLLibraryState& ssl,
                                const TOpenSSLLibraryState& crypto) {
  std::string report = ssl.loaded && crypto.loaded ? "Библиотеки OpenSSL загружены"
                                                   : "Библиотеки OpenSSL не загружены!";
  report += ":";
  AddLibraryReportLine(report, ssl);
  AddLibraryReportLine(report, crypto);
  return report;
}

std::string GetOpenSSLReport() {
  // A function of each library tells which file the dynamic loader mapped it from.
  static const std::string report = FormatOpenSSLReport(
      LibraryState(kSslLibraryName, reinterpret_cast<const void*>(&SSL_new)),
      LibraryState(kCryptoLibraryName, reinterpret_cast<const void*>(&OPENSSL_init_crypto)));
  return report;
}

void InitInitSSL() {
  if (!SSLDataLock) SSLDataLock = std::make_unique<std::mutex>();
  RemoveStaleTempFiles();
}

void FinalizeInitSSL() noexcept {
  SSLDataLock.reset();
  TSslData& data = SslData();
  WipeText(data.keyPassword);
  for (std::string& file : data.files) file.clear();
  ClearTempFiles();
}

}  // namespace dravik
