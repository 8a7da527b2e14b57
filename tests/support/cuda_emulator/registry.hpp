// What the host code registered at start-up: each fat binary (a module) and
// the kernels and variables in it, keyed by the host stubs' addresses.
//
// Registration runs in constructors before main, before other statics of the
// program exist: the registry is made on first use and never destroyed. A
// module's PTX is found and parsed on its first launch (or attribute call),
// once; a module whose PTX cannot be had or parsed fails those calls of its
// own kernels only, always with the same text.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "tests/support/cuda_emulator/ptx.hpp"

namespace zelv_cuda_emulator {

// Why a module cannot run: the runtime error it gives and the text.
struct ModuleFailure {
  int code = 0;  // a cudaError_t value
  std::string text;
};

class ModuleRecord {
 public:
  explicit ModuleRecord(const void* wrapper) : wrapper_(wrapper) {}
  // "the module with kernel add(float*, float const*, int)", for texts.
  std::string describe() const;
  // The parsed and loaded module, or why not.
  zelv::Result<ptx::Module*, ModuleFailure> module();

  void add_kernel_name(std::string name);
  // True the first time only: a module's failure is printed once.
  bool failure_printed() { return failure_printed_.exchange(true); }
  const void* wrapper() const { return wrapper_; }

 private:
  const void* wrapper_;
  mutable std::mutex mu_;
  std::vector<std::string> kernel_names_;
  bool tried_ = false;
  std::atomic<bool> failure_printed_{false};
  ModuleFailure failure_;
  std::shared_ptr<ptx::Module> module_;
};

struct FunctionRecord {
  ModuleRecord* module = nullptr;
  const void* host_fun = nullptr;
  std::string device_name;  // the mangled .entry name
  // cudaFuncAttributeMaxDynamicSharedMemorySize; -1 until set.
  std::atomic<long long> max_dynamic_shared{-1};
};

struct VariableRecord {
  ModuleRecord* module = nullptr;
  const void* host_var = nullptr;
  std::string device_name;
  std::size_t size = 0;
  bool constant = false;
};

class Registry {
 public:
  static Registry& instance();

  ModuleRecord* add_module(const void* wrapper);
  // Registration calls may name a handle that is not ours: nullptr then.
  ModuleRecord* module(void** handle) const;
  void add_function(ModuleRecord* m, const void* host_fun, const char* device_name);
  void add_variable(ModuleRecord* m, const void* host_var, const char* device_name, std::size_t size, bool constant);
  // The kernel of a host stub, or nullptr.
  FunctionRecord* function(const void* host_fun) const;
  // `handle` when it is one of ours (a cudaKernel_t handed out), else nullptr.
  FunctionRecord* function_by_handle(const void* handle) const;

 private:
  Registry() = default;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<ModuleRecord>> modules_;
  std::vector<std::unique_ptr<FunctionRecord>> functions_;
  std::vector<std::unique_ptr<VariableRecord>> variables_;
};

// Demangled C++ name ("add(float*, float const*, int)"), or the name as given.
std::string demangle(const std::string& name);

}  // namespace zelv_cuda_emulator
