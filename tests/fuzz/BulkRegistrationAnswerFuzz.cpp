// The parent's answer to a bulk registration, and one registration answer
// text on its own (the whole input): the texts read survive the document the
// relay writes back, and an answer text yields a 32-bit computer ID and at
// most one adapter, or the adapter parser's refusal.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/json/JSONParser.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "registration/BulkClientRegisterPlugIn.h"
#include "registration/BulkRegistrationDocuments.h"

namespace {

void ReadAnswerText(UStringRef<UTF8> text) {
  RegistrationRequest registration;
  registration.ComputerID = ~0ull;
  try {
    ApplyParentRegistrationAnswer(text, registration);
  } catch (const DebuggableException&) {
    return;  // line 9 is no adapter text
  }
  if (registration.ComputerID > 0xFFFFFFFFull) FuzzFailure("computer ID wider than 32 bits");
  if (registration.Adapters.size() > 1) FuzzFailure("more than one adapter from one answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReadAnswerText(UStringRef<UTF8>(data, data + size));

  std::vector<CopiedUString<UTF8>> texts;
  try {
    ReadBulkRegistrationAnswer(ParseJSON(data, data + size), texts);
  } catch (const DebuggableException&) {
    return 0;
  }
  std::vector<CopiedUString<UTF8>> again;
  ReadBulkRegistrationAnswer(ParseJSON(WriteBulkRegistrationAnswer(texts).Ref()), again);
  if (again.size() != texts.size()) FuzzFailure("the written answer has another number of texts");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (AsStringView(again[i].Ref()) != AsStringView(texts[i].Ref())) FuzzFailure("a text changed on its way");
    ReadAnswerText(texts[i].Ref());
  }
  return 0;
}
