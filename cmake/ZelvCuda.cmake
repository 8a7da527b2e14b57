# The CUDA back end's build: on by default where CMake finds nvcc; the CPU
# build stays whole without it (ZELV_CUDA=OFF compiles no CUDA file).
#
# ZELV_CUDA_ARCHITECTURES: the GPUs the kernels are compiled for. The default
# covers Turing to the newest GPUs, with PTX of the newest for later ones
# (the driver compiles it on first use); scripts/test builds one
# architecture to keep CI's compile time down.
include(CheckLanguage)
check_language(CUDA)
if(CMAKE_CUDA_COMPILER)
  set(zelv_cuda_default ON)
else()
  set(zelv_cuda_default OFF)
endif()
option(ZELV_CUDA "Build the CUDA back end (needs the CUDA toolkit's nvcc)" ${zelv_cuda_default})
set(ZELV_CUDA_ARCHITECTURES "75-real;80-real;86-real;89-real;90-real;100-real;120-real;120-virtual"
    CACHE STRING "CUDA architectures to compile the kernels for (CMAKE_CUDA_ARCHITECTURES form)")

if(ZELV_CUDA)
  if(NOT CMAKE_CUDA_COMPILER)
    message(FATAL_ERROR "ZELV_CUDA is ON but no CUDA compiler (nvcc) was found: install the CUDA toolkit, "
                        "put nvcc on the PATH, or configure with -DZELV_CUDA=OFF")
  endif()
  set(CMAKE_CUDA_ARCHITECTURES ${ZELV_CUDA_ARCHITECTURES})
  # No runtime is linked with the CUDA objects (nvcc's -cudart none): each
  # executable names its own, below.
  set(CMAKE_CUDA_RUNTIME_LIBRARY None)
  if(ZELV_CCACHE)
    set(CMAKE_CUDA_COMPILER_LAUNCHER ${ZELV_CCACHE})
  endif()
  enable_language(CUDA)
  # C++20 as for the host code; CMake 3.25's table of nvcc dialects stops at
  # C++17, so the flag for C++20 is named here.
  if(NOT DEFINED CMAKE_CUDA20_STANDARD_COMPILE_OPTION)
    set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION "-std=c++20")
    set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION "-std=c++20")
  endif()
  set(CMAKE_CUDA_STANDARD 20)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  set(CMAKE_CUDA_EXTENSIONS OFF)
  # nvcc compiles a file's architectures one after another unless told to
  # run them side by side: with the eight of the default list, the longest
  # file would hold up the end of the build for minutes. 0 runs as many at
  # once as there are processors; the device code is the same either way.
  # scripts/test, which builds two, runs them one at a time (1), since a
  # CI machine's few processors are busy with other units anyway.
  set(ZELV_CUDA_THREADS 0 CACHE STRING "Architectures nvcc compiles at once per CUDA file (--threads; 0: one per processor)")
  if(NOT ZELV_CUDA_THREADS STREQUAL "1")
    target_compile_options(zelv_options INTERFACE $<$<COMPILE_LANGUAGE:CUDA>:--threads=${ZELV_CUDA_THREADS}>)
  endif()
  find_package(CUDAToolkit REQUIRED)
  message(STATUS "CUDA back end: nvcc ${CMAKE_CUDA_COMPILER_VERSION}, architectures ${CMAKE_CUDA_ARCHITECTURES}")
  # cuBLASLt and cuDNN as the toolkit ships them (shared libraries).
  find_library(ZELV_CUDNN_LIB NAMES cudnn HINTS ${CUDAToolkit_LIBRARY_DIR} REQUIRED)
else()
  message(STATUS "CUDA back end: off")
endif()

# zelv_link_cuda(<target> NVIDIA|EMULATED): what the CUDA objects of
# zelv_tensor call. A program links NVIDIA's runtime (statically: it opens
# the driver, libcuda.so.1, at run time, so the program starts on a machine
# without one and renders on the CPU), cuBLASLt and cuDNN; the tests and
# benchmarks link the emulated device (tests/support/cuda_emulator), which
# the installed program never contains. Nothing without ZELV_CUDA.
function(zelv_link_cuda target kind)
  if(NOT ZELV_CUDA)
    return()
  endif()
  if(kind STREQUAL "NVIDIA")
    set(libs CUDA::cudart_static CUDA::cublasLt ${ZELV_CUDNN_LIB} ${CMAKE_DL_LIBS})
  elseif(kind STREQUAL "EMULATED")
    if(NOT TARGET zelv_cuda_emulator)
      add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support/cuda_emulator ${PROJECT_BINARY_DIR}/tests/support/cuda_emulator)
    endif()
    set(libs zelv_cuda_emulator)
  else()
    message(FATAL_ERROR "zelv_link_cuda: NVIDIA or EMULATED, not ${kind}")
  endif()
  # zelv_tensor links what this property names (after itself); the
  # target's own CUDA sources get the libraries directly.
  set_target_properties(${target} PROPERTIES ZELV_CUDA_LIBRARIES "${libs}")
  target_link_libraries(${target} PRIVATE ${libs})
endfunction()
