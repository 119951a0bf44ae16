// Base class of every model of the core, its prewarm-on-reset default and the
// interface of models whose size can change while they run.
//
// Lifecycle of a core model, as every holder drives it:
//   construct (through vek::get_dsp; allocates, may throw)
//   -> optionally SetSlimmableSize
//   -> Reset(sample rate, max block)  sizes buffers, prewarms when the flag is set
//   -> process(...) per block of 1..max_buffer_size frames (audio thread)
//   -> Reset again whenever the block size or sample rate changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace vek {

// The largest block, in frames, that a model can be sized for: by
// SetMaxBufferSize and Reset here, and by SetMaxAudioBufferSize of every
// holder (about 1.4 s at 48 kHz). A host with longer blocks processes them in
// pieces of at most this many frames.
inline constexpr int32_t kMaxBufferFrames = int32_t(1) << 16;
// The block buffers of one model together (every buffer that holds one column
// per frame, histories included), in floats: their rows times the block size
// (512 MiB). A standard-size WaveNet (16 and 8 channels, 20 layers: about
// 1800 rows) takes blocks of kMaxBufferFrames.
inline constexpr int64_t kMaxBlockBufferFloats = int64_t(1) << 27;

// Refuses a maximum block size before anything is stored or allocated:
// throws std::length_error, naming the value and the range, when it is
// negative or above kMaxBufferFrames. 0 ("none set yet") passes.
void check_max_buffer_size(int64_t max_buffer_size);
// rows x frames in checked 64-bit arithmetic (negative counts count as 0);
// throws std::length_error when the product is above kMaxBlockBufferFloats.
// `what` names the model in the message. Returns the product.
int64_t check_block_buffer_floats(int64_t rows, int64_t frames, const char* what);

// The prewarm-on-reset value that every DSP constructed on this thread starts
// with (a thread-local, initially true). Set it with ScopedPrewarmOnResetDefault.
bool GetPrewarmOnResetDefault();

class DSP {
public:
  // Throws std::runtime_error "Channel counts must be positive" when either
  // count is 0 or less. expected_sample_rate is -1 when the file gives none.
  DSP(int in_channels, int out_channels, double expected_sample_rate);
  virtual ~DSP() = default;
  DSP(const DSP&) = delete;
  DSP& operator=(const DSP&) = delete;

  // RestartNonFiniteState, then feeds whole blocks of silence
  // (max_buffer_size frames, 4096 when none was set) until at least
  // GetPrewarmSamples() frames have passed. The silence is sized by
  // SetMaxBufferSize, so a prewarm after a Reset or a size allocates nothing.
  virtual void prewarm();
  // input: in_channels pointers, output: out_channels pointers, each to
  // num_frames floats. The base copies the first min(in, out) channels and
  // zeroes the other outputs. Audio thread; allocates nothing.
  virtual void process(const float* const* input, float* const* output, int num_frames);
  // Frames of silence after which the output no longer depends on the state
  // the model started from; 0 means no prewarm.
  virtual int GetPrewarmSamples() { return 0; }
  // Records the rate, calls SetMaxBufferSize, RestartNonFiniteState, then
  // prewarm when the flag is set.
  virtual void Reset(double sample_rate, int max_buffer_size);
  // Overrides pass the value on to every inner model they own.
  virtual void SetPrewarmOnReset(bool prewarm_on_reset);
  // Takes effect completely or not at all: the size is checked
  // (check_max_buffer_size in the models) and every new buffer is built aside before
  // anything is stored, so a refusal or an allocation failure leaves the
  // model as it was. Overrides follow the same rule: check, stage their own
  // buffers and this base's (_stage_buffer_size), then commit without
  // allocating. The base sizes the silence prewarm feeds (for a model that
  // prewarms). Allocates.
  virtual void SetMaxBufferSize(int max_buffer_size);

  // A recurrent state that is no longer finite (after a NaN, an infinity or
  // an overflowing input) never becomes finite again by processing, so a
  // model whose state holds a NaN or an infinity restarts all of it from the
  // initial state of its file; a finite state is left exactly as it is.
  // Reset and prewarm call this before they settle the model; holders pass
  // it on to the models they own. Allocates nothing; must not overlap process.
  virtual void RestartNonFiniteState() {}
  // The estimated work of one frame of process in multiply-adds, fixed costs
  // included (common/LoadWork.h), by which a holder bounds the prewarm it
  // runs this model in; 0 for a model that estimates none.
  virtual int64_t GetWorkPerFrame() { return 0; }

