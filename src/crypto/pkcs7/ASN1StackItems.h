#pragma once
// DER item descriptions for untagged SET OF lists of the library's own
// types, so a whole list is encoded or decoded in one library call. The
// encoder writes the elements in ascending order of their encodings, as DER
// wants of a SET OF; the decoder accepts any order.
//
//   unsigned char* out = nullptr;
//   int n = i2d_PKCS7_RECIP_INFOStack(infos, &out);   // 31 .. one SET
//   STACK_OF(PKCS7_RECIP_INFO)* back = d2i_PKCS7_RECIP_INFOStack(nullptr, &in, n);
//
// Each list type has the usual four calls: decode, encode, new and free.
// The encoders answer 0 or less on failure, the decoders and `new` null.
#include <openssl/asn1.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

// The recipient list of an enveloped message.
stack_st_PKCS7_RECIP_INFO* d2i_PKCS7_RECIP_INFOStack(stack_st_PKCS7_RECIP_INFO** reuse, const unsigned char** in,
                                                     long length);
int i2d_PKCS7_RECIP_INFOStack(const stack_st_PKCS7_RECIP_INFO* list, unsigned char** out);
stack_st_PKCS7_RECIP_INFO* PKCS7_RECIP_INFOStack_new();
void PKCS7_RECIP_INFOStack_free(stack_st_PKCS7_RECIP_INFO* list);

// Lists of algorithm identifiers, integers and object identifiers.
stack_st_X509_ALGOR* d2i_X509_ALGORStack(stack_st_X509_ALGOR** reuse, const unsigned char** in, long length);
int i2d_X509_ALGORStack(const stack_st_X509_ALGOR* list, unsigned char** out);
stack_st_X509_ALGOR* X509_ALGORStack_new();
void X509_ALGORStack_free(stack_st_X509_ALGOR* list);

stack_st_ASN1_INTEGER* d2i_ASN1_INTEGERStack(stack_st_ASN1_INTEGER** reuse, const unsigned char** in, long length);
int i2d_ASN1_INTEGERStack(const stack_st_ASN1_INTEGER* list, unsigned char** out);
stack_st_ASN1_INTEGER* ASN1_INTEGERStack_new();
void ASN1_INTEGERStack_free(stack_st_ASN1_INTEGER* list);

stack_st_ASN1_OBJECT* d2i_ASN1_OBJECTStack(stack_st_ASN1_OBJECT** reuse, const unsigned char** in, long length);
int i2d_ASN1_OBJECTStack(const stack_st_ASN1_OBJECT* list, unsigned char** out);
stack_st_ASN1_OBJECT* ASN1_OBJECTStack_new();
void ASN1_OBJECTStack_free(stack_st_ASN1_OBJECT* list);
