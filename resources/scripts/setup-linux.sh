#!/usr/bin/env bash
# Creates ZELV's Python environment ".venv" in the current folder (the
# application folder) with the packages the pipeline scripts use. Stops at the
# first failure; ZELV removes a half-made environment and tries again later.
set -euo pipefail

python3 -m venv .venv
.venv/bin/python3 -m pip install --upgrade "pip==24.3.1"
.venv/bin/python3 -m pip install \
  "torch==2.5.1" \
  "diffusers==0.32.2" \
  "transformers==4.48.1" \
  "accelerate==1.3.0" \
  "safetensors==0.5.2" \
  "peft==0.14.0" \
  "gguf==0.14.0" \
  "bitsandbytes==0.45.1" \
  "imageio==2.37.0" \
  "imageio-ffmpeg==0.6.0" \
  "pillow==11.1.0"
