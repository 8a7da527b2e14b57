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
  find_package(CUDAToolkit REQUIRED)
  message(STATUS "CUDA back end: nvcc ${CMAKE_CUDA_COMPILER_VERSION}, architectures ${CMAKE_CUDA_ARCHITECTURES}")
else()
  message(STATUS "CUDA back end: off")
endif()
