// Copies, conversions, creation, elementwise arithmetic and reductions on
// the device. Every kernel walks a strided layout (make_layout) with 64-bit
// indices in a grid-stride loop, and computes as the CPU back end does: f32
// for f32/f16/bf16 (rounded once on the store), f64 for f64, i64 for the
// integer dtypes; sums in f64.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "tensor/cpu/cpu_backend.hpp"
#include "tensor/cuda/common.hpp"

namespace zelv_tensor::cuda {

namespace {

constexpr int kThreads = 256;

// The grid and block of an element-wise launch of n threads' work: blocks
// of kThreads, or of fewer threads (down to 64) where kThreads would leave
// fewer than kSpreadBlocks blocks, so that a small launch still reaches
// every multiprocessor of the larger GPUs (the A100 has 108, the RTX 4090
// 128): a multiprocessor's share of the memory bandwidth needs requests of
// its own in flight, and its share of the instructions an idle one cannot
// take (a launch of a few hundred kB would otherwise run on a few dozen
// blocks of 256).
constexpr std::int64_t kSpreadBlocks = 128;
struct Spread {
  unsigned grid, threads;
};
Spread spread_for(std::int64_t n) {
  int t = kThreads;
  while (t > 64 && (n + t - 1) / t < kSpreadBlocks) t /= 2;
  return {grid_for(n, t), static_cast<unsigned>(t)};
}

// Reduced runs up to these lengths take one thread per output (see
// reduce_thread_kernel); longer ones a warp or a block. Counted on 65536
// f32 sums: a warp per output costs about 8000 lane instructions an output
// whatever the length (its shuffle tree), a thread 155 + 52 per element.
// Where the run is the unit-stride direction the thread's loads are
// strided (a lane a row), so the counted sectors grow with the length and
// the warp's coalesced loads win beyond 16; where outputs are adjacent in
// memory the threads' loads coalesce at any length.
constexpr std::int64_t kThreadReduceMax = 16;
constexpr std::int64_t kThreadReduceStridedMax = 64;

// ---------------------------------------------------------------------------
// Copies

template <class T>
__global__ void copy_kernel(Layout l, const T* __restrict__ src, T* __restrict__ dst, std::int64_t n) {
  for (std::int64_t i = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; i < n;
       i += std::int64_t{gridDim.x} * blockDim.x)
    dst[layout_offset(l, 0, i)] = src[layout_offset(l, 1, i)];
}

// The widest unit (16, 8 or 4 bytes) a copy can move at once: the innermost
// dimension of unit stride in both operands and a whole number of units
// long, every other step and both starts on a unit's boundary; 0 where none
// is wider than the element.
int copy_unit(const Layout& l, std::size_t es, const void* dst, const void* src) {
  if (l.rank == 0) return 0;
  const int last = l.rank - 1;
  if (l.strides[0][last] != 1 || l.strides[1][last] != 1) return 0;
  for (int unit : {16, 8, 4}) {
    if (static_cast<std::size_t>(unit) <= es) break;
    const std::int64_t v = unit / static_cast<std::int64_t>(es);
    bool ok = l.shape[last] % v == 0 && l.offsets[0] % v == 0 && l.offsets[1] % v == 0 &&
              reinterpret_cast<std::uintptr_t>(dst) % unit == 0 && reinterpret_cast<std::uintptr_t>(src) % unit == 0;
    for (int d = 0; d < last && ok; ++d) ok = l.strides[0][d] % v == 0 && l.strides[1][d] % v == 0;
    if (ok) return unit;
  }
  return 0;
}

// A copy whose source runs along the second-last dimension and whose
// destination along the last (a transpose of the last two, as a
// channel-last view made contiguous): 32 x 32 tiles through shared memory,
// read along the source's rows and written along the destination's, each a
// warp's whole run. The tile's words are 4 bytes or more (no bank conflicts
// on the column reads with its padding); `batch` walks the other dimensions.
// This block's 32 x 32 tile of a rows x cols plane (blockIdx.y its rows,
// blockIdx.x its columns): its first row and column, and how many rows and
// columns of it lie inside the plane.
struct PlaneTile {
  std::int64_t i0, j0;
  int rows, cols;
};
__device__ __forceinline__ PlaneTile plane_tile(std::int64_t rows, std::int64_t cols) {
  const std::int64_t i0 = std::int64_t{blockIdx.y} * 32, j0 = std::int64_t{blockIdx.x} * 32;
  return {i0, j0, static_cast<int>(rows - i0 < 32 ? rows - i0 : 32), static_cast<int>(cols - j0 < 32 ? cols - j0 : 32)};
}

template <class T>
__global__ void transpose_copy_kernel(Layout batch, std::int64_t rows, std::int64_t cols, std::int64_t src_col,
                                      std::int64_t dst_row, std::int64_t batches, const T* __restrict__ src,
                                      T* __restrict__ dst) {
  using Word = std::conditional_t<(sizeof(T) < 4), std::uint32_t, T>;
  __shared__ Word tile[32][33];
  // The pointers step a block's rows.
  const PlaneTile pt = plane_tile(rows, cols);
  const std::int64_t i0 = pt.i0, j0 = pt.j0;
  const int in_rows = pt.rows, in_cols = pt.cols;
  const int x = threadIdx.x, y = threadIdx.y, step = blockDim.y;
  for (std::int64_t z = blockIdx.z; z < batches; z += gridDim.z) {
    // one batch dimension (the usual case) without the layout's divisions
    const bool one = batch.rank == 1;
    const std::int64_t so = one ? batch.offsets[1] + z * batch.strides[1][0] : layout_offset(batch, 1, z);
    const std::int64_t dof = one ? batch.offsets[0] + z * batch.strides[0][0] : layout_offset(batch, 0, z);
    const T* s = src + so + i0 + x + (j0 + y) * src_col;
    if (x < in_rows)
      for (int k = y; k < in_cols; k += step, s += step * src_col) tile[k][x] = static_cast<Word>(*s);
    __syncthreads();
    T* o = dst + dof + (i0 + y) * dst_row + j0 + x;
    if (x < in_cols)
      for (int k = y; k < in_rows; k += step, o += step * dst_row) *o = static_cast<T>(tile[x][k]);
    __syncthreads();
  }
}

// A copy whose source is one value along the destination's unit-stride run
// (a convolution's bias spread over the planes of fewer than 8 channels, the
// start of its output): 16 bytes of a run a thread, its value read once;
// `outer` walks the runs (operand 0 the destination, 1 the source), each
// w elements long, a whole number of 16-byte units, and 16-byte aligned.
template <class T>
__global__ void spread_copy_kernel(Layout outer, std::int64_t w, const T* __restrict__ src, T* __restrict__ dst,
                                   std::int64_t groups) {
  constexpr int N = 16 / sizeof(T);
  const std::int64_t per_row = w / N;
  for (std::int64_t g = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; g < groups;
       g += std::int64_t{gridDim.x} * blockDim.x) {
    const std::int64_t row = g / per_row, col = (g - row * per_row) * N;
    union {
      T v[N];
      uint4 q;
    } u;
    const T v = src[layout_offset(outer, 1, row)];
#pragma unroll
    for (int j = 0; j < N; ++j) u.v[j] = v;
    __stwb(reinterpret_cast<uint4*>(dst + layout_offset(outer, 0, row) + col), u.q);
  }
}

// A copy whose runs are short on one side or both (latents cut into
// patches of 2 x 2 and put back: runs of 2 elements, 4 bytes, in one
// operand, the other's run elsewhere): each block moves a box of the index
// space through shared memory, the box's dimensions chosen so that it holds
// runs of both operands (see box_copy_plan). The block reads the box in the
// source's order (the thread index walks its dimensions innermost by the
// source's strides) into shared memory laid out in the destination's order,
// then writes it out in that order: each warp's loads and stores touch whole
// runs of both sides. Boxes at the edges of a dimension that the box only
// partly covers hold fewer elements; the rest of the dimensions (extent 1 in
// the box) are walked by the block index.
constexpr int kBoxDims = 6;  // at most this many dimensions in a box
struct BoxCopy {
  std::int64_t offsets[2];  // the copy's start: operand 0 the destination, 1 the source
  int nbox;                 // the box's dimensions
  bool pieces;              // a dimension not a whole number of boxes long (the boxes at its end hold fewer elements)
  std::int32_t volume;      // elements of a whole box
  std::int32_t shm_elements;  // the box's elements in shared memory, with the padding of its rows
  std::int32_t boxes;       // the boxes in all
  int threads;              // the block's threads (box_threads)
  // The dimensions along which there is more than one box, innermost first:
  // how many, and each box's step in either operand.
  int nwalk;
  std::int32_t walk_count[kMaxRank];
  std::int64_t walk_step[2][kMaxRank];
  // The box's dimensions in each side's order (side 0 the destination, 1
  // the source), innermost first (j = 0): the extent in the box, an exact
  // division by it of an index below 2^14 (q = r * mul >> shift), the
  // side's stride, the step in shared memory (row-major in the
  // destination's order, the rows padded: box_copy_plan), and the box
  // index's divisor and count along it
  // with the dimension's extent (for the boxes at its end).
  // `first` counts the innermost dimensions whose extents' product
  // (`inner`) divides the block's threads: each thread's index along them is
  // the same at every element it moves, worked out once.
  struct Side {
    std::int32_t ext[kBoxDims], shift[kBoxDims], stride[kBoxDims], shm[kBoxDims];
    std::uint32_t mul[kBoxDims];
    std::int32_t div[kBoxDims], count[kBoxDims], size[kBoxDims];
    std::int32_t first, inner;
  } side[2];
  // Whole boxes by 4-byte words (elements of 1 or 2 bytes: box_copy_words),
  // where both sides' innermost dimensions in the box are different ones, of
  // unit stride, and hold whole words, and every other step and both starts
  // keep the words aligned: the source read a tile of V x V elements a
  // thread (V = 4 bytes over the element's: V words, one per index along the
  // destination's innermost dimension, each V elements along the source's),
  // turned in registers and written as V words along the destination's
  // innermost dimension; the destination written a word a thread. A side's
  // walk over its units (tiles, words), innermost first by its strides: the
  // dimensions before the last fixed per thread (their product, `inner`,
  // divides the block's threads), the last walked, so that a thread's next
  // unit is a fixed step further in memory and in shared memory. Side 0 the
  // destination's words, 1 the source's tiles; the boxes at the ends of
  // dimensions cut into pieces move element by element (box_move).
  bool words;
  struct Walk {
    std::int32_t fixed;  // the dimensions fixed per thread
    std::int32_t ext[kBoxDims], shift[kBoxDims], stride[kBoxDims], shm[kBoxDims];
    std::uint32_t mul[kBoxDims];
    std::int32_t inner;                         // the product of their extents
    std::int32_t count, step_stride, step_shm;  // the walked dimension: extent, stride, step in shared memory
  } walk[2];
  std::int32_t tile_stride;  // the source's stride along the destination's innermost dimension
  std::int32_t tile_shm;     // the step in shared memory along the source's innermost dimension
};

// A side's walk of a box, held in registers: an element t's offset from the
// box's start in that side and its place in shared memory, and whether it
// lies inside the tensor (Edge: a box at the end of a dimension cut into
// pieces, lim its extent there). 32-bit arithmetic: the box spans fewer
// than 2^31 elements of either side.
template <int NB>
struct BoxSide {
  std::int32_t ext[NB], shift[NB], stride[NB], shm[NB], lim[NB];
  std::uint32_t mul[NB];
  std::int32_t first, inner, inner_off = 0, inner_pos = 0;  // this thread's place along the first dimensions
  // r / ext[j] for r below 2^14, by the exact multiplier
  __device__ __forceinline__ std::int32_t quotient(std::int32_t r, int j) const {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(r) * mul[j]) >> shift[j]);
  }
  __device__ __forceinline__ explicit BoxSide(const BoxCopy::Side& s) : first(s.first), inner(s.inner) {
#pragma unroll
    for (int j = 0; j < NB; ++j) {
      ext[j] = s.ext[j];
      shift[j] = s.shift[j];
      stride[j] = s.stride[j];
      shm[j] = s.shm[j];
      mul[j] = s.mul[j];
      lim[j] = s.ext[j];
    }
    std::int32_t r = static_cast<std::int32_t>(threadIdx.x) % inner;
#pragma unroll
    for (int j = 0; j < NB; ++j)
      if (j < first) {
        const std::int32_t q = quotient(r, j);
        const std::int32_t i = r - q * ext[j];
        r = q;
        inner_off += i * stride[j];
        inner_pos += i * shm[j];
      }
  }
  // element u * inner + (this thread's index modulo inner) of a whole box
  __device__ __forceinline__ void outer(std::int32_t u, std::int32_t& off, std::int32_t& pos) const {
    std::int32_t r = u;
    off = inner_off;
    pos = inner_pos;
#pragma unroll
    for (int j = 0; j < NB; ++j) {
      if (j < first) continue;
      std::int32_t i = r;
      if (j + 1 < NB) {
        const std::int32_t q = quotient(r, j);
        i = r - q * ext[j];
        r = q;
      }
      off += i * stride[j];
      pos += i * shm[j];
    }
  }
  template <bool Edge>
  __device__ __forceinline__ bool element(std::int32_t t, std::int32_t& off, std::int32_t& pos) const {
    std::int32_t r = t;
    bool inside = true;
    off = 0;
    pos = 0;
#pragma unroll
    for (int j = 0; j < NB; ++j) {
      std::int32_t i = r;
      if (j + 1 < NB) {
        const std::int32_t q = quotient(r, j);
        i = r - q * ext[j];
        r = q;
      }
      if constexpr (Edge) inside = inside && i < lim[j];
      off += i * stride[j];
      pos += i * shm[j];
    }
    return inside;
  }
};

