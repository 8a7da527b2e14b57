#!/usr/bin/env python3
"""ZELV pipeline script for Qwen/Qwen-Image-2512."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelv_pipeline  # noqa: E402

if __name__ == "__main__":
    zelv_pipeline.main("Qwen/Qwen-Image-2512", "QwenImagePipeline", "bfloat16")
