// ICU collation and case folding behind the index order and case-insensitive search.
#include "engine/Collation.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

#include "engine/Codec.h"

namespace engine {
namespace {

std::once_flag g_collator_once;
icu::Collator* g_collator = nullptr;  // owned for the life of the process

const icu::Collator* Collator() {
  std::call_once(g_collator_once, [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !c) return;  // falls back to code point order
    c->setStrength(icu::Collator::TERTIARY);
    g_collator = c.release();
  });
  return g_collator;
}

int BytewiseCompare(std::string_view a, std::string_view b) {
  int r = a.compare(b);  // UTF-8 byte order is code point order
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace

int CollateUtf8(std::string_view a, std::string_view b) {
  const icu::Collator* c = Collator();
  if (!c) return BytewiseCompare(a, b);
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = c->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())),
                                      status);
  if (U_FAILURE(status)) return BytewiseCompare(a, b);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

std::string FoldCase(std::string_view s) {
  if (codec::IsAscii(s)) {
    std::string out(s);
    for (char& ch : out) ch = AsciiLower(ch);
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace engine
