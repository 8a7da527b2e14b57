#!/usr/bin/env python3
"""ZELV pipeline script for zelv-quant/minimax_h3_image_sdnq_dynamic_4bit."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelv_pipeline  # noqa: E402

if __name__ == "__main__":
    zelv_pipeline.main("zelv-quant/minimax_h3_image_sdnq_dynamic_4bit", "DiffusionPipeline", "bfloat16")
