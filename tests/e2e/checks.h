// GoogleTest glue for the harness's Outcome.
#pragma once

#include <gtest/gtest.h>

#include "e2e/harness.h"

// Turns a failed Outcome into a GoogleTest failure showing its why text; the ASSERT form also
// leaves the calling function.
#define E2E_OUTCOME_(expr, on_failure)        \
  do {                                        \
    const ::vellomar::e2e::Outcome o_ = (expr); \
    if (!o_.ok) on_failure() << o_.why;       \
  } while (0)
#define ASSERT_OK(expr) E2E_OUTCOME_(expr, FAIL)
#define EXPECT_OK(expr) E2E_OUTCOME_(expr, ADD_FAILURE)
