/*
 * Predicts an image-token tensor from image tokens, text tokens, times and a pooled vector with
 * the Flux transformer. Text and image are first projected to one width and pass through the
 * double blocks, which keep separate weights for the two streams but attend over both at once; the
 * joined sequence then runs through the single blocks, and only its image part reaches the last
 * layer. The sum of the time, guidance and vector embeddings steers each block through shift,
 * scale and gate values. Rotary factors are computed once per pass and shared by all attentions,
 * which ties them to the text-before-image order. Weights come from either a plain store or a GGUF
 * store behind one interface.
 */
#include "nets/flux/model.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace zelv_nets::flux {

namespace {

void diag(const std::string& line) { std::printf("%s\n", line.c_str()); }

std::string describe(const char* name, const Tensor& t) {
  return std::string("flux: ") + name + " " + t.shape().to_string() + " " + std::string(zt::dtype_name(t.dtype())) +
         " " + t.device().to_string();
}

// The scale is an offset from 1, so zero scale and zero shift leave x unchanged.
Result<Tensor> mul_add(const Tensor& x, const Tensor& scale, const Tensor& shift) {
  // x * (1 + scale) + shift
  ZELV_TRY(Tensor s1, zt::add(scale, 1.0));
  ZELV_TRY(Tensor xs, zt::mul(x, s1));
  return zt::add(xs, shift);
}

// Has no learned scale or shift of its own; the modulation computed from the conditioning vector
// supplies both.
Result<Tensor> norm_no_weight(const Tensor& x) { return zt::layer_norm(x, nullptr, nullptr, 1e-6); }

// (b, L, 3h) -> q, k, v of (b, H, L, d).
Result<Qkv> split_heads(const Tensor& p, std::int64_t heads) {
  // The last axis must hold three equal parts of whole heads. A width of 9216 with 24 heads gives
  // d = 9216 / 72 = 128.
  if (p.rank() != 3 || heads < 1 || p.dim(2) % (3 * heads) != 0)
    return zelv::err("flux: cannot split " + p.shape().to_string() + " into q, k, v of " + std::to_string(heads) +
                     " heads");
  const std::int64_t d = p.dim(2) / (3 * heads);
  ZELV_TRY(Tensor r, zt::reshape(p, {p.dim(0), p.dim(1), 3, heads, d}));
  // Moving the 3 to the front lets each of q, k and v be taken as one slice, with heads already
  // ahead of tokens as attention needs them.
  ZELV_TRY(Tensor t, zt::permute(r, {2, 0, 3, 1, 4}));  // (3, b, H, L, d)
  Qkv out;
  ZELV_TRY(out.q, zt::select(t, 0, 0));
  ZELV_TRY(out.k, zt::select(t, 0, 1));
  ZELV_TRY(Tensor v, zt::select(t, 0, 2));
  // Only v is packed here: q and k still go through the norm and the rotation, and `attention`
  // packs them afterwards.
  ZELV_TRY(out.v, zt::contiguous(v));
  return out;
}

// Normalises q and k over the channels of each head, which bounds the size of their dot products;
// v passes through untouched. The learned scales are cast first because they may be stored in
// another dtype than the activations.
Result<Qkv> normalise(Qkv p, const QkNorm& n) {
  ZELV_TRY(Tensor qs, as_dtype(n.query_scale, p.q.dtype()));
  ZELV_TRY(Tensor ks, as_dtype(n.key_scale, p.k.dtype()));
  ZELV_TRY(p.q, zt::rms_norm(p.q, &qs, 1e-6));
  ZELV_TRY(p.k, zt::rms_norm(p.k, &ks, 1e-6));
  return p;
}

}  // namespace

// --- configuration -----------------------------------------------------------

