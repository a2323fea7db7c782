#pragma once
// X.509 attributes and attribute stacks, the standard signed attributes that
// every signer info begins with, X.509 names and extension stacks, each in a
// single owner, each failing library call with its own exception.
//
//   X509AttributeStackPtr signed = MakeSignedAttributes(NID_pkcs7_data, ASN1TimeNow(), digest);
//   std::vector<std::uint8_t> der(SignedAttributesSize(signed.get()));
//   ByteCursor out(der.data(), der.data() + der.size());
//   WriteSignedAttributes(out, signed.get());   // what the signer signs
//
// Operations that take a value over leave the caller's owner empty on
// success and untouched when they throw. An attribute pushed on a stack
// belongs to the stack.
#include <cstdint>
#include <memory>

#include "crypto/x509/ASN1Values.h"
#include "crypto/setup/CryptoOwners.h"
#include "crypto/digests/HashValue.h"
#include "crypto/setup/OpenSSLError.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/text/UStringRef.h"

VLT_DECLARE_EXCEPTION(DuplicateX509AttributeFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(NewX509AttributeFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(CreateX509AttributeStackFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(X509_ATTRIBUTE_push_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(X509AttributeStackWrittenSizeBoundFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(WriteX509AttributeStackFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(CreateX509_NAME_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(AddX509_NAME_Entry_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(CreateX509ExtensionStackFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(DuplicateX509Extension_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PushX509ExtensionFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PopX509ExtensionFailed, OpenSSLError);

struct FreeX509Attribute {
  void operator()(X509_ATTRIBUTE* attribute) const noexcept;
};
// Frees every attribute, then the stack.
struct FreeX509AttributeStack {
  void operator()(stack_st_X509_ATTRIBUTE* stack) const noexcept;
};
struct FreeX509Name {
  void operator()(X509_NAME* name) const noexcept;
};
struct FreeX509Extension {
  void operator()(X509_EXTENSION* extension) const noexcept;
};
// Frees every extension, then the stack.
struct FreeX509ExtensionStack {
  void operator()(stack_st_X509_EXTENSION* stack) const noexcept;
};
using X509AttributePtr = std::unique_ptr<X509_ATTRIBUTE, FreeX509Attribute>;
using X509AttributeStackPtr = std::unique_ptr<stack_st_X509_ATTRIBUTE, FreeX509AttributeStack>;
using X509NamePtr = std::unique_ptr<X509_NAME, FreeX509Name>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, FreeX509Extension>;
using X509ExtensionStackPtr = std::unique_ptr<stack_st_X509_EXTENSION, FreeX509ExtensionStack>;

// ---- attributes

X509AttributePtr DuplicateX509Attribute(const X509_ATTRIBUTE* attribute);
X509AttributePtr NewX509Attribute();
// One value of the ASN.1 type (V_ASN1_...); the value belongs to the
// attribute on success and stays the caller's when this throws.
X509AttributePtr CreateX509Attribute(int nid, int type, void* value);
// TRUE (FF) or FALSE (00), the value always present.
X509AttributePtr MakeBooleanAttribute(int nid, bool flag);
X509AttributePtr MakeUTCTimeAttribute(int nid, ASN1TimePtr& time);
X509AttributePtr MakeOctetStringAttribute(int nid, ASN1OctetStringPtr& string);
X509AttributePtr MakeOctetStringAttributeFromBytes(int nid, ByteRange bytes);
// PKCS#9 content type (50) naming the content's object.
X509AttributePtr MakeContentTypeAttribute(int contentNID);
// PKCS#9 signing time (52).
X509AttributePtr MakeSigningTimeAttribute(ASN1TimePtr& time);
// PKCS#9 message digest (51): the value's digest bytes.
X509AttributePtr MakeMessageDigestAttribute(const OpenSSLHashValue& digest);

X509AttributeStackPtr NewX509AttributeStack();
// The stack takes the attribute; when the push fails the caller keeps it.
void PushX509Attribute(stack_st_X509_ATTRIBUTE* stack, X509AttributePtr& attribute);
// A copy of every attribute of the source pushed in order.
void CopyX509Attributes(stack_st_X509_ATTRIBUTE* target, const stack_st_X509_ATTRIBUTE* source);
X509AttributeStackPtr DuplicateX509AttributeStack(const stack_st_X509_ATTRIBUTE* source);
// Content type, signing time (taken over) and message digest, in this order.
X509AttributeStackPtr MakeSignedAttributes(int contentNID, ASN1TimePtr& signingTime, const OpenSSLHashValue& digest);
// Signing time and message digest only.
X509AttributeStackPtr MakeSignedAttributesWithoutContentType(ASN1TimePtr& signingTime, const OpenSSLHashValue& digest);
// The size of the DER SET OF form (elements in DER set order), which is what
// a signer signs.
std::uint64_t SignedAttributesSize(const stack_st_X509_ATTRIBUTE* stack);
// Writes that form at the cursor, which must have SignedAttributesSize room.
void WriteSignedAttributes(ByteCursor& out, const stack_st_X509_ATTRIBUTE* stack);

// ---- names

X509NamePtr NewX509Name();
// Appends an entry whose text is given as UTF-8. set 0 starts a new relative
// distinguished name; -1 or 1 joins the previous or next one.
void AddX509NameEntry(X509_NAME* name, int nid, UStringRef<UTF8> text, int set = 0);
// The stored bytes of the first entry of the NID; empty for a null name or
// when there is none.
ByteRange X509NameEntryText(const X509_NAME* name, int nid);
// Whether the library stores a plain common name as PrintableString.
bool NameEncodingPrefersPrintableString();

// ---- extension stacks

X509ExtensionStackPtr NewX509ExtensionStack();
// Pushes a copy; the caller keeps the original.
void PushX509ExtensionCopy(stack_st_X509_EXTENSION* stack, const X509_EXTENSION* extension);
// A copy of every non-empty entry of the source, in order; none for null.
void CopyX509Extensions(stack_st_X509_EXTENSION* target, const stack_st_X509_EXTENSION* source);
// The last extension, now the caller's; PopX509ExtensionFailed when empty.
X509ExtensionPtr PopX509Extension(stack_st_X509_EXTENSION* stack);
