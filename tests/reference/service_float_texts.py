#!/usr/bin/python3
"""Texts of 32-bit floats as the service records write them.

For each input number: the nearest float32 (numpy), written as numpy's
shortest text for it, with ".0" added to an integral value; a value that is
not finite is written as null. Writes
tests/fixtures/service_client/float_texts.json.
"""
import json
import math
import os

import numpy as np

INPUTS = ["600", "12.3456789", "1e39", "-1e39", "0.1", "1.5", "0", "-2.25", "123456789", "0.8"]

out = []
for text in INPUTS:
    with np.errstate(over="ignore"):
        f = np.float32(float(text))
    if not math.isfinite(float(f)):
        written = "null"
    else:
        written = str(f)
        if "." not in written and "e" not in written:
            written += ".0"
    out.append({"input": text, "written": written})

path = os.path.join(os.path.dirname(__file__), "..", "fixtures", "service_client", "float_texts.json")
with open(path, "w") as fh:
    json.dump(out, fh, indent=1)
    fh.write("\n")
