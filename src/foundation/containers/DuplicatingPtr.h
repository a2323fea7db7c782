#pragma once
// DuplicatingPtr: an owning pointer whose copies copy the object. An empty
// pointer stands for an absent optional value.
//
//   DuplicatingPtr<std::uint32_t> port;          // absent
//   port.Reset(new std::uint32_t(52311));        // present
//   DuplicatingPtr<std::uint32_t> copy = port;   // a second, separate value
//
// Caveat: copying needs T's copy constructor and copies the static type T,
// so it is meant for values, not for polymorphic objects.
#include <utility>

template <class T>
class DuplicatingPtr {
 public:
  DuplicatingPtr() = default;
  // Takes ownership of a new object (null for empty).
  explicit DuplicatingPtr(T* object) : object_(object) {}
  DuplicatingPtr(const DuplicatingPtr& other) : object_(other.object_ ? new T(*other.object_) : nullptr) {}
  DuplicatingPtr(DuplicatingPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  DuplicatingPtr& operator=(const DuplicatingPtr& other) {
    if (this != &other) Reset(other.object_ ? new T(*other.object_) : nullptr);
    return *this;
  }
  DuplicatingPtr& operator=(DuplicatingPtr&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  virtual ~DuplicatingPtr() { delete object_; }

  // Replaces the object (deleting the previous one) by a new one or by nothing.
  void Reset(T* object = nullptr) {
    T* old = std::exchange(object_, object);
    delete old;
  }

  T* Get() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};
