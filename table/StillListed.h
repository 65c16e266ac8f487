// Telling listeners that may come and go while they are told.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace table_detail {

// Calls tell(x) for each x of `list` as it was at the call that is still in it when
// its turn comes (a listener may remove itself, or another, while it is told). Up to
// eight listeners are copied on the stack, so that telling them allocates nothing: a
// close tells them from a destructor, where an allocation that fails would end the
// program.
template <class T, class Tell>
void ForEachStillListed(const std::vector<T*>& list, Tell tell) {
  constexpr std::size_t kOnStack = 8;
  T* on_stack[kOnStack];
  std::vector<T*> copy;
  T* const* items = on_stack;
  const std::size_t n = list.size();
  if (n <= kOnStack) {
    std::copy(list.begin(), list.end(), on_stack);
  } else {
    copy = list;
    items = copy.data();
  }
  for (std::size_t i = 0; i < n; ++i)
    if (std::find(list.begin(), list.end(), items[i]) != list.end()) tell(items[i]);
}

}  // namespace table_detail
