#!/usr/bin/env python3
"""ZELV pipeline script for zelv-quant/Qwen_Image_2_1_sdnq_dynamic_8bit."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelv_pipeline  # noqa: E402

if __name__ == "__main__":
    zelv_pipeline.main("zelv-quant/Qwen_Image_2_1_sdnq_dynamic_8bit", "QwenImagePipeline", "bfloat16")
