/* A stand-in for libnvidia-ml.so.1 in tests. Its behaviour comes from the
 * environment: FAKE_NVML_DEVICES (0, 1, 2; default 1) and FAKE_NVML_FAIL
 * ("init", "name" or "memory"). The memory query checks the structure's
 * version word. */
#include <stdlib.h>
#include <string.h>

typedef int nvmlReturn_t;
typedef void* nvmlDevice_t;
typedef struct {
  unsigned int version;
  unsigned long long total, reserved, free, used;
} nvmlMemory_v2_t;

static int devices(void) {
  const char* v = getenv("FAKE_NVML_DEVICES");
  return v ? atoi(v) : 1;
}
static int fails(const char* what) {
  const char* v = getenv("FAKE_NVML_FAIL");
  return v && strcmp(v, what) == 0;
}
static int started = 0;
static int handles[2];

nvmlReturn_t nvmlInit_v2(void) {
  if (fails("init")) return 9; /* driver not loaded */
  started = 1;
  return 0;
}
nvmlReturn_t nvmlShutdown(void) {
  started = 0;
  return 0;
}
const char* nvmlErrorString(nvmlReturn_t r) { return r == 9 ? "Driver Not Loaded" : "Unknown Error"; }
nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int i, nvmlDevice_t* d) {
  if (!started) return 1;
  if ((int)i >= devices()) return 2; /* invalid argument */
  handles[i] = (int)i;
  *d = &handles[i];
  return 0;
}
nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t d, char* name, unsigned int length) {
  if (fails("name")) return 999;
  if (length < 96) return 7; /* insufficient size */
  strcpy(name, *(int*)d == 1 ? "Fake GPU One" : "Fake GPU Zero");
  return 0;
}
nvmlReturn_t nvmlDeviceGetMemoryInfo_v2(nvmlDevice_t d, nvmlMemory_v2_t* m) {
  if (fails("memory")) return 999;
  if (m->version != 0x02000028u) return 25; /* argument version mismatch */
  unsigned long long gib = 1ull << 30;
  int i = *(int*)d;
  m->total = (unsigned long long)(i + 1) * 8 * gib;
  m->reserved = 300ull << 20;
  m->used = (unsigned long long)(i + 1) * gib;
  m->free = m->total - m->used - m->reserved;
  return 0;
}
