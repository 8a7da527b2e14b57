#!/usr/bin/python3
"""Writes small tokenizer.json files for the tokenizer tests.

Each file has the component structure of a real tokenizer family, with a
vocabulary and merges learned here from a small corpus (plain pair-counting
BPE), so no test needs a full-size file:

  clip.tokenizer.json   CLIP text encoders: NFC, whitespace runs to one space,
                        lowercase; CLIP's split pattern; byte-level; BPE with
                        "</w>" ending each word; merges as "a b" strings;
                        start/end markers around the text.
  qwen.tokenizer.json   Qwen 2/3 chat models: NFC; the Qwen split pattern;
                        byte-level; merges as ["a", "b"] lists; chat markers
                        and a non-special "<think>".
  gemma.tokenizer.json  Gemma 3: spaces replaced by U+2581; BPE over
                        characters with byte fallback and fused unknowns;
                        "<bos>" before the text; Replace/ByteFallback/Fuse
                        decoding.
  unigram.tokenizer.json  the T5 file with NFKC in place of the character map
                        (for the npm reference).
  roberta.tokenizer.json  GPT-2/RoBERTa: ByteLevel with its regex and prefix
                        space, "<s>"/"</s>" markers, a "<mask>" with lstrip.
  llama.tokenizer.json  the Gemma vocabulary behind Metaspace ("first") and a
                        Strip decoder, as Llama-style files have it.
  t5.tokenizer.json     T5: Unigram pieces and scores trained by Debian's
                        sentencepiece (spm_train, nmt_nfkc), with its
                        precompiled character map; WhitespaceSplit, Metaspace
                        and "$A </s>". Written only when spm_train is present.

The expected ids come from tests/reference/tokenizer_ids.mjs (npm) and, for
T5, from spm_encode (written here to t5_expected.json).

Run: /usr/bin/python3 tests/reference/tokenizer_fixtures.py   (writes tests/fixtures/tokenizer/),
then tests/reference/tokenizer_ids.mjs as it says.
"""
import base64
import collections
import json
import os
import re
import shutil
import subprocess
import tempfile
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fixtures", "tokenizer")

CORPUS = """\
a photo of a cat sitting on a red chair in the garden
a photograph of an astronaut riding a horse on mars, highly detailed
portrait of a woman with long hair, oil painting, trending on artstation
the quick brown fox jumps over the lazy dog near the river bank
don't stop believing, it's the rock and roll we'll always love; they're here, I've seen it
in 1984 there were 12345 cats and 3.14159 dogs in 2024
a beautiful landscape with mountains, lakes and a sunset over the sea
cinematic lighting, ultra realistic, 8k, sharp focus, depth of field
café crème brûlée naïve résumé über straße
hello world, how are you today? I am fine, thank you very much!
the cat and the dog are friends; the horse and the rider are tired
東京の夜景 北京 上海 こんにちは 世界
you are a helpful assistant. answer the question briefly and clearly.
write a short poem about the sea and the stars at night
"""


def byte_level_chars():
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    table, extra = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return [table[b] for b in range(256)]


BYTES = byte_level_chars()


def to_byte_level(text):
    return "".join(BYTES[b] for b in text.encode("utf-8"))


def learn_merges(words, count):
    """words: Counter of tuples of symbols. Returns the merge list in order."""
    words = {tuple(w): n for w, n in words.items()}
    merges = []
    for _ in range(count):
        pairs = collections.Counter()
        for w, n in words.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] += n
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], [-ord(c) for c in kv[0][0] + kv[0][1]]))[0]
        if pairs[best] < 2:
            break
        merges.append(best)
        merged = {}
        for w, n in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and (w[i], w[i + 1]) == best:
                    out.append(w[i] + w[i + 1])
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + n
        words = merged
    return merges


def added(id_, content, special=True, normalized=False):
    return {"id": id_, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
            "normalized": normalized, "special": special}


