// The record grid: a custom-painted view of a dataset's shown records, bound
// through a TDataSource. Read-only; selects whole rows.
#pragma once

#include <QWidget>

#include "table/DB.h"

class TDBGrid : public QWidget, public TDataObserver {
  Q_OBJECT
 public:
  explicit TDBGrid(QWidget* parent = nullptr);
  ~TDBGrid() override;

  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* source);

  // Asked by the form before the focus leaves the grid: cancels an insertion none of
  // whose fields is set. Returns false (the error already shown) when that failed,
  // and the focus must stay on the grid.
  bool CanLeave();

  void DataEvent(TDataEvent event, const TField* field, int distance) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