std::int64_t Config::mlp_width() const {
  // The product is cut to a whole number, e.g. 3072 * 4.0 = 12288. The negated test also catches
  // NaN, and the upper limit lies just below 2^63, since converting a double beyond the int64
  // range is undefined. A result of 0 is turned down by `validate`.
  const double m = static_cast<double>(hidden_size) * mlp_ratio;
  if (!(m > 0)) return 0;
  if (m >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(m);
}

// Run this before using the sizes: later code divides by `num_heads` and trusts the head width
// without asking again.
zelv::Status Config::validate() const {
  if (num_heads < 1 || hidden_size < 1 || hidden_size % num_heads != 0)
    return zelv::err("flux: " + std::to_string(num_heads) + " heads do not divide the width " +
                     std::to_string(hidden_size));
  std::int64_t sum = 0;
  for (std::int64_t d : axes_dims) {
    // Rotation acts on pairs of channels, so each axis needs an even width.
    if (d < 0 || d % 2 != 0) return zelv::err("dim " + std::to_string(d) + " is odd");
    sum += d;
  }
  // The rotary pairs have to fill a head exactly, or `apply_rope` would refuse the factors on the
  // first pass. Axes of 16, 56 and 56 make 128, which fits a width of 3072 with 24 heads.
  if (sum != hidden_size / num_heads)
    return zelv::err("flux: the rotary axes cover " + std::to_string(sum) + " channels, the head width is " +
                     std::to_string(hidden_size / num_heads));
  if (in_channels < 1 || vector_in_dim < 1 || txt_in_dim < 1 || mlp_width() < 1)
    return zelv::err("flux: layer widths must be at least 1");
  return {};
}

// --- weights -----------------------------------------------------------------

FluxWeights FluxWeights::scoped(std::string_view segment) const {
  // The result holds the same kind of store as this one, so `quantized` and the dtype rules carry
  // over to sub-blocks.
  if (auto* ws = std::get_if<WeightStore>(&src_)) return FluxWeights(ws->scoped(segment));
  return FluxWeights(std::get<zt::GgufStore>(src_).scoped(segment));
}

Result<Tensor> FluxWeights::matrix(std::string_view name, const Shape& shape) const {
  if (auto* ws = std::get_if<WeightStore>(&src_)) return ws->get(name, shape);
  return std::get<zt::GgufStore>(src_).get(name, shape);
}

// Differs from `matrix` only for GGUF, where biases and norm scales are requested as f32;
// `vector_dtype` reports the same choice.
Result<Tensor> FluxWeights::vector(std::string_view name, const Shape& shape) const {
  if (auto* ws = std::get_if<WeightStore>(&src_)) return ws->get(name, shape);
  return std::get<zt::GgufStore>(src_).get_f32(name, shape);
}

DType FluxWeights::vector_dtype() const {
  if (auto* ws = std::get_if<WeightStore>(&src_)) return ws->dtype();
  return DType::F32;
}

Result<FluxLinear> FluxLinear::load(const FluxWeights& w, std::string_view prefix, std::int64_t in, std::int64_t out,
                                    bool with_bias) {
  FluxLinear l;
  const std::string wn = join(prefix, "weight"), bn = join(prefix, "bias");
  // Both branches read the same tensors; the order decides which error is returned when both are
  // missing or misshapen.
  if (w.quantized()) {
    // The GGUF form reads the bias first.
    if (with_bias) {
      ZELV_TRY(l.bias, w.vector(bn, Shape{out}));
    }
    ZELV_TRY(l.weight, w.matrix(wn, Shape{out, in}));
  } else {
    ZELV_TRY(l.weight, w.matrix(wn, Shape{out, in}));
    if (with_bias) {
      ZELV_TRY(l.bias, w.vector(bn, Shape{out}));
    }
  }
  return l;
}

Result<Tensor> FluxLinear::forward(const Tensor& x) const {
  // An undefined bias is how a layer loaded without one is recognised.
  return zt::linear(x, weight, bias.defined() ? &bias : nullptr);
}

// --- embeddings and attention ----------------------------------------------

Result<Tensor> timestep_frequencies(std::int64_t half, zt::Device device) {
  // Entry k becomes 10000^(-k / half), falling from 1 towards 1/10000. With half = 128, k = 64
  // gives 0.01. `half` must be positive, as it is the divisor.
  const double factor = -std::log(10000.0) / static_cast<double>(half);
  ZELV_TRY(Tensor k, zt::arange(0, static_cast<double>(half), 1, DType::F32, device));
  ZELV_TRY(Tensor kf, zt::mul(k, factor));
  return zt::exp(kf);
}

// Builds one row per time from the outer product of times and frequencies. `freqs` must be on the
// device of `t`, which is why `forward_at` compares devices before choosing this path.
Result<Tensor> timestep_embedding_at(const Tensor& t, const Tensor& freqs, DType dtype) {
  if (t.rank() != 1) return zelv::err("flux: timesteps must be a vector, got " + t.shape().to_string());
  // Times are given in units of a thousandth of the frequency table's steps: 0.5 becomes 500.
  ZELV_TRY(Tensor ts, zt::mul(t, 1000.0));
  // The angles stay in f32 up to the sine and cosine, because 16 bits would be too coarse for
  // values near 1000; only the finished embedding takes the requested dtype.
  ZELV_TRY(Tensor t32, as_dtype(ts, DType::F32));
  ZELV_TRY(Tensor col, zt::unsqueeze(t32, 1));
  ZELV_TRY(Tensor row, zt::unsqueeze(freqs, 0));
  ZELV_TRY(Tensor args, zt::mul(col, row));
  ZELV_TRY(Tensor c, zt::cos(args));
  ZELV_TRY(Tensor s, zt::sin(args));
  // Cosines fill the first half and sines the second. The loaded embedder weights depend on this
  // order.
  ZELV_TRY(Tensor e, zt::cat({c, s}, -1));
  return as_dtype(e, dtype);
}

Result<Tensor> timestep_embedding(const Tensor& t, std::int64_t dim, DType dtype) {
  // Half the width goes to cosines and half to sines, so 256 needs 128 frequencies.
  if (dim % 2 != 0) return zelv::err(std::to_string(dim) + " is odd");
  if (t.rank() != 1) return zelv::err("flux: timesteps must be a vector, got " + t.shape().to_string());
  ZELV_TRY(Tensor freqs, timestep_frequencies(dim / 2, t.device()));
  return timestep_embedding_at(t, freqs, dtype);
}

// Each position axis gets its own share of the head's channel pairs, and the shares are joined in
// axis order. The result is (b, 1, L, F, 2, 2), where F is half the sum of the axis widths used.
Result<Tensor> EmbedNd::forward(const Tensor& ids) const {
  if (ids.rank() != 3) return zelv::err("flux: position ids must be (b, L, axes), got " + ids.shape().to_string());
  const std::int64_t n = ids.dim(2);
  std::vector<Tensor> parts;
  for (std::int64_t i = 0; i < n; ++i) {
    // More axes in the ids than configured widths would read past the end of the list.
    if (static_cast<std::size_t>(i) >= axes_dim.size())
      return zelv::err("flux: position axis " + std::to_string(i) + " has no rotary width");
    const std::int64_t d = axes_dim[static_cast<std::size_t>(i)];
    if (d % 2 != 0) return zelv::err("dim " + std::to_string(d) + " is odd");
    ZELV_TRY(Tensor pos, zt::select(ids, 2, i));  // (b, L)
    std::vector<float> w(static_cast<std::size_t>(d / 2));
    for (std::int64_t k = 0; k < d / 2; ++k) {
      // The frequency for pair k is theta^(-2k / d). With theta = 10000 and d = 16, pair 4 gives
      // 10000^-0.5 = 0.01. The power is taken in double and narrowed afterwards.
      const double p = std::pow(static_cast<double>(theta), static_cast<double>(2 * k) / static_cast<double>(d));
      w[static_cast<std::size_t>(k)] = 1.0f / static_cast<float>(p);
    }
    ZELV_TRY(Tensor wt, zt::from_host(std::span<const float>(w), Shape{1, 1, d / 2}, ids.device()));
    // The angles take the dtype of the ids, so that dtype sets their precision.
    ZELV_TRY(wt, as_dtype(wt, pos.dtype()));
    ZELV_TRY(Tensor p3, zt::unsqueeze(pos, 2));
    ZELV_TRY(Tensor a, zt::mul(p3, wt));  // (b, L, D/2)
    ZELV_TRY(Tensor c, zt::cos(a));
    ZELV_TRY(Tensor s, zt::sin(a));
    ZELV_TRY(Tensor ns, zt::neg(s));
    // Stacked on a new last axis, the four values read row by row as a 2x2 rotation matrix once
    // reshaped.
    ZELV_TRY(Tensor st, zt::stack({c, ns, s, c}, -1));
    ZELV_TRY(Tensor r, zt::reshape(st, {ids.dim(0), ids.dim(1), d / 2, 2, 2}));
    parts.push_back(std::move(r));
  }
  if (parts.empty()) return zelv::err("flux: position ids have no axis");
  // Axis 2 counts channel pairs: widths of 16, 56 and 56 give 8 + 28 + 28 = 64 pairs.
  ZELV_TRY(Tensor e, zt::cat(std::span<const Tensor>(parts), 2));
  // The added axis of size 1 stands where the heads are, so one table broadcasts over all of them.
  return zt::unsqueeze(e, 1);
}

Result<Tensor> apply_rope(const Tensor& x, const Tensor& pe) {
  // pe (b, 1, L, F, 2, 2) holds [[cos, -sin], [sin, cos]] per pair; the pair
  // (x0, x1) of adjacent channels becomes (x0 cos - x1 sin, x0 sin + x1 cos).
  if (x.rank() != 4 || pe.rank() != 6 || pe.dim(4) != 2 || pe.dim(5) != 2 || x.dim(3) != 2 * pe.dim(3))
    return zelv::err("flux: rotary factors " + pe.shape().to_string() + " do not fit " + x.shape().to_string());
  // The cos and sin views are read in place (the back ends walk their
  // strides), with no copy of the table per attention.
  ZELV_TRY(Tensor col0, zt::select(pe, 5, 0));     // (b, 1, L, F, 2): cos, sin
  // The second column repeats these values with a changed sign and place, so reading the first is
  // enough.
  ZELV_TRY(Tensor cos, zt::select(col0, 4, 0));    // (b, 1, L, F)
  ZELV_TRY(Tensor sin, zt::select(col0, 4, 1));
  return zt::rope_interleaved(x, cos, sin);
}

// Takes (b, H, L, d) and returns (b, L, H * d). Position enters through q and k alone; v is not
// rotated, so the mixed values carry no rotation.
Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& pe) {
  ZELV_TRY(Tensor qr, apply_rope(q, pe));
  ZELV_TRY(Tensor kr, apply_rope(k, pe));
  ZELV_TRY(qr, zt::contiguous(qr));
  ZELV_TRY(kr, zt::contiguous(kr));
  // Plain attention, a few heads at a time on long sequences so that the
  // scores of all heads are never held at once (1.8 GB at 1024²).
  const double scale = 1.0 / std::sqrt(static_cast<double>(qr.dim(qr.rank() - 1)));
  // The extra axis of size 1 gives `grouped_attention` the five-axis form (b, H, 1, L, d); it is
  // removed again right after the call.
  ZELV_TRY(Tensor q5, zt::unsqueeze(qr, 2));
  ZELV_TRY(Tensor k5, zt::unsqueeze(kr, 2));
  ZELV_TRY(Tensor v5, zt::unsqueeze(v, 2));
  ZELV_TRY(Tensor o5, grouped_attention(q5, k5, v5, scale));
  ZELV_TRY(Tensor out, zt::squeeze(o5, 2));  // (b, H, L, d)
  // Heads move next to their channels before the two axes merge. The transposed view is packed
  // first so that the merge joins neighbouring values.
  ZELV_TRY(Tensor t, zt::transpose(out, 1, 2));
  ZELV_TRY(Tensor c, zt::contiguous(t));
  return zt::reshape(c, {c.dim(0), c.dim(1), c.dim(2) * c.dim(3)});
}

