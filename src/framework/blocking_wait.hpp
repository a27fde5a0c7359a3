#pragma once
// Waiting on the blocking pool from a thread that may block: kept apart from
// runtime.hpp so that only its few callers pay for <future>.
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "core/panic.hpp"
#include "core/result.hpp"
#include "framework/runtime.hpp"

namespace framework {

// Runs `task` on the blocking pool and waits for its answer. A task that
// panics answers "task panicked", the runtime's description of the failure.
template <class T>
Result<T> run_blocking_and_wait(Runtime& rt, std::function<T()> task) {
  auto answer = std::make_shared<std::promise<std::optional<T>>>();
  auto done = answer->get_future();
  rt.spawn_blocking([answer, task = std::move(task)] {
    std::optional<T> value;
    if (core::run_catching("blocking-task", [&] { value.emplace(task()); })) answer->set_value(std::move(value));
    else answer->set_value(std::nullopt);
  });
  auto value = done.get();
  if (!value) return fail("task panicked");
  return std::move(*value);
}

}  // namespace framework