template <bool Edge, int NB, class T>
__device__ __forceinline__ void box_move(std::int32_t volume, const BoxSide<NB>& ds, const BoxSide<NB>& ss,
                                         const T* __restrict__ src, T* __restrict__ dst, T* box) {
  std::int32_t off, pos;
  if constexpr (Edge) {
    for (std::int32_t t = threadIdx.x; t < volume; t += blockDim.x)
      if (ss.template element<true>(t, off, pos)) box[pos] = src[off];
    __syncthreads();
    for (std::int32_t t = threadIdx.x; t < volume; t += blockDim.x)
      if (ds.template element<true>(t, off, pos)) dst[off] = box[pos];
  } else {
    // a whole box: each thread's index along the first dimensions fixed, the rest walked
    const std::int32_t threads = static_cast<std::int32_t>(blockDim.x);
    const std::int32_t tid = static_cast<std::int32_t>(threadIdx.x);
    for (std::int32_t u = tid / ss.inner, n = volume / ss.inner, step = threads / ss.inner; u < n; u += step) {
      ss.outer(u, off, pos);
      box[pos] = src[off];
    }
    __syncthreads();
    for (std::int32_t u = tid / ds.inner, n = volume / ds.inner, step = threads / ds.inner; u < n; u += step) {
      ds.outer(u, off, pos);
      dst[off] = box[pos];
    }
  }
  __syncthreads();
}

// Box k's start in each operand.
__device__ __forceinline__ void box_origin(const BoxCopy& b, std::int32_t k, std::int64_t& dof, std::int64_t& so) {
  dof = b.offsets[0];
  so = b.offsets[1];
  std::int32_t rest = k;
  for (int w = 0; w < b.nwalk; ++w) {
    const std::int32_t q = rest / b.walk_count[w], i = rest - q * b.walk_count[w];
    rest = q;
    dof += i * b.walk_step[0][w];
    so += i * b.walk_step[1][w];
  }
}

// A copy with dimensions cut into pieces: how much of box k lies inside the
// tensor along each side's dimensions; true where that is less than the
// whole box.
template <int NB>
__device__ __forceinline__ bool box_cut(const BoxCopy& b, std::int32_t k, BoxSide<NB>* sides) {
  bool edge = false;
#pragma unroll
  for (int sd = 0; sd < 2; ++sd)
#pragma unroll
    for (int j = 0; j < NB; ++j) {
      const BoxCopy::Side& s = b.side[sd];
      const std::int32_t i = (k / s.div[j]) % s.count[j] * s.ext[j];
      sides[sd].lim[j] = s.size[j] - i < s.ext[j] ? s.size[j] - i : s.ext[j];
      edge = edge || sides[sd].lim[j] < s.ext[j];
    }
  return edge;
}

// A thread's walk of one side's units in every whole box (BoxCopy::Walk):
// its first unit's offset from the box's start and place in shared memory,
// the step to its next, and how many it moves.
struct WordWalk {
  std::int32_t off, pos, step_off, step_pos, n;
};
template <int NB>
__device__ __forceinline__ WordWalk word_walk(const BoxCopy::Walk& w) {
  const std::int32_t tid = static_cast<std::int32_t>(threadIdx.x);
  std::int32_t r = tid % w.inner, off = 0, pos = 0;
#pragma unroll
  for (int j = 0; j < NB; ++j)
    if (j < w.fixed) {
      const auto q = static_cast<std::int32_t>((static_cast<std::uint32_t>(r) * w.mul[j]) >> w.shift[j]);
      const std::int32_t i = r - q * w.ext[j];
      r = q;
      off += i * w.stride[j];
      pos += i * w.shm[j];
    }
  const std::int32_t u = tid / w.inner, step = static_cast<std::int32_t>(blockDim.x) / w.inner;
  return {off + u * w.step_stride, pos + u * w.step_shm, step * w.step_stride, step * w.step_shm,
          u < w.count ? (w.count - u + step - 1) / step : 0};
}

// Word i of V (4-byte) words, each V elements of 4 / V bytes: element j of
// word i is element i of word j.
template <int V>
__device__ __forceinline__ std::uint32_t turned(const std::uint32_t (&w)[V], int i) {
  if constexpr (V == 2) {
    return __byte_perm(w[0], w[1], i == 0 ? 0x5410u : 0x7632u);
  } else {
    const std::uint32_t sel = static_cast<std::uint32_t>(i) | static_cast<std::uint32_t>(4 + i) << 4;
    return __byte_perm(__byte_perm(w[0], w[1], sel), __byte_perm(w[2], w[3], sel), 0x5410u);
  }
}

template <int NB, class T>
__device__ __forceinline__ void box_copy_words(const BoxCopy& b, const T* __restrict__ src, T* __restrict__ dst,
                                               T* box) {
  constexpr int V = 4 / sizeof(T);
  const WordWalk st = word_walk<NB>(b.walk[0]), ld = word_walk<NB>(b.walk[1]);
  for (std::int32_t k = blockIdx.x; k < b.boxes; k += gridDim.x) {
    std::int64_t dof, so;
    box_origin(b, k, dof, so);
    if (b.pieces) {
      BoxSide<NB> sides[2] = {BoxSide<NB>(b.side[0]), BoxSide<NB>(b.side[1])};
      if (box_cut<NB>(b, k, sides)) {
        box_move<true>(b.volume, sides[0], sides[1], src + so, dst + dof, box);
        continue;
      }
    }
    const T* s = src + so + ld.off;
    T* p = box + ld.pos;
    for (std::int32_t i = 0; i < ld.n; ++i, s += ld.step_off, p += ld.step_pos) {
      std::uint32_t w[V];
#pragma unroll
      for (int j = 0; j < V; ++j) w[j] = __ldg(reinterpret_cast<const std::uint32_t*>(s + j * b.tile_stride));
#pragma unroll
      for (int j = 0; j < V; ++j) *reinterpret_cast<std::uint32_t*>(p + j * b.tile_shm) = turned<V>(w, j);
    }
    __syncthreads();
    const T* q = box + st.pos;
    T* o = dst + dof + st.off;
    for (std::int32_t i = 0; i < st.n; ++i, q += st.step_pos, o += st.step_off)
      *reinterpret_cast<std::uint32_t*>(o) = *reinterpret_cast<const std::uint32_t*>(q);
    __syncthreads();
  }
}

template <int NB, class T>
__global__ void box_copy_kernel(BoxCopy b, const T* __restrict__ src, T* __restrict__ dst) {
  extern __shared__ __align__(16) unsigned char box_shm[];
  T* box = reinterpret_cast<T*>(box_shm);
  if constexpr (sizeof(T) < 4) {
    if (b.words) {
      box_copy_words<NB>(b, src, dst, box);
      return;
    }
  }
  BoxSide<NB> sides[2] = {BoxSide<NB>(b.side[0]), BoxSide<NB>(b.side[1])};
  for (std::int32_t k = blockIdx.x; k < b.boxes; k += gridDim.x) {
    std::int64_t dof, so;
    box_origin(b, k, dof, so);
    if (b.pieces && box_cut<NB>(b, k, sides))
      box_move<true>(b.volume, sides[0], sides[1], src + so, dst + dof, box);
    else
      box_move<false>(b.volume, sides[0], sides[1], src + so, dst + dof, box);
  }
}

// The box of box_copy_kernel for a copy of elements of `es` bytes: along
// the destination's innermost dimensions as much as its runs in the box need
// to reach kBoxRun bytes, then along the source's, at most kBoxBytes in all
// (a dimension taken in part ends that side's run; the boxes at its end hold
// fewer elements); false where the copy has no short run for it to mend (the
// source no unit-stride dimension, or both sides the same long run), the box
// would hold a single dimension or more than kBoxDims, or its indices would
// not fit 32 bits.
constexpr std::int64_t kBoxBytes = 8192, kBoxRun = 128;
// A box's threads: 32 or more of its elements each (the box's start and
// each thread's place in it are worked out once a block), a power of two
// (whole runs of the innermost dimensions a thread, see BoxCopy::Side).
int box_threads(std::int64_t volume) {
  int t = 32;
  while (t < kThreads && t * 32 < volume) t *= 2;
  return t;
}
// The multiplier and shift that divide an index below 2^14 by e exactly
// (q = r * mul >> shift).
void exact_division(std::int32_t e, std::uint32_t* mul, std::int32_t* shift) {
  int bits = 0;
  while ((std::int64_t{1} << bits) < e) ++bits;
  *shift = 14 + bits;
  *mul = static_cast<std::uint32_t>((std::uint64_t{1} << (14 + bits)) / static_cast<std::uint64_t>(e) + 1);
}

