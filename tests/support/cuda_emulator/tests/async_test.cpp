// The queued mode: call sequences that race on a real device are reported
// with both operations and their call sites, and the same sequences made
// correct by a synchronisation or an event run clean and give the right
// values.
//
// The rest of this suite tests the device as it runs work at once, so it
// starts in that mode whatever the environment says; the tests here switch
// the queued mode on for themselves.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/cuda_emulator/emulator.hpp"
#include "tests/support/cuda_emulator/tests/kernels.hpp"
#include "tests/support/cuda_emulator/tests/runtime_test_util.hpp"

namespace emu = zelv_cuda_emulator;

namespace {

class ImmediateMode : public ::testing::Environment {
 public:
  void SetUp() override { emu::set_async(false); }
};
[[maybe_unused]] auto* const g_immediate = ::testing::AddGlobalTestEnvironment(new ImmediateMode);

constexpr int kN = 256;

// Two device arrays of kN floats, a = 1 and b = 2, written and synchronised.
struct Arrays {
  float* a = nullptr;
  float* b = nullptr;
  Arrays() {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&a), kN * sizeof(float)), cudaSuccess);
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&b), kN * sizeof(float)), cudaSuccess);
    const std::vector<float> one(kN, 1.0f), two(kN, 2.0f);
    EXPECT_EQ(cudaMemcpy(a, one.data(), sizeof(float) * kN, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(b, two.data(), sizeof(float) * kN, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  ~Arrays() {
    cudaFree(a);
    cudaFree(b);
  }
};

struct Streams {
  cudaStream_t s1 = nullptr, s2 = nullptr;
  cudaEvent_t ev = nullptr;
  explicit Streams(unsigned flags = cudaStreamNonBlocking) {
    EXPECT_EQ(cudaStreamCreateWithFlags(&s1, flags), cudaSuccess);
    EXPECT_EQ(cudaStreamCreateWithFlags(&s2, flags), cudaSuccess);
    EXPECT_EQ(cudaEventCreateWithFlags(&ev, cudaEventDisableTiming), cudaSuccess);
  }
  ~Streams() {
    cudaEventDestroy(ev);
    cudaStreamDestroy(s1);
    cudaStreamDestroy(s2);
  }
};

// The queued mode for one test, with its seed.
struct Queued {
  explicit Queued(std::uint64_t seed) {
    emu::set_async(true, seed);
    emu::clear_last_report();
    (void)cudaGetLastError();
  }
  ~Queued() { emu::set_async(false); }
};

// What a case's calls returned: every status that was not success.
struct Seen {
  std::vector<cudaError_t> errors;
  void operator()(cudaError_t e) {
    if (e != cudaSuccess) errors.push_back(e);
  }
};

struct Case {
  const char* name;
  // The calls; `out` receives a[0] as the host last read it.
  std::function<void(Arrays&, Seen&, float* out)> run;
  // Texts the report holds, or none for a correct sequence.
  std::vector<std::string> report;
  float expect;  // a[0] at the end, for a correct sequence
};

// The kernel: a[i] += b[i] on stream s.
cudaError_t add_on(Arrays& m, cudaStream_t s) { return emu_test::add(m.a, m.b, kN, dim3(1), dim3(kN), s); }

}  // namespace

TEST(EmulatedAsync, RacesAreReportedWithBothOperationsAndTheirSites) {
  EMU_NEED_DEVICE();
  const Case cases[] = {
      {"host read of a result before its stream was synchronised: the blocking copy does not wait for a "
       "non-blocking stream",
       [](Arrays& m, Seen& seen, float* out) {
         Streams st;
         seen(add_on(m, st.s1));
         seen(cudaMemcpy(out, m.a, sizeof(float), cudaMemcpyDeviceToHost));
         seen(cudaStreamSynchronize(st.s1));
       },
       {"unordered accesses", "kernel (anonymous namespace)::emu_add", "cudaMemcpy", "emu_test::add", "TestBody"}, 0},
      {"the same with the stream synchronised first",
       [](Arrays& m, Seen& seen, float* out) {
         Streams st;
         seen(add_on(m, st.s1));
         seen(cudaStreamSynchronize(st.s1));
         seen(cudaMemcpy(out, m.a, sizeof(float), cudaMemcpyDeviceToHost));
       },
       {}, 3.0f},
      {"the same on blocking streams, which the legacy default stream waits for",
       [](Arrays& m, Seen& seen, float* out) {
         Streams st(cudaStreamDefault);
         seen(add_on(m, st.s1));
         seen(cudaMemcpy(out, m.a, sizeof(float), cudaMemcpyDeviceToHost));
       },
       {}, 3.0f},
      {"the same on the per-thread default stream, a blocking stream",
       [](Arrays& m, Seen& seen, float* out) {
         seen(add_on(m, cudaStreamPerThread));
         seen(cudaMemcpy(out, m.a, sizeof(float), cudaMemcpyDeviceToHost));
       },
       {}, 3.0f},
      {"an asynchronous copy into pageable host memory has completed, after its stream's kernel, when it returns",
       [](Arrays& m, Seen& seen, float* out) {
         Streams st;
         seen(add_on(m, st.s1));
         seen(cudaMemcpyAsync(out, m.a, sizeof(float), cudaMemcpyDeviceToHost, st.s1));
         EXPECT_EQ(*out, 3.0f);
         seen(cudaStreamSynchronize(st.s1));
       },
       {}, 3.0f},
      {"memory freed on one stream while a kernel queued on another still reads it",
       [](Arrays& m, Seen& seen, float* out) {
         Streams st;
         float* c = nullptr;
         seen(cudaMallocAsync(reinterpret_cast<void**>(&c), sizeof(float) * kN, st.s1));
         seen(cudaMemcpyAsync(c, m.b, sizeof(float) * kN, cudaMemcpyDeviceToDevice, st.s1));
         seen(cudaEventRecord(st.ev, st.s1));
         seen(cudaStreamWaitEvent(st.s2, st.ev, 0));
         seen(emu_test::add(m.a, c, kN, dim3(1), dim3(kN), st.s1));
         seen(cudaFreeAsync(c, st.s2));
         seen(cudaDeviceSynchronize());
         *out = 0;
       },
       // the free found by the kernel's own memory check where it ran first
       {"kernel (anonymous namespace)::emu_add", "frees|use after free", "cudaFreeAsync|emu_test::add"}, 0},
      {"the free ordered after the kernel by an event",
       [](Arrays& m, Seen& seen, float* out) {
         Streams st;
         float* c = nullptr;
         seen(cudaMallocAsync(reinterpret_cast<void**>(&c), sizeof(float) * kN, st.s1));
         seen(cudaMemcpyAsync(c, m.b, sizeof(float) * kN, cudaMemcpyDeviceToDevice, st.s1));
         seen(emu_test::add(m.a, c, kN, dim3(1), dim3(kN), st.s1));
         seen(cudaEventRecord(st.ev, st.s1));
         seen(cudaStreamWaitEvent(st.s2, st.ev, 0));
         seen(cudaFreeAsync(c, st.s2));
         seen(cudaDeviceSynchronize());
         seen(cudaMemcpy(out, m.a, sizeof(float), cudaMemcpyDeviceToHost));
       },
       {}, 3.0f},
      {"pool memory from one stream used on another that is not ordered after the allocation",
       [](Arrays& m, Seen& seen, float* out) {
         Streams st;
         float* c = nullptr;
         seen(cudaMallocAsync(reinterpret_cast<void**>(&c), sizeof(float) * kN, st.s1));
         seen(cudaMemcpyAsync(c, m.b, sizeof(float) * kN, cudaMemcpyDeviceToDevice, st.s2));
         seen(cudaFreeAsync(c, st.s2));
         seen(cudaDeviceSynchronize());
         *out = 0;
       },
       {"before the allocation is ordered", "cudaMallocAsync", "cudaMemcpyAsync"}, 0},
      {"the same with the other stream waiting for an event after the allocation",
       [](Arrays& m, Seen& seen, float* out) {
         Streams st;
         float* c = nullptr;
         seen(cudaMallocAsync(reinterpret_cast<void**>(&c), sizeof(float) * kN, st.s1));
         seen(cudaEventRecord(st.ev, st.s1));
         seen(cudaStreamWaitEvent(st.s2, st.ev, 0));
         seen(cudaMemcpyAsync(c, m.b, sizeof(float) * kN, cudaMemcpyDeviceToDevice, st.s2));
         seen(emu_test::add(m.a, c, kN, dim3(1), dim3(kN), st.s2));
         seen(cudaFreeAsync(c, st.s2));
         seen(cudaMemcpyAsync(out, m.a, sizeof(float), cudaMemcpyDeviceToHost, st.s2));
         seen(cudaStreamSynchronize(st.s2));
       },
       {}, 3.0f},
      {"two streams writing one array with nothing between them",
       [](Arrays& m, Seen& seen, float* out) {
         Streams st;
         seen(add_on(m, st.s1));
         seen(add_on(m, st.s2));
         seen(cudaDeviceSynchronize());
         *out = 0;
       },
       {"unordered accesses", "writes", "kernel (anonymous namespace)::emu_add"}, 0},
      {"the second stream waiting for an event after the first's kernel",
       [](Arrays& m, Seen& seen, float* out) {
         Streams st;
         seen(add_on(m, st.s1));
         seen(cudaEventRecord(st.ev, st.s1));
         seen(cudaStreamWaitEvent(st.s2, st.ev, 0));
         seen(add_on(m, st.s2));
         seen(cudaEventRecord(st.ev, st.s2));
         seen(cudaEventSynchronize(st.ev));
         seen(cudaMemcpy(out, m.a, sizeof(float), cudaMemcpyDeviceToHost));
       },
       {}, 5.0f},
  };
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      Arrays m;
      float out = -1;
      Seen seen;
      {
        Queued q(seed);
        c.run(m, seen, &out);
        seen(cudaDeviceSynchronize());
      }
      if (c.report.empty()) {
        EXPECT_TRUE(seen.errors.empty()) << emu::last_report();
        EXPECT_EQ(out, c.expect);
        continue;
      }
      ASSERT_EQ(seen.errors.size(), 1u) << emu::last_report();
      EXPECT_EQ(seen.errors[0], cudaErrorLaunchFailure);
      const std::string report = emu::last_report();
      for (const std::string& part : c.report) {
        bool found = false;  // any of its alternatives, split at '|'
        for (std::size_t at = 0; at <= part.size();) {
          const std::size_t bar = std::min(part.find('|', at), part.size());
          found = found || report.find(part.substr(at, bar - at)) != std::string::npos;
          at = bar + 1;
        }
        EXPECT_TRUE(found) << part << " in " << report;
      }
    }
  }
}

