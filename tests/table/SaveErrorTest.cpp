// A save's failure as the program shows it: a write the sink stopped is the failed
// write of the file, with the system's text for the error kept (an I/O error when
// none was); every other refusal as any engine refusal.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <typeinfo>

#include "engine/Engine.h"
#include "table/Exceptions.h"

namespace {

using engine::Status;

struct Case {
  const char* name;
  Status status;
  int err;
  std::function<bool(const Exception&)> is_kind;
  std::string text;
};

TEST(SaveError, EachFailureReadsAsTheProgramShowsIt) {
  const std::string file = "/home/u/contacts/test.xml";
  const Case cases[] = {
      {"disk full", Status::WriteFailed("the packet could not be written out"), ENOSPC,
       [](const Exception& e) { return dynamic_cast<const EFCreateError*>(&e) != nullptr; },
       "Cannot create file \"/home/u/contacts/test.xml\". No space left on device"},
      {"no error number", Status::WriteFailed("the packet could not be written out"), 0,
       [](const Exception& e) { return dynamic_cast<const EFCreateError*>(&e) != nullptr; },
       "Cannot create file \"/home/u/contacts/test.xml\". Input/output error"},
      {"refused", Status::Refused("Key violation"), ENOSPC,
       [](const Exception& e) { return dynamic_cast<const EDBClient*>(&e) != nullptr; }, "Key violation"},
      {"too large", Status::TooLarge("rows"), 0,
       [](const Exception& e) { return dynamic_cast<const EVariantArrayCreateError*>(&e) != nullptr; },
       "Error creating variant or safe array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ThrowSaveError(c.status, file, c.err);
    } catch (const Exception& e) {
      EXPECT_TRUE(c.is_kind(e)) << typeid(e).name();
      EXPECT_EQ(e.Message(), c.text);
    }
  }
}

}  // namespace