// --- blocks ------------------------------------------------------------------

Result<Tensor> ModulationOut::scale_shift(const Tensor& x) const { return mul_add(x, scale, shift); }

// The gate weighs the sublayer's output only, so a zero gate returns the residual as it was.
Result<Tensor> ModulationOut::gated_add(const Tensor& residual, const Tensor& x) const {
  ZELV_TRY(Tensor g, zt::mul(x, gate));
  return zt::add(residual, g);
}

// `count` is the number of width-sized vectors produced and should be a multiple of 3; the double
// blocks use 6 and the single blocks 3.
Result<Modulation> Modulation::load(const FluxWeights& w, std::string_view prefix, std::int64_t hidden, int count) {
  Modulation m;
  m.count = count;
  ZELV_TRY(m.lin, FluxLinear::load(w, join(prefix, "lin"), hidden, count * hidden));
  return m;
}

Result<std::vector<ModulationOut>> Modulation::forward(const Tensor& vec) const {
  ZELV_TRY(Tensor s, zt::silu(vec));
  ZELV_TRY(Tensor y, lin.forward(s));
  // Turns (b, count * h) into (b, 1, count * h), so that each chunk broadcasts over the tokens.
  ZELV_TRY(Tensor y3, zt::unsqueeze(y, 1));
  ZELV_TRY(auto chunks, zt::chunk(y3, count, -1));
  // The blocks index the triples without a bounds check, so a short split has to stop here.
  if (static_cast<int>(chunks.size()) != count) {
    std::string list = "[";
    for (std::size_t i = 0; i < chunks.size(); ++i) list += (i ? ", " : "") + chunks[i].to_string();
    return zelv::err("unexpected len from chunk " + list + "]");
  }
  std::vector<ModulationOut> out;
  // Groups the chunks in threes: 6 chunks give triples starting at 0 and 3, the first for
  // attention and the second for the MLP.
  for (int i = 0; i + 2 < count; i += 3) out.push_back({chunks[i], chunks[i + 1], chunks[i + 2]});
  return out;
}

