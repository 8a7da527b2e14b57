"""The per-kernel report: resources and occupancy per architecture, the
emulated device's counters where a case was run on it, and the roofline
bound on each named GPU.

Roofline: a launch needs at least bytes / bandwidth, tensor flops / tensor
peak, f32 flops / f32 peak, special-function results / their rate and
int32 / f32 conversions / theirs; the
largest of these is its lower bound and names the limit that binds. A grid
of fewer blocks than the GPU has SMs can use only that many SMs' arithmetic,
so its compute terms are scaled up by SMs / blocks. With counters the report
also gives an estimate: the bytes inflated by the measured sector
efficiency, the issue limit (warp instructions over 4 per SM per clock) and
the shared-memory limit (the counted wavefronts of shared loads and stores,
bank conflicts included, over one per SM per clock), for every kernel.
"""
import re

import cases as case_table
import gpus
import occupancy as occ
import resources as res

ARCHS = ["sm_80", "sm_86", "sm_89"]
OCCUPANCY_TARGET = 0.25  # on sm_86


ESTIMATE_TEXT = ("  estimate (where counted): the largest of the bound's terms, the bytes over the measured sector "
                 "efficiency, the issue limit (warp instructions, 4 per SM per clock) and the shared-memory limit "
                 "(wavefronts of shared loads and stores, bank conflicts included, 1 per SM per clock)")


def fmt_us(seconds):
    us = seconds * 1e6
    return f"{us:.1f}" if us >= 10 else f"{us:.2f}"


def counts_for(counters, pattern):
    """The kernel's record in one case's counter document, or None."""
    if not counters or not pattern:
        return None
    names = res.demangle([k["kernel"] for k in counters.get("kernels", [])])
    for k in counters.get("kernels", []):
        if ("::" + pattern + "(") in names.get(k["kernel"], k["kernel"]) and k.get("launches") and \
                k.get("blocks_counted"):
            return k
    return None


def derived(counts, launches, outputs, scale=1.0):
    """The report's figures from one kernel's counts (sums over `launches`);
    `scale` is the grids' blocks over the blocks counted (sampled grids)."""
    fam = counts["warp_instructions"]
    lanes = counts["lane_instructions"]
    flops = counts["flops"]
    warp_total = sum(fam.values())
    lane_total = sum(lanes.values())
    gl, gs = counts["global_loads"], counts["global_stores"]
    sl, ss = counts["shared_loads"], counts["shared_stores"]
    sectors = gl["sectors"] + gs["sectors"]
    ideal = gl["ideal_sectors"] + gs["ideal_sectors"]
    waves = sl["wavefronts"] + ss["wavefronts"]
    ideal_waves = sl["ideal_wavefronts"] + ss["ideal_wavefronts"]
    all_flops = sum(flops.values())
    return {
        "instructions_per_output": lane_total * scale / launches / outputs if outputs else None,
        "warp_instructions": warp_total * scale / launches,
        "shared_wavefronts": waves * scale / launches,
        "sector_efficiency": ideal / sectors if sectors else None,
        "bank_conflict_ratio": waves / ideal_waves if ideal_waves else None,
        "active_lanes": lane_total / warp_total if warp_total else None,
        "tensor_share": flops.get("tensor_core", 0) / all_flops if all_flops else None,
        "unmodelled_accesses": counts.get("unmodelled_accesses", 0),
    }


