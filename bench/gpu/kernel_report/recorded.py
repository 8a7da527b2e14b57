"""Whole steps recorded from the networks' own forward passes on the
emulated device (bench/gpu/step_record.cpp), beside the hand-built launch
lists of cases.py.

A network is run with fewer repeated blocks than published: a base, and
for each kind of repeated block the base with one block more. The
difference of a variant's launches and the base's is one block of that kind
(launches are matched by kernel, grid, block size and dynamic shared memory,
library calls by their shape); the step is the base plus each difference
times the blocks the base lacks:

    step = base + sum over kinds of (published count - count in the base) x (variant - base)

A kernel launch is priced from its counters: the memory term from the bytes
its accesses spanned in each allocation ("spanned": each input read once,
the L2 cache serving the repeats of blocks sharing tiles) or, where fewer,
the distinct bytes its requests asked for (a strided view of a larger
tensor spans more than is read of it), tensor-core flops
(8-bit integer ones for the quantized many-row product), f32 flops and
special-function results from the counted instructions, scaled by the
grid's blocks over the blocks counted where the grid was sampled; its
estimate adds the issue limit, the shared-memory wavefronts and the
measured sector efficiency as report.roofline does. Library calls (cuBLASLt, cuDNN) run no kernels: they
are priced from the shapes the emulated stand-ins were given, as the
hand-built lists price them; so are the runtime's copies within the device
and its memsets (by their bytes).

A step whose launches depend on the device's compute capability is recorded
once at each of the capabilities of PATHS, and each GPU is priced from the
launches of its own path; the others are recorded once, at the emulated
device's own 8.0. Each step ends with the bandwidth target of the
element-wise, copy, norm, softmax, rope and upsampling kernels it launched
(cases.TARGETS["bandwidth"]), each kernel's launches taken together.
"""
import json
import os
import re
import subprocess
import time

import cases
import gpus
import report
import resources as res


class Recording:
    """One step's recording: the benchmark row of zelv_step_record, its base
    arguments, and per kind of repeated block (label, the variant's
    arguments, the blocks the base lacks of the published count)."""

    def __init__(self, case_name, bench, base, kinds, base_text, capabilities=None):
        self.case_name = case_name   # the hand-built step of cases.step_cases() it stands beside
        self.bench = bench
        self.base = base
        self.kinds = kinds           # [(label, args, multiplier)]
        self.base_text = base_text
        # the compute capabilities it is recorded at, each pricing the GPUs of PATHS (None: once, at the
        # emulated device's own 8.0, for all three: none of its launches depends on the capability)
        self.capabilities = capabilities

    def runs(self):
        return [self.base] + [args for _, args, _ in self.kinds]


# The report's GPUs each capability prices: the A100 is 8.0; the RTX 3060 is 8.6 and the RTX 4090 8.9, which
# takes 8.6's paths wherever the CUDA back end asks the capability (quant.cu's sixteen_bit_rows: 8.0, 9.0, 10.0;
# gemm.cu's mixed_products: bf16 on x.0 only; attention.cu's bf16_products: 8.0 on), so 8.6 is recorded for both.
PATHS = {"80": ("sm_80",), "86": ("sm_86", "sm_89")}


def capability_text(cc):
    return f"{cc[0]}.{cc[1:]}"


def gpu_capability(rec):
    """{GPU name: the capability whose recording prices it} (None for all where the step is recorded once)."""
    if not rec.capabilities:
        return {g.name: None for g in gpus.GPUS}
    return {g.name: next(cc for cc in rec.capabilities if g.arch in PATHS[cc]) for g in gpus.GPUS}