namespace {

// Two linear layers under `prefix`: `first` (in -> mid) and `second` (mid -> out).
Result<std::pair<FluxLinear, FluxLinear>> load_pair(const FluxWeights& w, std::string_view prefix, const char* first,
                                                    const char* second, std::int64_t in, std::int64_t mid,
                                                    std::int64_t out) {
  ZELV_TRY(FluxLinear a, FluxLinear::load(w, join(prefix, first), in, mid));
  ZELV_TRY(FluxLinear b, FluxLinear::load(w, join(prefix, second), mid, out));
  return std::pair{std::move(a), std::move(b)};
}

// b(act(a(x)))
Result<Tensor> through(const FluxLinear& a, const FluxLinear& b, const Tensor& x, Result<Tensor> (*act)(const Tensor&)) {
  ZELV_TRY(Tensor h, a.forward(x));
  ZELV_TRY(Tensor g, act(h));
  return b.forward(g);
}

}  // namespace

Result<MlpEmbedder> MlpEmbedder::load(const FluxWeights& w, std::string_view prefix, std::int64_t in,
                                      std::int64_t hidden) {
  ZELV_TRY(auto p, load_pair(w, prefix, "in_layer", "out_layer", in, hidden, hidden));
  return MlpEmbedder{std::move(p.first), std::move(p.second)};
}