def roofline(launch, gpu, measured=None):
    """{limit: seconds} for one launch on one GPU, the bound, the limit that
    binds, and the estimate where counters are given."""
    spread = max(1.0, gpu.sms / launch.grid) if launch.grid is not None else 1.0
    terms = {"memory": launch.bytes / gpu.bandwidth}
    if launch.tensor or launch.int8:
        # 16-bit and 8-bit products share the tensor cores
        terms["tensor"] = (launch.tensor / gpu.f16_tensor + launch.int8 / gpu.int8_tensor) * spread
    if launch.f32:
        terms["f32"] = launch.f32 / gpu.f32 * spread
    if launch.special:
        terms["special"] = launch.special / gpu.special * spread
    if launch.convert:
        terms["conversion"] = launch.convert / gpu.convert * spread
    limit = max(terms, key=terms.get)
    out = {"terms": terms, "bound": terms[limit], "limit": limit, "estimate": None}
    if measured:
        est = dict(terms)
        if measured["sector_efficiency"]:
            est["memory"] = launch.bytes / measured["sector_efficiency"] / gpu.bandwidth
        est["issue"] = measured["warp_instructions"] / gpu.issue * spread
        if measured.get("shared_wavefronts"):
            est["shared"] = measured["shared_wavefronts"] / gpu.shared * spread
        elimit = max(est, key=est.get)
        out["estimate"] = (est[elimit], elimit)
    return out


def check_target(case, rows):
    """(status line, findings) for the case's target. `rows` holds
    (launch, measured figures or None, {gpu name: roofline}) per launch."""
    if not case.target:
        return None, []
    # the GPUs whose network takes the case's path
    on = [g for g in gpus.GPUS if case.runs_on is None or g.arch in case.runs_on]
    if not on:
        return f"target {case.target}: not checked (none of the report's GPUs runs this path)", []
    below, unmeasured = [], False
    if case.target == "tensor_product":
        for launch, _, per in rows:
            if launch.library == "cuBLASLt" and launch.f32 and not launch.tensor:
                alt = ", ".join(f"{g.name} {fmt_us(per[g.name]['bound'])} us against "
                                f"{fmt_us(launch.f32 / g.f16_tensor)} us" for g in on)
                below.append(f"{launch.what} runs in f32 on the CUDA cores, not on tensor cores ({alt})")
    if case.fused is not None:
        alt = []
        for g in on:
            mine = sum(per[g.name]["bound"] for _, _, per in rows)
            fused = sum(roofline(l, g)["bound"] for l in case.fused.launches)
            alt.append(f"{g.name} {fmt_us(mine)} us against {fmt_us(fused)} us")
        below.append("the scores go through memory; the fused kernel's bound: " + ", ".join(alt))
    for launch, m, per in rows:
        if launch.library:
            continue
        if m is None:
            unmeasured = True
            continue
        if case.target == "bandwidth" and m["sector_efficiency"] is not None and m["sector_efficiency"] < 0.9:
            below.append(f"{launch.what}: sector efficiency {m['sector_efficiency']:.2f}")
        if case.target == "attention":
            if m["bank_conflict_ratio"] is not None and m["bank_conflict_ratio"] > 1.1:
                below.append(f"{launch.what}: {m['bank_conflict_ratio']:.2f} wavefronts per ideal")
            if m["tensor_share"] is not None and m["tensor_share"] < 0.9:
                below.append(f"{launch.what}: {m['tensor_share'] * 100:.0f}% of flops on tensor cores")
        limit, factor = {"bandwidth": ("memory", 1.25), "matvec": ("memory", 1.25),
                         "attention": ("tensor", 1.5), "tensor_product": ("tensor", 1.5)}[case.target]
        for g in on:
            r = per[g.name]
            ref = r["terms"].get(limit)
            if ref and r["estimate"] and r["estimate"][0] > factor * ref:
                below.append(f"{launch.what}: estimate {r['estimate'][0] / ref:.2f}x the {limit} bound on {g.name}")
    if below:
        status = "below: " + "; ".join(below)
    elif unmeasured:
        status = "not measured"
    else:
        status = "met"
    if len(on) < len(gpus.GPUS):
        status += f" (checked on {', '.join(g.name for g in on)} only: the others do not run this path)"
    return f"target {case.target}: {status}", [f"{case.name}: {b}" for b in below]


def kernel_resources(resources, launch):
    """{arch: record or None} and the problems found (missing kernel)."""
    got, problems = {}, []
    for arch in ARCHS:
        rec = res.find_kernel(resources, arch, launch.kernel) if resources else None
        got[arch] = rec
        if resources and rec is None:
            problems.append(f"{launch.kernel}: no such kernel in the {arch} machine code")
    return got, problems