// The word walks of box_copy_words (BoxCopy::words) for a box of extents
// `ext` laid out in shared memory at steps `shm_of`; false where the box does
// not hold whole aligned words on both sides or a side's units do not walk
// as one dimension.
bool box_words(const Layout& l, std::size_t es, const std::vector<int> (&by_side)[2], const std::int64_t* ext,
               const std::int32_t* shm_of, BoxCopy* b) {
  const std::int64_t v = 4 / static_cast<std::int64_t>(es);
  int inner_dim[2] = {-1, -1};  // each side's innermost dimension in the box
  for (int sd = 0; sd < 2; ++sd)
    for (int d : by_side[sd])
      if (ext[d] > 1) {
        inner_dim[sd] = d;
        break;
      }
  const int d0 = inner_dim[0], s0 = inner_dim[1];
  if (d0 < 0 || s0 < 0 || d0 == s0 || l.strides[0][d0] != 1 || l.strides[1][s0] != 1 || ext[d0] % v != 0 ||
      ext[s0] % v != 0 || l.offsets[0] % v != 0 || l.offsets[1] % v != 0)
    return false;
  for (int d = 0; d < l.rank; ++d) {
    if (l.shape[d] == 1) continue;
    if ((d != d0 && (l.strides[0][d] % v != 0 || shm_of[d] % v != 0)) || (d != s0 && l.strides[1][d] % v != 0))
      return false;
  }
  for (int sd = 0; sd < 2; ++sd) {
    // the units innermost first: side 0 words along d0, side 1 tiles of v along s0 by v along d0
    struct Unit {
      std::int64_t ext, stride, shm;
    };
    std::vector<Unit> units;
    for (int d : by_side[sd]) {
      std::int64_t e = ext[d], stride = l.strides[sd][d], shm = shm_of[d];
      if (d == d0 || (sd == 1 && d == s0)) {
        e /= v;
        stride *= v;
        shm *= v;
      }
      if (e > 1) units.push_back({e, stride, shm});
    }
    if (units.empty()) units.push_back({1, 0, 0});
    BoxCopy::Walk& w = b->walk[sd];
    w = BoxCopy::Walk{};
    w.inner = 1;
    for (std::size_t j = 0; j + 1 < units.size(); ++j) {
      const auto e = static_cast<std::int32_t>(units[j].ext);
      w.inner *= e;
      if (b->threads % w.inner != 0) return false;
      w.ext[w.fixed] = e;
      exact_division(e, &w.mul[w.fixed], &w.shift[w.fixed]);
      w.stride[w.fixed] = static_cast<std::int32_t>(units[j].stride);
      w.shm[w.fixed] = static_cast<std::int32_t>(units[j].shm);
      ++w.fixed;
    }
    w.count = static_cast<std::int32_t>(units.back().ext);
    w.step_stride = static_cast<std::int32_t>(units.back().stride);
    w.step_shm = static_cast<std::int32_t>(units.back().shm);
  }
  b->tile_stride = static_cast<std::int32_t>(l.strides[1][d0]);
  b->tile_shm = static_cast<std::int32_t>(shm_of[s0]);
  return true;
}

bool box_copy_plan(const Layout& l, std::size_t es, BoxCopy* b) {
  const int rank = l.rank, last = rank - 1;
  if (rank < 2 || l.strides[0][last] != 1) return false;
  int src_unit = -1;
  for (int d = 0; d < rank; ++d) {
    if (l.strides[0][d] < 0 || l.strides[1][d] < 0) return false;
    if (l.strides[1][d] == 1 && l.shape[d] > 1) src_unit = d;
  }
  if (src_unit < 0 || (src_unit == last && l.shape[last] * static_cast<std::int64_t>(es) >= 64)) return false;
  // the dimensions innermost first by an operand's strides (extent 1 left out)
  auto order = [&](int op) {
    std::vector<int> o;
    for (int d = 0; d < rank; ++d)
      if (l.shape[d] > 1) o.push_back(d);
    std::stable_sort(o.begin(), o.end(), [&](int x, int y) { return l.strides[op][x] < l.strides[op][y]; });
    return o;
  };
  const std::vector<int> by_side[2] = {order(0), order(1)};
  *b = BoxCopy{};
  std::int64_t ext[kMaxRank];
  for (int d = 0; d < rank; ++d) ext[d] = 1;
  const std::int64_t cap = kBoxBytes / static_cast<std::int64_t>(es);
  std::int64_t volume = 1;
  for (int sd = 0; sd < 2; ++sd) {
    std::int64_t run = 1;  // this side's run in the box, in elements
    for (int d : by_side[sd]) {
      if (run * static_cast<std::int64_t>(es) >= kBoxRun) break;
      if (l.strides[sd][d] == 0) continue;  // a broadcast source: no run along it
      // as much of the dimension as the run still needs, as far as the box has room
      const std::int64_t need = (kBoxRun / static_cast<std::int64_t>(es) + run - 1) / run;
      const std::int64_t want = std::min(l.shape[d], need), room = cap / (volume / ext[d]);
      if (ext[d] < want && room > ext[d]) {
        volume = volume / ext[d] * std::min(want, room);
        ext[d] = std::min(want, room);
      }
      if (ext[d] == 1) break;
      run *= ext[d];
      if (ext[d] < l.shape[d]) break;  // a piece: the run ends with it
    }
  }
  std::int64_t per_dim[kMaxRank], boxes = 1;
  for (int d = 0; d < rank; ++d) {
    per_dim[d] = (l.shape[d] + ext[d] - 1) / ext[d];
    boxes *= per_dim[d];
  }
  if (boxes >= (std::int64_t{1} << 31)) return false;
  for (int sd = 0; sd < 2; ++sd) {
    BoxCopy::Side& s = b->side[sd];
    int j = 0;
    std::int64_t span = 0;
    for (int d : by_side[sd]) {
      if (ext[d] == 1) continue;
      if (j == kBoxDims) return false;
      std::int64_t div = 1;
      for (int x = d + 1; x < rank; ++x) div *= per_dim[x];
      const auto e = static_cast<std::int32_t>(ext[d]);
      s.ext[j] = e;
      exact_division(e, &s.mul[j], &s.shift[j]);
      span += l.strides[sd][d] * (e - 1);
      if (span >= (std::int64_t{1} << 31) || l.shape[d] >= (std::int64_t{1} << 31)) return false;
      s.stride[j] = static_cast<std::int32_t>(l.strides[sd][d]);
      s.div[j] = static_cast<std::int32_t>(div);
      s.count[j] = static_cast<std::int32_t>(per_dim[d]);
      s.size[j] = static_cast<std::int32_t>(l.shape[d]);
      b->pieces = b->pieces || l.shape[d] % e != 0;
      ++j;
    }
    b->nbox = j;
  }
  if (b->nbox < 2) return false;
  // shared memory row-major in the destination's order, innermost first,
  // each step that spans a whole number of the 32 banks' 4-byte words one
  // word longer: the source's order then writes the box's rows to other
  // banks (the patches of 2 x 2 over 16 channels: 2-way instead of 16-way)
  const std::int64_t pad = std::max<std::int64_t>(1, 4 / static_cast<std::int64_t>(es));
  std::int64_t step = 1;
  std::int32_t shm_of[kMaxRank] = {};
  for (int d : by_side[0])
    if (ext[d] > 1) {
      shm_of[d] = static_cast<std::int32_t>(step);
      step *= ext[d];
      if ((step * static_cast<std::int64_t>(es)) % 128 == 0) step += pad;
    }
  for (int sd = 0; sd < 2; ++sd) {
    int j = 0;
    for (int d : by_side[sd])
      if (ext[d] > 1) b->side[sd].shm[j++] = shm_of[d];
  }
  b->shm_elements = static_cast<std::int32_t>(step);
  b->volume = static_cast<std::int32_t>(volume);
  b->boxes = static_cast<std::int32_t>(boxes);
  b->threads = box_threads(volume);
  for (BoxCopy::Side& s : b->side) {
    s.first = 0;
    s.inner = 1;
    while (s.first < b->nbox && b->threads % (s.inner * s.ext[s.first]) == 0) s.inner *= s.ext[s.first++];
    if (s.first == b->nbox) {  // every dimension fixed: one element a thread, the last dimension walked
      s.inner /= s.ext[--s.first];
    }
  }
  b->words = es < 4 && box_words(l, es, by_side, ext, shm_of, b);
  b->offsets[0] = l.offsets[0];
  b->offsets[1] = l.offsets[1];
  for (int d = rank - 1; d >= 0; --d)
    if (per_dim[d] > 1) {
      b->walk_count[b->nwalk] = static_cast<std::int32_t>(per_dim[d]);
      for (int op = 0; op < 2; ++op) b->walk_step[op][b->nwalk] = ext[d] * l.strides[op][d];
      ++b->nwalk;
    }
  return true;
}

// The word types of the copies by width in bytes, and a dispatch over the
// widths a launch can take (only those kernels are instantiated): calls
// f(std::type_identity<word>) for `bytes` among Ws, false where none is.
template <int W>
using CopyWord = std::type_identity<std::conditional_t<
    W == 1, std::uint8_t,
    std::conditional_t<W == 2, std::uint16_t,
                       std::conditional_t<W == 4, std::uint32_t, std::conditional_t<W == 8, std::uint64_t, uint4>>>>>;

template <int... Ws, class F>
bool by_width(std::size_t bytes, F&& f) {
  static_assert(((Ws == 1 || Ws == 2 || Ws == 4 || Ws == 8 || Ws == 16) && ...));
  return ((bytes == static_cast<std::size_t>(Ws) && (f(CopyWord<Ws>{}), true)) || ...);
}

enum class Via : int { F32, F64, I64 };

__global__ void cast_kernel(Layout l, DType sd, const void* src, DType dd, void* dst, std::int64_t n, Via via) {
  for (std::int64_t i = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; i < n;
       i += std::int64_t{gridDim.x} * blockDim.x) {
    const std::int64_t so = layout_offset(l, 0, i);
    switch (via) {
      case Via::I64: st_i64(dd, dst, i, ld_i64(sd, src, so)); break;
      case Via::F64: st_f64(dd, dst, i, ld_f64(sd, src, so)); break;
      default: st_f32(dd, dst, i, ld_f32(sd, src, so)); break;
    }
  }
}

template <class T>
__global__ void fill_kernel(T* dst, T v, std::int64_t n) {
  for (std::int64_t i = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; i < n;
       i += std::int64_t{gridDim.x} * blockDim.x)
    dst[i] = v;
}

__global__ void arange_kernel(DType dt, void* dst, std::int64_t n, double start, double step) {
  for (std::int64_t i = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; i < n;
       i += std::int64_t{gridDim.x} * blockDim.x)
    st_f64(dt, dst, i, __dadd_rn(start, __dmul_rn(static_cast<double>(i), step)));  // no contraction: the CPU's bits
}

// ---------------------------------------------------------------------------
// Elementwise

constexpr double kSqrt2OverPi = 0.7978845608028654;
constexpr double kInvSqrt2 = 0.7071067811865476;

