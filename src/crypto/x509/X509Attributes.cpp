#include "crypto/x509/X509Attributes.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <limits>

#include "crypto/setup/CryptoSetup.h"

void FreeX509Attribute::operator()(X509_ATTRIBUTE* attribute) const noexcept { X509_ATTRIBUTE_free(attribute); }
void FreeX509AttributeStack::operator()(stack_st_X509_ATTRIBUTE* stack) const noexcept {
  sk_X509_ATTRIBUTE_pop_free(stack, X509_ATTRIBUTE_free);
}
void FreeX509Name::operator()(X509_NAME* name) const noexcept { X509_NAME_free(name); }
void FreeX509Extension::operator()(X509_EXTENSION* extension) const noexcept { X509_EXTENSION_free(extension); }
void FreeX509ExtensionStack::operator()(stack_st_X509_EXTENSION* stack) const noexcept {
  sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free);
}

// ---- attributes

X509AttributePtr DuplicateX509Attribute(const X509_ATTRIBUTE* attribute) {
  CheckOpenSSLInitialized();
  X509_ATTRIBUTE* copy = attribute != nullptr ? X509_ATTRIBUTE_dup(attribute) : nullptr;
  if (copy == nullptr) throw DuplicateX509AttributeFailed();
  return X509AttributePtr(copy);
}

X509AttributePtr NewX509Attribute() {
  CheckOpenSSLInitialized();
  X509_ATTRIBUTE* attribute = X509_ATTRIBUTE_new();
  if (attribute == nullptr) throw NewX509AttributeFailed();
  return X509AttributePtr(attribute);
}

X509AttributePtr CreateX509Attribute(int nid, int type, void* value) {
  CheckOpenSSLInitialized();
  // The library takes the value only when it returns an attribute.
  X509_ATTRIBUTE* attribute = X509_ATTRIBUTE_create(nid, type, value);
  if (attribute == nullptr) throw NewX509AttributeFailed();
  return X509AttributePtr(attribute);
}

X509AttributePtr MakeBooleanAttribute(int nid, bool flag) {
  // A BOOLEAN value is the pointer's truth: null is FALSE, still present.
  static int truth = 1;
  return CreateX509Attribute(nid, V_ASN1_BOOLEAN, flag ? &truth : nullptr);
}

X509AttributePtr MakeUTCTimeAttribute(int nid, ASN1TimePtr& time) {
  X509AttributePtr attribute = CreateX509Attribute(nid, V_ASN1_UTCTIME, time.get());
  (void)time.release();
  return attribute;
}

X509AttributePtr MakeOctetStringAttribute(int nid, ASN1OctetStringPtr& string) {
  X509AttributePtr attribute = CreateX509Attribute(nid, V_ASN1_OCTET_STRING, string.get());
  (void)string.release();
  return attribute;
}

X509AttributePtr MakeOctetStringAttributeFromBytes(int nid, ByteRange bytes) {
  ASN1OctetStringPtr string = MakeASN1OctetString(bytes);
  return MakeOctetStringAttribute(nid, string);
}

X509AttributePtr MakeContentTypeAttribute(int contentNID) {
  // The library's own object for a standard NID, never freed.
  ASN1_OBJECT* object = OBJ_nid2obj(contentNID);
  if (object == nullptr) throw NewX509AttributeFailed();
  return CreateX509Attribute(NID_pkcs9_contentType, V_ASN1_OBJECT, object);
}

X509AttributePtr MakeSigningTimeAttribute(ASN1TimePtr& time) { return MakeUTCTimeAttribute(NID_pkcs9_signingTime, time); }

X509AttributePtr MakeMessageDigestAttribute(const OpenSSLHashValue& digest) {
  return MakeOctetStringAttributeFromBytes(NID_pkcs9_messageDigest, digest.Range());
}

X509AttributeStackPtr NewX509AttributeStack() {
  CheckOpenSSLInitialized();
  stack_st_X509_ATTRIBUTE* stack = sk_X509_ATTRIBUTE_new_null();
  if (stack == nullptr) throw CreateX509AttributeStackFailed();
  return X509AttributeStackPtr(stack);
}

void PushX509Attribute(stack_st_X509_ATTRIBUTE* stack, X509AttributePtr& attribute) {
  if (stack == nullptr || sk_X509_ATTRIBUTE_push(stack, attribute.get()) <= 0) throw X509_ATTRIBUTE_push_Failed();
  (void)attribute.release();
}

void CopyX509Attributes(stack_st_X509_ATTRIBUTE* target, const stack_st_X509_ATTRIBUTE* source) {
  const int count = sk_X509_ATTRIBUTE_num(source);
  for (int i = 0; i < count; ++i) {
    X509AttributePtr copy = DuplicateX509Attribute(sk_X509_ATTRIBUTE_value(source, i));
    PushX509Attribute(target, copy);
  }
}

X509AttributeStackPtr DuplicateX509AttributeStack(const stack_st_X509_ATTRIBUTE* source) {
  X509AttributeStackPtr stack = NewX509AttributeStack();
  CopyX509Attributes(stack.get(), source);
  return stack;
}

