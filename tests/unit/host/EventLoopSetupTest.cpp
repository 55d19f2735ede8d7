// The start of the event loops when descriptors run out midway through their set-up.
#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "DescriptorLimit.h"
#include "U_WebServer.h"

namespace dravik {
namespace {

// With every number of descriptors free, from none to enough, the loops either start or fail
// with the error; either way, once they are gone, no descriptor of theirs is left open.
TEST(EventLoopSetupTest, DescriptorsRunOutAtEachStep_StartFailsWithTheErrorAndLeavesNoneOpen) {
  const int status = testing::RunInChild([]() -> std::string {
    // The sanitizer's first check of an object's dynamic type needs descriptors of its own:
    // the types met are checked once before the descriptors run out.
    { TServerThreadList loops; }
    try {
      throw EOSError("warm-up");
    } catch (const EOSError& error) {
      (void)error.what();
    }
    testing::TDescriptorTable table;
    int failed = 0;
    for (int free = 0;; ++free) {
      if (!table.SetFree(free + 1)) return "the descriptor limit cannot be set";
      const int before = testing::CountOpenDescriptors();
      table.SetFree(free);
      bool started = false;
      try {
        TServerThreadList loops;
        started = true;
      } catch (const EOSError& error) {
        if (std::string(error.what()).find("Too many open files") == std::string::npos)
          return std::string("an unexpected error: ") + error.what();
        ++failed;
      } catch (const std::exception& error) {
        return std::string("an unexpected exception: ") + error.what();
      }
      table.SetFree(free + 1);
      const int after = testing::CountOpenDescriptors();
      if (after != before)
        return "with " + std::to_string(free) + " free: " + std::to_string(before) +
               " descriptors before, " + std::to_string(after) + " after";
      if (started) break;
    }
    return failed >= 3 ? "" : "the set-up failed at only " + std::to_string(failed) + " steps";
  });

  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace dravik
