// The ChaCha stream generator used for every seeded CPU noise draw.
//
// Definition (fixed; stored renders are reproduced from their seeds):
// - The block function is ChaCha as defined in RFC 7539, section 2.3, with
//   `Rounds` rounds (ChaCha12: 6 double rounds of a column round followed by
//   a diagonal round). The 16-word state is the four constant words
//   "expand 32-byte k", the eight key words, then a 64-bit block counter
//   (word 12 = low half, word 13 = high half) and a 64-bit nonce (words 14
//   and 15). With a counter below 2^32 and a zero nonce this is exactly the
//   RFC 7539 layout with a 96-bit nonce of zeros.
// - The output of one block is the 16 words of (rounds(state) + state), in
//   order; the counter then goes up by one. Words are handed out one at a
//   time in that order; `next_u64` takes two consecutive words, the first as
//   the low half.
// - `from_seed_u64` builds the key from a 64-bit seed by the PCG32-style
//   expansion: for each of the eight key words, state = state *
//   6364136223846793005 + 11634580027462260723 (wrapping; state starts as
//   the seed), then word = rotr32(u32(((state >> 18) ^ state) >> 27),
//   state >> 59). Counter and nonce start at 0.
#pragma once

#include <array>
#include <cstdint>

namespace zelv_diffusion::noise {

// The eight 32-bit key words the PCG32 expansion makes of a 64-bit seed.
std::array<std::uint32_t, 8> pcg32_expand_seed(std::uint64_t seed);

template <int Rounds>
class ChaChaRng {
  static_assert(Rounds > 0 && Rounds % 2 == 0, "ChaCha runs whole double rounds");

 public:
  ChaChaRng(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t nonce);
  static ChaChaRng from_seed_u64(std::uint64_t seed) { return ChaChaRng(pcg32_expand_seed(seed), 0, 0); }

  std::uint32_t next_u32() {
    if (index_ == 16) refill();
    return block_[index_++];
  }
  std::uint64_t next_u64() {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return lo | (hi << 32);
  }

  // One raw block for the given state, without touching the stream.
  static std::array<std::uint32_t, 16> block(const std::array<std::uint32_t, 16>& input);

 private:
  void refill();

  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, 16> block_{};
  int index_ = 16;
};

using ChaCha12Rng = ChaChaRng<12>;
using ChaCha20Rng = ChaChaRng<20>;

extern template class ChaChaRng<12>;
extern template class ChaChaRng<20>;

}  // namespace zelv_diffusion::noise
