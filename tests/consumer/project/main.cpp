// Loads a model through the installed headers and library and processes one block.
#include <cstdio>
#include <memory>
#include <vector>

#include "frontend/NeuralModelLoader.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = 64;
  std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromFile(argv[1], true));
  if (!model) return 3;
  std::vector<float> in(64, 0.25f), out(64, 0.0f);
  model->Process(in.data(), out.data(), in.size());
  std::printf("%.6f\n", out[63]);
  return out[63] != 0.0f ? 0 : 4;
}
