#include "crypto/pkcs7/ASN1StackItems.h"

#include <openssl/asn1t.h>

// Each list is a bare SET OF its element type: no tag of its own.
ASN1_ITEM_TEMPLATE(PKCS7_RECIP_INFOStack) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF, 0, PKCS7_RECIP_INFOStack, PKCS7_RECIP_INFO)
ASN1_ITEM_TEMPLATE_END(PKCS7_RECIP_INFOStack)

ASN1_ITEM_TEMPLATE(X509_ALGORStack) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF, 0, X509_ALGORStack, X509_ALGOR)
ASN1_ITEM_TEMPLATE_END(X509_ALGORStack)

ASN1_ITEM_TEMPLATE(ASN1_INTEGERStack) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF, 0, ASN1_INTEGERStack, ASN1_INTEGER)
ASN1_ITEM_TEMPLATE_END(ASN1_INTEGERStack)

ASN1_ITEM_TEMPLATE(ASN1_OBJECTStack) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF, 0, ASN1_OBJECTStack, ASN1_OBJECT)
ASN1_ITEM_TEMPLATE_END(ASN1_OBJECTStack)

#define VLT_ASN1_STACK_FUNCTIONS(Item, Stack)                                                              \
  Stack* d2i_##Item(Stack** reuse, const unsigned char** in, long length) {                               \
    return reinterpret_cast<Stack*>(                                                                       \
        ASN1_item_d2i(reinterpret_cast<ASN1_VALUE**>(reuse), in, length, ASN1_ITEM_rptr(Item)));           \
  }                                                                                                        \
  int i2d_##Item(const Stack* list, unsigned char** out) {                                                 \
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(list), out, ASN1_ITEM_rptr(Item));           \
  }                                                                                                        \
  Stack* Item##_new() { return reinterpret_cast<Stack*>(ASN1_item_new(ASN1_ITEM_rptr(Item))); }           \
  void Item##_free(Stack* list) { ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(list), ASN1_ITEM_rptr(Item)); }

VLT_ASN1_STACK_FUNCTIONS(PKCS7_RECIP_INFOStack, stack_st_PKCS7_RECIP_INFO)
VLT_ASN1_STACK_FUNCTIONS(X509_ALGORStack, stack_st_X509_ALGOR)
VLT_ASN1_STACK_FUNCTIONS(ASN1_INTEGERStack, stack_st_ASN1_INTEGER)
VLT_ASN1_STACK_FUNCTIONS(ASN1_OBJECTStack, stack_st_ASN1_OBJECT)

#undef VLT_ASN1_STACK_FUNCTIONS
