#!/usr/bin/python3
"""Reference resolutions of relative references against ComfyUI addresses,
made with Python's urllib.parse.urljoin; written to
tests/fixtures/engines/comfy_urljoin.json as [base, reference, result]."""
import json
import sys
from urllib.parse import urljoin

BASES = [
    "http://127.0.0.1:8188",
    "http://127.0.0.1:8188/",
    "https://localhost:8188",
    "http://host/comfy",
    "http://host/comfy/",
    "http://host:9000/a/b/c",
    "http://host/a/b/?q=1#frag",
    "https://user@host:443/x/y",
    "http://[::1]:8188/deep/er/",
    "ws://host/p/q",
]
REFERENCES = ["ws", "prompt", "view", "history/abc", "/queue", "./free", "../interrupt", "../../up",
              "../../../../top", "g/./h/../i", "?x=1", "#f", "//other:1/z", "https://elsewhere/w", "g?y#s", "."]
# The empty reference is left out: urljoin keeps the base's fragment there,
# where RFC 3986 drops it.

rows = [[b, r, urljoin(b, r)] for b in BASES for r in REFERENCES]
out = sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/engines/comfy_urljoin.json"
with open(out, "w") as f:
    json.dump(rows, f, indent=0)
    f.write("\n")
