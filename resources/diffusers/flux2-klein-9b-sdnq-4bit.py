#!/usr/bin/env python3
"""ZELV pipeline script for zelv-sdnq/FLUX.2-klein-9B-SDNQ-4bit-dynamic-svd-r32."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelv_pipeline  # noqa: E402

if __name__ == "__main__":
    zelv_pipeline.main("zelv-sdnq/FLUX.2-klein-9B-SDNQ-4bit-dynamic-svd-r32", "Flux2Pipeline", "bfloat16")
