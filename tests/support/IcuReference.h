// The order the engine's collation must give, asked of ICU directly: the root
// collation at tertiary strength (letter case significant), of the texts' full
// case foldings for a case-blind comparison. Tests of collation keys, sort keys
// and index order compare against it.
#pragma once

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/ucol.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>
#include <string>

class IcuReference {
 public:
  IcuReference() {
    UErrorCode st = U_ZERO_ERROR;
    coll_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), st));
    if (U_FAILURE(st) || !coll_) throw std::runtime_error("ICU gives no root collator");
    coll_->setStrength(icu::Collator::TERTIARY);
  }
  // <0, 0, >0 as UTF-8 text a sorts before, with or after b.
  int Compare(const std::string& a, const std::string& b, bool fold) const {
    icu::UnicodeString x = icu::UnicodeString::fromUTF8(a), y = icu::UnicodeString::fromUTF8(b);
    if (fold) {
      x.foldCase(U_FOLD_CASE_DEFAULT);
      y.foldCase(U_FOLD_CASE_DEFAULT);
    }
    UErrorCode st = U_ZERO_ERROR;
    const UCollationResult r = coll_->compare(x, y, st);
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
  }

 private:
  std::unique_ptr<icu::Collator> coll_;
};
