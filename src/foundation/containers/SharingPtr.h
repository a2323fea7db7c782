#pragma once
// SharingPtr: the system's shared-ownership pointer. Any number of copies
// point at one object; the object is deleted when the last copy goes. Copies
// may be made and dropped on different threads at the same time; the object
// itself is not guarded (wrap it in a MutexGuarded when several threads change it).
//
//   SharingPtr<Entry> entry(new Entry(...));
//   SharingPtr<Entry> forWorker = entry;   // both point at one Entry
//
// Caveat: every SharingPtr owns a count record, even an empty one, so a
// default-constructed pointer allocates.
#include "foundation/containers/LockedReferenceCount.h"

template <class T>
class SharingPtr {
 public:
  SharingPtr() : object_(nullptr) {}

  // Takes ownership of a new object. If the count cannot be allocated the
  // object is deleted before the failure leaves, so nothing leaks.
  explicit SharingPtr(T* object) try : object_(object), counter_() {
  } catch (...) {
    delete object;
  }

  SharingPtr(const SharingPtr& other) noexcept : object_(other.object_), counter_(other.counter_) {}

  SharingPtr& operator=(const SharingPtr& other) noexcept {
    SharingPtr copy(other);
    Swap(copy);
    return *this;
  }

  // The holder that releases the last reference deletes the object (through
  // its virtual destructor when T has one).
  ~SharingPtr() {
    if (counter_.ReleaseLast()) delete object_;
  }

  void Swap(SharingPtr& other) noexcept {
    std::swap(object_, other.object_);
    counter_.Swap(other.counter_);
  }

  T* Get() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // True when no other copy shares the object.
  bool IsUnique() const noexcept { return counter_.IsUnique(); }

 private:
  T* object_;
  LockedReferenceCount counter_;
};