def build_cases(groups):
    built, unmodelled = [], []
    for make in groups:
        try:
            built.append(make())
        except case_table.Unmodelled as e:
            unmodelled.append(str(e))
    return built, unmodelled


def render(groups, resources, counters_of=lambda name: None, out=print):
    """Prints the report; returns the list of target findings."""
    findings = []
    built, unmodelled = build_cases(groups)
    out("== Targets")
    for name, text in case_table.TARGETS.items():
        out(f"  {name}: {text}")
    out(f"  occupancy: at least {OCCUPANCY_TARGET * 100:.0f}% on sm_86, no register spills")
    out(ESTIMATE_TEXT)
    out("")
    if resources:
        for f in render_kernels(resources, out):
            if f not in findings:
                findings.append(f)
    summary = []
    for case in built:
        if case.aggregate:
            summary.append((case.name, render_step(case, out)))
            continue
        counters = counters_of(case.name)
        n = case.outputs
        out(f"== {case.name}: {case.shape} ({n / 1e6:.3g} M output elements)" if n >= 1e6 else
            f"== {case.name}: {case.shape} ({n} output elements)")
        if case.note:
            out(f"   {case.note}")
        totals = {g.name: 0.0 for g in gpus.GPUS}
        limits = {g.name: {} for g in gpus.GPUS}
        rows = []
        for launch in case.launches:
            head = f"  - {launch.what}"
            if launch.library:
                out(f"{head} [{launch.library}: roofline only]")
            else:
                out(f"{head}: grid {launch.grid} x {launch.block} threads"
                    + (f", {launch.dynamic_shared} B dynamic shared" if launch.dynamic_shared else ""))
            if launch.note:
                out(f"      note: {launch.note}")
            measured = None
            if launch.kernel:
                recs, problems = kernel_resources(resources, launch)
                for p in problems:
                    out(f"      not modelled: {p}")
                    findings.append(p)
                if resources:
                    parts, occs = [], []
                    for arch in ARCHS:
                        r = recs[arch]
                        if not r:
                            continue
                        spill = r["spill_stores"] + r["spill_loads"]
                        parts.append(f"{arch} {r['registers']} regs, {r['shared']} B shared, {r['stack']} B local"
                                     + (f", {r['spill_stores']}/{r['spill_loads']} B spilled" if spill else ""))
                        if spill:
                            findings.append(f"{case.name}: {launch.what} spills registers on {arch}")
                        try:
                            o = occ.occupancy(gpus.ARCHS[arch], launch.block, r["registers"], r["shared"],
                                              launch.dynamic_shared, launch.opt_in)
                            occs.append(f"{arch} {o['occupancy'] * 100:.0f}% ({o['blocks']} blocks, "
                                        f"{'/'.join(o['limiter'])})")
                            if arch == "sm_86" and o["occupancy"] < OCCUPANCY_TARGET and \
                                    not case_table.occupancy_note(launch.kernel):
                                findings.append(f"{case.name}: {launch.what} at {o['occupancy'] * 100:.0f}% "
                                                f"occupancy on sm_86 ({'/'.join(o['limiter'])})")
                        except occ.OccupancyError as e:
                            occs.append(f"{arch} cannot launch: {e}")
                            findings.append(f"{case.name}: {launch.what} cannot launch on {arch}: {e}")
                    out("      resources: " + "; ".join(parts))
                    out("      occupancy: " + "; ".join(occs))
                else:
                    out("      resources: not read (no machine code given)")
                got = counts_for(counters, launch.kernel)
                if got:
                    scale = got["blocks_launched"] / got["blocks_counted"]
                    measured = derived(got["counts"], got["launches"], case.outputs, scale)
                    m = measured
                    if scale != 1.0:
                        out(f"      sampled: {got['blocks_counted']} of {got['blocks_launched']} blocks counted, "
                            f"counts scaled by {scale:.3g}")

                    def f(v, spec):
                        return "n/a" if v is None else format(v, spec)
                    out(f"      counters: {f(m['instructions_per_output'], '.2f')} instructions per output, "
                        f"sector efficiency {f(m['sector_efficiency'], '.2f')}, "
                        f"bank conflicts {f(m['bank_conflict_ratio'], '.2f')} wavefronts per ideal, "
                        f"{f(m['active_lanes'], '.1f')} active lanes, "
                        f"tensor-core share {f(m['tensor_share'], '.2f')}")
                    if m["unmodelled_accesses"]:
                        out(f"      not modelled: {m['unmodelled_accesses']} accesses of a size the counters "
                            f"do not model")
                else:
                    out("      counters: not measured")
            for u in launch.unmodelled:
                out(f"      not in the bound: {u}")
            cells, per = [], {}
            for g in gpus.GPUS:
                r = roofline(launch, g, measured)
                per[g.name] = r
                totals[g.name] += r["bound"]
                limits[g.name][r["limit"]] = limits[g.name].get(r["limit"], 0.0) + r["bound"]
                cell = f"{g.name} {fmt_us(r['bound'])} us ({r['limit']})"
                if r["estimate"]:
                    cell += (f", estimate {fmt_us(r['estimate'][0])} us ({r['estimate'][1]}, "
                             f"{r['estimate'][0] / r['bound']:.2f}x)")
                cells.append(cell)
            out("      bound: " + " | ".join(cells))
            rows.append((launch, measured, per))
        if len(case.launches) > 1:
            out("    case bound: " + " | ".join(
                f"{g.name} {fmt_us(totals[g.name])} us ({max(limits[g.name], key=limits[g.name].get)})"
                for g in gpus.GPUS))
        status, below = check_target(case, rows)
        if status:
            out(f"    {status}")
        findings.extend(below)
        summary.append((case.name, {g.name: (totals[g.name], max(limits[g.name], key=limits[g.name].get))
                                    for g in gpus.GPUS}))
    out("")
    out("== Lower bounds per case, microseconds (the limit that binds)")
    width = max([len(n) for n, _ in summary] + [4])
    out(f"{'case':{width}s}  " + "  ".join(f"{g.name:>24s}" for g in gpus.GPUS))
    for name, per in summary:
        out(f"{name:{width}s}  " + "  ".join(f"{fmt_us(per[g.name][0]) + ' (' + per[g.name][1] + ')':>24s}"
                                            for g in gpus.GPUS))
    out("")
    out("== Not modelled")
    for u in unmodelled:
        out(f"  {u}")
    for step in case_table.UNMODELLED_STEPS:
        out(f"  {step}: the launches are to come from the emulated device's record of a real step")
    if not unmodelled and not case_table.UNMODELLED_STEPS:
        out("  none")
    out("")
    out("== Below target")
    for f in findings or ["none found in what was modelled"]:
        out(f"  {f}")
    return findings


