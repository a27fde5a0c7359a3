#pragma once
// A desktop panel's status notifier watcher on a private bus: it records the
// items that register and the labels they signal. Serves on a thread of its
// own until destroyed.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class FakeStatusWatcher {
 public:
  explicit FakeStatusWatcher(const std::string& bus_address);
  ~FakeStatusWatcher();
  FakeStatusWatcher(const FakeStatusWatcher&) = delete;
  FakeStatusWatcher& operator=(const FakeStatusWatcher&) = delete;

  bool ready() const;
  // The bus names of the items registered so far, in order.
  std::vector<std::string> items() const;
  // Waits until `count` items have registered.
  bool wait_for_items(size_t count, std::chrono::milliseconds limit) const;
  // Every XAyatanaNewLabel signal's label so far, in order.
  std::vector<std::string> labels() const;
  bool wait_for_labels(size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
