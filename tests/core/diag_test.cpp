/*
 * Checks that information lines go to standard output until they are redirected, while failure
 * lines go to standard error.
 */
#include "core/diag.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Diag, InfoLinesMoveToStandardErrorWhenOutputCarriesAProtocol) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  diag::info_line("[Area] shown");
  diag::line("Area", "failed", "because");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Area] shown\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Area] failed: because\n");

  // The switch lasts beyond this call, so the default routing has to be checked before it.
  diag::info_lines_to_stderr();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  diag::info_line("[Area] shown");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Area] shown\n");
}

}  // namespace
