#pragma once
// Task ids name files and folders of the harness, so they are checked before
// they are used as a path component.
#include <string_view>

#include "core/result.hpp"

namespace local_harness {

// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_"; otherwise
// "task id must contain only ASCII letters, numbers, '-' or '_'".
Status validate_task_id(std::string_view task_id);

}  // namespace local_harness