Result<Tensor> MlpEmbedder::forward(const Tensor& x) const { return through(in_layer, out_layer, x, zt::silu); }

Result<Mlp> Mlp::load(const FluxWeights& w, std::string_view prefix, std::int64_t hidden, std::int64_t mlp) {
  // The tensor names skip "1" because the activation between the two layers takes that index and
  // has no weights.
  ZELV_TRY(auto p, load_pair(w, prefix, "0", "2", hidden, mlp, hidden));
  return Mlp{std::move(p.first), std::move(p.second)};
}

Result<Tensor> Mlp::forward(const Tensor& x) const { return through(lin1, lin2, x, zt::gelu_tanh); }

Result<QkNorm> QkNorm::load(const FluxWeights& w, std::string_view prefix, std::int64_t head_dim) {
  QkNorm n;
  // One scale per channel of a head, shared by all heads.
  ZELV_TRY(n.query_scale, w.vector(join(prefix, "query_norm.scale"), Shape{head_dim}));
  ZELV_TRY(n.key_scale, w.vector(join(prefix, "key_norm.scale"), Shape{head_dim}));
  return n;
}

Result<SelfAttention> SelfAttention::load(const FluxWeights& w, std::string_view prefix, std::int64_t hidden,
                                          std::int64_t num_heads, bool qkv_bias) {
  if (num_heads < 1 || hidden % num_heads != 0)
    return zelv::err("flux: " + std::to_string(num_heads) + " heads do not divide the width " +
                     std::to_string(hidden));
  SelfAttention a;
  a.num_heads = num_heads;
  // One matrix yields q, k and v side by side, which is the layout `split_heads` takes apart.
  ZELV_TRY(a.qkv, FluxLinear::load(w, join(prefix, "qkv"), hidden, 3 * hidden, qkv_bias));
  ZELV_TRY(a.norm, QkNorm::load(w, join(prefix, "norm"), hidden / num_heads));
  ZELV_TRY(a.proj, FluxLinear::load(w, join(prefix, "proj"), hidden, hidden));
  return a;
}

// Stops short of attention and of `proj`: the double block first joins the q, k and v of both
// streams, then applies each stream's own `proj` to its part of the result.
Result<Qkv> SelfAttention::project(const Tensor& x) const {
  ZELV_TRY(Tensor p, qkv.forward(x));
  ZELV_TRY(Qkv s, split_heads(p, num_heads));
  return normalise(std::move(s), norm);
}

// Names carry no block prefix here because the caller passes weights already scoped to one block.
Result<DoubleStreamBlock> DoubleStreamBlock::load(const FluxWeights& w, const Config& cfg) {
  const std::int64_t h = cfg.hidden_size;
  DoubleStreamBlock b;
  ZELV_TRY(b.img_mod, Modulation::load(w, "img_mod", h, 6));
  ZELV_TRY(b.img_attn, SelfAttention::load(w, "img_attn", h, cfg.num_heads, cfg.qkv_bias));
  ZELV_TRY(b.img_mlp, Mlp::load(w, "img_mlp", h, cfg.mlp_width()));
  ZELV_TRY(b.txt_mod, Modulation::load(w, "txt_mod", h, 6));
  ZELV_TRY(b.txt_attn, SelfAttention::load(w, "txt_attn", h, cfg.num_heads, cfg.qkv_bias));
  ZELV_TRY(b.txt_mlp, Mlp::load(w, "txt_mlp", h, cfg.mlp_width()));
  return b;
}

