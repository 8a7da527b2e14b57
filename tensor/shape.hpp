// Shape: the extents of a tensor, outermost first, at most kMaxRank of them.
// A small value type (no heap allocation); strides use the same type and
// count elements, not bytes.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelv_tensor {

inline constexpr int kMaxRank = 8;

class Shape {
 public:
  Shape() = default;
  Shape(std::initializer_list<std::int64_t> dims);
  explicit Shape(std::span<const std::int64_t> dims);
  static Shape scalar() { return Shape(); }

  int rank() const { return rank_; }
  std::int64_t operator[](int i) const { return d_[static_cast<std::size_t>(i)]; }
  std::int64_t& operator[](int i) { return d_[static_cast<std::size_t>(i)]; }
  // Product of the extents (1 for rank 0). Extents are assumed valid
  // (non-negative, product within int64); the constructors of tensors check.
  std::int64_t numel() const;
  const std::int64_t* begin() const { return d_.data(); }
  const std::int64_t* end() const { return d_.data() + rank_; }
  std::int64_t back() const { return d_[static_cast<std::size_t>(rank_ - 1)]; }
  std::vector<std::int64_t> to_vector() const { return {begin(), end()}; }

  // Appends / inserts / removes one extent; rank must stay within kMaxRank
  // (asserted; ignored in release builds).
  void push_back(std::int64_t v);
  void insert(int pos, std::int64_t v);
  void erase(int pos);

  // "[1, 4, 64, 64]"
  std::string to_string() const;

  friend bool operator==(const Shape& a, const Shape& b) {
    if (a.rank_ != b.rank_) return false;
    for (int i = 0; i < a.rank_; ++i)
      if (a.d_[static_cast<std::size_t>(i)] != b.d_[static_cast<std::size_t>(i)]) return false;
    return true;
  }
  friend bool operator!=(const Shape& a, const Shape& b) { return !(a == b); }

 private:
  std::array<std::int64_t, kMaxRank> d_{};
  int rank_ = 0;
};

using Strides = Shape;

// Row-major strides of a shape.
Strides contiguous_strides(const Shape& s);
// Normalises a possibly negative dimension index against `rank`
// (-1 is the last); nullopt when out of range.
std::optional<int> normalize_dim(int dim, int rank);

}  // namespace zelv_tensor
