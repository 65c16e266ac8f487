// A store that hands every call to a real one: tests derive from it and change
// only what they watch or break (Get, most often).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/Engine.h"

namespace testsupport {

// Wraps one engine store behind the same interface, so code under test can use the wrapper in its
// place. The wrapper holds no table state of its own: results, statuses and output pointers pass
// through unchanged. An override in a derived class is seen only by callers of the wrapper,
// because the inner store's own calls dispatch on itself.
class ForwardingStore : public engine::Store {
 public:
  // Takes ownership; inner must not be null, since the methods dereference it unchecked.
  explicit ForwardingStore(std::unique_ptr<engine::Store> inner) : inner_(std::move(inner)) {}

  // Overriding this does not alter what FindFirst, Write or WriteTo see, as they run inside the
  // inner store.
  engine::Value Get(size_t pos, int field) const override { return inner_->Get(pos, field); }
  const std::vector<engine::FieldDesc>& Fields() const override { return inner_->Fields(); }
  const std::vector<engine::Param>& Params() const override { return inner_->Params(); }
  std::optional<engine::Value> TableParam(std::string_view n) const override { return inner_->TableParam(n); }
  std::optional<engine::Value> FieldParam(int f, std::string_view n) const override {
    return inner_->FieldParam(f, n);
  }
  // An override changes only this answer; Insert, Replace and Delete still reach the inner store.
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  const std::vector<engine::IndexDesc>& Indexes() const override { return inner_->Indexes(); }
  engine::Status SwitchIndex(std::string_view n) override { return inner_->SwitchIndex(n); }
  engine::Status CreateIndex(const engine::IndexDesc& i) override { return inner_->CreateIndex(i); }
  const std::string& ActiveIndex() const override { return inner_->ActiveIndex(); }
  size_t RecordCount() const override { return inner_->RecordCount(); }
  engine::Status CheckValue(int f, engine::Value* v) const override { return inner_->CheckValue(f, v); }
  // The by-value vector is moved on, which spares a second copy of the record.
  engine::Status Insert(std::vector<engine::Value> v, size_t* pos) override { return inner_->Insert(std::move(v), pos); }
  engine::Status Replace(size_t pos, std::vector<engine::Value> v, size_t* np) override {
    return inner_->Replace(pos, std::move(v), np);
  }
  engine::Status Delete(size_t pos) override { return inner_->Delete(pos); }
  std::optional<size_t> FindFirst(const std::vector<engine::FindTerm>& t) const override {
    return inner_->FindFirst(t);
  }
  engine::Status Write(engine::PacketForm f, std::string* out, engine::Progress* p) const override {
    return inner_->Write(f, out, p);
  }
  // Forwarded separately from Write, so a test that breaks output on both paths must override
  // both.
  engine::Status WriteTo(engine::PacketForm f, engine::PacketSink* s, engine::Progress* p) const override {
    return inner_->WriteTo(f, s, p);
  }

 private:
  // Private, so derived classes reach it through qualified calls such as ForwardingStore::Get.
  std::unique_ptr<engine::Store> inner_;
};

}  // namespace testsupport
