#include "core/dsp.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vek {

namespace {
thread_local bool gPrewarmOnResetDefault = true;
}  // namespace

void check_max_buffer_size(int64_t value) {
  if (value < 0 || value > kMaxBufferFrames)
    throw std::length_error("Maximum buffer size (" + std::to_string(value) + ") must be from 0 to " +
                                std::to_string(kMaxBufferFrames) + " frames");
}

int64_t check_block_buffer_floats(int64_t rows, int64_t frames, const char* what) {
  const int64_t r = std::max<int64_t>(rows, 0), f = std::max<int64_t>(frames, 0);
  // r * f > cap, without forming a product that could overflow.
  if (r != 0 && f > kMaxBlockBufferFloats / r)
    throw std::length_error(std::string(what) + ": block buffers of " + std::to_string(r) + " rows for blocks of " +
                                std::to_string(f) + " frames are above the limit of " +
                                std::to_string(kMaxBlockBufferFloats) + " floats");
  return r * f;
}

bool GetPrewarmOnResetDefault() { return gPrewarmOnResetDefault; }

ScopedPrewarmOnResetDefault::ScopedPrewarmOnResetDefault(bool value) : saved_(gPrewarmOnResetDefault) {
  gPrewarmOnResetDefault = value;
}

ScopedPrewarmOnResetDefault::~ScopedPrewarmOnResetDefault() { gPrewarmOnResetDefault = saved_; }

// The flag is copied from the constructing thread's default once, so a later change of that
// default does not reach a model that already exists.
DSP::DSP(int in_channels_, int out_channels_, double expected_sample_rate_)
    : expected_sample_rate(expected_sample_rate_),
      prewarm_on_reset(gPrewarmOnResetDefault),
      in_channels(in_channels_),
      out_channels(out_channels_) {
  if (in_channels_ <= 0 || out_channels_ <= 0) throw std::runtime_error("Channel counts must be positive");
}

void DSP::prewarm() {
  RestartNonFiniteState();
  if (max_buffer_size == 0) SetMaxBufferSize(4096);
  const int n = GetPrewarmSamples();
  if (n <= 0) return;
  const int block = std::max<int32_t>(max_buffer_size, 1);
  const size_t frames = static_cast<size_t>(block);
  // Sized by SetMaxBufferSize; only a holder that set the size some other
  // way makes this allocate.
  if (_prewarm_silence.size() < static_cast<size_t>(in_channels + out_channels) * frames) _size_prewarm_buffers(block);
  std::fill_n(_prewarm_silence.begin(), static_cast<size_t>(in_channels) * frames, 0.0f);
  for (int k = 0; k < in_channels; ++k) _prewarm_inputs[k] = _prewarm_silence.data() + k * frames;
  for (int k = 0; k < out_channels; ++k) _prewarm_outputs[k] = _prewarm_silence.data() + (in_channels + k) * frames;

  // Whole blocks only; the count is 64-bit so a count near INT_MAX cannot wrap.
  for (int64_t done = 0; done < n; done += block) {
    process(_prewarm_inputs.data(), _prewarm_outputs.data(), block);
  }
}

void DSP::_size_prewarm_buffers(int block) {
  _prewarm_silence.assign(static_cast<size_t>(in_channels + out_channels) * static_cast<size_t>(block), 0.0f);
  _prewarm_inputs.resize(static_cast<size_t>(in_channels));
  _prewarm_outputs.resize(static_cast<size_t>(out_channels));
}

void DSP::process(const float* const* input, float* const* output, int num_frames) {
  if (num_frames <= 0) return;
  const int copied = std::min(in_channels, out_channels);
  // memmove, unlike memcpy, allows output[k] and input[k] to be the same or overlapping memory.
  for (int k = 0; k < copied; ++k) std::memmove(output[k], input[k], sizeof(float) * static_cast<size_t>(num_frames));
  for (int k = copied; k < out_channels; ++k) std::fill_n(output[k], num_frames, 0.0f);
}

void DSP::Reset(double sample_rate, int max_buffer_size_) {
  // A refused size leaves the recorded rate as it was too.
  SetMaxBufferSize(max_buffer_size_);
  reset_sample_rate = sample_rate;
  // After the size, so that a refused size leaves the model as it was.
  RestartNonFiniteState();
  if (GetPrewarmOnReset()) prewarm();
}

void DSP::SetPrewarmOnReset(bool value) { prewarm_on_reset.store(value); }

