/*
 * Checks a task id by length and by explicit byte ranges, whatever the locale.
 */
#include "local_harness/runtime/task_id.hpp"

#include <algorithm>

namespace local_harness {

Status validate_task_id(std::string_view task_id) {
  auto allowed = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  };
  // The empty id needs its own test, since all_of holds for an empty range.
  if (task_id.empty() || task_id.size() > 128 || !std::all_of(task_id.begin(), task_id.end(), allowed))
    return fail("task id must contain only ASCII letters, numbers, '-' or '_'");
  return {};
}

}  // namespace local_harness