RESOURCE_FIELDS = ("registers", "shared", "stack", "spill_stores", "spill_loads")
COUNT_FIELDS = {"warp_instructions": None, "lane_instructions": None, "flops": None,
                "global_loads": ("requests", "sectors", "ideal_sectors", "bytes"),
                "global_stores": ("requests", "sectors", "ideal_sectors", "bytes"),
                "shared_loads": ("requests", "wavefronts", "ideal_wavefronts", "bytes"),
                "shared_stores": ("requests", "wavefronts", "ideal_wavefronts", "bytes")}


def _count(v):
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def validate_resources(doc):
    """Raises ValueError naming the first thing a resources document lacks."""
    if not isinstance(doc, dict):
        raise ValueError("not an object of architectures")
    for arch, kernels in doc.items():
        if not isinstance(kernels, dict):
            raise ValueError(f"{arch}: not an object of kernels")
        for k, rec in kernels.items():
            if not isinstance(rec, dict) or not isinstance(rec.get("name"), str):
                raise ValueError(f"{arch} {k}: no readable name")
            for f in RESOURCE_FIELDS:
                if not _count(rec.get(f)):
                    raise ValueError(f"{arch} {k}: {f} is not a count")


def validate_counters(doc):
    """Raises ValueError naming the first thing a counter document lacks."""
    if not isinstance(doc, dict) or not isinstance(doc.get("kernels"), list):
        raise ValueError("no list of kernels")
    for k in doc["kernels"]:
        if not isinstance(k, dict) or not isinstance(k.get("kernel"), str):
            raise ValueError("a kernel without a name")
        for f in ("launches", "blocks_launched", "blocks_counted"):
            if not _count(k.get(f)):
                raise ValueError(f"{k['kernel']}: {f} is not a count")
        if k["blocks_counted"] > k["blocks_launched"]:
            raise ValueError(f"{k['kernel']}: more blocks counted than launched")
        c = k.get("counts")
        if not isinstance(c, dict):
            raise ValueError(f"{k['kernel']}: no counts")
        for group, fields in COUNT_FIELDS.items():
            g = c.get(group)
            if not isinstance(g, dict):
                raise ValueError(f"{k['kernel']}: no {group}")
            for f in fields or g.keys():
                if not _count(g.get(f)):
                    raise ValueError(f"{k['kernel']}: {group}.{f} is not a count")


