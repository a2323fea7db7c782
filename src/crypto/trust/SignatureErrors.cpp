#include "crypto/trust/SignatureErrors.h"

#include <mutex>

#include "foundation/errors/CaughtException.h"
#include "foundation/text/LocaleText.h"

struct NoAuthorizedSignature::Detail {
  std::unique_ptr<CaughtException> cause;
  // Built for one class name at a time: a sliced copy shares the record but
  // names another class.
  std::mutex mutex;
  const char* builtFor = nullptr;
  std::string description;
  std::string narrow;
};

NoAuthorizedSignature::NoAuthorizedSignature() : detail_(std::make_shared<Detail>()) {}

NoAuthorizedSignature::NoAuthorizedSignature(std::unique_ptr<CaughtException> cause)
    : detail_(std::make_shared<Detail>()) {
  detail_->cause = std::move(cause);
}

NoAuthorizedSignature::~NoAuthorizedSignature() = default;

const CaughtException* NoAuthorizedSignature::Cause() const noexcept { return detail_ ? detail_->cause.get() : nullptr; }

UStringRef<UTF8> NoAuthorizedSignature::Description() const noexcept {
  const char* name = TypeName();
  if (!detail_) return DebuggableException::Description();
  std::lock_guard<std::mutex> lock(detail_->mutex);
  if (detail_->builtFor != name) {
    try {
      std::string text(name);
      if (detail_->cause) {
        text += " (";
        text += AsStringView(detail_->cause->Description());
        text += ")";
      }
      detail_->description = std::move(text);
      detail_->narrow.clear();
      detail_->builtFor = name;
    } catch (...) {
      return DebuggableException::Description();
    }
  }
  return MakeRef(detail_->description);
}

const char* NoAuthorizedSignature::what() const noexcept {
  if (!detail_) return TypeName();
  try {
    const UStringRef<UTF8> description = Description();
    std::lock_guard<std::mutex> lock(detail_->mutex);
    if (detail_->narrow.empty()) {
      CopiedUString<Local8Bit> local = UTF8ToLocal8Bit(description);
      detail_->narrow.assign(reinterpret_cast<const char*>(local.Begin()), local.Length());
    }
    return detail_->narrow.c_str();
  } catch (...) {
    return TypeName();
  }
}
