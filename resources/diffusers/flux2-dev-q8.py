#!/usr/bin/env python3
"""ZELV pipeline script for zelv-labs/flux2-dev-fp8-aotorch."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelv_pipeline  # noqa: E402

if __name__ == "__main__":
    zelv_pipeline.main("zelv-labs/flux2-dev-fp8-aotorch", "Flux2Pipeline", "bfloat16")
