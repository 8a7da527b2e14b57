#!/usr/bin/env python3
"""Chat speed of ZELV beside llama.cpp (through llama-cpp-python) on the same
GGUF files, the same thread counts, runs alternating between the two.

  VENV/bin/python bench/chat/compare_llama_cpp.py --bench BUILD/bench/chat/zelv_chat_bench \\
      --models /some/folder [--threads 1,4] [--rounds 3] [--formats q4_k_m,q8_0] \\
      [--shapes qwen3-1.7b,qwen3-4b,gemma3-4b]

VENV holds bench/chat/requirements-llama.txt. Run it under `taskset` to keep
both programs on the same cores. Files missing from --models are written
first, networks of the published shapes (head tied to the embedding table)
with random blocks:
  qwen3-1.7b  28 layers, width 2048, 16/8 heads of 128, ff 6144, vocabulary 151936;
  qwen3-4b    36 layers, width 2560, 32/8 heads of 128, ff 9728, vocabulary 151936;
  gemma3-4b   34 layers, width 2560, 8/4 heads of 256, ff 10240, vocabulary 262208,
              local layers over a window of 1024, every sixth layer global;
in two mixes:
  q8_0    every matrix Q8_0;
  q4_k_m  Q4_K, with the embedding table (the head) in Q6_K and attn_v and
          ffn_down in Q6_K on the first and last eighth of the layers and
          every third layer between (the usual Q4_K_M choice).
The tokenizer in the files only has to load: both programs are given ids.
Each row also gives the decode bound set by memory bandwidth (the read rate
of as many threads on the same cores, measured by zelv_chat_bench, over the
weight bytes one step reads) and each program's share of it.

One run on each side: a 200-id prompt in one pass, then 64 greedy steps, each
id fed back (ZELV: the BM_FileChat row of zelv_chat_bench, one process per
run; llama.cpp: eval() and the argmax of the last logits, the model loaded
once per thread count). Printed: the median over the rounds of prompt and
decode tokens per second, and ZELV's ratio to llama.cpp.

  VENV/bin/python bench/chat/compare_llama_cpp.py --replies --bench BUILD/bench/chat/zelv_chat_bench \
      --models /some/folder [--shapes qwen3-small,gemma3-small,qwen2-small] [--formats f32,q8_0] \
      [--lengths 100,1500,5000] [--steps 32]

--replies checks the replies instead of the speed: for prompts of each
length (random ids, fixed seed), the greedy ids of --steps steps on each
side (ZELV: the BM_FileReplies row; llama.cpp: eval() with an f32 cache),
the steps on which they agree, the largest difference of the last prompt
position's logits beside their spread, and at the first divergence each
side's top two logits and their margin. Small files by default, with
random f32 blocks (q8_0: the same values quantized), a head of their own
and a per-head q/k norm gain of 3 (sharp attention, so the last position
depends on ids far back):
  qwen3-small   4 layers, width 256, 8/2 heads of 64, ff 768, vocabulary 2048;
  gemma3-small  7 layers, width 256, 4/1 heads of 128, ff 768, vocabulary 2048,
                local layers over a window of 300, layer 5 global;
  qwen2-small   3 layers, width 256, 4/2 heads of 64 with q/k/v biases, ff 768,
                vocabulary 2048.
q8_0 replies differ within the noise of the two programs' 8-bit
activations, and llama.cpp's Gemma logits carry its half-precision GELU
table; a divergence only means something where the margin exceeds that
difference.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "reference"))
from tokenizer_fixtures import byte_level_chars  # noqa: E402

CONTEXT = 200
STEPS = 64
SHAPES = {
    # arch, layers, width, ff, heads, kv heads, head width, vocabulary
    "qwen3-1.7b": ("qwen3", 28, 2048, 6144, 16, 8, 128, 151936),
    "qwen3-4b": ("qwen3", 36, 2560, 9728, 32, 8, 128, 151936),
    "gemma3-4b": ("gemma3", 34, 2560, 10240, 8, 4, 256, 262208),
}
SMALL = {
    "qwen3-small": ("qwen3", 4, 256, 768, 8, 2, 64, 2048),
    "gemma3-small": ("gemma3", 7, 256, 768, 4, 1, 128, 2048),
    "qwen2-small": ("qwen2", 3, 256, 768, 4, 2, 64, 2048),
}
WINDOW = {"gemma3-4b": 1024, "gemma3-small": 300}
QK_GAIN = 3.0


# --------------------------------------------------------------------------
# Files

# block bytes, elements, and the f16 fields set to a fixed small value
# (byte offset, f16 bits) so that every value is finite and activations stay
# in range.
BLOCKS = {
    "Q8_0": (34, 32, [(0, 0x0CEB)]),              # d 3.0e-4
    "Q4_K": (144, 256, [(0, 0x0840), (2, 0x1400)]),  # d 1.3e-4, dmin 9.8e-4
    "Q6_K": (210, 256, [(208, 0x068E)]),           # d 1.0e-4
}


def dims(shape):
    return SMALL[shape] if shape in SMALL else SHAPES[shape]


def model_file(folder, shape, mix):
    """The file of a shape in a mix in folder, written first when missing."""
    model = folder / f"{shape}-shape-{mix}.gguf"
    if not model.exists():
        print(f"writing {model}", file=sys.stderr, flush=True)
        write_model(model, shape, mix)
    return model


def random_blocks(rng, kind, rows, cols):
    nbytes, elems, fields = BLOCKS[kind]
    blocks = rows * cols // elems
    data = rng.integers(0, 256, size=(blocks, nbytes), dtype=np.uint8)
    for off, bits in fields:
        data[:, off:off + 2] = np.frombuffer(np.uint16(bits).tobytes(), dtype=np.uint8)
    return data.reshape(rows, cols // elems * nbytes)


def more_bits(i, n):
    return i < n // 8 or i >= 7 * n // 8 or (i - n // 8) % 3 == 2


def vocabulary(arch, vocab):
    """Tokens, their types and the bos/eos ids: a byte-level BPE list for
    qwen2 and qwen3, a sentencepiece-style list with the 256 byte tokens for
    gemma3."""
    if arch != "gemma3":
        return byte_level_chars() + [f"t{i}" for i in range(vocab - 256)], [1] * vocab, vocab - 1, vocab - 1
    specials = ["<pad>", "<eos>", "<bos>", "<unk>"]
    tokens = specials + [f"<0x{b:02X}>" for b in range(256)]
    tokens += [f"\u2581t{i}" for i in range(vocab - len(tokens))]
    types = [3, 3, 3, 2] + [6] * 256 + [1] * (vocab - 260)
    return tokens, types, 2, 1


def write_model(path, shape, mix):
    """A file of a published shape with random blocks (SHAPES), or a small
    one with random normal values (SMALL), in the given mix."""
    import gguf

    small = shape in SMALL
    arch, layers, width, ff, heads, kv_heads, head_dim, vocab = dims(shape)
    rng = np.random.default_rng(1)
    T = gguf.GGMLQuantizationType
    tmp = path.with_suffix(".part")
    w = gguf.GGUFWriter(str(tmp), arch)
    w.add_name(f"{shape}-shape-{mix}")
    w.add_block_count(layers)
    w.add_context_length(8192 if small else 4096)
    w.add_embedding_length(width)
    w.add_feed_forward_length(ff)
    w.add_head_count(heads)
    w.add_head_count_kv(kv_heads)
    if arch != "qwen2":
        w.add_key_length(head_dim)
        w.add_value_length(head_dim)
    w.add_rope_freq_base(1000000.0)
    w.add_layer_norm_rms_eps(1e-6)
    if arch == "gemma3":
        w.add_sliding_window(WINDOW[shape])
        w.add_rope_scaling_type(gguf.RopeScalingType.LINEAR)
        w.add_rope_scaling_factor(8.0)
    w.add_file_type({"f32": 0, "q8_0": 7}.get(mix, 15))
    tokens, types, bos, eos = vocabulary(arch, vocab)
    w.add_tokenizer_model("gpt2" if arch != "gemma3" else "llama")
    if arch != "gemma3":
        w.add_tokenizer_pre("qwen2")
        w.add_token_merges(["t 0"])
    else:
        w.add_token_scores([0.0] * vocab)
    w.add_token_list(tokens)
    w.add_token_types(types)
    w.add_eos_token_id(eos)
    w.add_bos_token_id(bos)

    def mat(name, rows, cols, kind, scale=1.0):
        if not small:
            w.add_tensor(name, random_blocks(rng, kind, rows, cols), raw_dtype=getattr(T, kind))
            return
        a = (rng.standard_normal((rows, cols)) * scale / np.sqrt(cols)).astype(np.float32)
        if mix == "f32":
            w.add_tensor(name, a)
        else:
            w.add_tensor(name, gguf.quants.quantize(a, T.Q8_0), raw_dtype=T.Q8_0)

    def ones(name, n, gain=1.0):
        # small files: near the gain, so that no two channels weigh the same
        v = gain + (0.1 * gain * rng.standard_normal(n) if small else np.zeros(n))
        w.add_tensor(name, v.astype(np.float32))

    base = "Q8_0" if mix == "q8_0" else "Q4_K"
    # Gemma scales the embedding by sqrt(width) itself
    mat("token_embd.weight", vocab, width, "Q8_0" if mix == "q8_0" else "Q6_K",
        1.0 if arch == "gemma3" else np.sqrt(width))
    if small:
        mat("output.weight", vocab, width, base, 3.0)
    ones("output_norm.weight", width)
    for i in range(layers):
        p = f"blk.{i}."
        wide = base if mix == "q8_0" or not more_bits(i, layers) else "Q6_K"
        ones(p + "attn_norm.weight", width)
        # Qwen 2 has no q/k norms: its gain is in the projections
        qk = QK_GAIN if small and arch == "qwen2" else 1.0
        mat(p + "attn_q.weight", heads * head_dim, width, base, qk)
        mat(p + "attn_k.weight", kv_heads * head_dim, width, base, qk)
        mat(p + "attn_v.weight", kv_heads * head_dim, width, wide)
        mat(p + "attn_output.weight", width, heads * head_dim, base)
        if arch == "qwen2":
            for part, n in (("q", heads), ("k", kv_heads), ("v", kv_heads)):
                w.add_tensor(f"{p}attn_{part}.bias", (0.3 * rng.standard_normal(n * head_dim)).astype(np.float32))
        else:
            ones(p + "attn_q_norm.weight", head_dim, QK_GAIN if small else 1.0)
            ones(p + "attn_k_norm.weight", head_dim, QK_GAIN if small else 1.0)
        ones(p + "ffn_norm.weight", width)
        mat(p + "ffn_gate.weight", ff, width, base)
        mat(p + "ffn_up.weight", ff, width, base)
        mat(p + "ffn_down.weight", width, ff, wide)
        if arch == "gemma3":
            ones(p + "post_attention_norm.weight", width)
            ones(p + "post_ffw_norm.weight", width)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    tmp.rename(path)


# --------------------------------------------------------------------------
# Runs

def prompt_ids(vocab):
    return [(i * 7919) % vocab for i in range(CONTEXT)]


def zelv_run(bench, model, threads):
    env = dict(os.environ, ZELV_BENCH_GGUF=str(model), ZELV_BENCH_THREADS=str(threads))
    out = subprocess.run([bench, "--benchmark_filter=^BM_FileChat/", "--benchmark_format=json"], env=env,
                         capture_output=True, text=True, check=True).stdout
    row = json.loads(out)["benchmarks"][0]
    return row["prompt_tok/s"], row["decode_tok/s"], row["bound_tok/s"]


class LlamaSide:
    def __init__(self, model, threads, vocab):
        from llama_cpp import Llama

        self.vocab = vocab
        self.llm = Llama(model_path=str(model), n_ctx=512, n_batch=512, n_ubatch=512, n_threads=threads,
                         n_threads_batch=threads, verbose=False)
        self.run()  # untimed first pass: the weights are read in from the file

    def next_id(self):
        # The last position's logits, read from the context: the binding's
        # own score table is only filled when every position keeps logits.
        logits = np.ctypeslib.as_array(self.llm._ctx.get_logits(), shape=(self.llm.n_vocab(),))
        return int(np.argmax(logits))

    def run(self):
        llm = self.llm
        llm.reset()
        t0 = time.perf_counter()
        llm.eval(prompt_ids(self.vocab))
        nxt = self.next_id()
        t1 = time.perf_counter()
        for _ in range(STEPS):
            llm.eval([nxt])
            nxt = self.next_id()
        t2 = time.perf_counter()
        return CONTEXT / (t1 - t0), STEPS / (t2 - t1)


# --------------------------------------------------------------------------
# Replies

def zelv_replies(bench, model, ids, steps, threads, work):
    """ZELV's logits of the last prompt position and top five (id, logit) of
    each greedy step, from the BM_FileReplies row."""
    ids_file, out = work / "prompt_ids.txt", work / "replies.json"
    ids_file.write_text(" ".join(map(str, ids)))
    env = dict(os.environ, ZELV_BENCH_GGUF=str(model), ZELV_BENCH_THREADS=str(threads),
               ZELV_BENCH_PROMPT_IDS=str(ids_file), ZELV_BENCH_STEPS=str(steps), ZELV_BENCH_REPLIES=str(out))
    row = json.loads(subprocess.run([bench, "--benchmark_filter=^BM_FileReplies", "--benchmark_format=json"],
                                    env=env, capture_output=True, text=True, check=True).stdout)["benchmarks"][0]
    if row.get("error_occurred"):
        sys.exit(f"{model}: {row['error_message']}")
    got = json.loads(out.read_text())
    return np.array(got["prompt_logits"], dtype=np.float64), got["steps"]


def llama_replies(model, ids, steps, threads):
    """The same from llama.cpp, its cache in f32 as ZELV's."""
    from llama_cpp import GGML_TYPE_F32, Llama

    llm = Llama(model_path=str(model), n_ctx=len(ids) + steps, n_batch=512, n_ubatch=512, n_threads=threads,
                n_threads_batch=threads, type_k=GGML_TYPE_F32, type_v=GGML_TYPE_F32, flash_attn=False, verbose=False)
    llm.eval(ids)
    first, out = None, []
    for s in range(steps):
        logits = np.ctypeslib.as_array(llm._ctx.get_logits(), shape=(llm.n_vocab(),)).astype(np.float64)
        if first is None:
            first = logits
        order = np.argsort(-logits, kind="stable")[:5]
        out.append([[int(i), float(logits[i])] for i in order])
        if s + 1 < steps:
            llm.eval([int(order[0])])
    return first, out


