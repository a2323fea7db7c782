#pragma once
// Running digests of chunked uploads.
//
// A file may reach the relay in several requests, one chunk each, and the
// relay must know the digest of the whole file when the last chunk has
// arrived without reading the file again. The registry keeps the running
// digest of each upload in progress between requests; each chunk's request
// takes it out as a LockedHashSet (a DataReceiver that feeds the digest) for
// the duration of the request, and no other request can take it meanwhile.
//
//   auto chunk = first ? registry.Create(sender, announcedHex, nid) : registry.Open(sender, announcedHex);
//   if (first) chunk->Begin();
//   chunk->ReceiveRange(data, data + n);
//   if (last) { chunk->End(); Compare(chunk->HashValue(), announced); }
//   // otherwise destroying chunk hands the digest back for the next request
//
// Uploads are keyed by the sender (the authenticated identity of the client,
// given by the upload plug-in) together with the digest the sender announced,
// so one sender can neither continue nor restart another sender's upload.
// Idle entries older than the clean-up age are dropped whenever an upload
// finishes or starts; an entry held by a request is never dropped under it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "crypto/digests/HashValue.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "platform/threads/Locks.h"

// No upload is in progress for the key (never started, finished, or expired).
VLT_DECLARE_EXCEPTION(GUIDNotInHashMap, DebuggableException);
// Another request holds the upload's running digest now.
VLT_DECLARE_EXCEPTION(LockedHashSetInUse, DebuggableException);
// The digest was asked for before End.
VLT_DECLARE_EXCEPTION(HashCalculationNotFinished, DebuggableException);

class HashSetRegistry;

// The running digest of one upload in progress.
struct HashSetInfo {
  explicit HashSetInfo(std::int32_t nid) : algorithm(nid), digests(HashAlgorithmSet(nid)) {}

  std::int32_t algorithm;
  HashSet digests;
  bool inUse = false;
  std::int64_t lastUse = 0;  // the registry's clock when last created or taken
};

class LockedHashSet : public DataReceiver {
 public:
  using Key = std::pair<std::string, std::string>;  // sender, announced digest

  // Gives the digest back to the registry unless the upload was ended.
  ~LockedHashSet() override;
  LockedHashSet(const LockedHashSet&) = delete;
  LockedHashSet& operator=(const LockedHashSet&) = delete;

  void Begin() override;
  // The chunk's bytes, in file order.
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  // After the last byte of the whole upload: finishes the digest and removes
  // the upload from the registry. GUIDNotInHashMap when it is gone.
  void End() override;

  // The finished digest; HashCalculationNotFinished before End.
  const OpenSSLHashValue& HashValue() const;

 private:
  friend class HashSetRegistry;
  LockedHashSet(HashSetRegistry& registry, Key key, std::shared_ptr<HashSetInfo> info);

  DataReceiver* digests_;
  HashSetRegistry* registry_;
  Key key_;
  // Our own reference: the entry stays alive while we feed it, whatever
  // happens to the registry's map.
  std::shared_ptr<HashSetInfo> info_;
  OpenSSLHashValue hashValue_;
  bool finished_ = false;
};

class HashSetRegistry {
 public:
  using Clock = std::function<std::int64_t()>;
  using CleanupAge = std::function<std::int64_t()>;

  // The clean-up age in microseconds is asked at each sweep; by default it is
  // the relay setting CleanupHours of the UploadManager (72 hours when not
  // set). The clock gives microseconds (the process's elapsed-time clock by
  // default).
  explicit HashSetRegistry(CleanupAge cleanupAge = {}, Clock clock = {});

  // For the first chunk: a fresh running digest of the algorithm. An idle
  // entry of the same sender and key is discarded (the upload starts again);
  // one held by another request throws LockedHashSetInUse. Call Begin on the
  // result before the first bytes.
  std::unique_ptr<LockedHashSet> Create(const std::string& sender, const std::string& key, std::int32_t nid);
  // For a later chunk: the digest continues from the earlier chunks' bytes
  // (no Begin). GUIDNotInHashMap when there is no such upload,
  // LockedHashSetInUse when another request holds it.
  std::unique_ptr<LockedHashSet> Open(const std::string& sender, const std::string& key);

  std::size_t Count();

 private:
  friend class LockedHashSet;
  using Key = LockedHashSet::Key;

  void Release(const std::shared_ptr<HashSetInfo>& info);
  std::shared_ptr<HashSetInfo> Finish(const Key& key);
  void DropExpiredLocked(std::int64_t now);

  CleanupAge cleanupAge_;
  Clock clock_;
  RecursiveLock lock_;  // guards entries_ and every entry's inUse and lastUse
  std::map<Key, std::shared_ptr<HashSetInfo>> entries_;
};
