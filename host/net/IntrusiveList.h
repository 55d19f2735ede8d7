// A doubly linked list over links that its members carry, so that entering and leaving it
// allocate nothing: the live connections of a loop, its timer lists and the room list. Owns
// no member and no lock: whoever owns a list says which thread or lock may touch it.
#pragma once

namespace dravik {

// A member's place in one list.
template <class T>
struct TListLink {
  T* prev = nullptr;
  T* next = nullptr;
};

template <class T, TListLink<T> T::*Link>
class TIntrusiveList {
 public:
  T* Front() const noexcept { return head_; }
  T* Back() const noexcept { return tail_; }
  static T* Next(const T& member) noexcept { return (member.*Link).next; }
  static T* Prev(const T& member) noexcept { return (member.*Link).prev; }

  void PushFront(T& member) noexcept { InsertAfter(nullptr, member); }
  void PushBack(T& member) noexcept { InsertAfter(tail_, member); }
  // After `before`, a member; at the front when it is null.
  void InsertAfter(T* before, T& member) noexcept {
    TListLink<T>& link = member.*Link;
    link.prev = before;
    link.next = before ? (before->*Link).next : head_;
    if (link.next)
      (link.next->*Link).prev = &member;
    else
      tail_ = &member;
    if (before)
      (before->*Link).next = &member;
    else
      head_ = &member;
  }
  // Takes the member out; nothing for one that is in no list.
  void Remove(T& member) noexcept {
    TListLink<T>& link = member.*Link;
    if (link.prev)
      (link.prev->*Link).next = link.next;
    else if (head_ == &member)
      head_ = link.next;
    if (link.next)
      (link.next->*Link).prev = link.prev;
    else if (tail_ == &member)
      tail_ = link.prev;
    link = {};
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

}  // namespace dravik