// The math functions by precision (the tensor library's own exp, log, ...
// would shadow the unqualified names).
struct M {
  __device__ static float exp(float v) { return ::expf(v); }
  __device__ static double exp(double v) { return ::exp(v); }
  __device__ static float log(float v) { return ::logf(v); }
  __device__ static double log(double v) { return ::log(v); }
  __device__ static float sqrt(float v) { return ::sqrtf(v); }
  __device__ static double sqrt(double v) { return ::sqrt(v); }
  __device__ static float sin(float v) { return ::sinf(v); }
  __device__ static double sin(double v) { return ::sin(v); }
  __device__ static float cos(float v) { return ::cosf(v); }
  __device__ static double cos(double v) { return ::cos(v); }
  __device__ static float tanh(float v) { return ::tanhf(v); }
  __device__ static double tanh(double v) { return ::tanh(v); }
  __device__ static float erfc(float v);  // the gated GELU's erfc, below
  __device__ static double erfc(double v) { return ::erfc(v); }
  __device__ static float pow(float a, float b) { return ::powf(a, b); }
  __device__ static double pow(double a, double b) { return ::pow(a, b); }
  __device__ static float abs(float v) { return ::fabsf(v); }
  __device__ static double abs(double v) { return ::fabs(v); }
};

// erfc in f32 for x Phi(x) = x / 2 erfc(-x / sqrt 2): one path without
// branches for every z, in fewer instructions than the library's erfcf. For
// a = |z|, capped at 10.5 where erfc is below the smallest f32:
//   erfc(a) = t exp(u P(2u - 1) - a^2),  t = 2 / (2 + a),  u = a / (2 + a),
// P a degree-10 fit of (ln(erfc(a) / t) + a^2) / u over u in [0, 1) (the
// error of u P is below 6.5e-8), and erfc(-a) = 2 - erfc(a), which has no
// cancellation. The exponent's rounding (a^2 = hi + lo exactly, p - hi =
// s + se) is carried as a relative correction, which keeps the deep tail
// within 4 ulp of erfc at the f32 argument, as over the rest of the range
// (against mpmath, besides the exponential's own error). A NaN argument
// gives a finite value: the GELU multiplies it by x, a NaN again.
__device__ __forceinline__ float M::erfc(float z) {
  const float a = fminf(fabsf(z), 10.5f);
  const float r = __frcp_rn(a + 2.0f);
  const float u = __fmul_rn(a, r);
  const float v = fmaf(u, 2.0f, -1.0f);
  float q = 1.6679636610206217e-04f;
  q = fmaf(q, v, -1.5231432917062193e-04f);
  q = fmaf(q, v, -9.750016615726054e-04f);
  q = fmaf(q, v, 5.229787202551961e-04f);
  q = fmaf(q, v, 4.035613965243101e-03f);
  q = fmaf(q, v, -4.5077461982145905e-04f);
  q = fmaf(q, v, -1.7159217968583107e-02f);
  q = fmaf(q, v, -2.5996710173785686e-03f);
  q = fmaf(q, v, 9.638570994138718e-02f);
  q = fmaf(q, v, -1.6980739310383797e-03f);
  q = fmaf(q, v, -1.3435882329940796f);
  const float p = __fmul_rn(u, q);
  const float hi = __fmul_rn(a, a);
  const float lo = fmaf(a, a, -hi);
  const float s = __fsub_rn(p, hi);
  const float corr = __fsub_rn(__fsub_rn(p, __fadd_rn(s, hi)), lo);
  float e = __fmul_rn(__fmul_rn(2.0f, r), ::expf(s));
  e = fmaf(e, corr, e);
  return z < 0.0f ? 2.0f - e : e;
}

template <class T>
__device__ __forceinline__ T unary_value(UnaryOp op, T v, T p0, T p1) {
  switch (op) {
    case UnaryOp::Neg: return -v;
    case UnaryOp::Abs: return M::abs(v);
    case UnaryOp::Exp: return M::exp(v);
    case UnaryOp::Log: return M::log(v);
    case UnaryOp::Sqrt: return M::sqrt(v);
    case UnaryOp::Sqr: return v * v;
    case UnaryOp::Recip: return T(1) / v;
    case UnaryOp::Sin: return M::sin(v);
    case UnaryOp::Cos: return M::cos(v);
    case UnaryOp::Tanh: return M::tanh(v);
    case UnaryOp::Sigmoid: return T(1) / (T(1) + M::exp(-v));
    case UnaryOp::Relu: return v > T(0) ? v : (v != v ? v : T(0));
    // The gated forms as the CPU computes them, without the cancellation of
    // 1 + erf / 1 + tanh in the negative tail: x Phi(x) from erfc, and
    // 0.5 (1 + tanh(u)) = 1 / (1 + exp(-2u)); -inf gives -0 (the limit,
    // where the formulas would give -inf / inf).
    case UnaryOp::Silu: return v == -T(INFINITY) ? T(-0.0) : v / (T(1) + M::exp(-v));
    case UnaryOp::GeluErf: return v == -T(INFINITY) ? T(-0.0) : T(0.5) * v * M::erfc(v * T(-kInvSqrt2));
    case UnaryOp::GeluTanh:
      return v == -T(INFINITY) ? T(-0.0)
                               : v / (T(1) + M::exp(T(-2) * (T(kSqrt2OverPi) * (v + T(0.044715) * v * v * v))));
    case UnaryOp::QuickGelu: return v == -T(INFINITY) ? T(-0.0) : v / (T(1) + M::exp(T(-1.702) * v));
    case UnaryOp::Affine: return v * p0 + p1;
    case UnaryOp::Clamp: return v != v ? v : (v < p0 ? p0 : (v > p1 ? p1 : v));
    case UnaryOp::Pow: return M::pow(v, p0);
    case UnaryOp::AddScalar: return v + p0;
    case UnaryOp::SubScalar: return v - p0;
    case UnaryOp::MulScalar: return v * p0;
    case UnaryOp::DivScalar: return v / p0;
  }
  return v;
}

// Integers wrap as two's complement (unsigned arithmetic, no undefined
// overflow); ops without an integer form leave the value.
__device__ __forceinline__ std::int64_t unary_int(UnaryOp op, std::int64_t v, std::int64_t p0, std::int64_t p1) {
  using U = std::uint64_t;
  switch (op) {
    case UnaryOp::Neg: return static_cast<std::int64_t>(U(0) - U(v));
    case UnaryOp::Abs: return v < 0 ? static_cast<std::int64_t>(U(0) - U(v)) : v;
    case UnaryOp::Sqr: return static_cast<std::int64_t>(U(v) * U(v));
    case UnaryOp::Affine: return static_cast<std::int64_t>(U(v) * U(p0) + U(p1));
    case UnaryOp::Clamp: return v < p0 ? p0 : (v > p1 ? p1 : v);
    case UnaryOp::AddScalar: return static_cast<std::int64_t>(U(v) + U(p0));
    case UnaryOp::SubScalar: return static_cast<std::int64_t>(U(v) - U(p0));
    case UnaryOp::MulScalar: return static_cast<std::int64_t>(U(v) * U(p0));
    case UnaryOp::DivScalar: return p0 == 0 ? 0 : (p0 == -1 ? static_cast<std::int64_t>(U(0) - U(v)) : v / p0);
    case UnaryOp::Relu: return v > 0 ? v : 0;
    default: return v;
  }
}

__global__ void unary_kernel(Layout l, UnaryOp op, DType dt, const void* x, void* out, std::int64_t n, double p0,
                             double p1, std::int64_t ip0, std::int64_t ip1) {
  for (std::int64_t i = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; i < n;
       i += std::int64_t{gridDim.x} * blockDim.x) {
    const std::int64_t o = layout_offset(l, 0, i);
    if (dt == DType::F64) st_f64(dt, out, i, unary_value<double>(op, ld_f64(dt, x, o), p0, p1));
    else if (dt == DType::F32 || dt == DType::F16 || dt == DType::BF16)
      st_f32(dt, out, i, unary_value<float>(op, ld_f32(dt, x, o), static_cast<float>(p0), static_cast<float>(p1)));
    else st_i64(dt, out, i, unary_int(op, ld_i64(dt, x, o), ip0, ip1));
  }
}

template <class T>
__device__ __forceinline__ T binary_value(BinaryOp op, T a, T b) {
  switch (op) {
    case BinaryOp::Add: return a + b;
    case BinaryOp::Sub: return a - b;
    case BinaryOp::Mul: return a * b;
    case BinaryOp::Div: return a / b;
    case BinaryOp::Minimum: return (a != a || b != b) ? a + b : (b < a ? b : a);
    case BinaryOp::Maximum: return (a != a || b != b) ? a + b : (b > a ? b : a);
  }
  return a;
}

__device__ __forceinline__ std::int64_t binary_int(BinaryOp op, std::int64_t a, std::int64_t b) {
  using U = std::uint64_t;
  switch (op) {
    case BinaryOp::Add: return static_cast<std::int64_t>(U(a) + U(b));
    case BinaryOp::Sub: return static_cast<std::int64_t>(U(a) - U(b));
    case BinaryOp::Mul: return static_cast<std::int64_t>(U(a) * U(b));
    case BinaryOp::Div: return b == 0 ? 0 : (b == -1 ? static_cast<std::int64_t>(U(0) - U(a)) : a / b);
    case BinaryOp::Minimum: return b < a ? b : a;
    case BinaryOp::Maximum: return b > a ? b : a;
  }
  return a;
}

__global__ void binary_kernel(Layout l, BinaryOp op, DType dt, const void* a, const void* b, void* out,
                              std::int64_t n) {
  for (std::int64_t i = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; i < n;
       i += std::int64_t{gridDim.x} * blockDim.x) {
    const std::int64_t oa = layout_offset(l, 0, i), ob = layout_offset(l, 1, i);
    if (dt == DType::F64) st_f64(dt, out, i, binary_value<double>(op, ld_f64(dt, a, oa), ld_f64(dt, b, ob)));
    else if (dt == DType::F32 || dt == DType::F16 || dt == DType::BF16)
      st_f32(dt, out, i, binary_value<float>(op, ld_f32(dt, a, oa), ld_f32(dt, b, ob)));
    else st_i64(dt, out, i, binary_int(op, ld_i64(dt, a, oa), ld_i64(dt, b, ob)));
  }
}

// a * gelu(g) in one pass: f64 for f64, else f32 rounded once on the store.
__global__ void geglu_kernel(Layout l, UnaryOp gelu, DType dt, const void* a, const void* g, void* out,
                             std::int64_t n) {
  for (std::int64_t i = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; i < n;
       i += std::int64_t{gridDim.x} * blockDim.x) {
    const std::int64_t oa = layout_offset(l, 0, i), og = layout_offset(l, 1, i);
    if (dt == DType::F64)
      st_f64(dt, out, i, ld_f64(dt, a, oa) * unary_value<double>(gelu, ld_f64(dt, g, og), 0.0, 0.0));
    else
      st_f32(dt, out, i, ld_f32(dt, a, oa) * unary_value<float>(gelu, ld_f32(dt, g, og), 0.0f, 0.0f));
  }
}

// ---------------------------------------------------------------------------
// The same elementwise kernels on row-contiguous f16 / bf16 / f32 operands:
// a [rows, w] view (w a multiple of 8, rows `rs` elements apart, every row
// start 16-byte aligned), eight elements a thread with 16-byte loads and
// stores, the operation fixed at compile time. Same arithmetic and roundings
// as the strided kernels.

constexpr int kGroup = 8;  // the row lengths' multiple

// Elements a thread: one 16-byte access of the widest operand.
template <DType D, DType E = D>
__host__ __device__ constexpr int group_of() {
  return D == DType::F32 || E == DType::F32 ? 4 : 8;
}

