#!/usr/bin/python3
"""Reference numbers for ZELV's noise schedulers, computed with numpy.

Run:  /usr/bin/python3 tests/reference/schedulers.py
Needs Debian's python3-numpy. Writes tests/fixtures/schedulers/schedules.json
(schedule arithmetic) and tests/fixtures/schedulers/loops.json (one full
denoising loop per case on a fixed analytic model with recorded noise).

The analytic model: model(x, t) = x * (0.5 + 0.4 cos(0.01 t)) + 0.05 sin(3 x).
Every Gaussian draw a scheduler asks for is taken from numpy's generator as a
standard normal array and recorded in the order asked ("noise"); the C++
test replays the same arrays as mean + std * z. Each loop follows the usual
calling order: latents = z0 * init_noise_sigma, then per timestep
scale_model_input, the model, step. NaN is written as null.
"""
import json
import math
import os

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "schedulers")
SHAPE = (1, 4, 4, 4)


def linspace(start, stop, n):
    # n values start + i * step, step computed once; the last value is not
    # forced to stop (unlike np.linspace).
    if n == 0:
        return np.zeros(0)
    if n == 1:
        return np.array([start], dtype=np.float64)
    step = (stop - start) / (n - 1)
    return start + np.arange(n, dtype=np.float64) * step


def betas_for_alpha_bar(n, cap):
    def alpha_bar(t):
        return math.cos((t + 0.008) / 1.008 * math.pi / 2) ** 2
    out = []
    for i in range(n):
        b = 1.0 - alpha_bar((i + 1) / n) / alpha_bar(i / n)
        out.append(cap if math.isnan(b) else min(b, cap))
    return np.array(out)


def betas(schedule, start, end, T):
    if schedule == "Linear":
        return linspace(start, end, T)
    if schedule == "ScaledLinear":
        v = linspace(math.sqrt(start), math.sqrt(end), T)
        return v * v
    return betas_for_alpha_bar(T, 0.999)


def alphas_cumprod(b):
    return np.cumprod(1.0 - b)


def timesteps(spacing, T, N, offset):
    r = T // N
    if spacing == "Leading":
        return [int(v) for v in (np.arange(N)[::-1] * r + offset)]
    if spacing == "Linspace":
        return [max(int(math.trunc(v)), 0) for v in linspace(0.0, T - 1.0, N)[::-1]]
    return [int(v) for v in (np.arange(T, 0, -r) - 1)]


def euler_sigmas(cfg, N):
    ts = timesteps(cfg["timestep_spacing"], cfg["train_timesteps"], N, cfg["steps_offset"])
    ac = alphas_cumprod(betas(cfg["beta_schedule"], cfg["beta_start"], cfg["beta_end"], cfg["train_timesteps"]))
    full = np.sqrt((1.0 - ac) / ac)
    sig = np.interp(np.array(ts, dtype=np.float64), np.arange(len(full), dtype=np.float64), full,
                    left=np.nan, right=np.nan)
    sig = np.concatenate([sig, [0.0]])
    mx = np.max(sig)
    init = mx if mx > 0 else 0.0
    if cfg["timestep_spacing"] == "Leading":
        init = math.sqrt(init * init + 1.0)
    return ts, sig, init


def model(x, t):
    return x * (0.5 + 0.4 * math.cos(t * 0.01)) + np.sin(x * 3.0) * 0.05


class Noise:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.draws = []

    def randn(self, shape, mean, std):
        z = self.rng.standard_normal(shape)
        self.draws.append(z)
        return z * std + mean


def channels_add_preserve_max_abs(base, addition):
    out = np.empty_like(base)
    for c in range(base.shape[1]):
        b = base[:, c:c + 1]
        peak_b = np.fmax(b.max(), abs(b.min()))
        s = addition[:, c:c + 1] + b
        peak_s = np.fmax(s.max(), abs(s.min()))
        out[:, c:c + 1] = b if peak_s == 0 else (s / peak_s) * peak_b
    return out


# --- schedulers, written from their step definitions --------------------------

