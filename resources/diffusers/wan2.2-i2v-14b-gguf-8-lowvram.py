#!/usr/bin/env python3
"""ZELV pipeline script for QuantStack/Wan2.2-I2V-A14B-GGUF-Q8-LOWVRAM."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelv_pipeline  # noqa: E402

if __name__ == "__main__":
    zelv_pipeline.main("QuantStack/Wan2.2-I2V-A14B-GGUF-Q8-LOWVRAM", "WanImageToVideoPipeline", "bfloat16")