struct Rows {
  const void* in[2] = {nullptr, nullptr};
  std::int64_t rs[2] = {0, 0};
  void* out = nullptr;
  std::int64_t w = 0, rows = 0;
};

// Calls f(in element offsets, out element offset) for every group of N.
template <int N, class F>
__device__ __forceinline__ void for_each_group(const Rows& r, F f) {
  const std::int64_t per_row = r.w / N, groups = r.rows * per_row;
  for (std::int64_t g = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; g < groups;
       g += std::int64_t{gridDim.x} * blockDim.x) {
    const std::int64_t row = g / per_row, col = (g - row * per_row) * N;
    f(row * r.rs[0] + col, row * r.rs[1] + col, row * r.w + col);
  }
}

template <DType D, UnaryOp OP>
__device__ __forceinline__ void unary_groups(const Rows& r, float p0, float p1) {
  constexpr int N = group_of<D>();
  for_each_group<N>(r, [&](std::int64_t a, std::int64_t, std::int64_t o) {
    float v[N];
    ld_vec<D, N>(r.in[0], a, v);
#pragma unroll
    for (int j = 0; j < N; ++j) v[j] = unary_value<float>(OP, v[j], p0, p1);
    st_vec<D, N>(r.out, o, v);
  });
}

template <DType D>
__global__ void unary_vec_kernel(Rows r, UnaryOp op, float p0, float p1) {
  switch (op) {
#define ZELV_UNARY(OP) \
  case UnaryOp::OP: unary_groups<D, UnaryOp::OP>(r, p0, p1); break;
    ZELV_UNARY(Neg) ZELV_UNARY(Abs) ZELV_UNARY(Exp) ZELV_UNARY(Log) ZELV_UNARY(Sqrt) ZELV_UNARY(Sqr)
    ZELV_UNARY(Recip) ZELV_UNARY(Sin) ZELV_UNARY(Cos) ZELV_UNARY(Tanh) ZELV_UNARY(Sigmoid) ZELV_UNARY(Relu)
    ZELV_UNARY(Silu) ZELV_UNARY(GeluErf) ZELV_UNARY(GeluTanh) ZELV_UNARY(QuickGelu) ZELV_UNARY(Affine)
    ZELV_UNARY(Clamp) ZELV_UNARY(Pow) ZELV_UNARY(AddScalar) ZELV_UNARY(SubScalar) ZELV_UNARY(MulScalar)
    ZELV_UNARY(DivScalar)
#undef ZELV_UNARY
  }
}

// out = f(a, b) elementwise over two inputs' groups.
template <DType D, class F>
__device__ __forceinline__ void two_input_groups(const Rows& r, F f) {
  constexpr int N = group_of<D>();
  for_each_group<N>(r, [&](std::int64_t a, std::int64_t b, std::int64_t o) {
    float va[N], vb[N];
    ld_vec<D, N>(r.in[0], a, va);
    ld_vec<D, N>(r.in[1], b, vb);
#pragma unroll
    for (int j = 0; j < N; ++j) va[j] = f(va[j], vb[j]);
    st_vec<D, N>(r.out, o, va);
  });
}

template <DType D, BinaryOp OP>
__device__ __forceinline__ void binary_groups(const Rows& r) {
  two_input_groups<D>(r, [](float a, float b) { return binary_value<float>(OP, a, b); });
}

// f(std::integral_constant<BinaryOp, op>): the operation fixed at compile time.
template <class F>
__device__ __forceinline__ void by_binary_op(BinaryOp op, F f) {
  switch (op) {
    case BinaryOp::Add: f(std::integral_constant<BinaryOp, BinaryOp::Add>{}); break;
    case BinaryOp::Sub: f(std::integral_constant<BinaryOp, BinaryOp::Sub>{}); break;
    case BinaryOp::Mul: f(std::integral_constant<BinaryOp, BinaryOp::Mul>{}); break;
    case BinaryOp::Div: f(std::integral_constant<BinaryOp, BinaryOp::Div>{}); break;
    case BinaryOp::Minimum: f(std::integral_constant<BinaryOp, BinaryOp::Minimum>{}); break;
    case BinaryOp::Maximum: f(std::integral_constant<BinaryOp, BinaryOp::Maximum>{}); break;
  }
}

template <DType D>
__global__ void binary_vec_kernel(Rows r, BinaryOp op) {
  by_binary_op(op, [&](auto o) { binary_groups<D, decltype(o)::value>(r); });
}

// Two inputs over a fresh contiguous output whose innermost run (w elements,
// a multiple of the group) has unit stride or stride 0 in each input (stride
// 0: one value spread along the run, as a per-channel term over the planes
// of a feature map), the dimensions outside the run walked as a layout of
// any strides (operands 0 and 1 the inputs). A unit-stride input's groups
// are 16-byte loads (its row starts so aligned), a spread one's one element.
struct SpreadRows {
  Layout outer;
  const void* in[2] = {nullptr, nullptr};
  bool spread[2] = {false, false};
  void* out = nullptr;
  std::int64_t w = 0, rows = 0;
};

template <DType D, int N>
__device__ __forceinline__ void ld_run(const void* base, std::int64_t row_off, std::int64_t col, bool spread,
                                       float (&v)[N]) {
  if (spread) {
    float one[1];
    ld_vec<D, 1>(base, row_off, one);
#pragma unroll
    for (int j = 0; j < N; ++j) v[j] = one[0];
  } else {
    ld_vec<D, N>(base, row_off + col, v);
  }
}

template <DType D, BinaryOp OP>
__device__ __forceinline__ void binary_spread_groups(const SpreadRows& r) {
  constexpr int N = group_of<D>();
  const std::int64_t per_row = r.w / N, groups = r.rows * per_row;
  const Layout& l = r.outer;
  for (std::int64_t g = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; g < groups;
       g += std::int64_t{gridDim.x} * blockDim.x) {
    const std::int64_t row = g / per_row, col = (g - row * per_row) * N;
    // one outer dimension (a per-channel term over planes) without the layout's divisions
    const bool one = l.rank == 1;
    const std::int64_t oa = one ? l.offsets[0] + row * l.strides[0][0] : layout_offset(l, 0, row);
    const std::int64_t ob = one ? l.offsets[1] + row * l.strides[1][0] : layout_offset(l, 1, row);
    float va[N], vb[N];
    ld_run<D, N>(r.in[0], oa, col, r.spread[0], va);
    ld_run<D, N>(r.in[1], ob, col, r.spread[1], vb);
#pragma unroll
    for (int j = 0; j < N; ++j) va[j] = binary_value<float>(OP, va[j], vb[j]);
    st_vec<D, N>(r.out, row * r.w + col, va);
  }
}

template <DType D>
__global__ void binary_spread_kernel(SpreadRows r, BinaryOp op) {
  by_binary_op(op, [&](auto o) { binary_spread_groups<D, decltype(o)::value>(r); });
}

// The operands of binary_transpose_kernel: t (rows along its unit stride,
// columns t_col apart) and p (rows p_row apart, columns of unit stride) over
// `batches` planes that `batch` walks, into out (batches, rows, cols).
struct TransposeRows {
  Layout batch;
  std::int64_t rows = 0, cols = 0, t_col = 0, p_row = 0, batches = 0;
  const void* t = nullptr;
  const void* p = nullptr;
  void* out = nullptr;
  bool t_first = true;
};

// out = a op b over a fresh contiguous output where one input (`t`) runs
// along the second-last dimension and the other (`p`) along the last (a
// (tokens, channels) product added back onto a channel-first map): tiles of
// 32 rows by 32 x N columns of t through shared memory, read along its rows
// (a lane a row, one element each) and used along the output's, where each
// lane takes N adjacent columns of p and of the output in one access (N = 2:
// two 16-bit elements in 4 bytes, two f32 in 8; the host picks N = 1 where a
// row of p or of the output could not be so split); `batch` walks the other
// dimensions (operand 0 t, operand 1 p). The tile keeps the N columns of a
// pair in separate planes, so that the lanes' reads of one plane are 33
// words apart and fall in distinct banks. The operation is fixed at compile
// time and the addresses step by the block's rows: the kernel's instructions
// are its loads, conversions and stores (on the A100, whose instruction
// issue is the smallest against its bandwidth, a launch is otherwise
// issue-bound).
template <DType D, BinaryOp OP, int N>
__device__ __forceinline__ void binary_transpose_tiles(const TransposeRows& r, float (&tile)[N][32][33]) {
  const std::int64_t i0 = std::int64_t{blockIdx.y} * 32, j0 = std::int64_t{blockIdx.x} * (32 * N);
  const int in_rows = static_cast<int>(r.rows - i0 < 32 ? r.rows - i0 : 32);
  const int in_cols = static_cast<int>(r.cols - j0 < 32 * N ? r.cols - j0 : 32 * N);
  const int x = threadIdx.x, y = threadIdx.y, step = blockDim.y;
  for (std::int64_t z = blockIdx.z; z < r.batches; z += gridDim.z) {
    const std::int64_t to = layout_offset(r.batch, 0, z), po = layout_offset(r.batch, 1, z);
    if (x < in_rows) {
      std::int64_t e = to + i0 + x + (j0 + y) * r.t_col;
      const std::int64_t de = step * r.t_col;
      for (int k = y; k < in_cols; k += step, e += de) {
        float v[1];
        ld_vec<D, 1>(r.t, e, v);
        tile[k % N][k / N][x] = v[0];
      }
    }
    __syncthreads();
    if (N * x < in_cols) {
      std::int64_t e = po + (i0 + y) * r.p_row + j0 + N * x;
      std::int64_t o = (z * r.rows + i0 + y) * r.cols + j0 + N * x;
      const std::int64_t de = step * r.p_row, dout = step * r.cols;
      for (int k = y; k < in_rows; k += step, e += de, o += dout) {
        float v[N];
        ld_vec<D, N>(r.p, e, v);
#pragma unroll
        for (int c = 0; c < N; ++c) {
          const float a = tile[c][x][k];
          v[c] = r.t_first ? binary_value<float>(OP, a, v[c]) : binary_value<float>(OP, v[c], a);
        }
        st_vec<D, N>(r.out, o, v);
      }
    }
    __syncthreads();
  }
}

template <DType D, int N>
__global__ void binary_transpose_kernel(TransposeRows r, BinaryOp op) {
  __shared__ float tile[N][32][33];  // one tile for every operation's branch
  by_binary_op(op, [&](auto o) { binary_transpose_tiles<D, decltype(o)::value, N>(r, tile); });
}

template <DType D, UnaryOp GELU>
__device__ __forceinline__ void geglu_groups(const Rows& r) {
  two_input_groups<D>(r, [](float a, float g) { return a * unary_value<float>(GELU, g, 0.0f, 0.0f); });
}

template <DType D>
__global__ void geglu_vec_kernel(Rows r, UnaryOp gelu) {
  if (gelu == UnaryOp::GeluTanh) geglu_groups<D, UnaryOp::GeluTanh>(r);
  else geglu_groups<D, UnaryOp::GeluErf>(r);
}

// Casts among f32, f16 and bf16 (through f32, as cast_kernel's F32 route).
template <DType S, DType T>
__global__ void cast_vec_kernel(Rows r) {
  constexpr int N = group_of<S, T>();
  for_each_group<N>(r, [&](std::int64_t a, std::int64_t, std::int64_t o) {
    float v[N];
    ld_vec<S, N>(r.in[0], a, v);
    st_vec<T, N>(r.out, o, v);
  });
}

