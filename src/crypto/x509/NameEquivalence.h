#pragma once
// When two distinguished names count as one name for chain building and
// signer matching. Deployment certificates are re-issued over the years and
// the re-issue may carry another subject name than older signatures and
// issuer fields name:
//
// - RelaxedNameCompare ignores letter case and surrounding or repeated white
//   space in PrintableString values, letter case in e-mail addresses, and
//   PrintableString entries whose value begins "CustomActions:" or
//   "CustomRetrievedProperties:";
// - EquivalentNameCompare also counts the two subject names of each built-in
//   certificate pair (BuiltInCertificates.h) as one.
//
//   if (EquivalentNameCompare(X509_get_issuer_name(cert), X509_get_subject_name(issuer)) == 0) ...
//
// The comparisons never throw.
#include <openssl/types.h>

typedef struct X509_name_entry_st X509_NAME_ENTRY;
typedef struct x509_object_st X509_OBJECT;

// A PrintableString entry whose value, compared over the shorter of its
// length and the prefix's, equals "CustomActions:" or
// "CustomRetrievedProperties:". So an empty value, or one that is itself a
// beginning of a prefix ("Custom"), counts as ignored too.
bool IsIgnoredNameEntry(const X509_NAME_ENTRY* entry) noexcept;
// 0 for equal names, otherwise negative or positive. Entries are compared
// from the last towards the first, values before attribute types.
int RelaxedNameCompare(const X509_NAME* a, const X509_NAME* b) noexcept;
// 0 when the names are equivalent, otherwise RelaxedNameCompare.
int EquivalentNameCompare(const X509_NAME* a, const X509_NAME* b) noexcept;
// The ordering of a store's object list under which issuers are found by
// equivalent subject name: objects by type first, certificates by
// EquivalentNameCompare of their subjects, lists by the library's order.
int CompareStoreObjects(const X509_OBJECT* const* a, const X509_OBJECT* const* b);