def render_step(case, out):
    """A whole step: its launches summed by what they are, largest first;
    returns {gpu: (bound, limit)}."""
    out(f"== {case.name}: {case.shape}, {len(case.launches)} launches")
    if case.note:
        out(f"   {case.note}")
    groups = {}
    for launch in case.launches:
        g = groups.setdefault(launch.what, {"count": 0, "bytes": 0, "gpu": {x.name: {} for x in gpus.GPUS}})
        g["count"] += 1
        g["bytes"] += launch.bytes
        for x in gpus.GPUS:
            r = roofline(launch, x)
            g["gpu"][x.name][r["limit"]] = g["gpu"][x.name].get(r["limit"], 0.0) + r["bound"]
    total = {x.name: {} for x in gpus.GPUS}
    ref = gpus.GPUS[1].name
    for what, g in sorted(groups.items(), key=lambda kv: -sum(kv[1]["gpu"][ref].values())):
        cells = []
        for x in gpus.GPUS:
            per = g["gpu"][x.name]
            for lim, t in per.items():
                total[x.name][lim] = total[x.name].get(lim, 0.0) + t
            cells.append(f"{x.name} {sum(per.values()) * 1e3:.2f} ms ({max(per, key=per.get)})")
        out(f"  - {what} x{g['count']}, {g['bytes'] / 1e9:.2f} GB: " + " | ".join(cells))
    result = {}
    for x in gpus.GPUS:
        per = total[x.name]
        result[x.name] = (sum(per.values()), max(per, key=per.get))
    out("    step bound: " + " | ".join(f"{x.name} {result[x.name][0] * 1e3:.1f} ms ({result[x.name][1]})"
                                     for x in gpus.GPUS))
    out("    a forecast to check on a GPU; torch's published speed on the same GPU, a step:")
    for x in gpus.GPUS:
        fig = case.published.get(x.name)
        if fig:
            t, source = fig
            ratio = t / result[x.name][0]
            flag = "; faster than the bound allows: the figure's setting or this model is off, check both" \
                if ratio < 1 else ""
            out(f"      {x.name}: {t * 1e3:.1f} ms ({ratio:.1f}x the bound{flag}), {source}")
        else:
            out(f"      {x.name}: no public figure found")
    return result


def short_name(readable):
    """"void ns::(anonymous namespace)::copy_kernel<unsigned int>(...)" -> "copy_kernel<unsigned int>"."""
    n = readable.replace("(anonymous namespace)", "")
    if n.startswith("void "):
        n = n[5:]
    # the parameter list: the first "(" outside the template arguments (which
    # may hold one, as in "k<(ns::E)7>")
    depth = 0
    for i, ch in enumerate(n):
        depth += ch == "<"
        depth -= ch == ">"
        if ch == "(" and depth == 0:
            n = n[:i]
            break
    depth, cut = 0, 0
    for i, ch in enumerate(n):
        depth += ch == "<"
        depth -= ch == ">"
        if depth == 0 and n.startswith("::", i):
            cut = i + 2
    return n[cut:]