def clip():
    words = collections.Counter()
    for line in CORPUS.splitlines():
        text = re.sub(r"\s+", " ", unicodedata.normalize("NFC", line)).lower()
        for w in re.findall(r"'s|'t|'re|'ve|'m|'ll|'d|[^\W\d_]+|\d|[^\s\w]+", text):
            sym = list(to_byte_level(w))
            sym[-1] += "</w>"
            words[tuple(sym)] += 1
    merges = learn_merges(words, 300)
    vocab = {}
    for c in BYTES:
        vocab[c] = len(vocab)
    for c in BYTES:
        vocab[c + "</w>"] = len(vocab)
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    start, end = len(vocab), len(vocab) + 1
    vocab["<|startoftext|>"] = start
    vocab["<|endoftext|>"] = end
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [added(start, "<|startoftext|>", normalized=True), added(end, "<|endoftext|>")],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFC"},
            {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "},
            {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": "<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"},
             "behavior": "Removed", "invert": True},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
        "post_processor": {"type": "RobertaProcessing", "sep": ["<|endoftext|>", end], "cls": ["<|startoftext|>", start],
                           "trim_offsets": False, "add_prefix_space": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<|endoftext|>", "continuing_subword_prefix": "",
                  "end_of_word_suffix": "</w>", "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }


QWEN_SPLIT = "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"


def qwen():
    words = collections.Counter()
    for line in CORPUS.splitlines(keepends=True):
        text = unicodedata.normalize("NFC", line)
        for w in re.findall(r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\w]?[^\W\d_]+|\d| ?[^\s\w]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+", text):
            words[tuple(to_byte_level(w))] += 1
    merges = learn_merges(words, 300)
    vocab = {}
    for c in BYTES:
        vocab[c] = len(vocab)
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    n = len(vocab)
    specials = [added(n, "<|endoftext|>"), added(n + 1, "<|im_start|>"), added(n + 2, "<|im_end|>"),
                added(n + 3, "<think>", special=False), added(n + 4, "</think>", special=False)]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": specials,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": QWEN_SPLIT}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": [[a, b] for a, b in merges]},
    }


def gemma():
    words = collections.Counter()
    chars = set()
    for line in CORPUS.splitlines():
        text = line.replace(" ", "\u2581")
        chars.update(text)
        words[tuple(text)] += 1
    merges = learn_merges(words, 300)
    vocab = {"<pad>": 0, "<eos>": 1, "<bos>": 2, "<unk>": 3}
    for b in range(256):
        vocab["<0x%02X>" % b] = len(vocab)
    for c in sorted(chars):
        vocab.setdefault(c, len(vocab))
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    n = len(vocab)
    vocab["<start_of_turn>"] = n
    vocab["<end_of_turn>"] = n + 1
    toks = [added(0, "<pad>"), added(1, "<eos>"), added(2, "<bos>"), added(3, "<unk>"),
            added(n, "<start_of_turn>"), added(n + 1, "<end_of_turn>")]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": toks,
        "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
        "pre_tokenizer": None,
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<bos>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
                           "pair": [{"SpecialToken": {"id": "<bos>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                                    {"SpecialToken": {"id": "<bos>", "type_id": 1}}, {"Sequence": {"id": "B", "type_id": 1}}],
                           "special_tokens": {"<bos>": {"id": "<bos>", "ids": [2], "tokens": ["<bos>"]}}},
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
            {"type": "ByteFallback"}, {"type": "Fuse"}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }


def roberta():
    """GPT-2 style: ByteLevel with its own regex and a prefix space, markers
    "<s>" and "</s>", and a "<mask>" that takes the space before it."""
    words = collections.Counter()
    for line in CORPUS.splitlines():
        for w in re.findall(r"'s|'t|'re|'ve|'m|'ll|'d| ?[^\W\d_]+| ?\d+| ?[^\s\w]+|\s+(?!\S)|\s+", " " + line):
            words[tuple(to_byte_level(w))] += 1
    merges = learn_merges(words, 250)
    vocab = {"<s>": 0, "<pad>": 1, "</s>": 2, "<unk>": 3}
    for c in BYTES:
        vocab[c] = len(vocab)
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    mask = len(vocab)
    vocab["<mask>"] = mask
    toks = [added(0, "<s>"), added(1, "<pad>"), added(2, "</s>"), added(3, "<unk>"),
            dict(added(mask, "<mask>"), lstrip=True)]
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": toks,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0],
                           "trim_offsets": True, "add_prefix_space": True},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }


