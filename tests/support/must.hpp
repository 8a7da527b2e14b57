// The value of a Result in a test; an error fails the test with its text and
// stops the test program, since nothing after it could run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "core/result.hpp"

namespace zelv_test {

template <class T>
T must(zelv::Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error();
    std::abort();
  }
  return std::move(r).value();
}

}  // namespace zelv_test
