// The emulated device's cuBLASLt and cuDNN: the subsets of both libraries
// that the CUDA back end calls, as extern "C" functions with the toolkit's
// declarations (<cublasLt.h>, <cudnn.h>), computed on the processor by plain
// reference loops.
//
// What they do:
//   - work runs at once in the calling thread (handles and streams only keep
//     order, which running at once keeps too);
//   - every buffer a call reads or writes is checked against the device's
//     memory table before it is touched: outside a live allocation, a use
//     after free, or a read of bytes never written ends the call with an
//     execution-failed status;
//   - an attribute, enum value, data type or layout outside the subset is
//     refused with a not-supported status, never approximated;
//   - f16/bf16 data are widened exactly, accumulated in f32 and rounded once
//     to nearest even on the way out; f32 accumulates in f32, f64 in f64.
// Every refusal writes a one-line report to stderr and keeps it as the last
// report, which names the call and what was wrong.
#pragma once

#include <string>

namespace zelv_cuda_emulator::libs {

// The last report of a refused cuBLASLt or cuDNN call ("" when none since
// the last clear_report()). Process-wide; safe from any thread.
std::string last_report();
void clear_report();

}  // namespace zelv_cuda_emulator::libs
