// JSON reading errors end in " at line L column C"; tests that compare only
// the message drop that position.
#pragma once

#include <string>

namespace zelv_test {

// The error text without its trailing " at line ..." position (unchanged when
// there is none).
inline std::string strip_position(const std::string& e) {
  const auto at = e.rfind(" at line ");
  return at == std::string::npos ? e : e.substr(0, at);
}

}  // namespace zelv_test