DSP::StagedBufferSize DSP::_stage_buffer_size(int value) {
  // The base holds no buffer that a negative size could break (prewarm runs
  // such a model one frame at a time), so it refuses only sizes past the cap;
  // the models' own overrides refuse negative sizes too.
  if (value > kMaxBufferFrames) check_max_buffer_size(value);
  StagedBufferSize staged;
  staged.frames = value;
  // The silence that prewarm feeds, so that a prewarm (which a host may run
  // on its audio thread between blocks) allocates nothing.
  const size_t silence = static_cast<size_t>(in_channels + out_channels) * static_cast<size_t>(std::max(value, 0));
  if (value > 0 && GetPrewarmSamples() > 0 && _prewarm_silence.size() != silence) {
    staged.with_silence = true;
    staged.silence.assign(silence, 0.0f);
    staged.inputs.resize(static_cast<size_t>(in_channels));
    staged.outputs.resize(static_cast<size_t>(out_channels));
  }
  return staged;
}

void DSP::_commit_buffer_size(StagedBufferSize& staged) noexcept {
  max_buffer_size = staged.frames;
  if (staged.with_silence) {
    _prewarm_silence.swap(staged.silence);
    _prewarm_inputs.swap(staged.inputs);
    _prewarm_outputs.swap(staged.outputs);
  }
}

void DSP::SetMaxBufferSize(int value) {
  StagedBufferSize staged = _stage_buffer_size(value);
  _commit_buffer_size(staged);
}

double DSP::GetLoudness() const {
  if (!loudness) throw std::runtime_error("Asked for loudness of a model that doesn't know how loud it is!");
  return *loudness;
}

// ---------------------------------------------------------------------------

Buffer::Buffer(int in_channels_, int out_channels_, int receptive_field, double expected_sample_rate_)
    : DSP(in_channels_, out_channels_, expected_sample_rate_) {
  _set_receptive_field(receptive_field);
}

void Buffer::_set_receptive_field(int new_receptive_field) {
  // The product is formed in 64 bits because 32 times a field of 67108864 or more no longer fits
  // an int.
  _set_receptive_field(new_receptive_field, 32 * static_cast<int64_t>(new_receptive_field));
}

void Buffer::_set_receptive_field(int new_receptive_field, int64_t input_buffer_size) {
  _receptive_field = new_receptive_field;
  _input_buffers.resize(in_channels);
  for (auto& buffer : _input_buffers) buffer.assign(static_cast<size_t>(std::max<int64_t>(input_buffer_size, 0)), 0.0f);
  _output_buffers.resize(out_channels);
  _reset_input_buffer();
}

void Buffer::_reset_input_buffer() { _input_buffer_offset = _receptive_field; }

void Buffer::_advance_input_buffer_(int num_frames) { _input_buffer_offset += num_frames; }

void Buffer::_update_buffers_(const float* const* input, int num_frames) {
  const int64_t n = std::max(num_frames, 0);
  // Room for the look-back plus 32 blocks, so that rewinds stay rare. A field of 100 and blocks of
  // 64 need 2148 floats; a shorter buffer grows to the next power of two, 4096.
  const int64_t minimum = static_cast<int64_t>(_receptive_field) + 32 * n;
  for (auto& buffer : _input_buffers) {
    if (static_cast<int64_t>(buffer.size()) < minimum) {
      int64_t length = 2;
      while (length < minimum) length *= 2;
      // The history is dropped: the grown buffer is all zeros.
      buffer.assign(static_cast<size_t>(length), 0.0f);
    }
  }
  // With a field of 100, 3200 floats and blocks of 64, the 49th block would start at 3172 and end
  // at 3236, so the history is rewound first. After a rewind the block fits, because the size is
  // at least the field plus 32 blocks.
  if (!_input_buffers.empty() && _input_buffer_offset + n > static_cast<int64_t>(_input_buffers[0].size())) {
    _rewind_buffers_();
  }
  for (int k = 0; k < in_channels; ++k) {
    std::copy_n(input[k], n, _input_buffers[k].begin() + _input_buffer_offset);
  }
  for (auto& buffer : _output_buffers) buffer.assign(static_cast<size_t>(n), 0.0f);
}

void Buffer::_rewind_buffers_() {
  for (auto& buffer : _input_buffers) {
    // The source never lies before the destination, so a forward copy is safe.
    const int64_t from = _input_buffer_offset - _receptive_field;
    // Continuing that example, frames 3072 to 3171 move to 0 to 99, and the next block is written
    // at 100.
    for (int64_t i = 0; i < _receptive_field; ++i) buffer[i] = buffer[from + i];
  }
  _input_buffer_offset = _receptive_field;
}

}  // namespace vek
