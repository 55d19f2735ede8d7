/*
 * Lists the processes under /proc and reads three things from a process's folder: its program
 * path, one environment variable and its working folder. ListProcessIds collects the numeric /proc
 * entries. ProcessImagePath reads the exe link; when that link names a wine loader, it takes the
 * program from the first command-line argument instead. The environment and working folder are
 * read only when the caller's user owns the /proc folder, and the string parsers are kept apart
 * from the file reads.
 */
#include "Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "ModulePaths.h"
#include "UniqueFd.h"

namespace dravik::platform {
namespace {

// Only the last path component is compared, so "/usr/bin/wine64" matches while "/usr/bin/winecfg"
// does not.
bool IsCompatibilityLoader(std::string_view exeLink) {
  constexpr std::string_view kLoaders[] = {"wine", "wine64", "wine-preloader", "wine64-preloader"};
  const std::size_t slash = exeLink.rfind('/');
  const std::string_view fileName =
      slash == std::string_view::npos ? exeLink : exeLink.substr(slash + 1);
  return std::find(std::begin(kLoaders), std::end(kLoaders), fileName) != std::end(kLoaders);
}

std::string_view FirstArgument(std::string_view cmdline) {
  // With no NUL the whole text is the argument; text that starts with a NUL gives an empty one.
  return cmdline.substr(0, cmdline.find('\0'));
}

// Reads the command line only as far as its first argument: the rest can be long.
std::string ReadFirstArgument(const std::string& cmdlinePath) {
  const int fd = open(cmdlinePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  std::string argument;
  char chunk[4096];
  for (;;) {
    const ssize_t count = read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    const std::string_view part(chunk, std::size_t(count));
    // Each chunk adds only the part before its first NUL, so an argument longer than 4096 bytes is
    // joined across chunks.
    argument.append(FirstArgument(part));
    // Reading stops at the first NUL, so the remaining arguments are never read.
    if (part.find('\0') != std::string_view::npos) break;
  }
  close(fd);
  return argument;
}

// A /proc entry names a process when it is a decimal number that fits an int.
bool ParseProcessId(std::string_view name, int& pid) {
  // Checking the first character rejects "self", "." and "..", and also a sign that from_chars
  // would accept, such as "-1".
  if (name.empty() || name.front() < '0' || name.front() > '9') return false;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // A trailing non-digit ("12x") fails the end check, a number beyond int fails the error check,
  // and 0 fails the last test.
  return error == std::errc() && end == name.data() + name.size() && pid > 0;
}

// An environment block is a few kilobytes; a larger one is not read.
constexpr std::size_t kMaxEnvironmentSize = 1024 * 1024;

// Whether the process's /proc folder belongs to this program's user: another user's
// environment and folders are none of the program's business, also when it runs as root.
bool IsOwnUsersProcess(const std::string& folder) {
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && info.st_uid == ::getuid();
}

std::string ProcessFolder(int pid) { return "/proc/" + std::to_string(pid); }

}  // namespace

std::vector<int> ListProcessIds() {
  std::vector<int> ids;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), &closedir);
  if (!proc) return ids;
  while (const dirent* entry = readdir(proc.get())) {
    int pid = 0;
    if (ParseProcessId(entry->d_name, pid)) ids.push_back(pid);
  }
  // readdir returns entries in no set order; sorting makes the ids ascending.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string ImagePathFromProcessLinks(std::string_view exeLink, std::string_view cmdline) {
  const std::string_view program = StripDeletedSuffix(exeLink);
  if (IsCompatibilityLoader(program)) {
    const std::string_view argument = FirstArgument(cmdline);
    // An empty first argument falls back to the loader's own path.
    if (!argument.empty()) return std::string(argument);
  }
  return std::string(program);
}

std::string ProcessImagePath(int pid) {
  if (pid <= 0) return {};
  const std::string folder = "/proc/" + std::to_string(pid);
  // A missing or unreadable exe link gives an empty path.
  const std::optional<std::string> exeLink = ReadLinkTarget(folder + "/exe");
  if (!exeLink) return {};
  // Only a compatibility loader needs the command line; other processes are spared the read.
  const std::string cmdline = IsCompatibilityLoader(StripDeletedSuffix(*exeLink))
                                  ? ReadFirstArgument(folder + "/cmdline")
                                  : std::string();
  return ImagePathFromProcessLinks(*exeLink, cmdline);
}

// Entries are split at NULs, and the first entry whose text before '=' equals the name exactly
// wins. For example, in "HOMEX=1\0HOME=/h", "HOME" skips the first entry because its fifth byte is
// 'X', and returns "/h". "HOME=" gives an empty string, which differs from nullopt.
std::optional<std::string> EnvironmentBlockValue(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const std::size_t end = block.find('\0');
    const std::string_view entry = block.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    // The last entry may lack a closing NUL.
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> ProcessEnvironmentValue(int pid, std::string_view name) {
  // An empty name is refused because it would match any entry that starts with '='.
  if (pid <= 0 || name.empty()) return std::nullopt;
  const std::string folder = ProcessFolder(pid);
  if (!IsOwnUsersProcess(folder)) return std::nullopt;
  const TUniqueFd fd(::open((folder + "/environ").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0) return std::nullopt;
  std::string block;
  char chunk[8192];
  for (;;) {
    const ssize_t count = ::read(fd.Get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    // A read error discards the bytes already read instead of searching a partial block.
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    // Past the limit the lookup fails as a whole rather than searching the truncated text.
    if (block.size() + std::size_t(count) > kMaxEnvironmentSize) return std::nullopt;
    block.append(chunk, std::size_t(count));
  }
  return EnvironmentBlockValue(block, name);
}

std::string ProcessWorkingDir(int pid) {
  if (pid <= 0) return {};
  const std::string folder = ProcessFolder(pid);
  if (!IsOwnUsersProcess(folder)) return {};
  const std::optional<std::string> target = ReadLinkTarget(folder + "/cwd");
  // An empty or relative link target is treated as unknown.
  if (!target || !target->starts_with('/')) return {};
  return std::string(StripDeletedSuffix(*target));
}

}  // namespace dravik::platform