Result<std::pair<Tensor, Tensor>> DoubleStreamBlock::forward(const Tensor& img, const Tensor& txt, const Tensor& vec,
                                                             const Tensor& pe) const {
  // Index 0 of each list steers the attention step and index 1 the MLP step.
  ZELV_TRY(auto im, img_mod.forward(vec));
  ZELV_TRY(auto tm, txt_mod.forward(vec));
  ZELV_TRY(Tensor in1, norm_no_weight(img));
  ZELV_TRY(Tensor im1, im[0].scale_shift(in1));
  ZELV_TRY(Qkv iq, img_attn.project(im1));
  ZELV_TRY(Tensor tn1, norm_no_weight(txt));
  ZELV_TRY(Tensor tm1, tm[0].scale_shift(tn1));
  ZELV_TRY(Qkv tq, txt_attn.project(tm1));
  // Text first.
  ZELV_TRY(Tensor q, zt::cat({tq.q, iq.q}, 2));
  ZELV_TRY(Tensor k, zt::cat({tq.k, iq.k}, 2));
  ZELV_TRY(Tensor v, zt::cat({tq.v, iq.v}, 2));
  // The token order has to match `pe`, which `positions` also builds text first; otherwise tokens
  // would be rotated by the positions of others.
  ZELV_TRY(Tensor a, attention(q, k, v, pe));
  const std::int64_t lt = txt.dim(1);
  ZELV_TRY(Tensor txt_a, zt::narrow(a, 1, 0, lt));
  // The split undoes the join. With 512 text and 4096 image tokens, the image part starts at 512
  // and is 4096 long.
  ZELV_TRY(Tensor img_a, zt::narrow(a, 1, lt, a.dim(1) - lt));

  ZELV_TRY(Tensor ip, img_attn.proj.forward(img_a));
  // The gated result is added to the unnormalised `img`; normalisation touches only what the
  // sublayer reads.
  ZELV_TRY(Tensor img1, im[0].gated_add(img, ip));
  ZELV_TRY(Tensor in2, norm_no_weight(img1));
  ZELV_TRY(Tensor im2, im[1].scale_shift(in2));
  ZELV_TRY(Tensor imlp, img_mlp.forward(im2));
  ZELV_TRY(Tensor img2, im[1].gated_add(img1, imlp));

  // The text stream repeats the image steps with its own weights. From here to the end of the
  // block the two no longer interact.
  ZELV_TRY(Tensor tp, txt_attn.proj.forward(txt_a));
  ZELV_TRY(Tensor txt1, tm[0].gated_add(txt, tp));
  ZELV_TRY(Tensor tn2, norm_no_weight(txt1));
  ZELV_TRY(Tensor tm2, tm[1].scale_shift(tn2));
  ZELV_TRY(Tensor tmlp, txt_mlp.forward(tm2));
  ZELV_TRY(Tensor txt2, tm[1].gated_add(txt1, tmlp));
  return std::pair{std::move(img2), std::move(txt2)};
}

Result<SingleStreamBlock> SingleStreamBlock::load(const FluxWeights& w, const Config& cfg) {
  SingleStreamBlock b;
  b.hidden_size = cfg.hidden_size;
  b.mlp_size = cfg.mlp_width();
  b.num_heads = cfg.num_heads;
  const std::int64_t h = b.hidden_size, m = b.mlp_size;
  // One layer computes q, k, v and the MLP input together. With h = 3072 and m = 12288 its output
  // is 9216 + 12288 = 21504 wide, and `linear2` takes h + m = 15360.
  ZELV_TRY(b.linear1, FluxLinear::load(w, "linear1", h, 3 * h + m));
  ZELV_TRY(b.linear2, FluxLinear::load(w, "linear2", h + m, h));
  ZELV_TRY(b.norm, QkNorm::load(w, "norm", h / cfg.num_heads));
  ZELV_TRY(b.modulation, Modulation::load(w, "modulation", h, 3));
  return b;
}

