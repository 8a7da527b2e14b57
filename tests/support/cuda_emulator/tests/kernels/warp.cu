// Warp-wide matches and reductions (match.sync, redux.sync) as nvcc emits
// them for the intrinsics.
#include <cstdint>

// Lanes at or past `live` exit first; the others take part with member mask
// `mask`, lane t with in32[t] and in64[t], and write what each form gave
// into out[t * kOut ...].
constexpr int kOut = 14;

extern "C" __global__ void match_and_reduce(const unsigned* in32, const unsigned long long* in64, unsigned mask,
                                            unsigned live, unsigned* out) {
  const unsigned t = threadIdx.x;
  if (t >= live || !((mask >> t) & 1u)) return;
  const unsigned v = in32[t];
  const unsigned long long w = in64[t];
  unsigned* o = out + t * kOut;
  int all32 = 0, all64 = 0;
  o[0] = __match_any_sync(mask, v);
  o[1] = __match_all_sync(mask, v, &all32);
  o[2] = static_cast<unsigned>(all32);
  o[3] = __match_any_sync(mask, w);
  o[4] = __match_all_sync(mask, w, &all64);
  o[5] = static_cast<unsigned>(all64);
  o[6] = __reduce_add_sync(mask, v);
  o[7] = __reduce_min_sync(mask, v);
  o[8] = __reduce_max_sync(mask, v);
  o[9] = static_cast<unsigned>(__reduce_min_sync(mask, static_cast<int>(v)));
  o[10] = static_cast<unsigned>(__reduce_max_sync(mask, static_cast<int>(v)));
  o[11] = __reduce_and_sync(mask, v);
  o[12] = __reduce_or_sync(mask, v);
  o[13] = __reduce_xor_sync(mask, v);
}

// The whole warp executes the reduction, naming only the lanes below 16:
// the upper half runs an instruction whose member mask leaves it out.
extern "C" __global__ void reduce_outside_mask(unsigned* out) {
  out[threadIdx.x] = __reduce_add_sync(0x0000ffffu, threadIdx.x);
}

// The even lanes and the odd lanes each name their own half of the warp,
// from one instruction: the member masks differ within it.
extern "C" __global__ void reduce_with_differing_masks(unsigned* out) {
  const unsigned t = threadIdx.x;
  out[t] = __reduce_add_sync((t & 1u) ? 0xaaaaaaaau : 0x55555555u, t);
}

// The upper half of the warp stores elsewhere while the lower half runs a
// reduction naming the whole warp: members neither executing it nor exited.
extern "C" __global__ void reduce_with_members_elsewhere(unsigned* out) {
  const unsigned t = threadIdx.x;
  if (t < 16) out[t] = __reduce_add_sync(0xffffffffu, t);
  else out[t] = t;
}

// Lanes at or past `live` exit first; the others vote, shuffle and meet at
// __syncwarp, each naming the whole warp.
extern "C" __global__ void warp_ops_after_exits(unsigned live, unsigned* out) {
  const unsigned t = threadIdx.x;
  if (t >= live) return;
  const unsigned ballot = __ballot_sync(0xffffffffu, t % 2 == 0);
  const unsigned down = __shfl_down_sync(0xffffffffu, t * 10, 1);
  __syncwarp();
  out[t * 2] = ballot;
  out[t * 2 + 1] = down;
}