def llama():
    """Llama/Mistral style: Metaspace with the marker prepended to the first
    piece only, byte fallback, Strip in the decoder."""
    base = gemma()
    base["normalizer"] = None
    base["pre_tokenizer"] = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": False}
    base["decoder"] = {"type": "Sequence", "decoders": [
        {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
        {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]}
    return base


# ---------------------------------------------------------------------------
# T5 (Unigram), trained and checked by sentencepiece.

T5_TEXTS = [
    "a photo of a cat",
    "A Photo Of An Astronaut Riding A Horse",
    "  leading and   inner   spaces  ",
    "ｆｕｌｌ ｗｉｄｔｈ ＡＢＣ １２３",
    "the ﬁne ﬂower ﬃ",
    "non\u00a0breaking\u00a0space",
    "cafe\u0301 e\u0301te\u0301 and caf\u00e9",
    "control\u0007char and tab\there",
    "unknown 🐱 and 東京 symbols",
    "",
    "   ",
    "ⅷ ① ㎏ ¼",
    "price: 3.14159 or 12345!",
    "x\u0301\u0302\u0303 stacked marks",
]

# Inputs where the grapheme rule gives other text than sentencepiece: a
# cluster shorter than 6 bytes whose leading characters have a mapping is
# replaced whole, so the marks after them go. The second text is the input
# with that rule applied by hand; its ids are the expectation, and the
# sentencepiece ids of the input are kept to show the difference.
T5_GRAPHEME_TEXTS = [
    ("\ufb01\u0301 x", "fi x"),
    ("\ufb01\u0308ne", "fine"),
    ("\uff46\u0301", "f"),
    ("e\u0301\u0301", "\u00e9"),
]


def t5_random_texts(count):
    """Seeded random texts of words, digits, spaces, full-width and
    compatibility forms, accents, CJK and emoji (no newlines: spm_encode reads
    lines)."""
    import random
    rng = random.Random(7)
    pieces = ["the", "cat", "Photo", "ASTRONAUT", "sea", "qq", "a", "'s", "n't", "12", "3.14", " ", " ", "  ",
              "   ", "\t", "\u00a0", "\u3000", ",", ".", "!", "-", "_", "\u2581", "caf\u00e9", "cafe\u0301",
              "\u00c9", "\u00df", "\ufb01", "\uff21\uff42", "\uff11", "\u2460", "\u00bd", "\u6771\u4eac",
              "\U0001F431", "\U0001F44D\U0001F3FD", "\u0007", "\u00ad", "\u200b"]
    return ["".join(rng.choice(pieces) for _ in range(rng.randint(1, 12))) for _ in range(count)]


def t5():
    spm_train = shutil.which("spm_train")
    spm_encode = shutil.which("spm_encode")
    if not spm_train or not spm_encode:
        print("spm_train not found: t5.tokenizer.json not written")
        return None, None
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "corpus.txt")
        with open(corpus, "w", encoding="utf-8") as f:
            f.write(CORPUS)
            f.write("the ﬁne ﬂower, ｆｕｌｌ width, café, ① ¼\n")
        prefix = os.path.join(tmp, "t5")
        subprocess.run([spm_train, "--input=" + corpus, "--model_prefix=" + prefix, "--vocab_size=220",
                        "--model_type=unigram", "--normalization_rule_name=nmt_nfkc", "--character_coverage=1.0",
                        "--pad_id=0", "--eos_id=1", "--unk_id=2", "--bos_id=-1", "--hard_vocab_limit=false",
                        "--minloglevel=2"],
                       check=True, capture_output=True)
        pieces = []
        with open(prefix + ".vocab", encoding="utf-8") as f:
            for line in f:
                piece, score = line.rstrip("\n").split("\t")
                pieces.append([piece, float(score)])
        charsmap = read_charsmap(prefix + ".model")
        def encode(texts):
            inputs = os.path.join(tmp, "inputs.txt")
            with open(inputs, "w", encoding="utf-8") as f:
                f.write("\n".join(texts) + "\n")
            out = subprocess.run([spm_encode, "--model=" + prefix + ".model", "--output_format=id", inputs],
                                 check=True, capture_output=True, text=True).stdout.split("\n")
            return [[int(i) for i in line.split()] + [1] for line in out[:len(texts)]]

        texts = T5_TEXTS + t5_random_texts(40)
        expected = [{"text": t, "ids": ids} for t, ids in zip(texts, encode(texts))]
        originals = encode([t for t, _ in T5_GRAPHEME_TEXTS])
        by_rule = encode([r for _, r in T5_GRAPHEME_TEXTS])
        for (t, _), spm_ids, ids in zip(T5_GRAPHEME_TEXTS, originals, by_rule):
            assert spm_ids != ids
            expected.append({"text": t, "ids": ids, "grapheme_rule_differs": True, "sentencepiece_ids": spm_ids})
    tok = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [added(0, "<pad>"), added(1, "</s>"), added(2, "<unk>")],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode("ascii")},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"},
            {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}]},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}},
                                    {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 2, "vocab": pieces, "byte_fallback": False},
    }
    return tok, expected


