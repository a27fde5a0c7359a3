#pragma once
// Collects the events that the harness broadcasts, for tests to wait on.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "local_harness/runtime/output_reader.hpp"

namespace testing_support {

using namespace std::chrono_literals;

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, json::Value>> events;

  static local_harness::EventSink sink(const std::shared_ptr<Recorder>& r) {
    return [r](std::string_view name, const json::Value& payload) {
      {
        std::lock_guard lock(r->mutex);
        r->events.emplace_back(std::string(name), payload);
      }
      r->changed.notify_all();
    };
  }

  std::map<uint64_t, std::string> numbered_lines(const std::string& task_id) {
    std::map<uint64_t, std::string> by_number;
    for (const auto& p : named("local-harness:output:" + task_id))
      by_number[p.find("sequence")->as_u64()] = p.find("line")->as_string();
    return by_number;
  }

  std::vector<json::Value> named(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<json::Value> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  // The output lines in the order of their numbers, as far as they have
  // arrived: lines numbered on two threads may arrive out of order, so a
  // number can be missing for a moment.
  std::vector<std::string> lines_so_far(const std::string& task_id) {
    std::vector<std::string> out;
    for (const auto& [n, line] : numbered_lines(task_id)) out.push_back(line);
    return out;
  }
  // The output lines in the order of their numbers, which must run 1, 2, 3...
  std::vector<std::string> lines(const std::string& task_id) {
    std::vector<std::string> out;
    uint64_t expected = 1;
    for (const auto& [n, line] : numbered_lines(task_id)) {
      EXPECT_EQ(n, expected++) << "numbers have a gap or repeat";
      out.push_back(line);
    }
    return out;
  }
  // Waits for the task's exit event.
  std::optional<json::Value> exit_event(const std::string& task_id, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex);
    const std::string name = "local-harness:exit:" + task_id;
    std::optional<json::Value> found;
    changed.wait_for(lock, limit, [&] {
      for (const auto& [n, p] : events)
        if (n == name) found = p;
      return found.has_value();
    });
    return found;
  }
};

}  // namespace testing_support