STEPS = {c.case_name: c for c in [
    Recording("SDXL UNet step 1024x1024 (f16, guidance batch 2)", "BM_StepUNet", (1, 1),
              [("a transformer layer at each of the five 640-channel transformers (2 down, 3 up)", (2, 1), 2 - 1),
               ("a transformer layer at each of the six 1280-channel transformers (2 down, the middle, 3 up)",
                (1, 2), 10 - 1)],
              "the whole UNet with its transformers one layer deep (published: 2 at 640 channels, 10 at 1280 "
              "channels and in the middle block)"),
    Recording("FLUX transformer step 1024x1024 (bf16 file)", "BM_StepFlux", (0, 1, 1),
              [("a double block", (0, 2, 1), 19 - 1), ("a single block", (0, 1, 2), 38 - 1)],
              "the embedders, one double block, one single block and the last layer"),
    Recording("FLUX transformer step 1024x1024 (q8_0 GGUF file, f32 activations)", "BM_StepFlux", (1, 1, 1),
              [("a double block", (1, 2, 1), 19 - 1), ("a single block", (1, 1, 2), 38 - 1)],
              "the embedders, one double block, one single block and the last layer", capabilities=("80", "86")),
    Recording("Z-Image transformer step 1024x1024 (bf16, no guidance)", "BM_StepZImage", (1,),
              [("a main block over the joined sequence", (2,), 30 - 1)],
              "the embedders, the two refiner blocks of each stream, one main block and the last layer"),
    Recording("SDXL autoencoder decode 1024x1024 (f16)", "BM_StepVae", (), [],
              "the whole decode of a 128x128 latent in one pass, nothing extrapolated"),
    Recording("SD3.5 Large MMDiT step 1024x1024 (f16, guidance batch 2)", "BM_StepSd35Large", (1,),
              [("a joint block (both streams through their DiT blocks)", (2,), 37 - 1)],
              "the embedders, one joint block, the last joint block (its text stream only projecting and "
              "normalising q, k, v) and the final layer, 38 heads of 64 as published"),
    Recording("FLUX / SD3.5 autoencoder decode 1024x1024 (16 latent channels, f16)", "BM_StepVae16", (0,), [],
              "the whole decode of a 128x128 latent of 16 channels in one pass, nothing extrapolated"),
    Recording("FLUX autoencoder decode 1024x1024 (16 latent channels, bf16)", "BM_StepVae16", (1,), [],
              "the whole decode of a 128x128 latent of 16 channels in one pass, nothing extrapolated"),
    Recording("FLUX autoencoder decode 1024x1024 (16 latent channels, f32: the GGUF route)", "BM_StepVae16", (2,), [],
              "the whole decode of a 128x128 latent of 16 channels in one pass, nothing extrapolated"),
]}

# Steps of cases.step_cases() not recorded yet, and why (every one is now).
NOT_RECORDED = []


TIMES = "step-times.json"  # seconds of each recording's run, by file name


def row_name(bench, args):
    """The benchmark row of zelv_step_record: "BM_StepFlux/0/1/1"."""
    return bench + "".join(f"/{a}" for a in args)


def file_name(bench, args, capability=None):
    """The recording's file: "step-BM_StepFlux_1_1_1.json", with "_cc86" before ".json" for a recording at a
    named capability."""
    cc = f"_cc{capability}" if capability else ""
    return "step-" + report.safe_name(bench + "_" + "_".join(str(a) for a in args)) + cc + ".json"


def recording_files(rec, capability=None):
    """[(capability, args, file name)] of every run of a step (at `capability` alone where named), base first."""
    return [(cc, args, file_name(rec.bench, args, cc)) for cc in (rec.capabilities or (None,))
            if capability is None or cc == capability for args in rec.runs()]


def run_recordings(binary, folder, sample, names=None, log=print):
    """Runs every variant of the recorded steps (those named, or all) in
    `binary` with the counters into `folder`; {file: seconds} of the runs,
    and raises RuntimeError naming a run that failed."""
    os.makedirs(folder, exist_ok=True)
    took = {}
    for rec in STEPS.values():
        if names and rec.case_name not in names:
            continue
        for cc, args, name in recording_files(rec):
            path = os.path.join(folder, name)
            if path in took:
                continue
            env = dict(os.environ, ZELV_EMU_COUNTERS=path)
            env.pop("ZELV_CUDA_EMULATOR_CAPABILITY", None)
            if cc:
                env["ZELV_CUDA_EMULATOR_CAPABILITY"] = cc
            env.pop("ZELV_EMU_COUNTERS_SAMPLE", None)
            if sample:
                env["ZELV_EMU_COUNTERS_SAMPLE"] = str(sample)
            env.setdefault("ZELV_CUDA_EMULATOR_MEMORY", "6G")
            if os.path.exists(path):
                os.remove(path)
            row = row_name(rec.bench, args)
            t0 = time.monotonic()
            r = subprocess.run([binary, f"--benchmark_filter=^{re.escape(row)}/"], env=env, capture_output=True,
                               text=True)
            took[path] = time.monotonic() - t0
            if r.returncode != 0 or "ERROR OCCURRED" in r.stdout or not os.path.exists(path):
                raise RuntimeError(f"{row}: exit status {r.returncode}: {(r.stdout + r.stderr).strip()[-800:]}")
            log(f"kernel_report: recorded {row} in {took[path]:.0f} s")
            # the runs' times beside the recordings, for a later report of the folder
            seconds = os.path.join(folder, TIMES)
            kept = {}
            if os.path.exists(seconds):
                with open(seconds) as f:
                    kept = json.load(f)
            kept[os.path.basename(path)] = took[path]
            with open(seconds + ".tmp", "w") as f:
                json.dump(kept, f, indent=1, sort_keys=True)
            os.replace(seconds + ".tmp", seconds)
    return took


