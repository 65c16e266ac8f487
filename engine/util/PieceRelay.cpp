// A packet written on two threads (PieceRelay.h).
#include "engine/util/PieceRelay.h"

#include <cstring>
#include <utility>

#include "engine/util/ProgressMeter.h"
#include "engine/util/SecondThread.h"

namespace engine {

bool PieceRelay::Append(std::string_view bytes) {
  if (bytes.empty()) return true;
  auto buf = std::make_unique_for_overwrite<char[]>(bytes.size());
  std::memcpy(buf.get(), bytes.data(), bytes.size());
  size_t capacity = bytes.size();
  return Hand(&buf, bytes.size(), &capacity);
}

bool PieceRelay::Hand(std::unique_ptr<char[]>* buf, size_t n, size_t* capacity) {
  Piece piece{std::move(*buf), n, *capacity, rows_.load(std::memory_order_relaxed)};
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopped_ || full_.size() < kDepth; });
  *capacity = 0;
  if (stopped_) return false;
  full_.push_back(std::move(piece));
  if (!free_.empty()) {
    *buf = std::move(free_.back().buf);
    *capacity = free_.back().capacity;
    free_.pop_back();
  }
  changed_.notify_all();
  return true;
}

void PieceRelay::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool PieceRelay::Next(Piece* piece) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopped_ || closed_ || !full_.empty(); });
  if (stopped_ || full_.empty()) return false;
  *piece = std::move(full_.front());
  full_.pop_front();
  changed_.notify_all();
  return true;
}

void PieceRelay::Done(Piece piece) {
  std::lock_guard lock(mutex_);
  // Room for every buffer in use was reserved; one beyond it is simply freed.
  if (free_.size() < free_.capacity()) free_.push_back(std::move(piece));
}

void PieceRelay::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

std::optional<bool> WriteBeside(const StoreOptions& options, uint64_t total,
                                const std::function<bool(PacketSink*, Progress*)>& write, PacketSink* sink,
                                Progress* progress) {
  PieceRelay relay;
  RowsProgress rows(&relay);
  bool made = false;  // written by the maker, read here once it has ended
  SecondThread maker(options, [&](const std::atomic<bool>&) {
    struct Closing {
      PieceRelay* relay;
      ~Closing() { relay->Close(); }
    } closing{&relay};
    made = write(&relay, &rows);
  });
  if (!maker.Started()) return std::nullopt;
  // On every way out, first the maker is released (it may wait for room), then
  // ~SecondThread joins it, then the relay goes.
  struct Stopping {
    PieceRelay* relay;
    ~Stopping() { relay->Stop(); }
  } stopping{&relay};
  ProgressMeter meter(progress, total, ProgressMeter::kRowStride);
  bool taken = true;
  uint64_t told = 0;
  PieceRelay::Piece piece;
  while (relay.Next(&piece)) {
    if (!sink->Append(piece.bytes())) {
      taken = false;
      relay.Stop();
      break;
    }
    // The writer's own steps, each kRowStride rows, up to the rows this piece ends
    // near: told as a write on one thread tells them.
    while (told + ProgressMeter::kRowStride <= piece.rows) {
      told += ProgressMeter::kRowStride;
      (void)meter.At(told);  // a save is not stopped
    }
    relay.Done(std::move(piece));
  }
  maker.Wait([] {});
  if (!taken || !made) return false;
  meter.Finish();
  return true;
}

}  // namespace engine