class DDIM:
    def __init__(self, cfg, N):
        self.cfg = cfg
        self.T = cfg["train_timesteps"]
        self.r = self.T // N
        self.ts = timesteps(cfg["timestep_spacing"], self.T, N, cfg["steps_offset"])
        self.ac = alphas_cumprod(betas(cfg["beta_schedule"], cfg["beta_start"], cfg["beta_end"], self.T))
        self.init = 1.0

    def add_noise(self, x, n, t):
        t = t - 1 if t >= self.T else t
        a = self.ac[t]
        return x * math.sqrt(a) + n * math.sqrt(1.0 - a)

    def scale(self, x, t):
        return x

    def step(self, m, t, x, noise, state):
        t = t - 1 if t >= self.T else t
        p = t - self.r if t >= self.r else 0
        a, a_prev = self.ac[t], self.ac[p]
        b = 1.0 - a
        kind = self.cfg["prediction_type"]
        if kind == "Epsilon":
            x0 = (x - m * math.sqrt(b)) * (1.0 / math.sqrt(a))
            eps = m
        elif kind == "VPrediction":
            x0 = x * math.sqrt(a) - m * math.sqrt(b)
            eps = m * math.sqrt(a) + x * math.sqrt(b)
        else:
            x0 = m
            eps = (x - m * math.sqrt(a)) * (1.0 / math.sqrt(b))
        var = (1.0 - a / a_prev) * ((1.0 - a_prev) / b)
        sd = math.sqrt(var) * self.cfg["eta"]
        prev = x0 * math.sqrt(a_prev) + eps * math.sqrt(1.0 - a_prev - sd * sd)
        return prev + noise.randn(prev.shape, 0.0, sd)


class DDPM:
    def __init__(self, cfg, N):
        self.cfg = cfg
        self.T = cfg["train_timesteps"]
        n = min(N, self.T)
        self.r = self.T // n
        self.ts = [self.r * k for k in range(n - 1, -1, -1)]
        self.ac = alphas_cumprod(betas(cfg["beta_schedule"], cfg["beta_start"], cfg["beta_end"], self.T))
        self.init = 1.0

    def a_prev(self, t):
        p = t - self.r
        return self.ac[p] if p >= 0 else 1.0

    def variance(self, t):
        a, ap = self.ac[t], self.a_prev(t)
        beta_t = 1.0 - a / ap
        v = (1.0 - ap) / (1.0 - a) * beta_t
        kind = self.cfg["variance_type"]
        if kind == "FixedSmall":
            return max(v, 1e-20)
        if kind == "FixedSmallLog":
            return math.exp(0.5 * math.log(max(v, 1e-20)))
        if kind == "FixedLarge":
            return beta_t
        if kind == "Learned":
            return v
        raise ValueError(kind)

    def add_noise(self, x, n, t):
        a = self.ac[t]
        return x * math.sqrt(a) + n * math.sqrt(1.0 - a)

    def scale(self, x, t):
        return x

    def step(self, m, t, x, noise, state):
        a = self.ac[t]
        ap = self.a_prev(t)
        b = 1.0 - a
        kind = self.cfg["prediction_type"]
        if kind == "Epsilon":
            x0 = (x - m * math.sqrt(b)) / math.sqrt(a)
        elif kind == "VPrediction":
            x0 = x * math.sqrt(a) - m * math.sqrt(b)
        else:
            x0 = m
        if self.cfg["clip_sample"]:
            x0 = np.clip(x0, -1.0, 1.0)
        alpha_t = a / ap
        beta_t = 1.0 - alpha_t
        prev = x0 * (math.sqrt(ap) * beta_t / b) + x * (math.sqrt(alpha_t) * (1.0 - ap) / b)
        eta = self.cfg["eta"]
        if t > 0:
            g = noise.randn(m.shape, 0.0, min(eta + 1.0, 1.0))
            v = self.variance(t)
            k = v if self.cfg["variance_type"] == "FixedSmallLog" else math.sqrt(v)
            prev = prev + g * k
        if eta > 0:
            prev = prev + noise.randn(m.shape, 0.0, eta * self.variance(t))
        return prev


class EulerBase:
    def __init__(self, cfg, N):
        self.cfg = cfg
        self.ts, self.sig, self.init = euler_sigmas(cfg, N)

    def pos(self, t):
        return self.ts.index(t)

    def add_noise(self, x, n, t):
        return x + n * self.sig[self.pos(t)]

    def scale(self, x, t):
        s = self.sig[self.pos(t)]
        return x / math.sqrt(s * s + 1.0)

    def euler(self, m, t, x):
        i = self.pos(t)
        sf, st = self.sig[i], self.sig[i + 1]
        if self.cfg["prediction_type"] == "Epsilon":
            x0 = x - m * sf
        else:
            x0 = m * (-sf / math.sqrt(sf * sf + 1.0)) + x / (sf * sf + 1.0)
        up = math.sqrt((sf * sf - st * st) * (st * st) / (sf * sf))
        down = math.sqrt(st * st - up * up)
        d = (x - x0) / sf
        return sf, st, up, x + d * (down - sf)


class EulerAncestral(EulerBase):
    def step(self, m, t, x, noise, state):
        sf, st, up, y = self.euler(m, t, x)
        g = noise.randn(y.shape, 0.0, 1.0)
        return y + g * (self.cfg["eta"] * 0.1 + 1.0) * up


