#!/usr/bin/env bash
# Creates ZELV's Python environment ".venv" in the current folder (the
# application folder) with the packages the pipeline scripts use. Stops at the
# first failure; ZELV removes a half-made environment and tries again later.
set -euo pipefail

# A failure removes the half-made environment, also when the script is run by
# hand, and names the package that pip could not install (from pip's log).
pip_log=$(mktemp)
export PIP_LOG=$pip_log
[ -e .venv ] && venv_existed=1 || venv_existed=0
on_exit() {
  local rc=$? what
  if [ "$rc" -ne 0 ]; then
    what=$(sed -n -e 's/.*No matching distribution found for \([^ ]*\).*/\1/p' \
                  -e 's/.*Failed building wheel for \([^ ]*\).*/\1/p' "$pip_log" | head -n 1)
    [ -n "$what" ] || what=$(sed -n 's/.*Collecting \([^ ]*\).*/\1/p' "$pip_log" | tail -n 1)
    if [ ! -x .venv/bin/python3 ]; then
      echo "setup-linux.sh: python3 could not make the environment (Debian: apt-get install python3-venv)" >&2
    elif [ -n "$what" ]; then
      echo "setup-linux.sh: installing $what failed (pip's error is above)" >&2
    else
      echo "setup-linux.sh: the set-up failed (exit $rc; pip's error is above)" >&2
    fi
    [ "$venv_existed" = 1 ] || rm -rf .venv
  fi
  rm -f "$pip_log"
  exit "$rc"
}
trap on_exit EXIT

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
