#!/usr/bin/env bash
# Builds vek_engine and runs a one-second 440 Hz test tone through the WaveNet
# model that ships in models/, then prints what came out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target vek_engine
model=${1:-models/demo_wavenet.vek}
mkdir -p build/demo
perl -e 'print pack("f*", map { 0.5 * sin(2 * 3.14159265358979 * 440 * $_ / 48000) } 0 .. 47999)' > build/demo/tone.f32
build/vek_engine "$model" 256 < build/demo/tone.f32 > build/demo/out.f32
perl -e '
  local $/; my @s = unpack("f*", <STDIN>);
  my ($sum, $peak) = (0, 0);
  for (@s) { $sum += $_ * $_; $peak = abs($_) if abs($_) > $peak; }
  printf("processed %d samples: rms %.4f, peak %.4f -> build/demo/out.f32\n", scalar(@s), sqrt($sum / (@s || 1)), $peak);
' < build/demo/out.f32