bool vec_dtype(DType dt) { return dt == DType::F32 || dt == DType::F16 || dt == DType::BF16; }

// The byte at which t's first element lies.
const std::uint8_t* first_byte(const Tensor& t) {
  return static_cast<const std::uint8_t*>(t.storage()->data()) + t.offset() * dtype_size(t.dtype());
}

// t as a [rows, w] view with unit-stride rows `*rs` elements apart, its
// start and row starts 16-byte aligned, w a multiple of kGroup.
bool rows_view(const Tensor& t, std::int64_t w, std::int64_t* rs) {
  const int r = t.rank();
  if (r == 0 || w % kGroup || t.dim(r - 1) != w) return false;
  if (t.strides()[r - 1] != 1 && w > 1) return false;
  // The rows' step: that of the innermost dimension before the last with
  // more than one index (an extent-1 dimension's stride steps nothing: SD3.5's
  // modulation chunks unsqueezed to (N, 1, H)), the outer ones whole multiples.
  *rs = w;
  std::int64_t expect = -1;
  for (int d = r - 2; d >= 0; --d) {
    if (t.dim(d) == 1) continue;
    if (expect < 0) {
      *rs = t.strides()[d];
      expect = *rs * t.dim(d);
    } else {
      if (t.strides()[d] != expect) return false;
      expect *= t.dim(d);
    }
  }
  const std::size_t es = dtype_size(t.dtype());
  return reinterpret_cast<std::uintptr_t>(first_byte(t)) % 16 == 0 && (static_cast<std::size_t>(*rs) * es) % 16 == 0;
}

// The Rows of up to two inputs and a fresh contiguous output of their shape,
// or false where a strided kernel must run. Where every operand is
// contiguous but its rows are no whole number of groups (FLUX's rotary
// angles, 28 or 8 to a row), the elements are one run if their number is.
bool make_rows(const Tensor& out, std::initializer_list<const Tensor*> ins, Rows* r) {
  const std::int64_t w = out.rank() ? out.dim(-1) : 1;
  if (w == 0 || out.numel() == 0) return false;
  bool flat = w % kGroup != 0 && out.numel() % kGroup == 0 && out.is_contiguous();
  for (const Tensor* t : ins) flat = flat && t->is_contiguous() && t->shape() == out.shape();
  if (flat) {
    int k = 0;
    for (const Tensor* t : ins) {
      r->in[k] = first_byte(*t);
      if (!vec_dtype(t->dtype()) || reinterpret_cast<std::uintptr_t>(r->in[k]) % 16) return false;
      r->rs[k++] = out.numel();
    }
    if (reinterpret_cast<std::uintptr_t>(out.storage()->data()) % 16) return false;
    r->out = out.storage()->data();
    r->w = out.numel();
    r->rows = 1;
    return true;
  }
  int i = 0;
  for (const Tensor* t : ins) {
    if (!vec_dtype(t->dtype()) || !rows_view(*t, w, &r->rs[i])) return false;
    r->in[i] = first_byte(*t);
    ++i;
  }
  std::int64_t ors = 0;
  if (!rows_view(out, w, &ors) || ors != w) return false;
  r->out = out.storage()->data();
  r->w = w;
  r->rows = out.numel() / w;
  return true;
}

// The SpreadRows of a and b (of one float dtype) over a fresh contiguous
// output, or false where another kernel must run.
bool make_spread_rows(const Tensor& out, const Tensor& a, const Tensor& b, SpreadRows* r) {
  if (!vec_dtype(a.dtype()) || a.dtype() != b.dtype() || out.numel() == 0) return false;
  const Layout l = make_layout(a.shape(), {&a, &b});
  if (l.rank == 0) return false;
  const int last = l.rank - 1;
  const std::int64_t w = l.shape[last];
  const std::size_t es = dtype_size(a.dtype());
  if (w % (16 / static_cast<std::int64_t>(es)) != 0) return false;  // group_of's elements: 16 bytes
  const Tensor* ins[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    const std::int64_t st = l.strides[i][last];
    if (st != 0 && st != 1) return false;
    r->spread[i] = st == 0;
    r->in[i] = ins[i]->storage()->data();
    if (st == 1) {
      const auto start = reinterpret_cast<std::uintptr_t>(ins[i]->storage()->data()) +
                         static_cast<std::uintptr_t>(l.offsets[i]) * es;
      if (start % 16) return false;
      for (int d = 0; d < last; ++d)
        if ((static_cast<std::size_t>(l.strides[i][d]) * es) % 16) return false;
    }
  }
  r->outer = l;
  r->outer.rank = last;
  if (last == 0) {  // one run: a single outer row
    r->outer.rank = 1;
    r->outer.shape[0] = 1;
    r->outer.strides[0][0] = r->outer.strides[1][0] = 0;
  }
  r->out = out.storage()->data();
  r->w = w;
  r->rows = out.numel() / w;
  return true;
}

// ---------------------------------------------------------------------------
// Reductions. One accumulator per output, combined in a fixed tree: sums in
// f64 (i64 for integers); max/min/argmax keep the first index of the best
// value, and the first NaN wins over every number (as the CPU's scan).

struct Acc {
  double s;
  double best;
  std::int64_t isum;
  std::int64_t ibest;
  std::int64_t arg;  // -1: nothing seen
};

__device__ __forceinline__ bool better(ReduceOp op, bool integer, const Acc& a, const Acc& b) {
  // true when b replaces a as the best
  if (b.arg < 0) return false;
  if (a.arg < 0) return true;
  const bool lower_index = b.arg < a.arg;
  if (integer) {
    if (b.ibest == a.ibest) return lower_index;
    return op == ReduceOp::Min ? b.ibest < a.ibest : b.ibest > a.ibest;
  }
  const bool an = a.best != a.best, bn = b.best != b.best;
  if (an || bn) return bn && (!an || lower_index);
  if (b.best == a.best) return lower_index;
  return op == ReduceOp::Min ? b.best < a.best : b.best > a.best;
}

__device__ __forceinline__ void combine(ReduceOp op, bool integer, Acc& a, const Acc& b) {
  a.s += b.s;
  a.isum = static_cast<std::int64_t>(static_cast<std::uint64_t>(a.isum) + static_cast<std::uint64_t>(b.isum));
  if (better(op, integer, a, b)) {
    a.best = b.best;
    a.ibest = b.ibest;
    a.arg = b.arg;
  }
}

__device__ __forceinline__ Acc shfl_acc(const Acc& a, int delta) {
  Acc r;
  r.s = __shfl_down_sync(0xffffffffu, a.s, delta);
  r.best = __shfl_down_sync(0xffffffffu, a.best, delta);
  r.isum = __shfl_down_sync(0xffffffffu, a.isum, delta);
  r.ibest = __shfl_down_sync(0xffffffffu, a.ibest, delta);
  r.arg = __shfl_down_sync(0xffffffffu, a.arg, delta);
  return r;
}

__device__ __forceinline__ Acc warp_reduce(ReduceOp op, bool integer, Acc a) {
  for (int d = 16; d > 0; d >>= 1) {
    const Acc o = shfl_acc(a, d);
    combine(op, integer, a, o);
  }
  return a;
}

__device__ __forceinline__ void store_result(ReduceOp op, DType dt, DType odt, bool integer, const Acc& a,
                                             std::int64_t R, void* out, std::int64_t o) {
  if (op == ReduceOp::ArgMax) {
    st_i64(odt, out, o, a.arg < 0 ? 0 : a.arg);
  } else if (integer) {
    st_i64(odt, out, o, op == ReduceOp::Sum ? a.isum : a.ibest);
  } else {
    const double v = op == ReduceOp::Sum    ? a.s
                     : op == ReduceOp::Mean ? (R ? a.s / static_cast<double>(R) : __longlong_as_double(0x7ff8000000000000LL))
                                            : a.best;
    if (dt != DType::F64 && (op == ReduceOp::Sum || op == ReduceOp::Mean)) st_f32(odt, out, o, static_cast<float>(v));
    else st_f64(odt, out, o, v);
  }
}

__device__ __forceinline__ Acc element_acc(DType dt, bool integer, const void* x, std::int64_t off, std::int64_t r) {
  Acc e;
  e.arg = r;
  if (integer) {
    e.ibest = ld_i64(dt, x, off);
    e.isum = e.ibest;
    e.s = 0;
    e.best = 0;
  } else {
    e.best = ld_f64(dt, x, off);
    e.s = e.best;
    e.isum = 0;
    e.ibest = 0;
  }
  return e;
}

// One warp per output (warps of a block take consecutive outputs).
__global__ void reduce_warp_kernel(Layout l, ReduceOp op, DType dt, DType odt, const void* x, std::int64_t rs,
                                   std::int64_t R, void* out, std::int64_t n_out) {
  const bool integer = !(dt == DType::F32 || dt == DType::F16 || dt == DType::BF16 || dt == DType::F64);
  const int lane = threadIdx.x & 31;
  const std::int64_t warps = std::int64_t{gridDim.x} * (blockDim.x / 32);
  for (std::int64_t o = blockIdx.x * std::int64_t{blockDim.x / 32} + threadIdx.x / 32; o < n_out; o += warps) {
    const std::int64_t base = layout_offset(l, 0, o);
    Acc a{0, 0, 0, 0, -1};
    for (std::int64_t r = lane; r < R; r += 32) combine(op, integer, a, element_acc(dt, integer, x, base + r * rs, r));
    a = warp_reduce(op, integer, a);
    if (lane == 0) store_result(op, dt, odt, integer, a, R, out, o);
  }
}

// One thread per output, for short reduced runs: a warp of the other
// kernels would leave most of its lanes idle and pay its shuffle tree for
// every output. The scan goes in index order (the CPU's own order).
__global__ void reduce_thread_kernel(Layout l, ReduceOp op, DType dt, DType odt, const void* x, std::int64_t rs,
                                     std::int64_t R, void* out, std::int64_t n_out) {
  const bool integer = !(dt == DType::F32 || dt == DType::F16 || dt == DType::BF16 || dt == DType::F64);
  for (std::int64_t o = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; o < n_out;
       o += std::int64_t{gridDim.x} * blockDim.x) {
    const std::int64_t base = layout_offset(l, 0, o);
    Acc a{0, 0, 0, 0, -1};
    for (std::int64_t r = 0; r < R; ++r) combine(op, integer, a, element_acc(dt, integer, x, base + r * rs, r));
    store_result(op, dt, odt, integer, a, R, out, o);
  }
}

// One block per output, for few long reductions.
__global__ void reduce_block_kernel(Layout l, ReduceOp op, DType dt, DType odt, const void* x, std::int64_t rs,
                                    std::int64_t R, void* out, std::int64_t n_out) {
  const bool integer = !(dt == DType::F32 || dt == DType::F16 || dt == DType::BF16 || dt == DType::F64);
  __shared__ Acc part[32];
  for (std::int64_t o = blockIdx.x; o < n_out; o += gridDim.x) {
    const std::int64_t base = layout_offset(l, 0, o);
    Acc a{0, 0, 0, 0, -1};
    for (std::int64_t r = threadIdx.x; r < R; r += blockDim.x)
      combine(op, integer, a, element_acc(dt, integer, x, base + r * rs, r));
    a = warp_reduce(op, integer, a);
    if ((threadIdx.x & 31) == 0) part[threadIdx.x / 32] = a;
    __syncthreads();
    if (threadIdx.x < 32) {
      Acc b = threadIdx.x < blockDim.x / 32 ? part[threadIdx.x] : Acc{0, 0, 0, 0, -1};
      b = warp_reduce(op, integer, b);
      if (threadIdx.x == 0) store_result(op, dt, odt, integer, b, R, out, o);
    }
    __syncthreads();
  }
}

}  // namespace

