"""Registers, static shared memory and local (stack and spill) bytes of every
kernel of tensor/cuda, per architecture, from the assembler's own account.

Each tensor/cuda/*.cu is compiled to machine code (a cubin) for sm_80, sm_86
and sm_89 with the exact flags of the build (its compile_commands.json) and
nvcc's --resource-usage, which makes ptxas print, per kernel, the registers,
shared and constant memory, the stack frame and the spill bytes of the code it
emitted. This reads the same machine code that cuobjdump --dump-resource-usage
would read back from the objects, but needs nothing beyond the toolkit that
builds the product (no second download whose version may drift from the
compiler's), and sees every architecture, not only those of the build's
architecture list.

The ptxas lines read (their form has been stable since CUDA 5):
  ptxas info    : Compiling entry function '<mangled>' for 'sm_86'
  ptxas info    : Function properties for <mangled>
      <n> bytes stack frame, <n> bytes spill stores, <n> bytes spill loads
  ptxas info    : Used <n> registers, used <n> barriers, <n> bytes smem, <n> bytes cmem[0]
"""
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile

ENTRY = re.compile(r"Compiling entry function '([^']+)' for '(sm_\d+a?)'")
PROPS = re.compile(r"Function properties for (\S+)")
FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USED = re.compile(r"Used (\d+) registers")
SMEM = re.compile(r"(\d+) bytes smem")
BARRIERS = re.compile(r"used (\d+) barriers")


class ResourceError(RuntimeError):
    pass


def parse_ptxas(text):
    """{arch: {mangled: {registers, shared, stack, spill_stores, spill_loads, barriers}}}"""
    out = {}
    entry = None  # (arch, mangled) of the entry being compiled
    props_of = None
    for line in text.splitlines():
        m = ENTRY.search(line)
        if m:
            entry = (m.group(2), m.group(1))
            out.setdefault(entry[0], {})[entry[1]] = {"registers": 0, "shared": 0, "stack": 0, "spill_stores": 0,
                                                      "spill_loads": 0, "barriers": 0}
            props_of = None
            continue
        m = PROPS.search(line)
        if m:
            props_of = m.group(1)
            continue
        m = FRAME.search(line)
        if m:
            # Properties of the entry itself (a device function's frame is
            # part of its callers' and is not listed per kernel).
            if entry and props_of == entry[1]:
                rec = out[entry[0]][entry[1]]
                rec["stack"], rec["spill_stores"], rec["spill_loads"] = (int(g) for g in m.groups())
            props_of = None
            continue
        m = USED.search(line)
        if m and entry:
            rec = out[entry[0]][entry[1]]
            rec["registers"] = int(m.group(1))
            s = SMEM.search(line)
            rec["shared"] = int(s.group(1)) if s else 0
            b = BARRIERS.search(line)
            rec["barriers"] = int(b.group(1)) if b else 0
    return out


def demangle(names):
    """Mangled -> readable names through c++filt (names unchanged without it)."""
    names = list(names)
    tool = shutil.which("c++filt")
    if not tool or not names:
        return {n: n for n in names}
    r = subprocess.run([tool], input="\n".join(names) + "\n", capture_output=True, text=True, check=True)
    readable = r.stdout.splitlines()
    if len(readable) != len(names):
        return {n: n for n in names}
    return dict(zip(names, readable))


def _nvcc_args(command, source):
    """The build's nvcc command for `source`, turned into a cubin compile."""
    args = shlex.split(command)
    out = [args[0]]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-gencode", "-arch", "--generate-code", "-MF", "-MT", "-MD"):
            skip = a not in ("-c", "-MD")
            continue
        if a.startswith(("--generate-code=", "-gencode=", "-arch=", "--gpu-architecture=", "-code=", "-Xcompiler")):
            continue
        if a == source:
            continue
        out.append(a)
    return out


def compile_resources(build_dir, sources, archs, jobs=3):
    """Compiles each source for each architecture and parses the reports."""
    db_path = os.path.join(build_dir, "compile_commands.json")
    if not os.path.exists(db_path):
        raise ResourceError(f"{db_path} is missing: configure the build with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON")
    with open(db_path) as f:
        db = {os.path.realpath(e["file"]): e for e in json.load(f)}
    work = []
    for src in sources:
        e = db.get(os.path.realpath(src))
        if not e:
            raise ResourceError(f"{src} is not in {db_path} (is the build configured with ZELV_CUDA on?)")
        base = _nvcc_args(e["command"], e["file"])
        for arch in archs:
            work.append((e["directory"], base, e["file"], arch))

    def run(item):
        directory, base, src, arch = item
        with tempfile.TemporaryDirectory() as tmp:
            cmd = base + ["-cubin", f"-arch={arch}", "--resource-usage", src, "-o", os.path.join(tmp, "k.cubin")]
            r = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
            if r.returncode != 0:
                raise ResourceError(f"nvcc failed for {src} ({arch}):\n{r.stderr[-2000:]}")
            return parse_ptxas(r.stdout + r.stderr)

    merged = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for part in pool.map(run, work):
            for arch, kernels in part.items():
                merged.setdefault(arch, {}).update(kernels)
    names = demangle(sorted({k for ks in merged.values() for k in ks}))
    for ks in merged.values():
        for k, rec in ks.items():
            rec["name"] = names.get(k, k)
    return merged


def find_kernel(resources, arch, pattern):
    """The record whose readable name holds `pattern` followed by '(' (one
    template instance), or None."""
    hits = [r for r in resources.get(arch, {}).values() if ("::" + pattern + "(") in r["name"]]
    if len(hits) > 1:
        raise ResourceError(f"{pattern} names {len(hits)} kernels on {arch}: " + "; ".join(h["name"] for h in hits))
    return hits[0] if hits else None
