#pragma once
// A secret store for tests: in memory, counting its calls, able to fail on
// demand and to hold an operation until the test lets it go (to stage
// overlapping calls without relying on timing).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "identity/secret_store.hpp"

namespace identity_test {

enum class Op { Read, Write, Remove };

class FakeStore final : public keychain::SecretStore {
 public:
  FakeStore() : inner_(keychain::make_memory_store()) {}

  keychain::SecretResult<std::string> read(std::string_view s, std::string_view a) override {
    enter(Op::Read);
    if (auto f = failure(Op::Read)) return std::unexpected(*f);
    return inner_->read(s, a);
  }
  keychain::SecretResult<void> write(std::string_view s, std::string_view a, std::string_view v) override {
    enter(Op::Write);
    if (auto f = failure(Op::Write)) return std::unexpected(*f);
    return inner_->write(s, a, v);
  }
  keychain::SecretResult<void> remove(std::string_view s, std::string_view a) override {
    enter(Op::Remove);
    if (auto f = failure(Op::Remove)) return std::unexpected(*f);
    return inner_->remove(s, a);
  }

  // Direct access that is not counted.
  keychain::SecretStore& backing() { return *inner_; }

  int calls(Op op) {
    std::lock_guard l(m_);
    return counts_[static_cast<int>(op)];
  }
  void fail_next(Op op, keychain::SecretError error) {
    std::lock_guard l(m_);
    failures_[static_cast<int>(op)] = std::move(error);
  }
  // The next operation of this kind waits in the store until release().
  void hold(Op op) {
    std::lock_guard l(m_);
    hold_[static_cast<int>(op)] = true;
    entered_ = false;
  }
  // Waits (generously) until a held operation is inside the store.
  bool wait_entered() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return entered_; });
  }
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void enter(Op op) {
    std::unique_lock l(m_);
    ++counts_[static_cast<int>(op)];
    if (!hold_[static_cast<int>(op)]) return;
    hold_[static_cast<int>(op)] = false;
    entered_ = true;
    released_ = false;
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::seconds(60), [&] { return released_; });
  }
  std::optional<keychain::SecretError> failure(Op op) {
    std::lock_guard l(m_);
    return std::exchange(failures_[static_cast<int>(op)], std::nullopt);
  }

  std::shared_ptr<keychain::SecretStore> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  int counts_[3] = {0, 0, 0};
  bool hold_[3] = {false, false, false};
  std::optional<keychain::SecretError> failures_[3];
  bool entered_ = false;
  bool released_ = false;
};

}  // namespace identity_test
