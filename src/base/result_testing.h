// For tests: a result that must have failed with one SCPI error, checked in one expectation that
// says what came instead, so a table of cases can go on past a case that did not.
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"

namespace halvren {

template <class T>
::testing::AssertionResult failedWith(const result<T>& r, const scpiError& want) {
  if (r) return ::testing::AssertionFailure() << "succeeded";
  if (!r.error().is(want))
    return ::testing::AssertionFailure() << "failed with " << r.error().text();
  return ::testing::AssertionSuccess();
}

}  // namespace halvren
