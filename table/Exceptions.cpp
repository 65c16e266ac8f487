// The conversion of an engine status into the table's exception.
#include "table/Exceptions.h"

#include "engine/Engine.h"

void ThrowEngineError(const engine::Status& s) { throw EDBClient(s.message()); }