// Attention and MLP run side by side on the same normalised input, unlike in the double block,
// where the MLP sees the attention's result.
Result<Tensor> SingleStreamBlock::forward(const Tensor& x, const Tensor& vec, const Tensor& pe) const {
  ZELV_TRY(auto mods, modulation.forward(vec));
  // A count of 3 gives exactly one triple, which serves both branches.
  const ModulationOut& m = mods[0];
  ZELV_TRY(Tensor n, norm_no_weight(x));
  ZELV_TRY(Tensor xm, m.scale_shift(n));
  ZELV_TRY(Tensor u, linear1.forward(xm));
  ZELV_TRY(Tensor proj, zt::narrow(u, -1, 0, 3 * hidden_size));
  ZELV_TRY(Tensor mlp_in, zt::narrow(u, -1, 3 * hidden_size, mlp_size));
  // The slice leaves gaps between rows, so it is packed before being reshaped into heads.
  ZELV_TRY(Tensor pc, zt::contiguous(proj));
  ZELV_TRY(Qkv s, split_heads(pc, num_heads));
  ZELV_TRY(s, normalise(std::move(s), norm));
  ZELV_TRY(Tensor a, attention(s.q, s.k, s.v, pe));
  ZELV_TRY(Tensor g, zt::gelu_tanh(mlp_in));
  // Attention comes first, then the activated MLP part, matching the input columns of `linear2`.
  ZELV_TRY(Tensor joined, zt::cat({a, g}, -1));
  ZELV_TRY(Tensor o, linear2.forward(joined));
  return m.gated_add(x, o);
}

Result<LastLayer> LastLayer::load(const FluxWeights& w, std::int64_t hidden, std::int64_t out) {
  LastLayer l;
  ZELV_TRY(l.linear, FluxLinear::load(w, "linear", hidden, out));
  ZELV_TRY(l.ada_ln, FluxLinear::load(w, "adaLN_modulation.1", hidden, 2 * hidden));
  return l;
}

Result<Tensor> LastLayer::forward(const Tensor& x, const Tensor& vec) const {
  ZELV_TRY(Tensor s, zt::silu(vec));
  ZELV_TRY(Tensor m, ada_ln.forward(s));
  // The split is on axis 1 because the tensor is still (b, 2h); the token axis is added to each
  // half afterwards. The first half is the shift and the second the scale, the reverse of the
  // argument order of `mul_add`.
  ZELV_TRY(auto halves, zt::chunk(m, 2, 1));
  if (halves.size() != 2) return zelv::err("flux: the final modulation does not split into shift and scale");
  ZELV_TRY(Tensor shift, zt::unsqueeze(halves[0], 1));
  ZELV_TRY(Tensor scale, zt::unsqueeze(halves[1], 1));
  ZELV_TRY(Tensor n, norm_no_weight(x));
  ZELV_TRY(Tensor xm, mul_add(n, scale, shift));
  return linear.forward(xm);
}

// --- the model ---------------------------------------------------------------

Result<Flux> Flux::load(const Config& cfg, const FluxWeights& weights) {
  // Comes before any read, so bad sizes fail early and the divisions by `num_heads` below are
  // defined.
  ZELV_CHECK(cfg.validate());
  Flux f;
  f.cfg_ = cfg;
  f.quantized_ = weights.quantized();
  if (f.quantized_) diag("flux: building the quantized transformer");
  const std::int64_t h = cfg.hidden_size;
  ZELV_TRY(f.img_in, FluxLinear::load(weights, "img_in", cfg.in_channels, h));
  ZELV_TRY(f.txt_in, FluxLinear::load(weights, "txt_in", cfg.txt_in_dim, h));
  const FluxWeights dbw = weights.scoped("double_blocks");
  for (std::int64_t i = 0; i < cfg.num_double_blocks; ++i) {
    ZELV_TRY(DoubleStreamBlock b, DoubleStreamBlock::load(dbw.scoped(i), cfg));
    f.double_blocks.push_back(std::move(b));
  }
  const FluxWeights sbw = weights.scoped("single_blocks");
  for (std::int64_t i = 0; i < cfg.num_single_blocks; ++i) {
    ZELV_TRY(SingleStreamBlock b, SingleStreamBlock::load(sbw.scoped(i), cfg));
    f.single_blocks.push_back(std::move(b));
  }
  // The 256 inputs match the 128 frequencies prepared at the end of this function, each giving a
  // cosine and a sine.
  ZELV_TRY(f.time_in, MlpEmbedder::load(weights, "time_in", 256, h));
  ZELV_TRY(f.vector_in, MlpEmbedder::load(weights, "vector_in", cfg.vector_in_dim, h));
  if (cfg.use_guidance_in) {
    ZELV_TRY(MlpEmbedder g, MlpEmbedder::load(weights, "guidance_in", 256, h));
    f.guidance_in = std::move(g);
  }
  // The output width equals the input channels, so the result has the shape of `img`.
  ZELV_TRY(f.final_layer, LastLayer::load(weights.scoped("final_layer"), h, cfg.in_channels));
  f.position_embedder = EmbedNd{h / cfg.num_heads, cfg.rope_theta, cfg.axes_dims};
  // Kept on the weights' device so that passes with times on that device need not rebuild the
  // table.
  ZELV_TRY(f.time_frequencies, timestep_frequencies(128, f.time_in.in_layer.weight.device()));
  return f;
}

