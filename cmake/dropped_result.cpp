// Compiled by cmake/check_dropped_result.cmake, twice: as it stands it must
// compile without a warning (what callers do with a Result), and with
// DROP_RESULT it must warn that a Result was dropped.
#include <string>

#include "core/result.hpp"

Status save() { return fail("disk full"); }
Result<int> count() { return 3; }

int main() {
#ifdef DROP_RESULT
  save();
  count();
#endif
  (void)save();  // an explicit discard is allowed
  Result<int> n = count();
  Status s = save();
  bool same = n == 3 && n != count() && s == fail("disk full") && s != Status{};
  Result<std::string> text = std::string("a");
  same = same && text == "a";
  n = 4;
  s = fail("again");
  return same ? 0 : 1;
}