# ---------------------------------------------------------------------------
# Reading a recording

class Item:
    """One launch or library call of a recording, priced as a cases.Launch."""

    def __init__(self, key, name, launch, warp_instructions=None, sector_efficiency=None, sampled=False,
                 shared_wavefronts=0):
        self.key = key
        self.name = name                    # short kernel name, or "cuBLASLt matmul" etc.
        self.launch = launch
        self.warp_instructions = warp_instructions
        self.shared_wavefronts = shared_wavefronts  # loads' and stores', bank conflicts included
        self.sector_efficiency = sector_efficiency
        self.sampled = sampled


INT8_KERNELS = ("mma_rows_kernel<",)  # their mma runs in s8 with s32 accumulation (quant.cu)


def kernel_item(rec, short):
    grid = rec["grid"][0] * rec["grid"][1] * rec["grid"][2]
    counted = rec["blocks_counted"]
    scale = grid / counted if counted else 0.0
    c = rec["counts"]
    mma = c["flops"].get("tensor_core", 0) * scale
    int8 = short.startswith(INT8_KERNELS)
    spanned = rec.get("spanned", {})
    gl, gs = c["global_loads"], c["global_stores"]
    sectors = gl["sectors"] + gs["sectors"]
    waves = c["shared_loads"]["wavefronts"] + c["shared_stores"]["wavefronts"]
    # each allocation's bytes: what its accesses spanned, or the distinct bytes its requests asked for
    # (scaled) where fewer: a strided view spans more than it reads, a shared tile is asked for again
    # and again but spans its buffer once (without the allocations, the same for all of them at once)
    allocs = spanned.get("allocations")
    if allocs is not None:
        moved = sum(min(rs, ra * scale) + min(ws, wa * scale) for rs, ra, ws, wa in allocs)
    else:
        moved = min(spanned.get("read", 0), 32 * gl["ideal_sectors"] * scale) + \
            min(spanned.get("written", 0), 32 * gs["ideal_sectors"] * scale)
    launch = cases.Launch(short, kernel=short, grid=grid, block=rec["block"][0] * rec["block"][1] * rec["block"][2],
                          dynamic_shared=rec["dynamic_shared"], bytes=moved,
                          tensor=0 if int8 else mma, int8=mma if int8 else 0,
                          f32=c["flops"].get("float", 0) * scale,
                          special=c["lane_instructions"].get("special", 0) * scale)
    # launches of one kernel and grid may differ in their work (the attention over the image and over
    # the text): the bytes they span tell them apart
    key = ("kernel", short, tuple(rec["grid"]), tuple(rec["block"]), rec["dynamic_shared"],
           spanned.get("read", 0), spanned.get("written", 0))
    return Item(key, short, launch, warp_instructions=sum(c["warp_instructions"].values()) * scale,
                sector_efficiency=(gl["ideal_sectors"] + gs["ideal_sectors"]) / sectors if sectors else None,
                sampled=counted < grid, shared_wavefronts=waves * scale)