FLASH = re.compile(r"^flash_kernel<(\d+), (\d+), (\d+), \w+>$")
SOFTMAX_SHORT = re.compile(r"^softmax_span_kernel<.*, (8|16|32)>$")
FLASH_F32 = re.compile(r"^flash_f32_kernel<(\d+)>$")


def usual_launch(short):
    """(threads, dynamic shared bytes) the back end launches a kernel with:
    the fused attention as its template says and its f32 form at
    kF32Warps warps (attention.cu), the many-row
    quantized products at their format's block (cases.mma_threads: 192,
    384 for the 256-element formats, 128 for q8k; mma_warps, quant.cu; the
    16-bit one at 256, kThreads, quant_rows16.cu), the input quantization
    at 64 (kActThreads, quant.cu), the softmax of short rows in registers at
    128 (kSoftmaxShortThreads, nn.cu), every other kernel at
    256 threads (kThreads; the softmax of rows of at most 256 at 64)."""
    m = FLASH.match(short)
    if m:
        dp, bk, warps = (int(g) for g in m.groups())
        return warps * 32, case_table.flash_shared(dp, bk, warps)
    m = FLASH_F32.match(short)
    if m:
        return case_table.F32_WARPS * 32, case_table.flash_f32_shared(int(m.group(1)))
    if short.startswith("mma_rows_kernel<"):
        fmt = next((f for f in case_table.DTYPE_CODE if short == case_table.format_kernel("mma_rows_kernel", f)), None)
        return (case_table.mma_threads(fmt) if fmt else case_table.MMA_THREADS), 0
    if short.startswith("rows16_kernel<"):
        return case_table.R16_THREADS, 0
    if short.startswith("quantize_act_kernel<"):
        return case_table.ACT_THREADS, 0
    if SOFTMAX_SHORT.match(short):
        return case_table.SOFTMAX_SHORT_THREADS, 0
    return case_table.THREADS, 0


def render_kernels(resources, out=print):
    """Every kernel of the machine code: resources and occupancy at its usual
    launch per architecture; returns the findings (spills, low occupancy)."""
    findings = []
    shorts = {}
    for arch in ARCHS:
        for rec in resources.get(arch, {}).values():
            shorts.setdefault(short_name(rec["name"]), {})[arch] = rec
    out(f"== Every kernel ({len(shorts)}): registers / static shared / local bytes, spills, occupancy at its "
        f"usual launch")
    for short in sorted(shorts):
        threads, dyn = usual_launch(short)
        cells = []
        for arch in ARCHS:
            r = shorts[short].get(arch)
            if not r:
                cells.append(f"{arch} missing")
                findings.append(f"{short}: no {arch} machine code")
                continue
            spill = r["spill_stores"] + r["spill_loads"]
            if spill:
                findings.append(f"{short} spills registers on {arch} ({r['spill_stores']}/{r['spill_loads']} B)")
            try:
                o = occ.occupancy(gpus.ARCHS[arch], threads, r["registers"], r["shared"], dyn, opt_in=True)
                o_text = f"{o['occupancy'] * 100:.0f}%"
                if arch == "sm_86" and o["occupancy"] < OCCUPANCY_TARGET and not case_table.occupancy_note(short):
                    findings.append(f"{short} at {o_text} occupancy on sm_86 ({'/'.join(o['limiter'])})")
            except occ.OccupancyError as e:
                o_text = f"cannot launch ({e})"
                findings.append(f"{short} cannot launch on {arch}: {e}")
            cells.append(f"{arch} {r['registers']}/{r['shared']}/{r['stack']}"
                         + (f" spills {r['spill_stores']}/{r['spill_loads']}" if spill else "") + f" {o_text}")
        out(f"  {short} ({threads} threads" + (f", {dyn} B dynamic shared" if dyn else "") + "): "
            + " | ".join(cells))
        if case_table.occupancy_note(short):
            out(f"    occupancy note: {case_table.occupancy_note(short)}")
    out("")
    return findings


def safe_name(case_name):
    return re.sub(r"[^A-Za-z0-9._-]+", "_", case_name).strip("_")
