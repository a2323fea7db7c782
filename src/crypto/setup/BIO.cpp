/*
 * Wraps OpenSSL BIOs in owning pointers and turns their failures into exceptions. Two custom BIO
 * methods let the library write to a DataReceiver or read from a DataReader: each is built once
 * per process, and the stream's address travels as the BIO's data to the callbacks. The callbacks
 * turn exceptions into return codes, which ReadBIO, WriteBIO and FlushBIO turn back into
 * exceptions on the caller's side. Constructors check that OpenSSL is initialized before they
 * create a BIO.
 */
#include "crypto/setup/BIO.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <string>

#include "crypto/setup/CryptoSetup.h"

// Frees a single BIO; one that heads a chain belongs in a BIOChainPtr, whose deleter frees the
// linked ones too.
void FreeBIO::operator()(BIO* bio) const noexcept { BIO_free(bio); }
void FreeBIOChain::operator()(BIO* bio) const noexcept { BIO_free_all(bio); }

namespace {

// The adapters' type code: 1024, the source/sink flag alone.
constexpr int AdapterTypeCode = BIO_TYPE_SOURCE_SINK;

// Turns 3000000000 into 2147483647; smaller counts pass unchanged.
int ClampToInt(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                        : static_cast<int>(n);
}

// --- "data writer": the BIO's data is the DataReceiver.

int WriterWrite(BIO* bio, const char* bytes, int length) {
  if (length < 0) return -1;
  // Exceptions are stopped here because they must not unwind through the library's C frames.
  try {
    auto* receiver = static_cast<DataReceiver*>(BIO_get_data(bio));
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes);
    receiver->Receive(b, b + length);
    return length;
  } catch (...) {
    return -1;
  }
}

int WriterPuts(BIO* bio, const char* text) {
  const std::size_t length = std::char_traits<char>::length(text);
  if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) return -1;
  return WriterWrite(bio, text, static_cast<int>(length));
}

// Only a flush is answered with success, which FlushBIO depends on; nothing is passed on to the
// receiver.
long WriterControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// --- "data reader": the BIO's data is the DataReader.

int ReaderRead(BIO* bio, char* buffer, int length) {
  try {
    auto* reader = static_cast<DataReader*>(BIO_get_data(bio));
    // The end of the data reads as 0 and a failing reader as -1, so the two stay distinct for the
    // library.
    if (reader->AtEnd()) return 0;
    if (length <= 0) return 0;
    auto* b = reinterpret_cast<std::uint8_t*>(buffer);
    ByteCursor cursor(b, b + length);
    reader->Read(cursor);
    return static_cast<int>(cursor.Used());
  } catch (...) {
    return -1;
  }
}

long ReaderControl(BIO* bio, int command, long, void*) {
  try {
    auto* reader = static_cast<DataReader*>(BIO_get_data(bio));
    if (command == BIO_CTRL_EOF) return reader->AtEnd() ? 1 : 0;
    // The 1 means that something is left to read; it is not a byte count.
    if (command == BIO_CTRL_PENDING) return reader->AtEnd() ? 0 : 1;
    return 0;
  } catch (...) {
    return 0;
  }
}

// The stream behind an adapter belongs to its caller: nothing to release.
int AdapterDestroy(BIO*) { return 1; }

// Makes a method once per process; a failure frees what was made and is
// tried again on the next call.
template <class Failed, class Install>
const BIO_METHOD* MethodOnce(std::atomic<BIO_METHOD*>& method, const char* name, Install install) {
  // The usual path takes no lock. The acquire pairs with the release store below, so a thread that
  // sees the pointer also sees the finished method.
  if (BIO_METHOD* made = method.load(std::memory_order_acquire)) return made;
  static std::mutex making;
  std::lock_guard<std::mutex> hold(making);
  // Another thread may have made the method while this one waited. Relaxed is enough, as the mutex
  // already orders the two.
  if (BIO_METHOD* made = method.load(std::memory_order_relaxed)) return made;
  BIO_METHOD* made = BIO_meth_new(AdapterTypeCode, name);
  // Also reached when the allocation failed, since BIO_meth_free accepts null.
  if (made == nullptr || !install(made) || BIO_meth_set_destroy(made, &AdapterDestroy) != 1) {
    BIO_meth_free(made);
    throw Failed();
  }
  method.store(made, std::memory_order_release);
  return made;
}

const BIO_METHOD* WriterMethod() {
  static std::atomic<BIO_METHOD*> method{nullptr};
  return MethodOnce<NewWritingBIOFailed>(method, "data writer", [](BIO_METHOD* m) {
    return BIO_meth_set_write(m, &WriterWrite) == 1 && BIO_meth_set_puts(m, &WriterPuts) == 1 &&
           BIO_meth_set_ctrl(m, &WriterControl) == 1;
  });
}

const BIO_METHOD* ReaderMethod() {
  static std::atomic<BIO_METHOD*> method{nullptr};
  return MethodOnce<NewReadingBIOFailed>(method, "data reader", [](BIO_METHOD* m) {
    return BIO_meth_set_read(m, &ReaderRead) == 1 && BIO_meth_set_ctrl(m, &ReaderControl) == 1;
  });
}

