/*
 * Keeps the records of registered modules, kernels and variables, and turns a module's embedded
 * image into a loaded PTX module the first time it is asked for. Registration calls append records
 * to the registry; lookups later scan them by host address or handle. The registry's lock guards
 * its lists, while each module record has its own lock for its kernel names and load result.
 * Records are held by unique_ptr, so the pointers handed out stay valid as the lists grow.
 */
#include "tests/support/cuda_emulator/registry.hpp"

#include <cuda_runtime_api.h>
#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/support/cuda_emulator/counters.hpp"
#include "tests/support/cuda_emulator/fatbin.hpp"

namespace zelv_cuda_emulator {

// Names that do not demangle come back unchanged; "_Z3fooi" becomes "foo(int)". The demangler
// allocates its result with malloc, hence the free.
std::string demangle(const std::string& name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !d) return name;
  std::string out(d);
  std::free(d);
  return out;
}

std::string ModuleRecord::describe() const {
  std::lock_guard lock(mu_);
  if (kernel_names_.empty()) return "a module without kernels";
  std::string s = "the module with kernel " + demangle(kernel_names_.front());
  // With three kernels, the first is named and the suffix reads "(and 2 more)".
  if (kernel_names_.size() > 1) s += " (and " + std::to_string(kernel_names_.size() - 1) + " more)";
  return s;
}

void ModuleRecord::add_kernel_name(std::string name) {
  std::lock_guard lock(mu_);
  kernel_names_.push_back(std::move(name));
}

// Loads at most once: the outcome, good or bad, is kept, so later calls return the same module or
// the same failure. The returned pointer is still owned by this record.
zelv::Result<ptx::Module*, ModuleFailure> ModuleRecord::module() {
  // describe() locks mu_ itself, so it has to finish before the lock below is taken.
  const std::string what = describe();
  std::lock_guard lock(mu_);
  if (!tried_) {
    tried_ = true;
    auto fail = [&](cudaError_t code, std::string text) { failure_ = {static_cast<int>(code), std::move(text)}; };
    auto data = fatbin::unwrap(wrapper_);
    if (!data.ok()) {
      fail(cudaErrorInvalidKernelImage, data.error() + " (" + what + ")");
    } else if (auto imgs = fatbin::images(*data); !imgs.ok()) {
      fail(cudaErrorInvalidKernelImage, imgs.error() + " (" + what + ")");
    } else if (auto text = fatbin::ptx_for(*imgs, 80, what); !text.ok()) {
      fail(cudaErrorNoKernelImageForDevice, text.error());
    } else if (auto parsed = ptx::parse(*text); !parsed.ok()) {
      fail(cudaErrorInvalidPtx, "PTX of " + what + ": " + parsed.error());
    } else if (auto loaded = (*parsed)->load(); !loaded.ok()) {
      fail(cudaErrorLaunchFailure, "loading " + what + ": " + loaded.error());
    } else {
      // Set only after load() succeeds, so a non-null module_ means a loaded one.
      module_ = *parsed;
    }
  }
  if (!module_) return zelv::err(failure_);
  return module_.get();
}

Registry& Registry::instance() {
  static Registry* r = [] {
    // the process's first registration: counting as its environment asks
    // (a counted run that could not count must not pass for one)
    std::string why;
    if (!counters::enable_from_environment(&why)) {
      std::fprintf(stderr, "emulated device: %s\n", why.c_str());
      std::exit(2);
    }
    return new Registry();  // never destroyed
  }();
  return *r;
}

ModuleRecord* Registry::add_module(const void* wrapper) {
  std::lock_guard lock(mu_);
  modules_.push_back(std::make_unique<ModuleRecord>(wrapper));
  return modules_.back().get();
}

ModuleRecord* Registry::module(void** handle) const {
  std::lock_guard lock(mu_);
  // The handle is a record's own address. It is only compared, not dereferenced, so an unknown
  // handle yields nullptr.
  for (const auto& m : modules_)
    if (reinterpret_cast<void**>(m.get()) == handle) return m.get();
  return nullptr;
}

void Registry::add_function(ModuleRecord* m, const void* host_fun, const char* device_name) {
  auto f = std::make_unique<FunctionRecord>();
  f->module = m;
  f->host_fun = host_fun;
  f->device_name = device_name ? device_name : "";
  // Done before taking the registry lock, so the two locks are not nested here; m must not be
  // null.
  m->add_kernel_name(f->device_name);
  std::lock_guard lock(mu_);
  functions_.push_back(std::move(f));
}

void Registry::add_variable(ModuleRecord* m, const void* host_var, const char* device_name, std::size_t size,
                            bool constant) {
  auto v = std::make_unique<VariableRecord>();
  v->module = m;
  v->host_var = host_var;
  v->device_name = device_name ? device_name : "";
  v->size = size;
  v->constant = constant;
  std::lock_guard lock(mu_);
  variables_.push_back(std::move(v));
}

FunctionRecord* Registry::function(const void* host_fun) const {
  std::lock_guard lock(mu_);
  // If a host address was registered twice, the earliest record wins.
  for (const auto& f : functions_)
    if (f->host_fun == host_fun) return f.get();
  return nullptr;
}

FunctionRecord* Registry::function_by_handle(const void* handle) const {
  std::lock_guard lock(mu_);
  for (const auto& f : functions_)
    if (f.get() == handle) return f.get();
  return nullptr;
}

}  // namespace zelv_cuda_emulator
