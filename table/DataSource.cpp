// TDataSource: passes a dataset's events to the observers of its controls.
#include "table/DataSource.h"

#include <algorithm>

#include "table/DataSet.h"
#include "table/StillListed.h"

TDataSource::~TDataSource() {
  if (dataset_) dataset_->DetachSource(this);
}

void TDataSource::SetDataSet(TDataSet* dataset) {
  if (dataset == dataset_) return;
  if (dataset_) dataset_->DetachSource(this);
  dataset_ = nullptr;
  if (dataset) dataset->AttachSource(this);
}

void TDataSource::AddObserver(TDataObserver* o) {
  if (o && std::find(observers_.begin(), observers_.end(), o) == observers_.end())
    observers_.push_back(o);
}

void TDataSource::RemoveObserver(TDataObserver* o) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), o), observers_.end());
}

void TDataSource::Notify(TDataEvent event, const TField* field, int distance) {
  // An observer may remove itself (or another) while being told.
  table_detail::ForEachStillListed(observers_, [&](TDataObserver* o) { o->DataEvent(event, field, distance); });
}
