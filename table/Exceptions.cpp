// The conversion of an engine status into the table's exception.
#include "table/Exceptions.h"

#include <cerrno>

#include "engine/Engine.h"
#include "table/SafeFile.h"

void ThrowEngineError(const engine::Status& s) {
  // Rows that would not fit in memory read as any other failure to hold a packet.
  if (s.IsTooLarge()) throw EVariantArrayCreateError("Error creating variant or safe array");
  // A load the user stopped is no error: the silent exception.
  if (s.IsCancelled()) throw EAbort("Operation aborted");
  throw EDBClient(s.message());
}

void ThrowSaveError(const engine::Status& s, const std::string& file, int err) {
  if (s.IsWriteFailed())
    throw EFCreateError("Cannot create file \"" + file + "\". " + safefile::SystemText(err ? err : EIO));
  ThrowEngineError(s);
}