// ---------------------------------------------------------------------------

Status CudaBackend::copy_into(const Tensor& dst, const Tensor& src) {
  if (dst.shape() != src.shape() || dst.dtype() != src.dtype()) return zelv::err("copy_into: layout mismatch");
  ZELV_CHECK(operand(dst, "copy_into"));
  ZELV_CHECK(operand(src, "copy_into"));
  const std::int64_t n = src.numel();
  if (n == 0) return {};
  if (is_quantized(src.dtype())) {
    if (!dst.is_contiguous() || !src.is_contiguous())
      return zelv::err("copy_into: quantized tensors must be contiguous");
    const auto bytes = *dtype_storage_bytes(src.dtype(), static_cast<std::uint64_t>(n));
    const auto bo = *dtype_storage_bytes(src.dtype(), static_cast<std::uint64_t>(src.offset()));
    const auto bd = *dtype_storage_bytes(dst.dtype(), static_cast<std::uint64_t>(dst.offset()));
    return check("cudaMemcpyAsync", cudaMemcpyAsync(data_of<std::uint8_t>(dst) + bd, data_of<std::uint8_t>(src) + bo,
                                                    bytes, cudaMemcpyDeviceToDevice, stream()));
  }
  const std::size_t es = dtype_size(src.dtype());
  if (dst.is_contiguous() && src.is_contiguous())
    return check("cudaMemcpyAsync",
                 cudaMemcpyAsync(data_of<std::uint8_t>(dst) + dst.offset() * es,
                                 data_of<std::uint8_t>(src) + src.offset() * es, static_cast<std::size_t>(n) * es,
                                 cudaMemcpyDeviceToDevice, stream()));
  Layout l = make_layout(src.shape(), {&dst, &src});
  // dst as operand 0 and src as operand 1: the kernel writes at the first.
  const int unit = copy_unit(l, es, data_of<std::uint8_t>(dst), data_of<std::uint8_t>(src));
  if (unit) {
    const std::int64_t v = unit / static_cast<std::int64_t>(es), last = l.rank - 1;
    l.shape[last] /= v;
    for (int op = 0; op < 2; ++op) {
      for (int d = 0; d < last; ++d) l.strides[op][d] /= v;
      l.offsets[op] /= v;
    }
    const std::int64_t m = n / v;
    const Spread sp = spread_for(m);
    by_width<4, 8, 16>(static_cast<std::size_t>(unit), [&](auto word) {
      using T = typename decltype(word)::type;
      copy_kernel<T><<<sp.grid, sp.threads, 0, stream()>>>(l, data_of<T>(src), data_of<T>(dst), m);
    });
    return launched("copy");
  }
  // The source's unit dimension the second-last, the destination's the last.
  const int last = l.rank - 1;
  if (l.rank >= 2 && l.strides[0][last] == 1 && l.strides[1][last - 1] == 1 && l.strides[1][last] != 1 &&
      l.shape[last] >= 8 && l.shape[last - 1] >= 8) {
    Layout batch = l;
    batch.rank = l.rank - 2;
    std::int64_t batches = 1;
    for (int d = 0; d < batch.rank; ++d) batches *= l.shape[d];
    const std::int64_t rows = l.shape[last - 1], cols = l.shape[last];
    const dim3 grid(static_cast<unsigned>((cols + 31) / 32), static_cast<unsigned>((rows + 31) / 32),
                    static_cast<unsigned>(std::min<std::int64_t>(batches, 65535)));
    if ((rows + 31) / 32 <= 65535) {
      const dim3 block(32, 8);
      const std::int64_t sc = l.strides[1][last], dr = l.strides[0][last - 1];
      if (by_width<1, 2, 4, 8>(es, [&](auto word) {
            using T = typename decltype(word)::type;
            transpose_copy_kernel<T><<<grid, block, 0, stream()>>>(batch, rows, cols, sc, dr, batches, data_of<T>(src),
                                                                   data_of<T>(dst));
          }))
        return launched("copy");
    }
  }
  // The source one value along the destination's unit-stride run.
  if (l.rank >= 1 && l.strides[0][last] == 1 && l.strides[1][last] == 0 &&
      (l.shape[last] * static_cast<std::int64_t>(es)) % 16 == 0 &&
      (reinterpret_cast<std::uintptr_t>(data_of<std::uint8_t>(dst)) + l.offsets[0] * es) % 16 == 0) {
    Layout outer = l;
    outer.rank = last;
    bool aligned = true;
    for (int d = 0; d < last; ++d) aligned = aligned && (l.strides[0][d] * static_cast<std::int64_t>(es)) % 16 == 0;
    if (last == 0) {  // one run
      outer.rank = 1;
      outer.shape[0] = 1;
      outer.strides[0][0] = outer.strides[1][0] = 0;
    }
    if (aligned) {
      const std::int64_t w = l.shape[last], groups = n / (16 / static_cast<std::int64_t>(es));
      const Spread sp = spread_for(groups);
      if (by_width<1, 2, 4, 8>(es, [&](auto word) {
            using T = typename decltype(word)::type;
            spread_copy_kernel<T><<<sp.grid, sp.threads, 0, stream()>>>(outer, w, data_of<T>(src), data_of<T>(dst),
                                                                         groups);
          }))
        return launched("copy");
    }
  }
  // Short runs on either side: boxes through shared memory.
  if (BoxCopy b; box_copy_plan(l, es, &b)) {
    const unsigned grid = static_cast<unsigned>(std::min<std::int64_t>(b.boxes, 1 << 20));
    const int threads = b.threads;
    const std::size_t shm = static_cast<std::size_t>(b.shm_elements) * es;
    // the words also need both operands' storage on a word's boundary
    b.words = b.words && reinterpret_cast<std::uintptr_t>(data_of<std::uint8_t>(src)) % 4 == 0 &&
              reinterpret_cast<std::uintptr_t>(data_of<std::uint8_t>(dst)) % 4 == 0;
    const bool ok = by_width<1, 2, 4, 8>(es, [&](auto word) {
      using T = typename decltype(word)::type;
      auto launch = [&](auto nb) {
        box_copy_kernel<decltype(nb)::value, T><<<grid, threads, shm, stream()>>>(b, data_of<T>(src), data_of<T>(dst));
      };
      switch (b.nbox) {
        case 2: launch(std::integral_constant<int, 2>{}); break;
        case 3: launch(std::integral_constant<int, 3>{}); break;
        case 4: launch(std::integral_constant<int, 4>{}); break;
        case 5: launch(std::integral_constant<int, 5>{}); break;
        default: launch(std::integral_constant<int, 6>{}); break;
      }
    });
    if (ok) return launched("copy");
  }
  const Spread sp = spread_for(n);
  if (!by_width<1, 2, 4, 8>(es, [&](auto word) {
        using T = typename decltype(word)::type;
        copy_kernel<T><<<sp.grid, sp.threads, 0, stream()>>>(l, data_of<T>(src), data_of<T>(dst), n);
      }))
    return zelv::err("copy_into: unsupported dtype");
  return launched("copy");
}

Result<Tensor> CudaBackend::cast(const Tensor& src, DType dtype) {
  ZELV_CHECK(operand(src, "to_dtype"));
  const DType sd = src.dtype();
  if (is_quantized(sd) || is_quantized(dtype)) {
    if (sd == dtype) {
      ZELV_TRY(Tensor out, new_tensor(src.shape(), dtype));
      ZELV_CHECK(copy_into(out, src));
      return out;
    }
    if (is_quantized(sd) && is_float(dtype)) {
      // Blocks to floats: every row of the table.
      const std::int64_t k = src.rank() ? src.dim(-1) : 1;
      const std::int64_t rows = k ? src.numel() / k : 0;
      Tensor table(src.storage(), sd, Shape{rows, k}, contiguous_strides(Shape{rows, k}), src.offset());
      std::vector<std::int64_t> all(static_cast<std::size_t>(rows));
      for (std::int64_t i = 0; i < rows; ++i) all[static_cast<std::size_t>(i)] = i;
      ZELV_TRY(Tensor f, dequantize_rows(table, all));
      Tensor shaped(f.storage(), DType::F32, src.shape(), contiguous_strides(src.shape()), 0);
      if (dtype == DType::F32) return shaped;
      return cast(shaped, dtype);
    }
    if (is_float(sd) && is_quantized(dtype)) {
      // Floats to blocks: quantized on the host with the CPU's codecs (a
      // conversion done once when a model is prepared, never per step).
      ZELV_TRY(Tensor host, to_device(src, Device::cpu()));
      ZELV_TRY(Tensor q, cpu::cpu_backend().cast(host, dtype));
      return to_device(q, device());
    }
    return zelv::err("to_dtype: no conversion between " + std::string(dtype_name(sd)) + " and " +
                     std::string(dtype_name(dtype)));
  }
  ZELV_TRY(Tensor out, new_tensor(src.shape(), dtype));
  const std::int64_t n = src.numel();
  if (n == 0) return out;
  if (sd == dtype) {
    ZELV_CHECK(copy_into(out, src));
    return out;
  }
  // The CPU's choice of compute type: integers among themselves through
  // i64, anything touching f64, u32 or i64 sources through f64, else f32.
  const bool via_i64 = !is_float(sd) && !is_float(dtype);
  const bool via_f64 = !via_i64 && (sd == DType::F64 || dtype == DType::F64 || sd == DType::U32 || sd == DType::I64);
  Rows r;
  // (8-bit float sources, the widening of a weight for a product, take the
  // element-wise kernel below)
  const bool vec_source = sd == DType::F32 || sd == DType::F16 || sd == DType::BF16;
  if (!via_i64 && !via_f64 && vec_source && vec_dtype(dtype) && make_rows(out, {&src}, &r)) {
    auto from = [&](auto s) {
      return by_dtype(dtype, [&](auto d) {
        const Spread sp = spread_for(r.rows * r.w / group_of<decltype(s)::value, decltype(d)::value>());
        cast_vec_kernel<decltype(s)::value, decltype(d)::value>
            <<<sp.grid, sp.threads, 0,
               stream()>>>(r);
      });
    };
    ZELV_CHECK(sd == DType::F32   ? from(std::integral_constant<DType, DType::F32>{})
               : sd == DType::F16 ? from(std::integral_constant<DType, DType::F16>{})
                                  : from(std::integral_constant<DType, DType::BF16>{}));
    ZELV_CHECK(launched("cast"));
    return out;
  }
  const Layout l = make_layout(src.shape(), {&src});
  const Spread sp = spread_for(n);
  cast_kernel<<<sp.grid, sp.threads, 0, stream()>>>(l, sd, src.storage()->data(), dtype,
                                                                out.storage()->data(), n,
                                                                via_i64 ? Via::I64 : via_f64 ? Via::F64 : Via::F32);
  ZELV_CHECK(launched("cast"));
  return out;
}