namespace {

X509AttributeStackPtr SignedAttributes(const int* contentNID, ASN1TimePtr& signingTime,
                                       const OpenSSLHashValue& digest) {
  X509AttributeStackPtr stack = NewX509AttributeStack();
  if (contentNID != nullptr) {
    X509AttributePtr contentType = MakeContentTypeAttribute(*contentNID);
    PushX509Attribute(stack.get(), contentType);
  }
  X509AttributePtr time = MakeSigningTimeAttribute(signingTime);
  PushX509Attribute(stack.get(), time);
  X509AttributePtr messageDigest = MakeMessageDigestAttribute(digest);
  PushX509Attribute(stack.get(), messageDigest);
  return stack;
}

ASN1_VALUE* AsValue(const stack_st_X509_ATTRIBUTE* stack) {
  return reinterpret_cast<ASN1_VALUE*>(const_cast<stack_st_X509_ATTRIBUTE*>(stack));
}

}  // namespace

X509AttributeStackPtr MakeSignedAttributes(int contentNID, ASN1TimePtr& signingTime, const OpenSSLHashValue& digest) {
  return SignedAttributes(&contentNID, signingTime, digest);
}

X509AttributeStackPtr MakeSignedAttributesWithoutContentType(ASN1TimePtr& signingTime,
                                                             const OpenSSLHashValue& digest) {
  return SignedAttributes(nullptr, signingTime, digest);
}

std::uint64_t SignedAttributesSize(const stack_st_X509_ATTRIBUTE* stack) {
  const int size = ASN1_item_i2d(AsValue(stack), nullptr, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  if (size <= 0) throw X509AttributeStackWrittenSizeBoundFailed();
  return static_cast<std::uint64_t>(size);
}

void WriteSignedAttributes(ByteCursor& out, const stack_st_X509_ATTRIBUTE* stack) {
  // The library writes without a bound: make sure the room is there first.
  if (SignedAttributesSize(stack) > out.Remaining()) throw DataOverflow();
  unsigned char* at = out.current;
  const int written = ASN1_item_i2d(AsValue(stack), &at, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  if (written <= 0) throw WriteX509AttributeStackFailed();
  out.current += written;
}

// ---- names

X509NamePtr NewX509Name() {
  CheckOpenSSLInitialized();
  X509_NAME* name = X509_NAME_new();
  if (name == nullptr) throw CreateX509_NAME_Failed();
  return X509NamePtr(name);
}

void AddX509NameEntry(X509_NAME* name, int nid, UStringRef<UTF8> text, int set) {
  const std::uint64_t length = text.Length();
  if (length > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
      X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, text.Begin(), static_cast<int>(length), -1, set) != 1) {
    throw AddX509_NAME_Entry_Failed();
  }
}

ByteRange X509NameEntryText(const X509_NAME* name, int nid) {
  if (name == nullptr) return ByteRange();
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return ByteRange();
  return ASN1OctetStringBytes(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

bool NameEncodingPrefersPrintableString() {
  X509NamePtr name = NewX509Name();
  AddX509NameEntry(name.get(), NID_commonName, MakeRef("FT"));
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name.get(), 0));
  return data != nullptr && ASN1_STRING_type(data) == V_ASN1_PRINTABLESTRING;
}

// ---- extension stacks

X509ExtensionStackPtr NewX509ExtensionStack() {
  CheckOpenSSLInitialized();
  stack_st_X509_EXTENSION* stack = sk_X509_EXTENSION_new_null();
  if (stack == nullptr) throw CreateX509ExtensionStackFailed();
  return X509ExtensionStackPtr(stack);
}

void PushX509ExtensionCopy(stack_st_X509_EXTENSION* stack, const X509_EXTENSION* extension) {
  CheckOpenSSLInitialized();
  X509ExtensionPtr copy(extension != nullptr ? X509_EXTENSION_dup(extension) : nullptr);
  if (!copy) throw DuplicateX509Extension_Failed();
  if (stack == nullptr || sk_X509_EXTENSION_push(stack, copy.get()) <= 0) throw PushX509ExtensionFailed();
  (void)copy.release();
}

void CopyX509Extensions(stack_st_X509_EXTENSION* target, const stack_st_X509_EXTENSION* source) {
  const int count = sk_X509_EXTENSION_num(source);  // -1 for null
  for (int i = 0; i < count; ++i) {
    const X509_EXTENSION* extension = sk_X509_EXTENSION_value(source, i);
    if (extension != nullptr) PushX509ExtensionCopy(target, extension);
  }
}

X509ExtensionPtr PopX509Extension(stack_st_X509_EXTENSION* stack) {
  X509_EXTENSION* extension = sk_X509_EXTENSION_num(stack) > 0 ? sk_X509_EXTENSION_pop(stack) : nullptr;
  if (extension == nullptr) throw PopX509ExtensionFailed();
  return X509ExtensionPtr(extension);
}
