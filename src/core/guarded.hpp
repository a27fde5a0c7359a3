#pragma once
// A mutex together with the value it protects. A guard released while an
// exception (a panic) unwinds marks the value poisoned: later lock() calls
// fail, and each caller answers with its own text for that case.
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/result.hpp"

namespace core {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), unwinding_(other.unwinding_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner), unwinding_(std::uncaught_exceptions()) {}
    void release() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }
    Guarded* owner_;
    int unwinding_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Fails with the standard poisoned-lock text.
  Result<Lock> lock() {
    mutex_.lock();
    Lock guard(this);
    if (poisoned_) return fail(kPoisonedLock);
    return guard;
  }

  // Locks even a poisoned value, taking it over as it is.
  Lock lock_ignoring_poison() {
    mutex_.lock();
    return Lock(this);
  }

  bool is_poisoned() {
    std::lock_guard g(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace core
