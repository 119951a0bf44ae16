#!/usr/bin/python3
"""Writes models/demo_wavenet.vek: a small two-array WaveNet (8 channels,
head size 4, the lite dilation lists) with seeded random weights, in the
core format of version 0.5.2. It is a signal-path demo, not a trained amp.
Run: /usr/bin/python3 models/make_demo_model.py
"""
import json
import os

import numpy as np


def array(input_size, channels, head_size, dilations, head_bias):
    return {"input_size": input_size, "condition_size": 1, "head_size": head_size, "channels": channels,
            "kernel_size": 3, "dilations": dilations, "activation": "Tanh", "gated": False,
            "head_bias": head_bias}


config = {"layers": [array(1, 8, 4, [1, 2, 4, 8, 16, 32, 64], False),
                     array(8, 4, 1, [128, 256, 512, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512], True)],
          "head_scale": 0.02}
rng = np.random.default_rng(2026)
weights = rng.uniform(-0.25, 0.25, 3026).astype(np.float32)
weights[-1] = np.float32(0.5)  # head scale
doc = {"version": "0.5.2", "architecture": "WaveNet", "config": config,
       "weights": [float(w) for w in weights], "sample_rate": 48000,
       "metadata": {"name": "vek demo WaveNet", "loudness": -18.0}}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo_wavenet.vek"), "w") as f:
    json.dump(doc, f)