class ZelvSampler(EulerBase):
    def step(self, m, t, x, noise, state):
        sf, st, up, y = self.euler(m, t, x)
        y = y + noise.randn(y.shape, 0.0, 1.0) * up
        L, f, K = state["L"], state["f"], state["K"]
        if sf != 0 and f != 0 and st > 0 and L:
            dt = sf - state["s_prev"]
            terms = [(L[len(L) - k] - m) * dt * f for k in range(1, K + 1) if k <= len(L)]
            if terms:
                total = terms[0]
                for term in terms[1:]:
                    total = total + term
                y = channels_add_preserve_max_abs(y, total / len(terms))
        eta = self.cfg["eta"]
        if eta != 0:
            v = (sf - st) ** 2
            h = noise.randn(m.shape, 0.0, 1.0)
            y = channels_add_preserve_max_abs(y, h * (eta * v))
        L.append(m)
        state["s_prev"] = sf
        return y


DDIM_SDXL = dict(beta_start=0.00085, beta_end=0.012, beta_schedule="ScaledLinear", steps_offset=1,
                 prediction_type="Epsilon", train_timesteps=1000, timestep_spacing="Leading", eta=0.0)
DDPM_SDXL = dict(beta_start=0.00085, beta_end=0.012, beta_schedule="ScaledLinear", eta=0.0, clip_sample=False,
                 variance_type="FixedSmall", prediction_type="Epsilon", train_timesteps=1000)
EULER_SDXL = dict(beta_start=0.0006185, beta_end=0.0172, beta_schedule="ScaledLinear", steps_offset=1,
                  prediction_type="Epsilon", train_timesteps=1000, timestep_spacing="Trailing", eta=0.0)


def case(name, kind, base, steps, f=0.0, K=0, **over):
    cfg = dict(base)
    cfg.update(over)
    return dict(name=name, kind=kind, config=cfg, steps=steps, step_blend_factor=f, step_blend_count=K)


CASES = [
    case("ddim_leading_eta0", "ddim", DDIM_SDXL, 10),
    case("ddim_trailing_eta05", "ddim", DDIM_SDXL, 7, timestep_spacing="Trailing", eta=0.5),
    case("ddim_linspace_vpred_eta1", "ddim", DDIM_SDXL, 6, timestep_spacing="Linspace", prediction_type="VPrediction",
         beta_schedule="Linear", beta_start=0.0001, beta_end=0.02, eta=1.0),
    case("ddim_sample_cosine", "ddim", DDIM_SDXL, 5, steps_offset=0, prediction_type="Sample",
         beta_schedule="SquaredcosCapV2", eta=0.3),
    case("ddpm_fixedsmall_eta0", "ddpm", DDPM_SDXL, 10),
    case("ddpm_fixedsmall_eta05", "ddpm", DDPM_SDXL, 8, eta=0.5),
    case("ddpm_fixedsmalllog_eta_neg", "ddpm", DDPM_SDXL, 6, variance_type="FixedSmallLog", eta=-0.5),
    case("ddpm_fixedlarge_vpred_clip", "ddpm", DDPM_SDXL, 5, variance_type="FixedLarge",
         prediction_type="VPrediction", clip_sample=True),
    case("ddpm_learned_sample_clip", "ddpm", DDPM_SDXL, 4, variance_type="Learned", prediction_type="Sample",
         clip_sample=True, eta=0.2),
    case("euler_a_trailing_eta0", "euler_ancestral", EULER_SDXL, 10),
    case("euler_a_trailing_eta1", "euler_ancestral", EULER_SDXL, 7, eta=1.0),
    case("euler_a_leading_vpred", "euler_ancestral", EULER_SDXL, 8, timestep_spacing="Leading",
         prediction_type="VPrediction", eta=0.5),
    case("euler_a_linspace_eta_neg10", "euler_ancestral", EULER_SDXL, 6, timestep_spacing="Linspace", eta=-10.0),
    case("zelv_plain", "zelv", EULER_SDXL, 10),
    case("zelv_momentum_eta", "zelv", EULER_SDXL, 10, f=0.25, K=3, eta=0.3),
    case("zelv_leading_vpred_long_lookback", "zelv", EULER_SDXL, 6, f=0.5, K=10, timestep_spacing="Leading",
         prediction_type="VPrediction"),
    case("zelv_linspace_eta_neg", "zelv", EULER_SDXL, 5, f=0.1, K=1, timestep_spacing="Linspace", eta=-0.2),
]

KINDS = {"ddim": DDIM, "ddpm": DDPM, "euler_ancestral": EulerAncestral, "zelv": ZelvSampler}


def flat(a):
    return [None if math.isnan(v) else float(v) for v in np.asarray(a, dtype=np.float64).ravel()]


