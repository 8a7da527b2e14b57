"""bench/gpu/kernel_report: what the CUDA back end's kernels cost on three
GPUs that are not here.

    python3 bench/gpu/kernel_report [--build build] [--resources FILE]
                                    [--save-resources FILE] [--counters DIR]
                                    [--cases bench|network|step|all] [--jobs N]
                                    [--run-bench BIN --counters DIR [--sample N]]
    python3 bench/gpu/kernel_report --cases recorded --counters DIR
                                    [--record-steps BIN [--sample N]]

Per case of bench/tensor/cuda/ and per operation at the routes' shapes it
prints, for each kernel launched: registers, shared and local memory on
sm_80 / sm_86 / sm_89 (compiled with the build's own flags, see
resources.py), the theoretical occupancy at the launch's block size, the
emulated device's counters where a case was counted, and the roofline lower
bound on an RTX 3060 12 GB, an RTX 4090 and an A100 40 GB with the limit that
binds. Products handed to cuBLASLt and convolutions handed to cuDNN get their
roofline bound only. What cannot be modelled is named at the end.

--counters DIR reads <case>.json files (case names with every run of other
characters than letters, digits, '.', '_' and '-' replaced by '_') written by
the emulated device (ZELV_EMU_COUNTERS=<file>) while it ran that case; a case
without one says "not measured". --run-bench BIN first runs each case of
bench/tensor/cuda/ once in BIN (zelv_tensor_cuda_bench linked against the
emulated device) with ZELV_EMU_COUNTERS pointing into DIR, so that the report
that follows has its counters; grids of more than N blocks (--sample, default
16; 0 runs every block) run only N of them, spread evenly, and the report
scales their counts by the grid's blocks over the blocks counted (a case's
"sampled" line says so); a case priced for the GPUs of another compute
capability is counted with the emulated device reporting it
(ZELV_CUDA_EMULATOR_CAPABILITY, the case's `capability`), so that the run
takes their path. Sampling fits grids whose blocks do the same work,
as the bench cases' do; the sampled run's results are not checked. --save-resources keeps the compile's result
for a later run with --resources.

--cases recorded prints the whole steps recorded from the networks' own
forward passes (recorded.py) found in DIR beside the hand-built launch lists
of the steps, and the launches in which they differ; --record-steps BIN
first records them with BIN (zelv_step_record, bench/gpu/step_record.cpp),
three runs a step, grids sampled as with --run-bench; a step whose launches
depend on the compute capability (FLUX's from a GGUF file: its many-row
quantized products) is recorded with the emulated device reporting 8.0, the
A100's, and 8.6, the GeForce parts', each GPU priced from its own path's
recording (recorded.PATHS). No machine code is
compiled for it. With --cases step or all, recordings found in the
--counters folder are printed after the report: where a step was recorded,
its recorded figure is the step's, the hand-built one its check.
"""
import argparse
import glob
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402
import recorded  # noqa: E402
import report  # noqa: E402
import resources  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))


def run_counted(binary, bench, path, sample, capability=None):
    """Runs one benchmark once with the emulated device counting into
    `path` (grids of more than `sample` blocks sampled, 0: none), reporting
    compute capability `capability` ("86"; None: its own); "" or why it gave
    no counts."""
    env = dict(os.environ, ZELV_EMU_COUNTERS=path)
    env.pop("ZELV_CUDA_EMULATOR_CAPABILITY", None)
    if capability:
        env["ZELV_CUDA_EMULATOR_CAPABILITY"] = capability
    env.pop("ZELV_EMU_COUNTERS_SAMPLE", None)
    if sample:
        env["ZELV_EMU_COUNTERS_SAMPLE"] = str(sample)
    if os.path.exists(path):
        os.remove(path)
    try:
        r = subprocess.run([binary, f"--benchmark_filter=^{re.escape(bench)}(/|$)", "--benchmark_min_time=0"],
                           env=env, capture_output=True, text=True)
    except OSError as e:
        return str(e)
    if r.returncode != 0:
        return f"exit status {r.returncode}: {r.stderr.strip()[-500:]}"
    if not os.path.exists(path):
        return "no counts were written (is the program linked against the emulated device?)"
    return ""


