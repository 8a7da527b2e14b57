// Where the tests find the sources (fixtures, reference scripts) and the build
// tree. The paths are compiled into one small generated file, not into every
// test object, so that cached objects serve every checkout of the sources.
// Tests write ZELV_SOURCE_DIR / ZELV_BINARY_DIR, which expand to these calls.
#pragma once

namespace zelv_test {
const char* source_dir();
const char* binary_dir();
}  // namespace zelv_test
