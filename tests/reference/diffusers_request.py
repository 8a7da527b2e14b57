#!/usr/bin/python3
"""Reference for the diffusers bridge's request bytes.

Reads a render in its local JSON form (all keys, nulls for absent values,
times as RFC 3339 texts) on standard input and the loras folder as the first
argument; prints the request the bridge must write to a pipeline script:
{"render": wire render, "sampler_options": {...}} in compact form, keys in the
record's order, null values left out, times as whole seconds since 1970,
LoRA entries whose repo is exactly "LOCAL" pointing at the loras folder."""
import json
import sys
from datetime import datetime, timezone

SAMPLERS = {
    "EULER_A": (True, False, False, False),
    "EULER_EXP": (False, False, True, False),
    "EULER_BETA": (False, False, False, True),
    "EULER_A_EXP": (True, False, True, False),
    "EULER_BETA_A": (True, False, False, True),
    "EULER_BETA_EXP": (False, False, True, True),
    "EULER_BETA_A_EXP": (True, False, True, True),
}


def seconds(text):
    t = datetime.fromisoformat(text.replace("Z", "+00:00"))
    return int((t - datetime(1970, 1, 1, tzinfo=timezone.utc)).total_seconds() // 1)


def main():
    local = json.loads(sys.stdin.read())
    loras_dir = sys.argv[1]
    wire = {}
    for key, value in local.items():
        if value is None:
            continue
        if key in ("created", "started", "finished") and isinstance(value, str):
            value = seconds(value)
        if key == "loras":
            value = [dict(l, repo=loras_dir) if l.get("repo") == "LOCAL" else l for l in value]
        wire[key] = value
    flags = SAMPLERS.get(local.get("scheduler"), (False, False, False, False))
    options = dict(zip(("stochastic_sampling", "use_karras_sigmas", "use_exponential_sigmas", "use_beta_sigmas"), flags))
    sys.stdout.write(json.dumps({"render": wire, "sampler_options": options}, separators=(",", ":"), ensure_ascii=False))


main()