def main(argv):
    ap = argparse.ArgumentParser(prog="kernel_report", description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="the configured build folder")
    ap.add_argument("--resources", help="resources saved by --save-resources (skips the compile)")
    ap.add_argument("--save-resources", help="write the compiled resources here")
    ap.add_argument("--counters", help="folder of per-case counter files of the emulated device")
    ap.add_argument("--cases", choices=["bench", "network", "step", "all", "recorded"], default="all")
    ap.add_argument("--jobs", type=int, default=3, help="parallel compiles (default 3)")
    ap.add_argument("--run-bench", metavar="BIN", help="count each bench case on the emulated device first")
    ap.add_argument("--sample", type=int, default=16, metavar="N",
                    help="with --run-bench: blocks run of a larger grid (default 16, 0: every block)")
    ap.add_argument("--record-steps", metavar="BIN", help="with --cases recorded: record the steps with BIN first")
    args = ap.parse_args(argv)
    if args.sample < 0:
        ap.error("--sample must be 0 or more")
    if args.cases == "recorded" or args.record_steps:
        if args.cases != "recorded" or not args.counters:
            ap.error("--record-steps goes with --cases recorded, and both need --counters DIR")
        took = None
        try:
            if args.record_steps:
                took = recorded.run_recordings(args.record_steps, args.counters, args.sample,
                                               log=lambda m: print(m, file=sys.stderr))
            recorded.render(args.counters, took=took)
        except (OSError, ValueError, RuntimeError, cases.Unmodelled) as e:
            print(f"kernel_report: {e}", file=sys.stderr)
            return 2
        return 0
    if args.run_bench and not args.counters:
        ap.error("--run-bench needs --counters DIR (where the counts are written)")

    try:
        if args.resources:
            with open(args.resources) as f:
                found = json.load(f)
            try:
                report.validate_resources(found)
            except ValueError as e:
                raise ValueError(f"{args.resources}: not a resources file ({e})")
        else:
            sources = sorted(glob.glob(os.path.join(ROOT, "tensor", "cuda", "*.cu")))
            found = resources.compile_resources(args.build, sources, report.ARCHS, args.jobs)
        if args.save_resources:
            tmp = args.save_resources + ".tmp"
            with open(tmp, "w") as f:
                json.dump(found, f, indent=1, sort_keys=True)
            os.replace(tmp, args.save_resources)
    except (OSError, ValueError, resources.ResourceError) as e:
        print(f"kernel_report: {e}", file=sys.stderr)
        return 2

    groups = {"bench": cases.bench_cases(), "network": cases.network_cases(), "step": cases.step_cases(),
              "all": cases.bench_cases() + cases.network_cases() + cases.step_cases()}[args.cases]
    if args.run_bench:
        os.makedirs(args.counters, exist_ok=True)
        built, _ = report.build_cases(groups)
        for case in built:
            if not case.bench:
                continue
            path = os.path.join(args.counters, report.safe_name(case.name) + ".json")
            why = run_counted(args.run_bench, case.bench, path, args.sample, case.capability)
            if why:
                print(f"kernel_report: {case.name} not counted: {why}", file=sys.stderr)
    # Every counter file is read and checked before anything is printed.
    counted = {}
    if args.counters:
        built, _ = report.build_cases(groups)
        for case in built:
            path = os.path.join(args.counters, report.safe_name(case.name) + ".json")
            if not os.path.exists(path):
                continue
            try:
                with open(path) as f:
                    doc = json.load(f)
                report.validate_counters(doc)
            except (OSError, ValueError) as e:
                print(f"kernel_report: {path}: not a counter file of the emulated device ({e})", file=sys.stderr)
                return 2
            counted[case.name] = doc
    report.render(groups, found, counted.get)
    # steps recorded in the same folder: their figures beside the hand-built ones
    if args.counters and args.cases in ("step", "all") and any(
            os.path.exists(os.path.join(args.counters, recorded.recording_files(r)[0][2]))
            for r in recorded.STEPS.values()):
        print("")
        try:
            recorded.render(args.counters)
        except (OSError, ValueError, cases.Unmodelled) as e:
            print(f"kernel_report: {e}", file=sys.stderr)
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