// The BIO keeps a bare pointer, so the stream must outlive it. The callbacks cast it back from
// void*, so it has to be passed as exactly DataReceiver* or DataReader*, not as a derived type.
BIOPtr AdapterBIO(const BIO_METHOD* method, void* stream) {
  BIOPtr bio = NewBIO(method);
  BIO_set_data(bio.get(), stream);
  // The library refuses reads and writes on a BIO that is not marked as initialized.
  BIO_set_init(bio.get(), 1);
  return bio;
}

std::string PathText(const FileLocation& location) {
  const LocalPathString path = location.ToPathString();
  return std::string(path.CStr(), path.Length());
}

}  // namespace

BIOPtr NewBIO(const BIO_METHOD* method) {
  CheckOpenSSLInitialized();
  BIO* bio = BIO_new(method);
  if (bio == nullptr) throw NewBIOFailed();
  return BIOPtr(bio);
}

BIOPtr NewMemoryBIO() { return NewBIO(BIO_s_mem()); }

// The library reads the caller's bytes in place without copying, so they must outlive the BIO.
BIOPtr NewMemoryReadingBIO(ByteRange bytes) {
  CheckOpenSSLInitialized();
  const int length = bytes.IsEmpty() ? 0 : ClampToInt(bytes.Length());
  // A longer buffer is refused instead of being cut short: 2147483648 clamps to 2147483647, and
  // the difference throws.
  if (static_cast<std::uint64_t>(length) != bytes.Length()) throw NewBIOFailed();
  // An empty buffer still needs a valid pointer.
  static const std::uint8_t none = 0;
  BIO* bio = BIO_new_mem_buf(length == 0 ? &none : bytes.begin, length);
  if (bio == nullptr) throw NewBIOFailed();
  return BIOPtr(bio);
}

// A digest BIO is a filter: it hashes what passes through and needs another BIO pushed behind it.
BIOPtr NewDigestBIO(const EVP_MD* digest) {
  BIOPtr bio = NewBIO(BIO_f_md());
  if (digest == nullptr || BIO_set_md(bio.get(), digest) <= 0) throw NewDigestBIOFailed();
  return bio;
}

BIOPtr NewNullBIO() { return NewBIO(BIO_s_null()); }

BIOPtr NewDataWriterBIO(DataReceiver& receiver) { return AdapterBIO(WriterMethod(), &receiver); }

BIOPtr NewDataReaderBIO(DataReader& reader) { return AdapterBIO(ReaderMethod(), &reader); }

BIOPtr OpenFileBIOForReading(const FileLocation& location) {
  CheckOpenSSLInitialized();
  BIO* bio = BIO_new_file(PathText(location).c_str(), "rb");
  if (bio == nullptr) throw BIO_read_filenameFailed();
  return BIOPtr(bio);
}

BIOPtr OpenFileBIOForWriting(const FileLocation& location) {
  CheckOpenSSLInitialized();
  BIO* bio = BIO_new_file(PathText(location).c_str(), "wb");
  if (bio == nullptr) throw BIO_write_filenameFailed();
  return BIOPtr(bio);
}

// Appends at the end of the chain, which then owns the stream; `chain` must therefore be freed as
// a whole.
void PushBIO(BIO* chain, BIOPtr stream) { BIO_push(chain, stream.release()); }

// Detaches the first BIO and leaves the rest in `holder`. From digest -> memory it returns the
// digest and keeps the memory BIO; popping the last one leaves `holder` empty.
BIOChainPtr PopBIO(BIOChainPtr& holder) {
  BIO* first = holder.release();
  if (first == nullptr) return BIOChainPtr();
  holder.reset(BIO_pop(first));
  return BIOChainPtr(first);
}

// Makes one library call and may fill only part of the cursor, so callers must look at how far it
// moved. With room left, the end of the data throws like an error does.
void ReadBIO(BIO* bio, ByteCursor& cursor) {
  const std::uint64_t room = cursor.Remaining();
  if (room == 0) return;
  const int n = bio == nullptr ? -1 : BIO_read(bio, cursor.current, ClampToInt(room));
  if (n <= 0) throw BIOReadFailed();
  cursor.current += n;
}

void WriteBIO(BIO* bio, const std::uint8_t* begin, const std::uint8_t* end) {
  // Repeats because the library may take less than offered. 3000000000 bytes need at least two
  // calls, of 2147483647 and 852516353; an empty range makes none.
  while (begin < end) {
    // One library call takes at most an int's worth of bytes.
    const int n = ClampToInt(static_cast<std::uint64_t>(end - begin));
    const int written = bio == nullptr ? -1 : BIO_write(bio, begin, n);
    if (written <= 0) throw BIOWriteFailed();
    begin += written;
  }
}

void FlushBIO(BIO* bio) {
  if (bio == nullptr || BIO_flush(bio) < 1) throw FlushBIOFailed();
}
