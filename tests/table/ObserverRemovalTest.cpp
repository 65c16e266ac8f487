// Observers removed and added while an event is being told (TDataSource over
// table/StillListed.h): a removed observer hears nothing more, even later in the
// same event; an added one hears from the next event on; the others hear each event
// once. With few observers (copied on the stack) and with many (copied on the heap).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "table/DataSource.h"

namespace {

struct Listener final : TDataObserver {
  int heard = 0;
  std::function<void()> on_event;  // run on the first event heard
  void DataEvent(TDataEvent, const TField*, int) noexcept override {
    if (++heard == 1 && on_event) on_event();
  }
};

TEST(ObserverRemoval, ARemovedObserverHearsNothingMoreAndAnAddedOneHearsTheNextEvent) {
  struct Case {
    const char* what;
    int remover;  // the observer whose first event removes (or adds)
    int removed;  // the observer removed; -1: one is added instead
    // what each observer hears of two events
    std::vector<int> heard;  // by position; an added observer last
  };
  // Six observers (copied on the stack while they are told) and twelve (on the heap).
  for (int n : {6, 12}) {
    const int last = n - 1;
    std::vector<int> all_two(n, 2);
    auto with = [&](std::vector<std::pair<int, int>> changes, bool added = false) {
      std::vector<int> h = all_two;
      for (auto [at, v] : changes) h[at] = v;
      if (added) h.push_back(1);
      return h;
    };
    const Case cases[] = {
        {"itself", 2, 2, with({{2, 1}})},
        {"a later one, before its turn", 1, last, with({{last, 0}})},
        {"an earlier one, already told", last, 0, with({{0, 1}})},
        {"the last, by the first", 0, last, with({{last, 0}})},
        {"none: one added", 1, -1, with({}, true)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(n) + " observers");
      TDataSource source;
      std::vector<std::unique_ptr<Listener>> listeners;
      for (int k = 0; k < n; ++k) listeners.push_back(std::make_unique<Listener>());
      auto added = std::make_unique<Listener>();
      for (auto& l : listeners) source.AddObserver(l.get());
      Listener* target = c.removed >= 0 ? listeners[c.removed].get() : nullptr;
      listeners[c.remover]->on_event = [&, target] {
        if (target)
          source.RemoveObserver(target);
        else
          source.AddObserver(added.get());
      };
      source.Notify(TDataEvent::deDataSetChanged, nullptr, 0);
      source.Notify(TDataEvent::deDataSetChanged, nullptr, 0);
      std::vector<int> heard;
      for (auto& l : listeners) heard.push_back(l->heard);
      if (!target) heard.push_back(added->heard);
      EXPECT_EQ(heard, c.heard);
      for (auto& l : listeners) source.RemoveObserver(l.get());
      source.RemoveObserver(added.get());
    }
  }
}

}  // namespace
