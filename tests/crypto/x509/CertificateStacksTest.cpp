/*
 * Exercises stacks of certificates: combining and searching them, pushing and popping, their
 * tagged binary form, and PEM files with one or more certificates. Each test starts from the same
 * three certificates of the test PKI, which the fixture loads anew and keeps owning while stacks
 * hold references of their own. The binary form is first measured, then written into a range of at
 * least that size, then read back into a stack whose earlier content is dropped. Duplicates,
 * ordering and the state left after a failure are checked along the way.
 */
#include "crypto/x509/CertificateStacks.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <vector>

#include "crypto/x509/Certificates.h"
#include "crypto/SignatureParameterForms.h"
#include "crypto/TestPKIFiles.h"
#include "support/TestSupport.h"

namespace certificate_stacks_test {

namespace {

using testsupport::PKICertificate;
using testsupport::PKIFile;

// The stack gets references of its own, so the callers' pointers stay valid and the same
// certificate may be listed twice.
X509StackPtr StackOf(std::initializer_list<X509*> certs) {
  X509StackPtr stack = NewX509Stack();
  for (X509* c : certs) X509Stack::Push(stack.get(), c);
  return stack;
}

FileLocation Location(const std::string& path) { return FileLocation(MakeRef(path)); }

ByteRange Range(const std::vector<std::uint8_t>& bytes) { return ByteRange(bytes.data(), bytes.data() + bytes.size()); }

// Measures first, then fills a buffer of exactly that size; the writer moves the cursor, so it
// needs a variable separate from the vector's data pointer.
std::vector<std::uint8_t> Encode(stack_st_X509* stack) {
  std::vector<std::uint8_t> bytes(X509StackEncodedSize(stack));
  std::uint8_t* cursor = bytes.data();
  WriteX509Stack(cursor, bytes.data() + bytes.size(), stack);
  return bytes;
}

// The X509Stack value of one RSA certificate whose outer signature
// parameters have the given tag in place of their NULL.
std::vector<std::uint8_t> OneCertificateStackWithSignatureParameters(X509* certificate, std::uint8_t tag) {
  return testsupport::StackOfOneElement(
      testsupport::WithOuterSignatureParametersTag(X509ToDER(certificate), tag, "certificate"));
}

// The third certificate issued the second one, and its own issuer is not among the three. The
// issuer search relies on both facts.
class CertificateStacks : public ::testing::Test {
 protected:
  X509Ptr a = PKICertificate("operator-admin");
  X509Ptr b = PKICertificate("operator-master");
  X509Ptr c = PKICertificate("actionsite");
};

TEST_F(CertificateStacks, UnionKeepsEachCertificateOnceAndConcatenationKeepsDuplicates) {
  X509StackPtr s = StackOf({a.get(), b.get(), a.get()});
  // The input is a, b, a. Joined with itself it has two distinct certificates, while plain
  // concatenation gives 3 + 3 = 6 entries.
  X509StackPtr both = UnionX509Stacks(s.get(), s.get());
  EXPECT_EQ(sk_X509_num(both.get()), 2);
  EXPECT_EQ(sk_X509_num(UnionX509Stacks(nullptr, nullptr).get()), 0);
  X509StackPtr twice = ConcatenateX509Stacks(s.get(), s.get());
  EXPECT_EQ(sk_X509_num(twice.get()), 6);
  X509StackPtr u = UnionX509Stacks(s.get(), StackOf({c.get()}).get());
  ASSERT_EQ(sk_X509_num(u.get()), 3);
  // The union comes out sorted by X509_cmp. Strictly ascending neighbours also prove that no
  // certificate appears twice.
  for (int i = 1; i < 3; ++i) EXPECT_LT(X509_cmp(sk_X509_value(u.get(), i - 1), sk_X509_value(u.get(), i)), 0);
}

TEST_F(CertificateStacks, PushIfAbsentPopAndIndexedAccess) {
  X509StackPtr s = NewX509Stack();
  EXPECT_TRUE(X509Stack::PushIfAbsent(s.get(), a.get()));
  // A separate object with equal content: it is refused below, so presence is decided by content
  // and not by address.
  X509Ptr sameContent = DuplicateX509(a.get());
  EXPECT_FALSE(X509Stack::PushIfAbsent(s.get(), sameContent.get()));
  // With one certificate in the stack only index 0 is valid; -1 and 1 are the nearest values on
  // either side.
  EXPECT_THROW(GetCertAsStrongRefAt(s.get(), -1), InvalidIndexForX509Stack);
  EXPECT_THROW(GetCertAsStrongRefAt(s.get(), 1), InvalidIndexForX509Stack);
  X509Ptr first = GetCertAsStrongRefAt(s.get(), 0);
  // The same object with one more reference, not a copy.
  EXPECT_EQ(first.get(), a.get());
  X509Ptr popped = PopX509(s);
  EXPECT_EQ(popped.get(), a.get());
  EXPECT_THROW(PopX509(s), PopX509Failed);
  // The stack held its own reference: the caller's certificate outlives it.
  s.reset();
  EXPECT_EQ(X509_cmp(a.get(), sameContent.get()), 0);
}

TEST_F(CertificateStacks, FindIssuerCertificateFindsTheIssuerOrThrows) {
  X509StackPtr s = StackOf({a.get(), c.get()});
  // The result is the stack's own object, returned as a plain pointer that the caller must not
  // free.
  EXPECT_EQ(FindIssuerCertificate(s.get(), b.get()), c.get());
  // The stack contains this certificate itself but not its issuer, and the search does not fall
  // back to the certificate.
  EXPECT_THROW(FindIssuerCertificate(s.get(), c.get()), FindIssuerCertificateFailed);
  EXPECT_THROW(FindIssuerCertificate(nullptr, b.get()), FindIssuerCertificateFailed);
}

TEST_F(CertificateStacks, EncodedFormIsATaggedSetInEncodingOrder) {
  X509StackPtr empty = NewX509Stack();
  // An empty stack still takes two bytes, the tag and a zero length. Tag 0xA1 is context-specific
  // (0x80), constructed (0x20), number 1.
  ASSERT_EQ(X509StackEncodedSize(empty.get()), 2u);
  std::uint8_t two[2];
  std::uint8_t* cursor = two;
  WriteX509Stack(cursor, two + 2, empty.get());
  EXPECT_EQ(two[0], 0xA1);
  EXPECT_EQ(two[1], 0x00);

  X509StackPtr s = StackOf({a.get(), b.get(), c.get()});
  std::vector<std::uint8_t> bytes(X509StackEncodedSize(s.get()));
  cursor = bytes.data();
  // One byte too few is refused without moving the cursor: the next call continues with the same
  // cursor and must end exactly at the end of the buffer.
  EXPECT_THROW(WriteX509Stack(cursor, bytes.data() + bytes.size() - 1, s.get()), RequirementFailure);
  WriteX509Stack(cursor, bytes.data() + bytes.size(), s.get());
  EXPECT_EQ(cursor, bytes.data() + bytes.size());
  EXPECT_EQ(bytes[0], 0xA1);

  X509StackPtr back = NewX509Stack();
  X509Stack::Push(back.get(), a.get());  // emptied by the read
  ReadX509Stack(ByteRange(bytes.data(), bytes.data() + bytes.size()), back.get());
  ASSERT_EQ(sk_X509_num(back.get()), 3);
  std::vector<std::vector<std::uint8_t>> encodings;
  for (int i = 0; i < 3; ++i) encodings.push_back(X509ToDER(sk_X509_value(back.get(), i)));
  // The order here is that of the DER bytes, compared as unsigned values, and not the X509_cmp
  // order of a union.
  EXPECT_TRUE(std::is_sorted(encodings.begin(), encodings.end()));

  bytes[0] = 0x31;  // a universal SET is not the tagged form
  EXPECT_THROW(ReadX509Stack(ByteRange(bytes.data(), bytes.data() + bytes.size()), back.get()), ReadX509StackFailed);
  // The stack held three certificates before this call; a failed read leaves it empty instead of
  // keeping the old content.
  EXPECT_EQ(sk_X509_num(back.get()), 0);
}

TEST_F(CertificateStacks, ReadTakesOnlyCertificatesWhoseEncodingReadsBack) {
  // The table says for each form of the parameters whether the reader takes it; the trace names
  // the form when a check fails.
  for (const testsupport::SignatureParametersForm& c : testsupport::kSignatureParametersForms) {
    SCOPED_TRACE(c.parameters);
    std::vector<std::uint8_t> bytes = OneCertificateStackWithSignatureParameters(a.get(), c.tag);
    X509StackPtr read = NewX509Stack();
    // An unrelated certificate goes in first, so the counts below show that old content is dropped
    // on success and on failure alike.
    X509Stack::Push(read.get(), b.get());
    if (!c.taken) {
      EXPECT_THROW(ReadX509Stack(Range(bytes), read.get()), ReadX509StackFailed);
      EXPECT_EQ(sk_X509_num(read.get()), 0);
      continue;
    }
    ReadX509Stack(Range(bytes), read.get());
    ASSERT_EQ(sk_X509_num(read.get()), 1);
    // What the relay writes of a stack it took reads back to the same bytes.
    std::vector<std::uint8_t> written = Encode(read.get());
    X509StackPtr again = NewX509Stack();
    ReadX509Stack(Range(written), again.get());
    // The comparison is between two written forms, not with the input bytes: what matters is that
    // writing after a read is stable.
    EXPECT_EQ(Encode(again.get()), written);
  }
}

TEST_F(CertificateStacks, PEMFilesWithSeveralCertificatesAndBlankLines) {
  testsupport::ScratchDirectory dir;
  std::string three = testsupport::ReadFileBytes(PKIFile("operator-admin.pem")) + "\n\n" +
                      testsupport::ReadFileBytes(PKIFile("operator-master.pem")) + "\n" +
                      testsupport::ReadFileBytes(PKIFile("actionsite.pem"));
  testsupport::WriteFileBytes(dir / "three.pem", three);
  X509StackPtr read = ReadPEMCertificatesFile(Location(dir / "three.pem"));
  ASSERT_EQ(sk_X509_num(read.get()), 3);
  // The last block of the file is the last entry, so file order is kept and the blank lines
  // between blocks do not end the reading.
  EXPECT_EQ(X509_cmp(sk_X509_value(read.get(), 2), c.get()), 0);

  testsupport::WriteFileBytes(dir / "none.pem", "no certificate here\n");
  EXPECT_THROW(ReadPEMCertificatesFile(Location(dir / "none.pem")), PEMReadX509Failed);
  // The question is answered with false, never an exception, for text without a certificate, for a
  // DER file and for a file that does not exist.
  EXPECT_FALSE(IsPEMCertificateFile(Location(dir / "none.pem")));
  EXPECT_FALSE(IsPEMCertificateFile(Location(PKIFile("actionsite.der"))));
  EXPECT_FALSE(IsPEMCertificateFile(Location(dir / "missing.pem")));
  EXPECT_TRUE(IsPEMCertificateFile(Location(PKIFile("actionsite.pem"))));

  X509StackPtr two = StackOf({a.get(), b.get()});
  WritePEMCertificatesFile(two.get(), Location(dir / "two.pem"));
  std::string written = testsupport::ReadFileBytes(dir / "two.pem");
  EXPECT_NE(written.find("-----END CERTIFICATE-----\n\n-----BEGIN CERTIFICATE-----"), std::string::npos);
  // The end marker has 25 characters and two newlines follow it, which makes 27; the last block is
  // closed with a blank line like the others.
  EXPECT_EQ(written.substr(written.size() - 27), "-----END CERTIFICATE-----\n\n");
  X509StackPtr again = ReadPEMCertificatesFile(Location(dir / "two.pem"));
  EXPECT_EQ(sk_X509_num(again.get()), 2);

  WritePEMCertificateFile(c.get(), Location(dir / "one.pem"));
  EXPECT_EQ(X509_cmp(ReadPEMCertificateFile(Location(dir / "one.pem")).get(), c.get()), 0);
  X509StackPtr files = ReadPEMCertificateFiles({Location(dir / "one.pem"), Location(dir / "two.pem")});
  // The two files hold three different certificates, yet the result has two: one is taken for each
  // file named, not all of them.
  EXPECT_EQ(sk_X509_num(files.get()), 2);
  // One unreadable file fails the whole call, even though the file before it was read.
  EXPECT_ANY_THROW(ReadPEMCertificateFiles({Location(dir / "one.pem"), Location(dir / "missing.pem")}));
  EXPECT_EQ(X509_cmp(ReadPEMCertificateString(testsupport::ReadFileBytes(PKIFile("actionsite.pem"))).get(), c.get()),
            0);
}

}  // namespace

}  // namespace certificate_stacks_test
