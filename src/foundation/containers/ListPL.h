#pragma once
// ListPL: a list that carries its own cursor, for callers that hand a list to
// a consumer which walks it once (the XML writer's attribute lists). Elements
// keep the order in which they were appended.
//
//   ListPL<Pair<CopiedUString<UTF8>, CopiedUString<UTF8>>> attributes;
//   attributes.Append({MakeRef("name"), MakeRef("value")});
//   attributes.Rewind();
//   while (attributes.HasNext()) Use(attributes.Next());
//
// Caveat: the cursor is part of the list, so one list must not be walked by
// two consumers at once. Appending never disturbs a walk in progress.
#include <cstdint>
#include <list>
#include <utility>

#include "foundation/errors/Exceptions.h"

// Next was called with the cursor past the last element.
class NoMoreItemsException : public ExceptionPL {
 public:
  NoMoreItemsException() : ExceptionPL(MakeRef("A ListPL iterator walked off the end of the list.")) {}
};

// Two members, first and second in that order.
template <class A, class B>
using Pair = std::pair<A, B>;

template <class T>
class ListPL {
 public:
  ListPL() : cursor_(items_.end()) {}
  ListPL(const ListPL& other) : items_(other.items_), cursor_(items_.end()) {}
  ListPL& operator=(const ListPL& other) {
    items_ = other.items_;
    cursor_ = items_.end();
    return *this;
  }

  // Copies the element after the last one and returns the stored copy.
  T& Append(const T& item) {
    items_.push_back(item);
    if (cursor_ == items_.end()) cursor_ = std::prev(items_.end());
    return items_.back();
  }
  T& Append(T&& item) {
    items_.push_back(std::move(item));
    if (cursor_ == items_.end()) cursor_ = std::prev(items_.end());
    return items_.back();
  }
  // Puts the cursor on the first element (nowhere for an empty list).
  void Rewind() { cursor_ = items_.begin(); }
  bool HasNext() const { return cursor_ != items_.end(); }
  // The element under the cursor; the cursor moves on. NoMoreItemsException
  // at the end.
  T& Next() {
    if (cursor_ == items_.end()) throw NoMoreItemsException();
    return *cursor_++;
  }
  void Clear() {
    items_.clear();
    cursor_ = items_.end();
  }

  std::uint32_t Count() const { return static_cast<std::uint32_t>(items_.size()); }
  bool IsEmpty() const { return items_.empty(); }
  typename std::list<T>::const_iterator begin() const { return items_.begin(); }
  typename std::list<T>::const_iterator end() const { return items_.end(); }

 private:
  std::list<T> items_;
  typename std::list<T>::iterator cursor_;
};
