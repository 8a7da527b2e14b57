#!/usr/bin/env bash
# Creates ZELV's Python environment ".venv" in the current folder (the
# application folder) with the packages the pipeline scripts use.
#
# The environment is built under a temporary name beside it and renamed to
# ".venv" only when every package is installed, so a failed or interrupted
# set-up never leaves a half-made ".venv" that would pass for a finished one.
# Packages are installed one at a time in the order below; on a failure the
# last line on standard error is
#   Could not install <name>==<version>: <pip's exit status>
# and the exit status is 1. ZELV shows that line with the render's error.
#
# The pins are the newest releases that export every pipeline class the
# scripts in resources/diffusers name (tests/engines/diffusers checks them
# against the class list of the pinned diffusers wheel).
set -uo pipefail

packages=(
  "torch==2.16.0"
  "diffusers==0.43.0"
  "transformers==5.27.1"
  "huggingface-hub==2.8.0"
  "accelerate==1.16.0"
  "safetensors==0.8.0"
  "peft==0.22.0"
  "gguf==0.19.0"
  "bitsandbytes==0.50.2"
  "imageio==2.38.2"
  "imageio-ffmpeg==0.8.2"
  "pillow==13.0.0"
)
pip_version="26.3.1"

if [ -e .venv ]; then
  echo "ZELV's Python environment .venv already exists" >&2
  exit 0
fi
work=$(mktemp -d ".venv.partial.XXXXXX") || { echo "Could not create a folder for the Python environment in $PWD" >&2; exit 1; }
cleanup() { rm -rf -- "$work"; }
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

python=${ZELV_SETUP_PYTHON:-python3}
if ! "$python" -m venv "$work/env"; then
  echo "Could not install the Python environment: $python -m venv failed (Debian: apt-get install python3-venv)" >&2
  exit 1
fi
install() {
  local what=$1
  "$work/env/bin/python3" -m pip install --disable-pip-version-check --no-input "$what"
  local status=$?
  if [ $status -ne 0 ]; then
    echo "Could not install $what: pip exit status $status" >&2
    exit 1
  fi
}
install "pip==$pip_version"
for p in "${packages[@]}"; do
  install "$p"
done
if ! mv -T -- "$work/env" .venv; then
  echo "Could not install the Python environment: cannot rename it to $PWD/.venv" >&2
  exit 1
fi
echo "ZELV's Python environment is ready: $PWD/.venv"