// The asynchronous copies with pageable host memory, as the CUDA Runtime
// API's "API synchronization behavior" describes them: from device memory
// into pageable memory the copy has completed when the call returns (with
// the work queued before it on its stream, which it follows); from pageable
// memory the call returns once it has taken the bytes, so the host may write
// them again at once; between host buffers it is done at once. No row
// synchronises before it reads.
TEST(EmulatedAsync, AsyncCopiesWithPageableMemoryReturnAsTheRuntimeDocuments) {
  EMU_NEED_DEVICE();
  struct Row {
    const char* what;
    unsigned stream_flags;
    // the calls; `host` is a pageable buffer of kN floats, -1 at the start
    std::function<void(Arrays&, const Streams&, std::vector<float>& host)> run;
    float host_after;  // every float of `host` right after the calls
    float a_after;     // every float of a once the device is idle
  };
  const Row rows[] = {
      {"device to pageable host after a kernel on its stream", cudaStreamNonBlocking,
       [](Arrays& m, const Streams& st, std::vector<float>& host) {
         EXPECT_EQ(add_on(m, st.s1), cudaSuccess);
         EXPECT_EQ(cudaMemcpyAsync(host.data(), m.a, sizeof(float) * kN, cudaMemcpyDeviceToHost, st.s1), cudaSuccess);
         EXPECT_EQ(cudaStreamQuery(st.s1), cudaSuccess);  // the kernel ran before it
       },
       3.0f, 3.0f},
      {"the same with the direction left to the runtime (cudaMemcpyDefault)", cudaStreamNonBlocking,
       [](Arrays& m, const Streams& st, std::vector<float>& host) {
         EXPECT_EQ(add_on(m, st.s1), cudaSuccess);
         EXPECT_EQ(cudaMemcpyAsync(host.data(), m.a, sizeof(float) * kN, cudaMemcpyDefault, st.s1), cudaSuccess);
       },
       3.0f, 3.0f},
      {"on the legacy default stream, after a kernel on a blocking stream it waits for", cudaStreamDefault,
       [](Arrays& m, const Streams& st, std::vector<float>& host) {
         EXPECT_EQ(add_on(m, st.s1), cudaSuccess);
         EXPECT_EQ(cudaMemcpyAsync(host.data(), m.a, sizeof(float) * kN, cudaMemcpyDeviceToHost, nullptr),
                   cudaSuccess);
       },
       3.0f, 3.0f},
      {"pageable host to device: the host writes its buffer again at once", cudaStreamNonBlocking,
       [](Arrays& m, const Streams& st, std::vector<float>& host) {
         std::fill(host.begin(), host.end(), 5.0f);
         EXPECT_EQ(cudaMemcpyAsync(m.a, host.data(), sizeof(float) * kN, cudaMemcpyHostToDevice, st.s1), cudaSuccess);
         std::fill(host.begin(), host.end(), 9.0f);
       },
       9.0f, 5.0f},
      {"pageable host to pageable host", cudaStreamNonBlocking,
       [](Arrays&, const Streams& st, std::vector<float>& host) {
         const std::vector<float> from(kN, 4.0f);
         EXPECT_EQ(cudaMemcpyAsync(host.data(), from.data(), sizeof(float) * kN, cudaMemcpyHostToHost, st.s1),
                   cudaSuccess);
       },
       4.0f, 1.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Arrays m;
    Streams st(row.stream_flags);
    std::vector<float> host(kN, -1.0f), a(kN, 0.0f);
    {
      Queued q(1);
      row.run(m, st, host);
      const auto wrong = std::count_if(host.begin(), host.end(), [&](float v) { return v != row.host_after; });
      EXPECT_EQ(wrong, 0) << wrong << " of " << kN << " wrong, host[0] = " << host[0];
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << emu::last_report();
      EXPECT_EQ(cudaMemcpy(a.data(), m.a, sizeof(float) * kN, cudaMemcpyDeviceToHost), cudaSuccess);
      EXPECT_EQ(emu::last_report(), "");
    }
    EXPECT_EQ(a, std::vector<float>(kN, row.a_after));
  }
}

// Work waits for the host: nothing runs at the launch, all of it at the
// synchronisation, and a faulting kernel's error comes from there.
TEST(EmulatedAsync, WorkRunsWhenTheHostWaitsAndFaultsComeFromThere) {
  EMU_NEED_DEVICE();
  Arrays m;
  Streams st;
  Queued q(1);
  ASSERT_EQ(add_on(m, st.s1), cudaSuccess);
  ASSERT_EQ(cudaStreamQuery(st.s1) == cudaErrorNotReady || cudaStreamQuery(st.s1) == cudaSuccess, true);
  EXPECT_EQ(cudaStreamSynchronize(st.s1), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(st.s1), cudaSuccess);
  float v = 0;
  ASSERT_EQ(cudaMemcpy(&v, m.a, sizeof v, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(v, 3.0f);

  EXPECT_EQ(emu_test::write_past(m.a, kN), cudaSuccess);  // queued: no error yet
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_NE(emu::last_report().find("memcheck"), std::string::npos) << emu::last_report();
  EXPECT_NE(emu::last_report().find("queued on the legacy default stream"), std::string::npos) << emu::last_report();
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // returned once
}

// Ready work of different streams runs in an order drawn from the seed;
// each stream's own order is kept. The events' times show which of two
// streams' markers ran first.
TEST(EmulatedAsync, SeedsInterleaveStreamsDifferently) {
  EMU_NEED_DEVICE();
  Arrays m1, m2;
  bool first_ran_first = false, second_ran_first = false;
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    Streams st;
    cudaEvent_t e1 = nullptr, e2 = nullptr;
    ASSERT_EQ(cudaEventCreate(&e1), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&e2), cudaSuccess);
    {
      Queued q(seed);
      ASSERT_EQ(add_on(m1, st.s1), cudaSuccess);
      ASSERT_EQ(cudaEventRecord(e1, st.s1), cudaSuccess);
      ASSERT_EQ(add_on(m2, st.s2), cudaSuccess);
      ASSERT_EQ(cudaEventRecord(e2, st.s2), cudaSuccess);
      float ms = 0;
      EXPECT_EQ(cudaEventElapsedTime(&ms, e1, e2), cudaErrorNotReady);  // nothing ran yet
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << emu::last_report();
      ASSERT_EQ(cudaEventElapsedTime(&ms, e1, e2), cudaSuccess);
      (ms > 0 ? first_ran_first : second_ran_first) = true;
    }
    cudaEventDestroy(e1);
    cudaEventDestroy(e2);
  }
  EXPECT_TRUE(first_ran_first);
  EXPECT_TRUE(second_ran_first);
  float a = 0, b = 0;
  ASSERT_EQ(cudaMemcpy(&a, m1.a, sizeof a, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(&b, m2.a, sizeof b, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(a, 1.0f + 24 * 2.0f);
  EXPECT_EQ(b, 1.0f + 24 * 2.0f);
}

// A fault of work that ran for another stream's sake, whose own stream is
// never synchronised again: the process does not end as if all was well.
TEST(EmulatedAsyncDeathTest, AnErrorNoCallReturnedEndsTheProcessWithStatus1) {
  EMU_NEED_DEVICE();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Arrays m;
        Streams st;
        Queued q(1);
        emu_test::write_past(m.a, kN);  // on the legacy default stream
        cudaEventRecord(st.ev, nullptr);
        cudaStreamWaitEvent(st.s1, st.ev, 0);
        add_on(m, st.s1);
        // runs the faulting kernel first; its error stays with its stream
        if (cudaStreamSynchronize(st.s1) == cudaSuccess) std::exit(0);
      },
      ::testing::ExitedWithCode(1), "no call returned the error");
}

// Pinned memory that a queued copy still writes (or reads) is kept from the
// host: a host read (or write) before the copy's stream was waited for ends
// the process with a report naming the copy; after the wait it is the
// host's again.
TEST(EmulatedAsyncDeathTest, HostAccessToPinnedMemoryAQueuedCopyUsesIsCaught) {
  EMU_NEED_DEVICE();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* what;
    bool host_writes;    // else the host reads
    bool copy_to_host;   // the queued copy writes the pinned buffer, else reads it
    bool waits;          // the host synchronises the stream first
    const char* report;  // for a race
  };
  const Row rows[] = {
      {"host read before the copy into it ran", false, true, false, "still writes it"},
      {"host write before the copy out of it ran", true, false, false, "still reads it"},
      {"host write before the copy into it ran", true, true, false, "still writes it"},
      {"host read while the copy out of it is queued (reads may share)", false, false, false, nullptr},
      {"host read after the stream was synchronised", false, true, true, nullptr},
      {"host write after the stream was synchronised", true, false, true, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto sequence = [&row] {
      Arrays m;
      Streams st;
      float* pinned = nullptr;
      if (cudaMallocHost(reinterpret_cast<void**>(&pinned), sizeof(float) * kN) != cudaSuccess) std::exit(3);
      pinned[0] = 7.0f;
      Queued q(1);
      if (row.copy_to_host)
        cudaMemcpyAsync(pinned, m.a, sizeof(float) * kN, cudaMemcpyDeviceToHost, st.s1);
      else
        cudaMemcpyAsync(m.a, pinned, sizeof(float) * kN, cudaMemcpyHostToDevice, st.s1);
      if (row.waits) cudaStreamSynchronize(st.s1);
      volatile float* v = pinned;
      if (row.host_writes) v[0] = 8.0f;
      else (void)v[0];
      cudaStreamSynchronize(st.s1);
      cudaFreeHost(pinned);
      std::exit(0);
    };
    if (row.report) {
      EXPECT_EXIT(sequence(), ::testing::ExitedWithCode(1),
                  std::string("the host touched pinned memory .* while cudaMemcpyAsync \\(queued on stream [0-9]+\\) ") +
                      row.report);
    } else {
      EXPECT_EXIT(sequence(), ::testing::ExitedWithCode(0), "");
    }
  }
}