def library_item(call):
    """A library call priced from its shape; raises cases.Unmodelled for one
    the report cannot price."""
    lib, what, es = call.get("library"), call.get("call"), call.get("element_bytes")
    if lib == "cuBLASLt" and what == "matmul":
        m, n, k, b = call["m"], call["n"], call["k"], call["batch"]
        out_es = call.get("output_bytes", es)  # f32 results of 16-bit operands
        flops = 2 * b * m * n * k
        moved = (es * (m * k * (1 if call["a_shared"] else b) + k * n * (1 if call["b_shared"] else b))
                 + out_es * (m * n * b * (2 if call["beta"] else 1) + (m if call["bias"] else 0)))
        kind = {"tensor": flops} if es == 2 else {"f32": flops}
        key = ("cuBLASLt", k, tuple(sorted((m, n))), b, es, out_es, call["bias"], call["beta"])
        shape = f"[{b} x {n}, {k}] x [{k}, {m}]" if b > 1 else f"[{n}, {k}] x [{k}, {m}]"
        return Item(key, f"cuBLASLt product {shape}", cases.Launch("cuBLASLt", library="cuBLASLt", bytes=moved,
                                                                   **kind))
    if lib == "cuDNN" and what == "convolution":
        n, c, h, w, k, r, s, g = (call[x] for x in ("n", "c", "h", "w", "k", "r", "s", "groups"))
        out = n * k * call["out_h"] * call["out_w"]
        moved = es * (n * c * h * w + k * (c // g) * r * s + out * (2 if call["z"] else 1) + (k if call["bias"] else 0))
        flops = 2 * out * (c // g) * r * s
        # f32 convolutions keep to FMA math on the CUDA cores, the bias's additions beside them
        bias_adds = out if call["bias"] else 0
        kind = {"tensor": flops, "f32": bias_adds} if es == 2 else {"f32": flops + bias_adds}
        key = ("cuDNN", n, c, h, w, k, r, s, g, call["out_h"], call["out_w"], call["bias"], call["z"], es)
        name = f"cuDNN convolution {c}->{k} {r}x{s} at {call['out_h']}x{call['out_w']}"
        return Item(key, name, cases.Launch("cuDNN", library="cuDNN", bytes=moved, **kind))
    if lib == "cuDNN" and what == "add_tensor":
        a, cc = call["a_elements"], call["c_elements"]
        key = ("cuDNN add", a, cc, es, call["beta"])
        return Item(key, "cuDNN add_tensor", cases.Launch("cuDNN", library="cuDNN",
                                                          bytes=es * (a + cc * (2 if call["beta"] else 1)), f32=cc))
    if lib == "runtime" and what in ("copy", "memset"):
        n = call["bytes"]
        key = ("runtime", what, n)
        return Item(key, f"runtime {what} of {n} bytes",
                    cases.Launch("runtime", library="runtime", bytes=2 * n if what == "copy" else n))
    raise cases.Unmodelled(f"a library call the report cannot price: {json.dumps(call, sort_keys=True)}")


def read_recording(path):
    """{key: [count, Item]} of one recording file (launches alike in kernel,
    grid, block, dynamic shared memory and spanned bytes, library calls
    alike in shape, are one key); raises ValueError for a file that is not
    one."""
    with open(path) as f:
        doc = json.load(f)
    if not isinstance(doc.get("launches"), list) or not isinstance(doc.get("library_calls"), list):
        raise ValueError(f"{path}: no launches and library calls (not a step recording of the emulated device)")
    if doc.get("dropped_launches"):
        raise ValueError(f"{path}: {doc['dropped_launches']} launches were not kept (too many to record)")
    names = res.demangle(sorted({l["kernel"] for l in doc["launches"]}))
    out = {}
    for l in doc["launches"]:
        item = kernel_item(l, report.short_name(names.get(l["kernel"], l["kernel"])))
        out.setdefault(item.key, [0, item])[0] += 1
    for call in doc["library_calls"]:
        item = library_item(call)
        out.setdefault(item.key, [0, item])[0] += 1
    return out


def matched_to(base, variant):
    """`variant` with launches that differ from some of the base's in their
    spanned bytes alone taken as the base's, as many as the base has more of
    them: the same launch of the same work may span a few bytes more in one
    run than in another where the allocator placed a small read in another
    allocation (the MMDiT's timestep embedding: 24 bytes)."""
    out = {k: [n, item] for k, (n, item) in variant.items()}
    for key, (n, item) in base.items():
        short = n - out.get(key, [0, None])[0]
        if key[0] != "kernel" or short <= 0:
            continue
        for other in sorted(k for k in out if k[:5] == key[:5] and k != key):
            spare = min(short, out[other][0] - base.get(other, [0, None])[0])
            if spare <= 0:
                continue
            out[other][0] -= spare
            out.setdefault(key, [0, item])[0] += spare
            short -= spare
            if not short:
                break
    return {k: v for k, v in out.items() if v[0]}


def combine(base, variants):
    """base + sum of multiplier x (variant - base): {key: [count, Item]},
    the variants' launches matched to the base's (matched_to); raises
    ValueError where a variant has fewer of a launch than the base (the
    blocks are not what the recording assumes)."""
    out = {k: [n, item] for k, (n, item) in base.items()}
    for variant, mult in variants:
        variant = matched_to(base, variant)
        for key in set(base) | set(variant):
            d = variant.get(key, [0, None])[0] - base.get(key, [0, None])[0]
            if d < 0:
                item = (base.get(key) or variant.get(key))[1]
                raise ValueError(f"{item.name}: {-d} fewer in a variant with one block more than in the base")
            if d:
                item = (variant.get(key) or base.get(key))[1]
                out.setdefault(key, [0, item])[0] += d * mult
    return {k: v for k, v in out.items() if v[0]}


def price(items):
    """{gpu: (bound, estimate)} of a combined recording, in seconds."""
    total = {g.name: [0.0, 0.0] for g in gpus.GPUS}
    for n, item in items.values():
        for g in gpus.GPUS:
            measured = None
            if item.warp_instructions is not None:
                measured = _measured(item)
            r = report.roofline(item.launch, g, measured)
            total[g.name][0] += n * r["bound"]
            total[g.name][1] += n * (r["estimate"][0] if r["estimate"] else r["bound"])
    return {k: tuple(v) for k, v in total.items()}


# ---------------------------------------------------------------------------
# Against the hand-built list

def hand_name(launch):
    """The name a hand-built launch is compared under: its kernel, or its
    library."""
    return launch.kernel if launch.kernel else f"{launch.library}"


def recorded_name(item):
    return item.name if item.key[0] == "kernel" else item.key[0].split()[0]


def differences(items, hand):
    """[(name, recorded count, hand-built count)] of every kernel (and
    library) whose launches differ in number."""
    mine, theirs = {}, {}
    for n, item in items.values():
        name = recorded_name(item)
        mine[name] = mine.get(name, 0) + n
    for l in hand.launches:
        theirs[hand_name(l)] = theirs.get(hand_name(l), 0) + 1
    return sorted(((k, mine.get(k, 0), theirs.get(k, 0)) for k in set(mine) | set(theirs)
                   if mine.get(k, 0) != theirs.get(k, 0)), key=lambda t: (-abs(t[1] - t[2]), t[0]))


def product_shapes(items, hand):
    """[(shape, recorded count, hand-built count)] of the cuBLASLt products
    whose numbers differ, shapes as (k, sorted output sides)."""
    mine, theirs = {}, {}
    for n, item in items.values():
        if item.key[0] == "cuBLASLt":
            s = (item.key[1], item.key[2])
            mine[s] = mine.get(s, 0) + n * item.key[3]
    for l in hand.launches:
        if l.library == "cuBLASLt" and getattr(l, "shape", None):
            m, k, n = l.shape
            s = (k, tuple(sorted((m, n))))
            theirs[s] = theirs.get(s, 0) + 1
    return sorted((s, mine.get(s, 0), theirs.get(s, 0)) for s in set(mine) | set(theirs)
                  if mine.get(s, 0) != theirs.get(s, 0))


def hand_bound(case):
    return {g.name: sum(report.roofline(l, g)["bound"] for l in case.launches) for g in gpus.GPUS}


# The kernels held to the bandwidth target (cases.TARGETS["bandwidth"]) wherever a step launches them: the
# element-wise, cast, copy, norm, softmax, rope, upsampling and row-gathering kernels, by their names' starts.
BANDWIDTH_KERNELS = ("unary", "binary", "geglu", "cast", "copy_kernel", "transpose_copy", "box_copy", "spread_copy",
                     "fill_kernel",
                     "arange_kernel", "layer_norm", "rms_norm", "group_", "softmax", "rope", "upsample",
                     "index_select", "gather")
BANDWIDTH_FACTOR = 1.25
# A launch takes microseconds whatever it moves: its grid's start, its blocks' scheduling and its end, of the order
# of 2-5 us from one launch to the next in a stream on these GPUs (without CUDA graphs). A launch whose bound and
# estimate are both under LATENCY_FLOOR on every GPU of the report costs that latency, not its bytes' time; it is
# listed as latency-bound (named, counted, with its figures), not as a bandwidth miss. The floor sits below that
# latency so that every launch whose bytes could cost their own time stays held to the target: 1 us is 360 kB at
# the RTX 3060's 360 GB/s, and an estimate over 1 us (a single block issuing long loops) is no longer latency.
LATENCY_FLOOR = 1e-6


def _measured(item):
    return {"sector_efficiency": item.sector_efficiency, "warp_instructions": item.warp_instructions,
            "shared_wavefronts": item.shared_wavefronts}


def _held(item):
    return item.key[0] == "kernel" and item.name.startswith(BANDWIDTH_KERNELS) and item.warp_instructions is not None


def latency_bound(item):
    """Whether one launch of `item` has its bound and estimate under LATENCY_FLOOR on every GPU."""
    for g in gpus.GPUS:
        r = report.roofline(item.launch, g, _measured(item))
        if max(r["bound"], r["estimate"][0]) >= LATENCY_FLOOR:
            return False
    return True


def latency_launches(items):
    """[(kernel, launches, {gpu: (bound ms, estimate ms)})] of the bandwidth-held launches of `items` that are
    latency-bound, each kernel's together, the most launches first."""
    found = {}
    for n, item in items.values():
        if not _held(item) or not latency_bound(item):
            continue
        f = found.setdefault(item.name, [0, {g.name: (0.0, 0.0) for g in gpus.GPUS}])
        f[0] += n
        for g in gpus.GPUS:
            r = report.roofline(item.launch, g, _measured(item))
            b, e = f[1][g.name]
            f[1][g.name] = (b + n * r["bound"] * 1e3, e + n * r["estimate"][0] * 1e3)
    return sorted(((name, n, per) for name, (n, per) in found.items()), key=lambda t: (-t[1], t[0]))


def bandwidth_misses(items, gpu_names):
    """[(kernel, launches, {gpu: (estimate over memory bound, bound ms, estimate ms)}, sector efficiency)] of
    the bandwidth-held kernels of `items` that miss the target on one of `gpu_names`, each kernel's launches
    taken together: its summed estimate over its summed memory bound, and its sectors' efficiency weighted by
    the bytes of each launch. Latency-bound launches (latency_bound) are left to latency_launches."""
    found = {}
    for n, item in items.values():
        if not _held(item) or latency_bound(item):
            continue
        measured = _measured(item)
        f = found.setdefault(item.name, [0, {}, 0.0, 0.0])
        f[0] += n
        for g in gpus.GPUS:
            if g.name in gpu_names:
                r = report.roofline(item.launch, g, measured)
                mem, bound, est = f[1].get(g.name, (0.0, 0.0, 0.0))
                f[1][g.name] = (mem + n * r["terms"]["memory"], bound + n * r["bound"], est + n * r["estimate"][0])
        if item.sector_efficiency:
            f[2] += n * item.launch.bytes
            f[3] += n * item.launch.bytes / item.sector_efficiency
    out = []
    for name, (n, per, b, ideal) in found.items():
        eff = b / ideal if ideal else None
        ratios = {g: ((e / m) if m else float("inf"), bd * 1e3, e * 1e3) for g, (m, bd, e) in per.items()}
        if (eff is not None and eff < 0.9) or any(r > BANDWIDTH_FACTOR for r, _, _ in ratios.values()):
            out.append((name, n, ratios, eff))
    return sorted(out, key=lambda t: -max(e - b for _, b, e in t[2].values()))


def render(folder, out=print, took=None):
    """Prints every recorded step found in `folder` beside its hand-built
    list; a step recorded at more than one compute capability prices each
    GPU from the recording at its own (PATHS); returns [(step, {gpu:
    (recorded bound, recorded estimate, hand-built bound)})]."""
    if took is None and os.path.exists(os.path.join(folder, TIMES)):
        with open(os.path.join(folder, TIMES)) as f:
            took = {os.path.join(folder, k): v for k, v in json.load(f).items()}
    summary = []
    for rec in STEPS.values():
        files = recording_files(rec)
        missing = [name for _, _, name in files if not os.path.exists(os.path.join(folder, name))]
        out(f"== {rec.case_name}, recorded")
        if missing:
            out(f"   not recorded: {', '.join(missing)} missing")
            out("")
            continue
        ccs = rec.capabilities or (None,)
        at = gpu_capability(rec)
        items, hand = {}, {}
        for cc in ccs:
            paths = [os.path.join(folder, name) for c, _, name in files if c == cc]
            base = read_recording(paths[0])
            variants = [(read_recording(p), mult) for p, (_, _, mult) in zip(paths[1:], rec.kinds)]
            items[cc] = combine(base, variants)
            hand[cc] = cases.step_at(rec.case_name, cc)
        out(f"   recorded: {rec.base_text}; {row_name(rec.bench, rec.base)}")
        for label, args, mult in rec.kinds:
            out(f"   extrapolated: {label} from {row_name(rec.bench, args)} less the base, x{mult}")
        if rec.capabilities:
            out("   recorded at " + " and at ".join(
                f"compute capability {capability_text(cc)} for the "
                + " and ".join(g.name for g in gpus.GPUS if at[g.name] == cc) for cc in ccs)
                + " (each GPU priced from the launches of its own path; 8.9 takes 8.6's)")
        else:
            out("   recorded once, at compute capability 8.0, for the three GPUs: none of its launches depends on "
                "the capability")
        if took:
            secs = sum(took.get(os.path.join(folder, name), 0.0) for _, _, name in files)
            out(f"   recording took {secs:.0f} s ({len(files)} runs)")

        def at_cc(cc):
            return f" at {capability_text(cc)}" if cc else ""
        for cc in ccs:
            sampled = sum(n for n, i in items[cc].values() if i.sampled)
            kernels = sum(n for n, i in items[cc].values() if i.key[0] == "kernel")
            out(f"   {kernels} kernel launches{at_cc(cc)} ({sampled} of them sampled grids, their counts scaled), "
                f"{sum(n for n, i in items[cc].values()) - kernels} library calls priced from their shapes")
        # per kernel (libraries by name): the recorded launches and bounds beside the hand-built ones, each
        # GPU's from the recording at its capability
        groups = {}

        def group(name):
            return groups.setdefault(name, {cc: [0, {x.name: 0.0 for x in gpus.GPUS}, 0,
                                                 {x.name: 0.0 for x in gpus.GPUS}, {}] for cc in ccs})
        for cc in ccs:
            for n, item in items[cc].values():
                g = group(recorded_name(item))[cc]
                g[0] += n
                for k, v in price({item.key: [n, item]}).items():
                    g[1][k] += v[0]
                    g[4][k] = g[4].get(k, 0.0) + v[1]
            for l in hand[cc].launches:
                g = group(hand_name(l))[cc]
                g[2] += 1
                for x in gpus.GPUS:
                    g[3][x.name] += report.roofline(l, x)["bound"]
        ref = gpus.GPUS[1].name
        out("   per kernel, ms: launches recorded / hand-built, then per GPU the bound recorded / hand-built "
            "(recorded estimate)")

        def mine(per_cc, x):
            return per_cc[at[x.name]]
        for name, per_cc in sorted(groups.items(), key=lambda kv: -max(mine(kv[1], gpus.GPUS[1])[1][ref],
                                                                       mine(kv[1], gpus.GPUS[1])[3][ref])):
            counts = ", ".join(f"x{per_cc[cc][0]} / x{per_cc[cc][2]}{at_cc(cc)}" for cc in ccs)
            out(f"  - {name} {counts}: " + " | ".join(
                f"{x.name} {mine(per_cc, x)[1][x.name] * 1e3:.2f} / {mine(per_cc, x)[3][x.name] * 1e3:.2f}"
                + (f" ({mine(per_cc, x)[4][x.name] * 1e3:.2f})" if mine(per_cc, x)[0] else "") for x in gpus.GPUS))
        got = {cc: price(items[cc]) for cc in ccs}
        hb = {cc: hand_bound(hand[cc]) for cc in ccs}
        out("    step, recorded (the step's figure): " + " | ".join(
            f"{g.name}{at_cc(at[g.name])} bound {got[at[g.name]][g.name][0] * 1e3:.1f} ms, estimate "
            f"{got[at[g.name]][g.name][1] * 1e3:.1f} ms" for g in gpus.GPUS))
        out("    step, hand-built (its check): " + " | ".join(
            f"{g.name} bound {hb[at[g.name]][g.name] * 1e3:.1f} ms" for g in gpus.GPUS))
        for cc in ccs:
            diffs = differences(items[cc], hand[cc])
            out(f"    launches that differ{at_cc(cc)} (name: recorded, hand-built):" if diffs else
                f"    launches that differ{at_cc(cc)}: none")
            for name, a, b in diffs:
                out(f"      {name}: {a}, {b}")
            shapes = product_shapes(items[cc], hand[cc])
            if shapes:
                out(f"    cuBLASLt products that differ{at_cc(cc)} ((k, output sides): recorded, hand-built; batched "
                    "ones count each batch):")
                for s_, a, b in shapes:
                    out(f"      {s_}: {a}, {b}")
        misses = []
        for cc in ccs:
            for name, n, per, eff in bandwidth_misses(items[cc], [g.name for g in gpus.GPUS if at[g.name] == cc]):
                misses.append(f"{name} x{n}{at_cc(cc)}: "
                              + (f"sector efficiency {eff:.2f}, " if eff is not None and eff < 0.9 else "")
                              + ", ".join(f"{g} {w:.2f}x ({b:.3f} / {e:.3f} ms)" for g, (w, b, e) in per.items()
                                          if w > BANDWIDTH_FACTOR))
        out("    target bandwidth (element-wise, cast, copy, norm, softmax, rope, upsampling kernels, each kernel's "
            "launches together: estimate over memory bound, bound / estimate ms): " + ("met" if not misses else "below:"))
        for m in misses:
            out(f"      {m}")
        for cc in ccs:
            late = latency_launches(items[cc])
            if late:
                out(f"    latency-bound{at_cc(cc)}, not held to it (bound and estimate under "
                    f"{LATENCY_FLOOR * 1e6:.0f} us a launch on every GPU, a launch's own latency being microseconds): "
                    f"{sum(n for _, n, _ in late)} launches of {len(late)} kernels, bound / estimate ms:")
                for name, n, per in late:
                    out(f"      {name} x{n}: " + ", ".join(f"{g} {b:.4f} / {e:.4f}" for g, (b, e) in per.items()))
        out("")
        summary.append((rec.case_name, {g.name: (got[at[g.name]][g.name][0], got[at[g.name]][g.name][1],
                                                 hb[at[g.name]][g.name]) for g in gpus.GPUS}))
    out("== Recorded steps, milliseconds (recorded bound / recorded estimate / hand-built bound)")
    out(report.ESTIMATE_TEXT)
    width = max([len(n) for n, _ in summary] + [4])
    out(f"{'step':{width}s}  " + "  ".join(f"{g.name:>26s}" for g in gpus.GPUS))
    for name, per in summary:
        out(f"{name:{width}s}  " + "  ".join(
            f"{per[g.name][0] * 1e3:.1f} / {per[g.name][1] * 1e3:.1f} / {per[g.name][2] * 1e3:.1f}".rjust(26)
            for g in gpus.GPUS))
    for rec in STEPS.values():
        if rec.capabilities and any(n == rec.case_name for n, _ in summary):
            at = gpu_capability(rec)
            out(f"  {rec.case_name}: " + ", ".join(f"{g.name} from its recording at {capability_text(at[g.name])}"
                                                   for g in gpus.GPUS))
    if NOT_RECORDED:
        out("")
        out("== Steps not recorded (their hand-built lists stand)")
        for n in NOT_RECORDED:
            out(f"  {n}")
    return summary