  bool GetPrewarmOnReset() const { return prewarm_on_reset.load(); }
  double GetExpectedSampleRate() const { return expected_sample_rate; }

  void SetLoudness(double value) { loudness = value; }
  // Throws when the model carries no loudness.
  double GetLoudness() const;
  bool HasLoudness() const { return loudness.has_value(); }
  // Levels are stored in single precision; an unset level reads 0.
  void SetInputLevel(double value) { input_level = static_cast<float>(value); }
  void SetOutputLevel(double value) { output_level = static_cast<float>(value); }
  bool HasInputLevel() const { return input_level.has_value(); }
  bool HasOutputLevel() const { return output_level.has_value(); }
  double GetInputLevel() const { return input_level.value_or(0.0f); }
  double GetOutputLevel() const { return output_level.value_or(0.0f); }

  std::optional<double> loudness;
  double expected_sample_rate;
  std::optional<double> reset_sample_rate;
  int32_t max_buffer_size = 0;  // 0 until set
  std::atomic<bool> prewarm_on_reset;
  int32_t in_channels;
  int32_t out_channels;
  std::optional<float> input_level;
  std::optional<float> output_level;

protected:
  // The base's share of a new maximum block, built aside: the size (checked)
  // and the prewarm silence for it.
  struct StagedBufferSize {
    int32_t frames = 0;
    bool with_silence = false;
    std::vector<float> silence;
    std::vector<const float*> inputs;
    std::vector<float*> outputs;
  };
  // Refuses a size above kMaxBufferFrames and allocates the base's buffers
  // for it; changes nothing. (A negative size is refused by the models that
  // hold block buffers, through check_max_buffer_size.)
  StagedBufferSize _stage_buffer_size(int max_buffer_size);
  // Stores the staged size and buffers. Allocates nothing, cannot fail.
  void _commit_buffer_size(StagedBufferSize& staged) noexcept;

private:
  void _size_prewarm_buffers(int block);
  // in_channels then out_channels blocks of max_buffer_size frames each.
  std::vector<float> _prewarm_silence;
  std::vector<const float*> _prewarm_inputs;
  std::vector<float*> _prewarm_outputs;
};

// Sets the calling thread's prewarm-on-reset default for the length of a
// scope and restores the value it found on destruction. Guards nest.
class ScopedPrewarmOnResetDefault {
public:
  explicit ScopedPrewarmOnResetDefault(bool value);
  ~ScopedPrewarmOnResetDefault();
  ScopedPrewarmOnResetDefault(const ScopedPrewarmOnResetDefault&) = delete;
  ScopedPrewarmOnResetDefault& operator=(const ScopedPrewarmOnResetDefault&) = delete;

  // The default that was in force when the guard was opened.
  bool saved() const { return saved_; }

private:
  bool saved_;
};

// Second base of core models whose size can change at run time. A holder
// finds it with dynamic_cast<SlimmableModel*> from its DSP pointer.
class SlimmableModel {
public:
  virtual ~SlimmableModel() = default;
  // size: a quality value in 0..1, mapped by the model to one of its sizes.
  virtual void SetSlimmableSize(double size) = 0;
};

// A DSP that keeps, per input channel, a linear history long enough to look
// back over `receptive_field` frames from any frame of the current block.
class Buffer : public DSP {
public:
  Buffer(int in_channels, int out_channels, int receptive_field, double expected_sample_rate);

protected:
  // Input history of input_buffer_size zeros per channel (32 x receptive
  // field by default); resets the write offset. Allocates.
  void _set_receptive_field(int new_receptive_field, int64_t input_buffer_size);
  void _set_receptive_field(int new_receptive_field);
  void _reset_input_buffer();
  void _advance_input_buffer_(int num_frames);
  // Copies a block into the history (growing and clearing it when it is too
  // short, rewinding when the block would run past its end) and gives every
  // output buffer num_frames zeros.
  virtual void _update_buffers_(const float* const* input, int num_frames);
  // Moves the last receptive-field frames to the front; offset = receptive field.
  virtual void _rewind_buffers_();

  int32_t _receptive_field = 0;
  int64_t _input_buffer_offset = 0;
  std::vector<std::vector<float>> _input_buffers;
  std::vector<std::vector<float>> _output_buffers;
};

}  // namespace vek
