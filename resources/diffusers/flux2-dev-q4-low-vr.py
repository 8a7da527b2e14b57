#!/usr/bin/env python3
"""ZELV pipeline script for diffusers/FLUX.2-dev-bnb-4bit-low-vr."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelv_pipeline  # noqa: E402

if __name__ == "__main__":
    zelv_pipeline.main("diffusers/FLUX.2-dev-bnb-4bit-low-vr", "Flux2Pipeline", "bfloat16")