Result<Tensor> Flux::positions(const Tensor& img_ids, const Tensor& txt_ids) const {
  // Text ids go first, in step with the token order used in both kinds of block.
  ZELV_TRY(Tensor ids, zt::cat({txt_ids, img_ids}, 1));
  return position_embedder.forward(ids);
}

// Computes the rotary factors and hands over to `forward_at`. A caller whose ids stay the same
// over several steps can call `positions` once and use `forward_at` directly.
Result<Tensor> Flux::forward(const Tensor& img, const Tensor& img_ids, const Tensor& txt, const Tensor& txt_ids,
                             const Tensor& timesteps, const Tensor& y, const std::optional<Tensor>& guidance) const {
  if (txt.rank() != 3) return zelv::err("unexpected shape for txt " + txt.shape().to_string());
  if (img.rank() != 3) return zelv::err("unexpected shape for img " + img.shape().to_string());
  diag(describe("img_ids", img_ids));
  diag(describe("txt_ids", txt_ids));
  ZELV_TRY(Tensor pe, positions(img_ids, txt_ids));
  return forward_at(img, pe, txt, timesteps, y, guidance);
}

Result<Tensor> Flux::forward_at(const Tensor& img, const Tensor& pe, const Tensor& txt, const Tensor& timesteps,
                                const Tensor& y, const std::optional<Tensor>& guidance) const {
  if (!quantized_) diag("flux: forward");
  if (txt.rank() != 3) return zelv::err("unexpected shape for txt " + txt.shape().to_string());
  if (img.rank() != 3) return zelv::err("unexpected shape for img " + img.shape().to_string());
  // The third axis of `pe` counts tokens and has to cover text and image together.
  if (pe.rank() != 6 || pe.dim(2) != txt.dim(1) + img.dim(1))
    return zelv::err("flux: rotary factors " + pe.shape().to_string() + " do not fit " +
                     std::to_string(txt.dim(1)) + " + " + std::to_string(img.dim(1)) + " tokens");
  diag("flux: forward");
  diag(describe("img", img));
  diag(describe("txt", txt));
  diag(describe("timesteps", timesteps));
  diag(describe("y", y));

  ZELV_TRY(Tensor t, txt_in.forward(txt));
  ZELV_TRY(Tensor x, img_in.forward(img));
  // the frequencies kept since loading where the times are on the weights' device
  auto embed = [&](const Tensor& times) {
    return times.device() == time_frequencies.device() ? timestep_embedding_at(times, time_frequencies, img.dtype())
                                                      : timestep_embedding(times, 256, img.dtype());
  };
  ZELV_TRY(Tensor temb, embed(timesteps));
  ZELV_TRY(Tensor vec, time_in.forward(temb));
  // Guidance is left out unless the caller gives it and the model has an embedder for it; a
  // mismatch raises no error.
  if (guidance && guidance_in) {
    ZELV_TRY(Tensor gemb, embed(*guidance));
    ZELV_TRY(Tensor g, guidance_in->forward(gemb));
    ZELV_TRY(vec, zt::add(vec, g));
  }
  ZELV_TRY(Tensor yv, vector_in.forward(y));
  // The finished conditioning vector is fixed from here on and shared by all blocks and the last
  // layer.
  ZELV_TRY(vec, zt::add(vec, yv));

  if (quantized_) diag("flux: double blocks");
  for (const DoubleStreamBlock& b : double_blocks) {
    ZELV_TRY(auto r, b.forward(x, t, vec, pe));
    // Blocks return the image first and the text second, though attention joins them the other way
    // round.
    x = std::move(r.first);
    t = std::move(r.second);
  }
  if (quantized_) diag("flux: single blocks");
  const std::int64_t lt = t.dim(1);
  ZELV_TRY(Tensor seq, zt::cat({t, x}, 1));
  for (const SingleStreamBlock& b : single_blocks) {
    ZELV_TRY(seq, b.forward(seq, vec, pe));
  }
  // The text tokens have served as context and are dropped; only image tokens are decoded.
  ZELV_TRY(Tensor image, zt::narrow(seq, 1, lt, seq.dim(1) - lt));
  return final_layer.forward(image, vec);
}

}  // namespace zelv_nets::flux
