#!/usr/bin/env python3
"""Reference numbers for the MMDiT from the published library: diffusers'
SD3Transformer2DModel with a tiny random config shaped like SD3.5 Medium
(q/k RMS norms in every attention, the last block's context side included;
one dual-attention block), on weights stored in the checkpoint naming our
loader reads.

Run in the pinned environment (tests/reference/setup-venv):
    tests/reference/.venv-reference/bin/python tests/reference/sd3_mmdit_diffusers.py
Writes tests/fixtures/nets/sd3/diffusers/ (a folder of its own, which
sd3_nets.py leaves alone): mmdit.safetensors, the weights (f16 values,
checkpoint names), the inputs x, t, y, ctx and the model's f32 output "out"
as .npy files.

The checkpoint-named weights are turned into the model's own names by
diffusers' own single-file converter and loaded strictly, so every stored
tensor is one the published model uses. The one change to the model: the
sinusoidal timestep vector is rounded to f16 (a forward hook), as our model
rounds it. The script checks that the model applies the last block's
context q/k norms and prints how far the output moves without them.
"""
import os
import sys

import numpy as np
import torch
from diffusers import SD3Transformer2DModel
from diffusers.loaders.single_file_utils import convert_sd3_transformer_checkpoint_to_diffusers

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sd3_nets_lib import mmdit_names  # noqa: E402
from sdxl_nets_lib import write_safetensors  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "nets", "sd3", "diffusers")

# depth 3 (heads = depth), head width 8, hidden 24; block 0 is an MMDiT-X block
DEPTH, HEAD, CIN, P, M, X, A, F = 3, 8, 4, 2, 8, 20, 16, 256
H = DEPTH * HEAD
CONFIG = dict(sample_size=M, patch_size=P, in_channels=CIN, num_layers=DEPTH, attention_head_dim=HEAD,
              num_attention_heads=DEPTH, joint_attention_dim=X, caption_projection_dim=H,
              pooled_projection_dim=A, out_channels=CIN, pos_embed_max_size=M, dual_attention_layers=(0,),
              qk_norm="rms_norm")

torch.manual_seed(20261219)
torch.set_num_threads(1)


def value(name, shape):
    if name == "pos_embed":
        v = 0.5 * torch.randn(*shape)
    elif ".ln_" in name:
        # the last block's context norms spread wider: leaving them out shows plainly
        v = 1.0 + (0.5 if f"joint_blocks.{DEPTH - 1}.context_block" in name else 0.1) * torch.randn(*shape)
    elif len(shape) >= 2:
        v = torch.randn(*shape) / np.sqrt(np.prod(shape[1:]))
    else:
        v = 0.1 * torch.randn(*shape)
    return v.half()


names = mmdit_names(DEPTH, M, CONFIG["dual_attention_layers"], C=CIN, p=P, head=HEAD, A=A, X=X, F=F)
ckpt = {k: value(k, s) for k, s in names}
os.makedirs(ROOT, exist_ok=True)
size = write_safetensors(os.path.join(ROOT, "mmdit.safetensors"), ckpt)
assert size <= 1 << 20, size

model = SD3Transformer2DModel(**CONFIG).float().eval()
source = {k: v.float() for k, v in ckpt.items()}
converted = convert_sd3_transformer_checkpoint_to_diffusers(source)
# the converter takes every stored tensor, and the model holds no parameter besides them
assert not source, sorted(source)
model.load_state_dict(converted, strict=True)
model.time_text_embed.time_proj.register_forward_hook(lambda mod, args, out: out.half().float())

last_attn = model.transformer_blocks[-1].attn
assert last_attn.context_pre_only and last_attn.to_add_out is None
last_ln_k = ckpt[f"joint_blocks.{DEPTH - 1}.context_block.attn.ln_k.weight"]
assert torch.equal(last_attn.norm_added_k.weight, last_ln_k.float())

x = torch.randn(2, CIN, 6, 4)  # 3 x 2 patches, cropped off the grid's centre line
t = torch.tensor([750.0, 300.0])
y = torch.randn(2, A)
ctx = torch.randn(2, 5, X)
with torch.no_grad():
    out = model(hidden_states=x, encoder_hidden_states=ctx, pooled_projections=y, timestep=t).sample
    # the same model without the last block's context q/k norms
    kept = last_attn.norm_added_q, last_attn.norm_added_k
    last_attn.norm_added_q = last_attn.norm_added_k = None
    bare = model(hidden_states=x, encoder_hidden_states=ctx, pooled_projections=y, timestep=t).sample
    last_attn.norm_added_q, last_attn.norm_added_k = kept
    again = model(hidden_states=x, encoder_hidden_states=ctx, pooled_projections=y, timestep=t).sample
assert torch.equal(out, again)
moved = (out - bare).abs().max().item()
assert moved > 1e-2, moved
print(f"output max |value| {out.abs().max().item():.4g}; without the last block's context q/k norms it moves by "
      f"up to {moved:.4g}")

for k, v in (("x", x), ("t", t), ("y", y), ("ctx", ctx), ("out", out)):
    np.save(os.path.join(ROOT, k + ".npy"), v.numpy())
print("written", ROOT)