def read_charsmap(model_path):
    """The precompiled_charsmap bytes of a sentencepiece model file: field 3
    (the normalizer settings), its field 2 (precompiled_charsmap), read with a minimal
    protobuf walker."""
    data = open(model_path, "rb").read()

    def varint(buf, i):
        shift = value = 0
        while True:
            b = buf[i]
            i += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return value, i

    def fields(buf):
        i = 0
        while i < len(buf):
            key, i = varint(buf, i)
            num, wire = key >> 3, key & 7
            if wire == 0:
                value, i = varint(buf, i)
            elif wire == 1:
                value, i = buf[i:i + 8], i + 8
            elif wire == 2:
                n, i = varint(buf, i)
                value, i = buf[i:i + n], i + n
            elif wire == 5:
                value, i = buf[i:i + 4], i + 4
            else:
                raise ValueError("unsupported wire type")
            yield num, value

    for num, value in fields(data):
        if num == 3:
            for n2, v2 in fields(value):
                if n2 == 2:
                    return bytes(v2)
    raise ValueError("no precompiled charsmap")


def write(name, obj, indent=1):
    with open(os.path.join(OUT, name), "w", encoding="utf-8") as f:
        json.dump(obj, f, ensure_ascii=False, indent=indent)
        f.write("\n")


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    write("clip.tokenizer.json", clip())
    write("qwen.tokenizer.json", qwen())
    write("gemma.tokenizer.json", gemma())
    write("roberta.tokenizer.json", roberta())
    write("llama.tokenizer.json", llama())
    tok, expected = t5()
    if tok:
        write("t5.tokenizer.json", tok)
        # The same Unigram model behind NFKC instead of the character map, for
        # the npm reference, which checks Viterbi, Metaspace and the template.
        plain = json.loads(json.dumps(tok))
        plain["normalizer"]["normalizers"][0] = {"type": "NFKC"}
        write("unigram.tokenizer.json", plain)
        write("t5_expected.json", expected, indent=None)
