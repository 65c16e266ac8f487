// Store::Load and Store::Write: the form is recognised from the bytes and chosen
// by the caller's form value.
#include "engine/Packets.h"

namespace engine {

Status Store::Load(std::string_view packet, std::unique_ptr<Store>* out) {
  std::unique_ptr<StoreImpl> store;
  Status s = LooksBinary(packet) ? ReadBinaryPacket(packet, &store) : ReadXmlPacket(packet, &store);
  if (!s.ok()) return s;
  *out = std::move(store);
  return Status::OK();
}

Status StoreImpl::Write(PacketForm form, std::string* out) const {
  out->clear();
  switch (form) {
    case PacketForm::kBinary:
      WriteBinaryPacket(*this, out);
      return Status::OK();
    case PacketForm::kXml:
      WriteXmlPacket(*this, /*ascii=*/true, out);
      return Status::OK();
    case PacketForm::kXmlUtf8:
      WriteXmlPacket(*this, /*ascii=*/false, out);
      return Status::OK();
  }
  return Status::InvalidArgument("unknown packet form " + std::to_string(static_cast<int>(form)));
}

Status StoreImpl::WriteTo(PacketForm form, PacketSink* sink) const {
  bool ok = true;
  switch (form) {
    case PacketForm::kBinary: {
      std::string packet;
      WriteBinaryPacket(*this, &packet);
      ok = sink->Append(packet);
      break;
    }
    case PacketForm::kXml:
    case PacketForm::kXmlUtf8:
      ok = WriteXmlPacket(*this, /*ascii=*/form == PacketForm::kXml, sink);
      break;
    default:
      return Status::InvalidArgument("unknown packet form " + std::to_string(static_cast<int>(form)));
  }
  return ok ? Status::OK() : Status::InvalidArgument("the packet could not be written out");
}

}  // namespace engine
