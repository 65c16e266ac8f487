// The link between a dataset and the controls that show it: the events a dataset
// reports, the observer interface a control implements, and TDataSource, which
// passes each event of its dataset to its observers.
//
// Ownership: neither side owns the other. A TDataSource and its TDataSet detach
// from each other when either is destroyed. An observer is not owned either: it
// must be removed (RemoveObserver) before it is destroyed.
//
// Thread-safety: none. Events are delivered synchronously, on the dataset's thread,
// inside the operation that causes them.
#pragma once

#include <vector>

class TDataSet;
class TField;

// Events, in the order an operation reports them:
//   open / close          deActiveChanged
//   Insert                deStateChanged, deDataSetChanged
//   Edit                  deStateChanged, deRecordChanged (field == nullptr)
//   assigning a value     deRecordChanged (the field)
//   Post / Cancel         deUpdateRecord, then deStateChanged, deDataSetChanged
//   Delete                deUpdateRecord, then deStateChanged (when editing), deDataSetChanged
//   MoveBy                deDataSetScrolled (distance)
//   First, Last, RecNo, Locate, SetShownCapacity   deDataSetChanged
//   field order, label, width, visibility          deLayoutChanged
enum class TDataEvent {
  deActiveChanged,    // opened or closed
  deStateChanged,     // browsing / editing / inserting
  deRecordChanged,    // the current record entered editing (field == nullptr) or a field
                      // value was stored (field set)
  deDataSetChanged,   // the shown records were refilled
  deDataSetScrolled,  // the shown records moved by `distance` rows: negative when they
                      // moved up (the window went forward through the table), positive
                      // when they moved down, 0 when only the current row changed
  deLayoutChanged,    // field order, display label, display width or visibility
  deUpdateRecord,     // about to post, cancel or delete: store any pending input
};

class TDataObserver {
 public:
  virtual ~TDataObserver() = default;
  // Told of every event of the observed source's dataset. `field` is the field
  // concerned (deRecordChanged) or nullptr; `distance` is set for
  // deDataSetScrolled, 0 otherwise.
  //
  // Must not throw: it is called while a dataset closes (from a destructor, during
  // unwinding) and from inside Qt's event handlers, where nothing could catch it.
  // It may read the dataset, set its shown capacity and add or remove observers;
  // it starts no record operation or move (those can throw).
  virtual void DataEvent(TDataEvent event, const TField* field, int distance) noexcept = 0;
};

class TDataSource {
 public:
  TDataSource() = default;
  ~TDataSource();  // detaches from its dataset
  TDataSource(const TDataSource&) = delete;
  TDataSource& operator=(const TDataSource&) = delete;

  // The dataset this source follows, or nullptr.
  TDataSet* DataSet() const { return dataset_; }
  // Detaches from the current dataset and attaches to `dataset` (nullptr: none).
  void SetDataSet(TDataSet* dataset);

  // Adding an observer twice, or removing one that is not there, does nothing.
  // Both are allowed while an event is being delivered: a removed observer is told
  // nothing more, an added one is told from the next event on.
  void AddObserver(TDataObserver* o);
  void RemoveObserver(TDataObserver* o);

  // Called by the dataset; passes the event to every observer, in the order they
  // were added.
  void Notify(TDataEvent event, const TField* field, int distance);

 private:
  friend class TDataSet;
  TDataSet* dataset_ = nullptr;
  std::vector<TDataObserver*> observers_;
};