def run_case(c, seed):
    s = KINDS[c["kind"]](c["config"], c["steps"])
    rng = np.random.default_rng(seed)
    z0 = rng.standard_normal(SHAPE)
    clean = rng.standard_normal(SHAPE) * 0.5
    img_noise = rng.standard_normal(SHAPE)
    t_img = s.ts[min(2, len(s.ts) - 1)]
    noised = s.add_noise(clean, img_noise, t_img)
    noise = Noise(seed + 1000)
    state = dict(L=[], f=c["step_blend_factor"], K=c["step_blend_count"], s_prev=1.0)
    x = z0 * s.init
    per_step = []
    for t in s.ts:
        inp = s.scale(x, t)
        m = model(inp, t)
        x = s.step(m, t, x, noise, state)
        per_step.append(flat(x))
    out = dict(c)
    out.update(timesteps=s.ts, init_noise_sigma=s.init, shape=list(SHAPE), z0=flat(z0), clean=flat(clean),
               img_noise=flat(img_noise), img_timestep=t_img, noised=flat(noised),
               noise=[flat(d) for d in noise.draws], per_step=per_step, final=flat(x))
    if hasattr(s, "sig"):
        out["sigmas"] = flat(s.sig)
    return out


def schedules():
    out = {}
    out["betas_for_alpha_bar_1000"] = flat(betas_for_alpha_bar(1000, 0.999))
    out["alphas_cumprod"] = [
        dict(schedule=sch, start=st, end=en, values=flat(alphas_cumprod(betas(sch, st, en, 1000))))
        for sch, st, en in (("ScaledLinear", 0.00085, 0.012), ("Linear", 0.0001, 0.02),
                            ("SquaredcosCapV2", 0.0, 0.0), ("ScaledLinear", 0.0006185, 0.0172))]
    out["timesteps"] = [dict(spacing=sp, T=T, N=N, offset=off, values=timesteps(sp, T, N, off))
                        for sp, T, N, off in (("Leading", 1000, 32, 1), ("Leading", 1000, 32, 0),
                                              ("Leading", 1000, 7, 1), ("Leading", 1000, 1, 1),
                                              ("Linspace", 1000, 1, 0), ("Linspace", 1000, 2, 0),
                                              ("Linspace", 1000, 7, 0), ("Linspace", 1000, 30, 0),
                                              ("Linspace", 1000, 32, 0), ("Trailing", 1000, 32, 1),
                                              ("Trailing", 1000, 30, 1), ("Trailing", 1000, 7, 0),
                                              ("Trailing", 1000, 1000, 0), ("Trailing", 1000, 1, 0),
                                              ("Trailing", 1000, 3, 0), ("Trailing", 10, 4, 0))]
    ts, sig, init = euler_sigmas(EULER_SDXL, 32)
    out["euler_sdxl_32"] = dict(timesteps=ts, sigmas=flat(sig), init_noise_sigma=init)
    out["linspace"] = [dict(start=a, stop=b, n=n, values=flat(linspace(a, b, n)))
                       for a, b, n in ((0.0, 1.0, 1), (2.0, 3.0, 0), (0.0, 999.0, 30), (-1.5, 2.25, 7),
                                       (math.sqrt(0.00085), math.sqrt(0.012), 1000))]

    def cus(n, shift):
        c = [1.0]
        for j in range(1, n + 1):
            e = math.sqrt(c[-1] * 0.6180339887498949) * (1.0 - j / n)
            c.append(shift * e / (e * (shift - 1.0) + 1.0))
        return c
    out["schedule_cus"] = [dict(n=n, shift=s, values=cus(n, s)) for n, s in ((4, 1.0), (28, 3.0), (0, 2.0), (10, 0.5))]
    xp = [0.0, 1.0, 2.5, 4.0, 10.0]
    fp = [1.0, -2.0, 3.0, 3.5, 0.0]
    xs = [0.0, 0.5, 1.0, 2.0, 2.5, 3.9, 4.0, 9.99, 10.0, 10.0 + 1e-9, 11.0, -1e-12, -3.0,
          9.0, 7.0, 3.0, 1.5, 0.25, 0.0, 10.0, 0.1]
    out["interpolator"] = dict(xp=xp, fp=fp, x=xs,
                               values=flat(np.interp(xs, xp, fp, left=np.nan, right=np.nan)))
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "schedules.json"), "w") as f:
        json.dump(schedules(), f)
        f.write("\n")
    loops = [run_case(c, 500 + i) for i, c in enumerate(CASES)]
    with open(os.path.join(OUT, "loops.json"), "w") as f:
        json.dump(loops, f)
        f.write("\n")


if __name__ == "__main__":
    main()
