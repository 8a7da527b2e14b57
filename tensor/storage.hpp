// Storage: a block of memory on one device, shared by every tensor that views
// it. It is either owned (allocated by the device's back end) or borrowed from
// something that outlives it (a memory-mapped weight file, kept alive by
// `keep_alive`).
//
// `data()` is an address in the device's own memory space: host memory for
// the CPU, device memory for CUDA. Only the back end of `device()` may
// dereference it.
#pragma once

#include <cstddef>
#include <memory>

#include "tensor/device.hpp"

namespace zelv_tensor {

class Storage {
 public:
  Storage(Device device, void* data, std::size_t bytes, std::shared_ptr<void> keep_alive)
      : device_(device), data_(data), bytes_(bytes), keep_alive_(std::move(keep_alive)) {}
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() = default;

  Device device() const { return device_; }
  void* data() const { return data_; }
  std::size_t bytes() const { return bytes_; }

 private:
  Device device_;
  void* data_;
  std::size_t bytes_;
  std::shared_ptr<void> keep_alive_;  // owns or pins the memory
};

}  // namespace zelv_tensor
