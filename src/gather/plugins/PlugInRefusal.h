#pragma once
// A request a plug-in refuses (a wrong method, a missing parameter): the
// message and the code of the small status page the plug-in answers with.
// Each plug-in names its own kind, so a handler catches only its own.
//
//   throw VLTGatherError("Incorrect submit method.", GatherIncorrectMethod);
#include <cstdint>

#include "foundation/errors/Exceptions.h"

class PlugInRefusal : public ExceptionPL {
 public:
  // `message` is one of the plug-in's own texts, never outside input.
  PlugInRefusal(const char* message, std::int32_t code) : ExceptionPL(MakeRef(message)), code_(code) {}
  std::int32_t Code() const { return code_; }

 private:
  std::int32_t code_;
};
