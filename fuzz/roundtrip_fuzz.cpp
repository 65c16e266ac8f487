// libFuzzer target: any input that loads (in any form; a binary input is also
// tried sealed) must write in all three forms and load back to the same table,
// and XML -> binary -> XML must give the same bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"

namespace {

using engine::PacketForm;

void RoundTrip(std::string_view in) {
  std::unique_ptr<engine::Store> store;
  if (!engine::Store::Load(in, &store).ok()) return;
  std::string packets[3];
  for (PacketForm form : {PacketForm::kBinary, PacketForm::kXml, PacketForm::kXmlAscii}) {
    std::string& out = packets[static_cast<int>(form)];
    engine::Status s = store->Write(form, &out);
    fuzz::Check(s.ok(), "write fails:", s.message());
    std::unique_ptr<engine::Store> back;
    s = engine::Store::Load(out, &back);
    fuzz::Check(s.ok(), "written packet does not load:", s.message());
    fuzz::CheckSameTable(*store, *back, "round trip:");
  }
  for (PacketForm form : {PacketForm::kXml, PacketForm::kXmlAscii}) {
    std::unique_ptr<engine::Store> from_xml, from_binary;
    std::string binary, xml;
    fuzz::Check(engine::Store::Load(packets[static_cast<int>(form)], &from_xml).ok(), "XML reload");
    fuzz::Check(from_xml->Write(PacketForm::kBinary, &binary).ok(), "binary write");
    fuzz::Check(engine::Store::Load(binary, &from_binary).ok(), "binary reload");
    fuzz::Check(from_binary->Write(form, &xml).ok(), "XML write");
    fuzz::Check(xml == packets[static_cast<int>(form)], "XML -> binary -> XML differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip(in);
  const std::string sealed = fuzz::Sealed(in);
  if (!sealed.empty() && sealed != in) RoundTrip(sealed);
  return 0;
}
