#include "tensor/shape.hpp"

#include <cassert>

namespace zelv_tensor {

// More than kMaxRank extents is a programming error: asserted, and in
// release builds the extra extents are dropped rather than written past
// the array (operations check ranks before they build shapes).
Shape::Shape(std::initializer_list<std::int64_t> dims) {
  assert(dims.size() <= kMaxRank);
  for (auto v : dims) {
    if (rank_ == kMaxRank) break;
    d_[static_cast<std::size_t>(rank_++)] = v;
  }
}

Shape::Shape(std::span<const std::int64_t> dims) {
  assert(dims.size() <= kMaxRank);
  for (auto v : dims) {
    if (rank_ == kMaxRank) break;
    d_[static_cast<std::size_t>(rank_++)] = v;
  }
}

std::int64_t Shape::numel() const {
  std::int64_t n = 1;
  for (int i = 0; i < rank_; ++i) n *= d_[static_cast<std::size_t>(i)];
  return n;
}

void Shape::push_back(std::int64_t v) {
  assert(rank_ < kMaxRank);
  if (rank_ == kMaxRank) return;
  d_[static_cast<std::size_t>(rank_++)] = v;
}

void Shape::insert(int pos, std::int64_t v) {
  assert(rank_ < kMaxRank && pos >= 0 && pos <= rank_);
  if (rank_ == kMaxRank || pos < 0 || pos > rank_) return;
  for (int i = rank_; i > pos; --i) d_[static_cast<std::size_t>(i)] = d_[static_cast<std::size_t>(i - 1)];
  d_[static_cast<std::size_t>(pos)] = v;
  ++rank_;
}

void Shape::erase(int pos) {
  assert(pos >= 0 && pos < rank_);
  if (pos < 0 || pos >= rank_) return;
  for (int i = pos; i + 1 < rank_; ++i) d_[static_cast<std::size_t>(i)] = d_[static_cast<std::size_t>(i + 1)];
  --rank_;
  d_[static_cast<std::size_t>(rank_)] = 0;
}

std::string Shape::to_string() const {
  std::string s = "[";
  for (int i = 0; i < rank_; ++i) {
    if (i) s += ", ";
    s += std::to_string(d_[static_cast<std::size_t>(i)]);
  }
  return s + "]";
}

Strides contiguous_strides(const Shape& s) {
  Strides st = s;
  std::int64_t acc = 1;
  for (int i = s.rank() - 1; i >= 0; --i) {
    st[i] = acc;
    acc *= s[i];
  }
  return st;
}

std::optional<int> normalize_dim(int dim, int rank) {
  if (dim < 0) dim += rank;
  if (dim < 0 || dim >= rank) return std::nullopt;
  return dim;
}

}  // namespace zelv_tensor
