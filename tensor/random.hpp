// The random generator of each device. Include "tensor/tensor.hpp".
//
// Every device has one generator, shared by every draw on that device. It
// starts seeded from the operating system's entropy; `manual_seed` makes it
// deterministic. Its stream goes on across draws: two draws after one seed
// give different numbers, and the same seed followed by the same sequence of
// draws gives the same numbers on every run and at every thread count.
//
// Algorithm (documented so that another back end can reproduce it):
// - The generator is Philox4x32-10 with the 64-bit seed as its key (low word
//   first) and a 64-bit counter `offset`, starting at 0 after seeding. Block j
//   is Philox(key, counter = (lo32(offset + j), hi32(offset + j), 0, 0)) and
//   gives four 32-bit words w0..w3.
// - A draw of n values uses blocks 0 .. ceil(n / 2) - 1 from the current
//   offset, two values per block, and then advances the offset by that many
//   blocks.
// - Uniform: value 2j uses the 53-bit integer u = (w1 << 21 | w0 >> 11) of
//   block j, value 2j + 1 uses (w3 << 21 | w2 >> 11); x = u * 2^-53 in [0, 1);
//   the result lo + (hi - lo) x is computed in f64 and rounded to the dtype
//   (a value that rounds up to hi is replaced by the largest value below hi).
// - Normal: block j gives u1 = (u_a + 1) * 2^-53 in (0, 1] and
//   u2 = u_b * 2^-53 from the two 53-bit integers above; with
//   r = sqrt(-2 ln u1), value 2j = r cos(2 pi u2) and value 2j + 1 =
//   r sin(2 pi u2) (Box-Muller), scaled to mean + std * z in f64 and rounded
//   to the dtype.
#pragma once

#include <cstdint>

namespace zelv_tensor {

// Seeds the generator of `device` and resets its offset to 0.
Status manual_seed(Device device, std::uint64_t seed);
// The current (seed, offset) of the device's generator, for diagnostics.
Result<std::pair<std::uint64_t, std::uint64_t>> generator_state(Device device);

// Standard normal numbers scaled to mean + std * z (float dtypes only).
Result<Tensor> randn(const Shape& shape, DType dtype, Device device = Device::cpu(), double mean = 0.0,
                     double std = 1.0);
// Uniform numbers in [lo, hi) (float dtypes only).
Result<Tensor> rand_uniform(const Shape& shape, DType dtype, Device device = Device::cpu(), double lo = 0.0,
                            double hi = 1.0);
Result<Tensor> randn_like(const Tensor& t, double mean = 0.0, double std = 1.0);

// A generator of its own with the device stream's algorithm: seeded with s
// it gives the numbers `manual_seed(device, s)` followed by the same draws
// would give, while draws of other users of the device generator do not
// disturb it. Owned by one caller (not synchronised).
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : seed_(seed) {}
  // Seeded from the operating system's entropy.
  static Generator from_entropy();

  Result<Tensor> randn(const Shape& shape, DType dtype, Device device = Device::cpu(), double mean = 0.0,
                       double std = 1.0);

  std::uint64_t seed() const { return seed_; }
  std::uint64_t offset() const { return offset_; }

 private:
  std::uint64_t seed_;
  std::uint64_t offset_ = 0;
};
Result<Tensor> rand_uniform_like(const Tensor& t, double lo = 0.0, double hi = 1.0);

}  // namespace zelv_tensor
