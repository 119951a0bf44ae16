// Sizing the block buffers of a model for a new maximum block, completely or
// not at all.
//
// An owner lists its block buffers in one function, plan_buffers(BufferPlan&),
// which declares each buffer with its rows and the columns it needs beyond one
// per frame, and stores its scalar fields when plan.committing(). apply() runs
// that function three times:
//   count   the rows per frame and the floats of the new buffers; nothing is
//           allocated, the size is checked first (check_max_buffer_size)
//   stage   every buffer whose element count changes is allocated aside
//   commit  the staged buffers are swapped in and the scalars stored; this
//           allocates nothing and cannot fail
// A refusal or an allocation failure in the first two passes leaves every
// buffer and field of the owner as it was; the staged storage is freed. A
// buffer whose element count does not change keeps its storage (and, unless
// it is to be zeroed, its contents).
#pragma once

#include <cstdint>
#include <vector>

#include "common/Simd.h"
#include <Eigen/Dense>

#include "core/dsp.h"

namespace vek {

class BufferPlan {
public:
  enum class Fill { Keep, Zero };
  enum class Pass { Count, Stage, Commit };

  // Throws std::length_error (check_max_buffer_size) for a size out of range.
  explicit BufferPlan(int frames) : frames_(frames) { check_max_buffer_size(frames); }
  BufferPlan(const BufferPlan&) = delete;
  BufferPlan& operator=(const BufferPlan&) = delete;

  int frames() const { return frames_; }
  Pass pass() const { return pass_; }
  bool committing() const { return pass_ == Pass::Commit; }
  // After the count pass: rows of every declared buffer (one column per frame each).
  int64_t rows_per_frame() const { return rows_; }

  // One buffer of rows x (frames + extra_columns) floats.
  void matrix(Eigen::MatrixXf& m, int64_t rows, int64_t extra_columns, Fill fill) {
    const Eigen::Index r = static_cast<Eigen::Index>(rows);
    const Eigen::Index c = static_cast<Eigen::Index>(frames_ + extra_columns);
    const bool fresh = r * c != m.size();
    switch (pass_) {
      case Pass::Count:
        rows_ += rows;
        break;
      case Pass::Stage:
        if (fresh) staged_.emplace_back(r, c);
        break;
      case Pass::Commit:
        if (fresh)
          m.swap(staged_[next_++]);
        else
          m.resize(r, c);  // same element count: keeps its storage
        if (fill == Fill::Zero) m.setZero();
        break;
    }
  }

  // The three passes over owner.plan_buffers(plan). `what` names the owner in
  // a refusal of rows x frames past kMaxBlockBufferFloats.
  template <typename Owner>
  static void apply(Owner& owner, int frames, const char* what) {
    BufferPlan plan(frames);
    owner.plan_buffers(plan);
    check_block_buffer_floats(plan.rows_, frames, what);
    plan.pass_ = Pass::Stage;
    owner.plan_buffers(plan);
    plan.pass_ = Pass::Commit;
    owner.plan_buffers(plan);
  }

  // For an owner that stages more than its matrices (a nested model, other
  // containers): run the count and stage passes, then the owner's own work,
  // then commit().
  void begin_stage() { pass_ = Pass::Stage; }
  void begin_commit() { pass_ = Pass::Commit; }

private:
  int frames_;
  Pass pass_ = Pass::Count;
  int64_t rows_ = 0;
  size_t next_ = 0;
  std::vector<Eigen::MatrixXf> staged_;
};

}  // namespace vek
