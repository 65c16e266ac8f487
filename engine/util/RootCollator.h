// The one ICU collator of the process, shared by the collation (Collation.cpp) and
// the sort keys (SortKeys.cpp): the root collation at tertiary strength, made at
// first use. Null where ICU gave none (texts then compare by code point).
#pragma once

#include <unicode/coll.h>

namespace engine {

const icu::Collator* RootCollator();

}  // namespace engine
