// The intrusive list under the loops' timer lists, the live list and the room list: each
// sequence of entering and leaving leaves the same order read from either end, and taking out
// a member that is in no list changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/IntrusiveList.h"

namespace dravik {
namespace {

struct TMember {
  char name;
  TListLink<TMember> link;
};
using TList = TIntrusiveList<TMember, &TMember::link>;

// The names from the front, then from the back reversed: the two agree when the links do.
std::string Forward(const TList& list) {
  std::string names;
  for (const TMember* m = list.Front(); m; m = TList::Next(*m)) names += m->name;
  return names;
}
std::string Backward(const TList& list) {
  std::string names;
  for (const TMember* m = list.Back(); m; m = TList::Prev(*m)) names.insert(names.begin(), m->name);
  return names;
}

TEST(IntrusiveListTest, EachSequence_LeavesTheSameOrderFromEitherEnd) {
  // Steps: "+x" pushes x at the back, "<x" at the front, "x>y" puts y after x ("^>y" at the
  // front), "-x" takes x out.
  const struct {
    const char* name;
    std::vector<std::string> steps;
    std::string expected;
  } cases[] = {
      {"pushes at both ends", {"+a", "+b", "<c"}, "cab"},
      {"after the last becomes the last", {"+a", "+b", "b>c", "+d"}, "abcd"},
      {"at the front of an empty list", {"^>a", "+b"}, "ab"},
      {"in the middle", {"+a", "+c", "a>b"}, "abc"},
      {"head, middle and tail out", {"+a", "+b", "+c", "+d", "-a", "-c", "-d"}, "b"},
      {"the only one out, then in again", {"+a", "-a", "+a"}, "a"},
      {"one in no list out", {"+a", "+b", "-c"}, "ab"},
      {"out twice", {"+a", "+b", "-a", "-a"}, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMember members[] = {{'a', {}}, {'b', {}}, {'c', {}}, {'d', {}}};
    const auto member = [&members](char name) -> TMember& { return members[name - 'a']; };
    TList list;
    for (const std::string& step : c.steps) {
      if (step[0] == '+') list.PushBack(member(step[1]));
      if (step[0] == '<') list.PushFront(member(step[1]));
      if (step[0] == '-') list.Remove(member(step[1]));
      if (step[1] == '>')
        list.InsertAfter(step[0] == '^' ? nullptr : &member(step[0]), member(step[2]));
    }
    EXPECT_EQ(Forward(list), c.expected);
    EXPECT_EQ(Backward(list), c.expected);
  }
}

}  // namespace
}  // namespace dravik