Result<Tensor> CudaBackend::fill(const Shape& shape, DType dtype, double value) {
  ZELV_TRY(Tensor out, new_tensor(shape, dtype));
  const std::int64_t n = shape.numel();
  if (n == 0) return out;
  // The element's bits as the CPU back end stores the value.
  ZELV_TRY(Tensor one, cpu::cpu_backend().fill(Shape{}, dtype, value));
  std::uint64_t bits = 0;
  std::memcpy(&bits, one.storage()->data(), dtype_size(dtype));
  const unsigned g = grid_for(n, kThreads);
  switch (dtype_size(dtype)) {
    case 1:
      ZELV_CHECK(check("cudaMemsetAsync", cudaMemsetAsync(out.storage()->data(), static_cast<int>(bits & 0xff),
                                                          static_cast<std::size_t>(n), stream())));
      return out;
    case 2: fill_kernel<<<g, kThreads, 0, stream()>>>(data_of<std::uint16_t>(out), static_cast<std::uint16_t>(bits), n); break;
    case 4: fill_kernel<<<g, kThreads, 0, stream()>>>(data_of<std::uint32_t>(out), static_cast<std::uint32_t>(bits), n); break;
    case 8: fill_kernel<<<g, kThreads, 0, stream()>>>(data_of<std::uint64_t>(out), bits, n); break;
    default: return zelv::err("full: unsupported dtype " + std::string(dtype_name(dtype)));
  }
  ZELV_CHECK(launched("fill"));
  return out;
}

Result<Tensor> CudaBackend::arange(std::int64_t count, double start, double step, DType dtype) {
  ZELV_TRY(Tensor out, new_tensor(Shape{count}, dtype));
  if (count == 0) return out;
  arange_kernel<<<grid_for(count, kThreads), kThreads, 0, stream()>>>(dtype, out.storage()->data(), count, start, step);
  ZELV_CHECK(launched("arange"));
  return out;
}

Result<Tensor> CudaBackend::unary(UnaryOp op, const Tensor& x, double p0, double p1) {
  ZELV_CHECK(operand(x, "unary"));
  ZELV_TRY(Tensor out, new_tensor(x.shape(), x.dtype()));
  const std::int64_t n = x.numel();
  if (n == 0) return out;
  auto sat = [](double v) -> std::int64_t {
    if (!(v == v)) return 0;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    if (v >= 9223372036854775807.0) return INT64_MAX;
    return static_cast<std::int64_t>(v);
  };
  Rows r;
  if (make_rows(out, {&x}, &r)) {
    ZELV_CHECK(by_dtype(x.dtype(), [&](auto d) {
      const Spread sp = spread_for(r.rows * r.w / group_of<decltype(d)::value>());
      unary_vec_kernel<decltype(d)::value><<<sp.grid, sp.threads, 0,
                                             stream()>>>(
          r, op, static_cast<float>(p0), static_cast<float>(p1));
    }));
    ZELV_CHECK(launched("unary"));
    return out;
  }
  const Layout l = make_layout(x.shape(), {&x});
  const Spread sp = spread_for(n);
  unary_kernel<<<sp.grid, sp.threads, 0, stream()>>>(l, op, x.dtype(), x.storage()->data(),
                                                                 out.storage()->data(), n, p0, p1, sat(p0), sat(p1));
  ZELV_CHECK(launched("unary"));
  return out;
}

Result<Tensor> CudaBackend::binary(BinaryOp op, const Tensor& a, const Tensor& b) {
  ZELV_CHECK(operand(a, "binary"));
  ZELV_CHECK(operand(b, "binary"));
  ZELV_TRY(Tensor out, new_tensor(a.shape(), a.dtype()));
  const std::int64_t n = a.numel();
  if (n == 0) return out;
  Rows r;
  if (a.dtype() == b.dtype() && make_rows(out, {&a, &b}, &r)) {
    ZELV_CHECK(by_dtype(a.dtype(), [&](auto d) {
      const Spread sp = spread_for(r.rows * r.w / group_of<decltype(d)::value>());
      binary_vec_kernel<decltype(d)::value><<<sp.grid, sp.threads, 0,
                                             stream()>>>(r, op);
    }));
    ZELV_CHECK(launched("binary"));
    return out;
  }
  SpreadRows sr;
  if (make_spread_rows(out, a, b, &sr)) {
    ZELV_CHECK(by_dtype(a.dtype(), [&](auto d) {
      const Spread sp = spread_for(sr.rows * sr.w / group_of<decltype(d)::value>());
      binary_spread_kernel<decltype(d)::value>
          <<<sp.grid, sp.threads, 0, stream()>>>(sr, op);
    }));
    ZELV_CHECK(launched("binary"));
    return out;
  }
  const Layout l = make_layout(a.shape(), {&a, &b});
  // One input running along the second-last dimension, the other along the
  // last: through shared tiles.
  const int last = l.rank - 1;
  for (int ti = 0; ti < 2 && vec_dtype(a.dtype()) && a.dtype() == b.dtype() && l.rank >= 2; ++ti) {
    const int pi = 1 - ti;
    const std::int64_t rows = l.shape[last - 1], cols = l.shape[last];
    if (l.strides[ti][last - 1] != 1 || l.strides[ti][last] == 1 || l.strides[pi][last] != 1 || rows < 8 ||
        cols < 8 || (rows + 31) / 32 > 65535)
      continue;
    Layout batch = l;  // the outer dimensions, operand 0 the transposed input
    batch.rank = l.rank - 2;
    for (int d = 0; d < batch.rank; ++d) {
      batch.strides[0][d] = l.strides[ti][d];
      batch.strides[1][d] = l.strides[pi][d];
    }
    batch.offsets[0] = l.offsets[ti];
    batch.offsets[1] = l.offsets[pi];
    TransposeRows tr;
    tr.batch = batch;
    tr.rows = rows, tr.cols = cols, tr.t_col = l.strides[ti][last], tr.p_row = l.strides[pi][last - 1];
    tr.batches = 1;
    for (int d = 0; d < batch.rank; ++d) tr.batches *= l.shape[d];
    const Tensor& t = ti == 0 ? a : b;
    const Tensor& p = ti == 0 ? b : a;
    tr.t = t.storage()->data(), tr.p = p.storage()->data(), tr.out = out.storage()->data(), tr.t_first = ti == 0;
    // Pairs of p's and the output's columns in one access where every pair
    // starts on a boundary of two elements: an even number of columns, p's
    // start, row step and batch steps even (the storage itself aligned).
    const std::size_t es = dtype_size(a.dtype());
    bool pairs = cols % 2 == 0 && tr.p_row % 2 == 0 && batch.offsets[1] % 2 == 0 &&
                 reinterpret_cast<std::uintptr_t>(tr.p) % (2 * es) == 0 &&
                 reinterpret_cast<std::uintptr_t>(tr.out) % (2 * es) == 0;
    for (int d = 0; d < batch.rank && pairs; ++d) pairs = batch.strides[1][d] % 2 == 0;
    const int n = pairs ? 2 : 1;
    const dim3 grid(static_cast<unsigned>((cols + 32 * n - 1) / (32 * n)), static_cast<unsigned>((rows + 31) / 32),
                    static_cast<unsigned>(std::min<std::int64_t>(tr.batches, 65535)));
    ZELV_CHECK(by_dtype(a.dtype(), [&](auto d) {
      if (pairs) binary_transpose_kernel<decltype(d)::value, 2><<<grid, dim3(32, 8), 0, stream()>>>(tr, op);
      else binary_transpose_kernel<decltype(d)::value, 1><<<grid, dim3(32, 8), 0, stream()>>>(tr, op);
    }));
    ZELV_CHECK(launched("binary"));
    return out;
  }
  const Spread sp = spread_for(n);
  binary_kernel<<<sp.grid, sp.threads, 0, stream()>>>(l, op, a.dtype(), a.storage()->data(),
                                                                  b.storage()->data(), out.storage()->data(), n);
  ZELV_CHECK(launched("binary"));
  return out;
}

Result<Tensor> CudaBackend::geglu(const Tensor& a, const Tensor& g, UnaryOp gelu) {
  ZELV_CHECK(operand(a, "geglu"));
  ZELV_CHECK(operand(g, "geglu"));
  ZELV_TRY(Tensor out, new_tensor(a.shape(), a.dtype()));
  const std::int64_t n = a.numel();
  if (n == 0) return out;
  Rows r;
  if ((gelu == UnaryOp::GeluErf || gelu == UnaryOp::GeluTanh) && a.dtype() == g.dtype() &&
      make_rows(out, {&a, &g}, &r)) {
    ZELV_CHECK(by_dtype(a.dtype(), [&](auto d) {
      const Spread sp = spread_for(r.rows * r.w / group_of<decltype(d)::value>());
      geglu_vec_kernel<decltype(d)::value><<<sp.grid, sp.threads, 0,
                                             stream()>>>(r, gelu);
    }));
    ZELV_CHECK(launched("geglu"));
    return out;
  }
  const Layout l = make_layout(a.shape(), {&a, &g});
  const Spread sp = spread_for(n);
  geglu_kernel<<<sp.grid, sp.threads, 0, stream()>>>(l, gelu, a.dtype(), a.storage()->data(),
                                                                 g.storage()->data(), out.storage()->data(), n);
  ZELV_CHECK(launched("geglu"));
  return out;
}

Result<Tensor> CudaBackend::reduce(ReduceOp op, const Tensor& x, int dim) {
  ZELV_CHECK(operand(x, "reduce"));
  const DType dt = x.dtype();
  Shape oshape = x.shape();
  const std::int64_t R = oshape[dim];
  oshape[dim] = 1;
  const bool integer = !is_float(dt);
  DType odt = dt;
  if (op == ReduceOp::ArgMax) odt = DType::I64;
  else if (op == ReduceOp::Sum && integer) odt = DType::I64;
  ZELV_TRY(Tensor out, new_tensor(oshape, odt));
  const std::int64_t n_out = oshape.numel();
  if (n_out == 0) return out;
  // x with the reduced dimension collapsed to index 0: the layout of the
  // output shape over it gives the start of every reduced run.
  Tensor xv(x.storage(), dt, oshape, x.strides(), x.offset());
  const Layout l = make_layout(oshape, {&xv});
  const std::int64_t rs = x.strides()[dim];
  if (R <= kThreadReduceMax || (rs != 1 && R <= kThreadReduceStridedMax)) {
    reduce_thread_kernel<<<grid_for(n_out, kThreads), kThreads, 0, stream()>>>(
        l, op, dt, odt, x.storage()->data(), rs, R, out.storage()->data(), n_out);
  } else if (n_out < 256 && R >= 4096) {
    reduce_block_kernel<<<static_cast<unsigned>(n_out), kThreads, 0, stream()>>>(
        l, op, dt, odt, x.storage()->data(), rs, R, out.storage()->data(), n_out);
  } else {
    reduce_warp_kernel<<<grid_for(n_out * 32, kThreads), kThreads, 0, stream()>>>(
        l, op, dt, odt, x.storage()->data(), rs, R, out.storage()->data(), n_out);
  }
  ZELV_CHECK(launched("reduce"));
  return out;
}

}  // namespace zelv_tensor::cuda
