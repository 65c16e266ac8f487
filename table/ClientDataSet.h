// The in-memory dataset over the dataset engine: the kept packet, opening and
// closing, loading from and saving to table files.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "table/DB.h"

namespace engine {
class Store;
}

class TClientDataSet : public TDataSet {
 public:
  explicit TClientDataSet(std::string name);
  ~TClientDataSet() override;

  // Closes the table, reads the whole file as the kept packet, opens the table.
  // An empty name stands for FileName().
  void LoadFromFile(const std::string& file_name);
  // Writes the whole table to the file as one packet: format 0 binary (XML when the
  // name ends in ".xml"), 1 XML, 2 XML in UTF-8. Does nothing while closed.
  // The target is replaced whole or not at all.
  void SaveToFile(const std::string& file_name, int format);

  const std::string& FileName() const { return file_name_; }
  void SetFileName(const std::string& name) { file_name_ = name; }

  // Whether a closed table keeps a packet to open from.
  bool HasKeptPacket() const { return kept_.has_value(); }

  bool CanModify() const override;

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  bool HasStorage() const override;

 private:
  std::string file_name_;
  std::optional<std::string> kept_;
  std::unique_ptr<engine::Store> store_;
  bool disable_inserts_ = false, disable_edits_ = false, disable_deletes_ = false;
  bool data_read_only_ = false;
};
