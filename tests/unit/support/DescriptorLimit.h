// Running out of file descriptors, for real, in a child process: the child's descriptor table
// is filled up to a soft limit that leaves an exact number of places free.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace dravik::testing {

// The descriptors open in this process, the one that lists them not counted; -1 when none
// is left to list them with.
inline int CountOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;
}

// Fills every free place of the descriptor table below the highest open descriptor, then
// lets SetFree choose how many places stay free above it. Meant for a child process: the
// fillers stay open until it ends.
class TDescriptorTable {
 public:
  TDescriptorTable() {
    const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    top_ = Highest() + 1;
    if (first < 0 || !SetFree(0)) return;
    fillers_.push_back(first);
    for (int fd = ::dup(first); fd >= 0; fd = ::dup(first)) fillers_.push_back(fd);
  }
  TDescriptorTable(const TDescriptorTable&) = delete;
  TDescriptorTable& operator=(const TDescriptorTable&) = delete;

  // Exactly `count` more descriptors can be opened (while none is closed).
  bool SetFree(int count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(top_ + count);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }

 private:
  // The highest descriptor open now, from the listing of the table.
  static int Highest() {
    int highest = -1;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 1 << 30;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::stoi(entry->d_name);
      if (fd != own && fd > highest) highest = fd;
    }
    ::closedir(dir);
    return highest;
  }

  std::vector<int> fillers_;
  int top_ = 0;
};

// Runs `body` in a child process and gives its exit status, -1 when the child did not exit.
// `body` returns an empty text on success, else what went wrong, which the child prints.
template <typename F>
int RunInChild(F&& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const std::string failure = body();
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    std::fflush(stderr);
    ::_exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace dravik::testing
