#pragma once
// The protected value store: the ".obf" files that hold values of password
// kind, one per product component on the machine, in the configuration-file
// format (one section per value name, entry "value"). The store keeps texts
// exactly as given; callers protect them first and reveal what they read
// (protected/TextProtection.h).
//
//   SetRelayProtectedValue(MakeRef("Proxy_Password"), textobfuscator::Protect(password).Ref());
//   CopiedUString<UTF8> stored = GetProtectedValue(MakeRef("Proxy_Password"), false);
//
// Store kinds, their files and their place in the lookup order:
//   0 relay             /var/opt/VLTRelay/vltrelay.obf             third
//   1 web reports       /var/opt/VLTTallylineServer/vlttallyline.obf fourth
//   2 client            /var/opt/VLTClient/vltclient.obf           first
//   3 plug-in portal    /var/opt/VLTGantry/vltrelay.obf            never read
//   - server (read only) /var/opt/VLTServer/vltserver.obf          second
// (under VLT_ROOT when that is set). Names ignore ASCII case. A name or
// value with a byte above 127 is stored in the deployment character set.
//
// Another component's store is believed, read or written, only on the terms
// of that component's configuration file (ComponentFileDistrust): one that
// anyone may write, or that belongs to neither root nor the relay's user,
// counts as missing, and a "critical" line says so once until a version of
// it is accepted again.
//
// Each file is read once and cached for the life of the process; writes go
// through the cache. Changes by other processes are seen by fresh reads
// only. A write replaces the whole file through a new file (flushed, renamed
// over the old one, keeping its mode, owner and group), so a crash leaves
// the old store or the new one; the cache changes only when the file did.
// One lock guards the files and the caches, lookups included.
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/text/UString.h"

inline constexpr std::int32_t RelayProtectedStore = 0;
inline constexpr std::int32_t WebReportsProtectedStore = 1;
inline constexpr std::int32_t ClientProtectedStore = 2;
inline constexpr std::int32_t PortalProtectedStore = 3;

// The path of a writable store kind (0 to 3), or empty.
std::string ProtectedStorePath(std::int32_t kind);

// True when the store file was replaced by one holding the value. False for
// an unknown kind or an empty name (nothing happens), for another
// component's store that is not believed, and when the file cannot be
// written; nothing is thrown. A missing store file is created
// empty with mode 0600 first.
bool SetProtectedValue(std::int32_t kind, UStringRef<UTF8> name, UStringRef<UTF8> value);
bool SetRelayProtectedValue(UStringRef<UTF8> name, UStringRef<UTF8> value);

// The first non-empty stored text of the name in the lookup order, else
// empty. With fresh, every file is read anew and nothing is cached.
CopiedUString<UTF8> GetProtectedValue(UStringRef<UTF8> name, bool fresh);

// Runs every stored text of the store through the transformation and
// stores each non-empty result under its name (a failed store is skipped).
// A missing store is left alone. The transformation's exceptions pass on.
using ProtectedValueTransformation = std::function<CopiedUString<UTF8>(UStringRef<UTF8>)>;
void RunProtectedValuePass(std::int32_t kind, const ProtectedValueTransformation& transformation);

// Whether anything is at the path of kind 0, 1 or 2; false for other kinds.
bool ProtectedStoreExists(std::int32_t kind);
// Whether a fresh read of the client's store finds a non-empty text.
bool HasClientProtectedValue(UStringRef<UTF8> name);

// Forgets every cached store (and which refusals were logged), so the next
// read loads the files again. For tests that change the files behind the
// store's back.
void ForgetProtectedStoreCaches();
