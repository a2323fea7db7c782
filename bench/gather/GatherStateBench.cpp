// bench_gather_state: the site URL map and the gather state with SITES sites.
//
//   bench_gather_state DIR [SITES]
//
// Writes a map file and a state file of SITES sites into DIR (the mirror
// inbox of a private VLT_ROOT under DIR), then times, in this process:
// loading both at start-up, one lookup by URL, by site ID and by URL digest,
// saving the state, and adding one site (which saves the map). The files are
// left in DIR for the peers of run.sh. Output: "key value" lines, in
// microseconds.
#include <openssl/evp.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "settings/ConfigurationFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

long long Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

std::string Url(int i) { return "http://parent.example:52311/cgi-bin/vxgather/site" + std::to_string(i); }

std::string Sha1Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 15];
  }
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_gather_state DIR [SITES]\n");
    return 2;
  }
  const std::string dir = std::filesystem::absolute(argv[1]).string();
  const int sites = argc > 2 ? std::atoi(argv[2]) : 10000;
  const std::string storage = dir + "/storage";
  std::filesystem::create_directories(dir + "/var/opt/VLTRelay");
  std::filesystem::create_directories(storage);
  std::ofstream(dir + "/var/opt/VLTRelay/vltrelay.config")
      << "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " << storage << "\n";
  ::setenv("VLT_ROOT", dir.c_str(), 1);
  ResetConfigFilesForTesting();
  const FileLocation inbox = GetMirrorInboxFolder();
  const std::string inboxPath(AsStringView(inbox.ToText().Ref()));

  // The files as the relay writes them.
  {
    std::ofstream map(inboxPath + "/vxemapfile.xml", std::ios::binary);
    std::ofstream state(inboxPath + "/GatherState.xml", std::ios::binary);
    map << "<?xml version=\"1.0\"?>\r\n<URLtoID NextID=\"" << sites + 1 << "\">";
    state << "<?xml version=\"1.0\"?>\r\n<GatherStatus ActionSiteEpoch=\"Thu, 01 Jan 1970 00:00:00 +0000\">";
    for (int i = 1; i <= sites; ++i) {
      map << "\r\n\t<UrlToIdPair ID=\"" << i << "\">" << Url(i) << "</UrlToIdPair>";
      state << "\r\n\t<SiteStatus SiteID=\"" << i << "\" CommittedLocation=\"" << storage
            << "/wwwrootvlt/vxmirror/vxsites/keystonemirror_" << i << "_7\" CommittedVersion=\"7\" "
            << "CommittedManyVersion=\"\" Status=\"GatherComplete\" "
            << "LastRequestedTime=\"Sun, 13 Dec 2026 10:00:00 +0000\"></SiteStatus>";
    }
    map << "\r\n</URLtoID>";
    state << "\r\n</GatherStatus>";
  }

  GatherOptionsManager options;
  auto start = Clock::now();
  URLToGatherIDMap map(inbox);
  const long long mapLoad = Since(start);
  start = Clock::now();
  auto state = std::make_unique<GatherState>(inbox, options, map);
  const long long stateLoad = Since(start);

  const int probe = sites / 2;
  start = Clock::now();
  const std::uint32_t byURL = state->GetCommittedVersion(MakeRef(Url(probe)), nullptr);
  const long long lookupURL = Since(start);
  start = Clock::now();
  const FileLocation byID = state->GetCommittedLocation(static_cast<std::uint32_t>(probe), nullptr);
  const long long lookupID = Since(start);
  const std::string digest = Sha1Hex(Url(probe));
  start = Clock::now();
  const std::uint32_t byDigest = state->GetCommittedVersionForURLHash(MakeRef(digest));
  const long long lookupDigest = Since(start);

  start = Clock::now();
  bool saved = false;
  {
    std::lock_guard<std::mutex> hold(state->Mutex());
    saved = state->Save();
  }
  const long long stateSave = Since(start);
  start = Clock::now();
  const std::uint32_t added = map.GetOrCreateID(MakeRef(Url(sites + 1)));
  const long long mapSave = Since(start);

  if (!saved || added == 0 || byURL != 7 || byDigest != 7 || byID.IsEmpty() ||
      map.GetAll().size() != static_cast<std::size_t>(sites + 1)) {
    std::fprintf(stderr, "bench_gather_state: wrong results\n");
    return 1;
  }
  std::printf("sites %d\nmap_load_us %lld\nstate_load_us %lld\nlookup_url_us %lld\nlookup_id_us %lld\n"
              "lookup_digest_us %lld\nstate_save_us %lld\nmap_add_and_save_us %lld\nmap_file %s/vxemapfile.xml\n"
              "state_file %s/GatherState.xml\n",
              sites, mapLoad, stateLoad, lookupURL, lookupID, lookupDigest, stateSave, mapSave, inboxPath.c_str(),
              inboxPath.c_str());
  state.reset();
  return 0;
}
