#!/usr/bin/env python3
"""Writes the hand-made fuzz seeds: small valid models for the roads that no
test fixture takes (a container, a slimmable WaveNet, a container nested as a
condition model). Run from the repository root with /usr/bin/python3."""
import copy
import json

def weights(count):
    return [round(0.1 * ((i * 7) % 11 - 5), 3) for i in range(count)]

def write(name, doc):
    with open(f"fuzz/seeds/{name}", "w") as f:
        json.dump(doc, f, separators=(",", ":"))
        f.write("\n")

# One array of two layers, 2 channels, kernel 2. Weights: rechannel 1x2,
# per layer conv 2x2x2 + 2 bias, input mixin 2x1, 1x1 2x2 + 2 bias; head
# rechannel 1x2 + 1 bias; head scale.
wavenet = {
    "version": "0.6.0", "architecture": "WaveNet",
    "config": {"layers": [{"input_size": 1, "condition_size": 1, "channels": 2, "head_size": 1,
                           "kernel_size": 2, "dilations": [1, 2], "activation": "Tanh",
                           "gated": False, "head_bias": True}],
               "head_scale": 1.0},
    "weights": weights(2 + 2 * (8 + 2 + 2 + 6) + 3 + 1),
}
# Hidden size 2: gates 8x3, gate bias 8, initial hidden 2 and cell 2, head 2 + 1.
lstm = {
    "version": "0.7.0", "architecture": "LSTM",
    "config": {"num_layers": 1, "input_size": 1, "hidden_size": 2},
    "weights": weights(8 * 3 + 8 + 2 + 2 + 2 + 1),
}
container = {
    "version": "0.7.0", "architecture": "SlimmableContainer",
    "config": {"submodels": [{"max_value": 0.5, "model": lstm}, {"max_value": 1.0, "model": wavenet}]},
    "weights": [],
}
slimmable = copy.deepcopy(wavenet)
slimmable["config"]["layers"][0]["slimmable"] = {"method": "slice_channels_uniform"}
conditioned = copy.deepcopy(wavenet)
conditioned["config"]["condition_dsp"] = container

write("wavenet.vek", wavenet)
write("lstm.vek", lstm)
write("container.vek", container)
write("slimmable.vek", slimmable)
write("condition_container.vek", conditioned)
