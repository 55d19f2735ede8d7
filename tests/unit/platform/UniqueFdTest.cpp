#include "UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace dravik::platform {
namespace {

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each descriptor is closed exactly once, by its last owner: a move hands it on, a move onto
// an owner closes what that owner held, a move onto itself keeps it, Reset closes the old one
// and Release gives it up unclosed.
TEST(UniqueFdTest, MovesResetsAndReleases_CloseEachDescriptorOnceByItsLastOwner) {
  const int a = OpenNull();
  const int b = OpenNull();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  int c = -1;
  {
    TUniqueFd first(a);
    TUniqueFd second(b);
    second = std::move(first);
    EXPECT_FALSE(IsOpen(b));
    EXPECT_EQ(second.Get(), a);
    EXPECT_FALSE(first.Valid());

    TUniqueFd& same = second;
    second = std::move(same);
    EXPECT_TRUE(IsOpen(a));

    TUniqueFd third(std::move(second));
    c = OpenNull();
    ASSERT_GE(c, 0);
    third.Reset(c);
    EXPECT_FALSE(IsOpen(a));
    EXPECT_EQ(third.Release(), c);
    EXPECT_FALSE(third.Valid());
  }
  EXPECT_TRUE(IsOpen(c));
  ::close(c);
}

}  // namespace
}  // namespace dravik::platform
