// How far a load or a save has come, told to its Progress in strides.
#pragma once

#include <cstdint>

#include "engine/Engine.h"

namespace engine {

// Tells a Progress (when there is one) how far a load or a save has come: at
// most once per `stride` units, with `done` rising, and once at the end.
class ProgressMeter {
 public:
  static constexpr uint64_t kByteStride = uint64_t{64} << 10;  // a load: bytes
  static constexpr uint64_t kRowStride = 4096;                 // a save: rows

  ProgressMeter(Progress* progress, uint64_t total, uint64_t stride)
      : progress_(progress), total_(total), stride_(stride), next_(stride) {}
  // `done` units so far. Steps short of the total only: the total is Finish's.
  // False when the Progress asks for the work to stop.
  [[nodiscard]] bool At(uint64_t done) {
    if (progress_ && done >= next_ && done < total_) {
      if (progress_->Cancelled()) return false;
      progress_->Step(done, total_);
      next_ = done + stride_;
    }
    return true;
  }
  // The final step, done == total. Called once, when the work succeeded.
  void Finish() {
    if (progress_) progress_->Step(total_, total_);
  }

 private:
  Progress* progress_;
  uint64_t total_;
  uint64_t stride_;
  uint64_t next_;
};

}  // namespace engine
