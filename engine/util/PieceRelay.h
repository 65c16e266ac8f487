// PieceRelay: a packet written on two threads. The writer (XmlWriter.cpp,
// BinaryWriter.cpp) makes the packet's pieces on a second thread while the
// caller's thread hands the pieces made so far to the caller's sink, so that making
// the bytes and writing them out overlap. The caller's sink and Progress are only
// ever called on the caller's thread, in order, as a write on one thread calls them.
//
// A few pieces at most wait between the threads (kDepth), each one ChunkOut buffer
// handed over whole, not copied; buffers written out go back to the maker.
//
// Thread safety: the making side (Append, Hand, Close, Rows) is called on the
// second thread only, the writing side (Next, Done, Stop) on the caller's only; the
// relay is made and destroyed on the caller's thread, which joins the second thread
// before the relay goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/Engine.h"

namespace engine {

class PieceRelay final : public PacketSink {
 public:
  // Pieces made and not yet taken by the writing side; Hand waits while as many wait.
  static constexpr size_t kDepth = 2;

  struct Piece {
    std::unique_ptr<char[]> buf;
    size_t size = 0;
    size_t capacity = 0;
    uint64_t rows = 0;  // rows made when the piece was handed over
    std::string_view bytes() const { return {buf.get(), size}; }
  };

  PieceRelay() { free_.reserve(kDepth + 2); }  // every buffer that can come back
  PieceRelay(const PieceRelay&) = delete;
  PieceRelay& operator=(const PieceRelay&) = delete;

  // ---- the making side ----
  // A piece the writer did not make in a ChunkOut buffer: copied. False once the
  // writing side stopped.
  bool Append(std::string_view bytes) override;
  // Hands over *buf (n bytes of *capacity) and gives back in its place an empty
  // buffer written out before (with its capacity), or null (*capacity 0) when
  // none is free. Waits while kDepth pieces wait. False once the writing side
  // stopped: the piece is dropped and *buf is null. Throws std::bad_alloc.
  bool Hand(std::unique_ptr<char[]>* buf, size_t n, size_t* capacity);
  // No more pieces (after a success or a failure). Called once.
  void Close();
  // The rows made so far, as the writer's progress tells them (RowsProgress).
  void SetRows(uint64_t rows) { rows_.store(rows, std::memory_order_relaxed); }

  // ---- the writing side ----
  // Waits for the next piece: true with it, false once the maker closed and every
  // piece was taken (or Stop was called).
  bool Next(Piece* piece);
  // Gives a written piece's buffer back for the maker to fill again.
  void Done(Piece piece);
  // The sink refused (or the caller gives up): the maker's next Hand fails, and one
  // waiting for room is woken. Idempotent.
  void Stop();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> full_;        // under mutex_
  std::vector<Piece> free_;       // under mutex_
  bool closed_ = false;           // under mutex_
  bool stopped_ = false;          // under mutex_
  std::atomic<uint64_t> rows_{0};
};

// The Progress a writer on the second thread tells: it keeps the rows made in the
// relay, for the pieces to carry to the caller's thread.
class RowsProgress final : public Progress {
 public:
  explicit RowsProgress(PieceRelay* relay) : relay_(relay) {}
  void Step(uint64_t done, uint64_t) noexcept override { relay_->SetRows(done); }

 private:
  PieceRelay* relay_;
};

// Runs write(relay, progress) on a second thread (SecondThread, with `options`)
// while this thread hands the pieces to `sink` and tells `progress` (may be null)
// the rows of `total` written: the steps a writer on one thread tells (every
// ProgressMeter::kRowStride rows, and on success the end), each once the piece
// that holds its rows was written out. Returns what the write returned, false too when the
// sink refused a piece (the maker then stops at its next piece); std::nullopt,
// having written nothing, when no second thread started. Throws what the write
// threw (std::bad_alloc), once the thread has ended.
std::optional<bool> WriteBeside(const StoreOptions& options, uint64_t total,
                                const std::function<bool(PacketSink*, Progress*)>& write, PacketSink* sink,
                                Progress* progress);

}  // namespace engine