def replies(args, folder):
    steps, threads = args.steps, int(args.threads.split(",")[0])
    print("| shape | file | prompt ids | agreeing steps | largest logit difference, last prompt position (spread) "
          "| first divergence: ZELV top two, margin | llama.cpp top two, margin |")
    print("|---|---|---|---|---|---|---|")
    for shape in args.shapes.split(","):
        for mix in args.formats.split(","):
            model = model_file(folder, shape, mix)
            vocab = dims(shape)[7]
            for n in (int(x) for x in args.lengths.split(",")):
                ids = [int(i) for i in np.random.default_rng(n).integers(4, vocab, n)]
                zf, zs = zelv_replies(args.bench, model, ids, steps, threads, folder)
                lf, ls = llama_replies(model, ids, steps, threads)
                agree = next((s for s in range(steps) if zs[s][0][0] != ls[s][0][0]), steps)
                top2 = lambda side: (f"{side[0][0]} {side[0][1]:.4f}, {side[1][0]} {side[1][1]:.4f}; "  # noqa: E731
                                     f"{side[0][1] - side[1][1]:.4g}")
                div = (top2(zs[agree]), top2(ls[agree])) if agree < steps else ("none", "none")
                print(f"| {shape} | {mix} | {n} | {agree}/{steps} | {np.abs(zf - lf).max():.3g} ({lf.std():.3g}) "
                      f"| {div[0]} | {div[1]} |", flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", required=True, help="zelv_chat_bench executable")
    ap.add_argument("--models", required=True, help="folder of the GGUF files (written when missing)")
    ap.add_argument("--threads", default="1,4", help="--replies: the first only")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--formats", help="default q4_k_m,q8_0; --replies: f32,q8_0")
    ap.add_argument("--shapes", help="of: " + ", ".join([*SHAPES, *SMALL]) +
                    "; default qwen3-1.7b, --replies: the small ones")
    ap.add_argument("--replies", action="store_true", help="compare greedy replies instead of speed")
    ap.add_argument("--lengths", default="100,1500,5000", help="--replies: prompt lengths in ids")
    ap.add_argument("--steps", type=int, default=32, help="--replies: greedy steps after each prompt")
    args = ap.parse_args()
    folder = Path(args.models)
    folder.mkdir(parents=True, exist_ok=True)
    args.formats = args.formats or ("f32,q8_0" if args.replies else "q4_k_m,q8_0")
    args.shapes = args.shapes or (",".join(SMALL) if args.replies else "qwen3-1.7b")
    for shape in args.shapes.split(","):
        if shape not in SHAPES and shape not in SMALL:
            sys.exit(f"unknown shape {shape!r}; known: {', '.join([*SHAPES, *SMALL])}")
        for mix in args.formats.split(","):
            if mix not in (("f32", "q8_0") if shape in SMALL else ("q4_k_m", "q8_0")):
                sys.exit(f"format {mix!r}: q4_k_m and q8_0 for the published shapes, f32 and q8_0 for the small ones")
    if args.replies:
        if args.steps < 1:
            sys.exit("--steps: at least 1")
        return replies(args, folder)
    cores = sorted(os.sched_getaffinity(0))
    print(f"cores {cores[0]}-{cores[-1]} ({len(cores)}), {args.rounds} rounds, prompt {CONTEXT} ids, {STEPS} steps",
          flush=True)
    rows = []
    for shape in args.shapes.split(","):
        for mix in args.formats.split(","):
            model = model_file(folder, shape, mix)
            for threads in (int(t) for t in args.threads.split(",")):
                llama = LlamaSide(model, threads, dims(shape)[7])
                z, l = [], []
                for _ in range(args.rounds):
                    z.append(zelv_run(args.bench, model, threads))
                    l.append(llama.run())
                del llama
                med = lambda runs, i: statistics.median(r[i] for r in runs)  # noqa: E731
                row = (shape, mix, threads, med(z, 0), med(l, 0), med(z, 1), med(l, 1), med(z, 2))
                rows.append(row)
                print(f"{shape} {mix} t{threads}: prompt {row[3]:.1f} vs {row[4]:.1f} tok/s, "
                      f"decode {row[5]:.2f} vs {row[6]:.2f} tok/s (bound {row[7]:.2f})", flush=True)
    print()
    print("| shape | file | threads | prompt ZELV | prompt llama.cpp | ratio | decode ZELV | decode llama.cpp | ratio "
          "| bound | ZELV of bound | llama.cpp of bound |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for shape, mix, t, zp, lp, zd, ld, bound in rows:
        print(f"| {shape} | {mix} | {t} | {zp:.1f} | {lp:.1f} | {zp / lp:.2f} | {zd:.2f} | {ld:.2f} | {zd / ld:.2f} "
              f"| {bound:.2f} | {zd / bound:.2f} | {ld / bound:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
