// The action-site epoch reset. The directories to go are found and moved
// aside (renames in one folder, quick) while the gather-state lock is held,
// so the records, the URL map and the mirror change together; the trees are
// deleted after the lock is released, so plug-in requests and other gathers
// do not wait for a large deletion.
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/setup/CurrentTime.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/MirrorLayout.h"
#include "gather/URLToGatherIDMap.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "sites/filelists/SiteURL.h"

namespace {

// Entries moved aside by a reset carry this prefix until they are deleted.
constexpr std::string_view TrashPrefix = ".epochreset_";

bool HasPrefixIgnoringCase(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(name[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string EpochText(const DateTime& epoch) { return std::string(epoch.ToText().View()); }

// Removes a tree; a failure is logged and the rest goes on.
void DeleteAside(const FileLocation& location) {
  try {
    DeleteRecursiveIfExists(location);
  } catch (const std::exception& error) {
    if (IsLogCategoryEnabled(MakeRef("debug"))) {
      LogMessage(MakeRef("debug")) << "Action site epoch reset: unable to delete "
                                   << location.ToText().Ref() << ": " << error.what();
    }
  }
}

}  // namespace

bool GatherState::SetActionSiteEpoch(std::uint32_t siteID, const DateTime& epoch) {
  FileLocation trash;
  FileLocation sitesFolder;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (epoch == actionSiteEpoch_) return false;
    if (actionSiteEpoch_ == DateTime()) {
      if (IsLogCategoryEnabled(MakeRef("debug"))) {
        LogMessage(MakeRef("debug")) << "Initializing ActionSite Epoch to '" << EpochText(epoch) << "'.";
      }
      actionSiteEpoch_ = epoch;
      Save();
      return false;
    }
    const CopiedUString<UTF8> reporter = urlMap_.GetURL(siteID);
    if (!SiteURL(AsStringView(reporter.Ref())).IsActionSite()) throw InvalidActionSiteEpoch();
    if (IsLogCategoryEnabled(MakeRef("debug"))) {
      LogMessage(MakeRef("debug")) << "Resetting ActionSite Epoch (was '" << EpochText(actionSiteEpoch_) << "', now '"
                                   << EpochText(epoch) << "').  All action sites and custom sites will be removed!";
    }

    const auto isExternal = [this](std::uint32_t id, bool& known) {
      try {
        const CopiedUString<UTF8> url = urlMap_.GetURL(id);
        known = true;
        return SiteURL(AsStringView(url.Ref())).IsExternalSite();
      } catch (const NoSuchGatherSiteID&) {
        known = false;
        return false;
      }
    };

    sitesFolder = GetMirrorSitesFolder();
    std::vector<FileLocation> doomed;
    const std::string_view keystone = MirrorNames::KeystonePrefix;
    const std::string_view dirLists = MirrorNames::ManyDirListsPrefix;
    for (UnixPlatform::FileLoop loop(sitesFolder); loop.HasEntry(); loop.Next()) {
      const FileLocation entry = loop.GetCurrent().Location();
      const std::string name(AsStringView(entry.GetName().Text().Ref()));
      if (name.size() >= keystone.size() + 2 && HasPrefixIgnoringCase(name, keystone)) {
        const std::string_view rest = std::string_view(name).substr(keystone.size());
        const std::uint32_t id = NumeralToUInt32OrDefault(MakeRef(rest.substr(0, rest.find('_'))), 0);
        // A name that carries no site ID is nothing the gather made: it stays,
        // rather than blocking every later reset.
        if (id == 0) continue;
        bool known = false;
        if (!isExternal(id, known) && known) doomed.push_back(entry);
      } else if (name.size() > dirLists.size() && HasPrefixIgnoringCase(name, dirLists)) {
        doomed.push_back(entry);
      }
    }
    doomed.push_back(GetGatherCacheFolder());

    trash = FileLocation::Child(sitesFolder,
                                MakeRef(std::string(TrashPrefix) + std::to_string(CurrentLocalTimePoint())));
    try {
      CreateDirectory(trash, 0700);
      for (const FileLocation& entry : doomed) MoveFile(entry, FileLocation::Child(trash, entry.GetName().Text().Ref()));
    } catch (...) {
      // Records, map and epoch stay as they were; the next report of the new
      // epoch starts the reset again. What was moved aside is gone already.
      DeleteAside(trash);
      throw;
    }

    Sites kept;
    for (auto& [id, record] : sites_) {
      bool known = false;
      if (isExternal(id, known)) {
        kept.emplace(id, std::move(record));
      } else if (known) {
        urlMap_.RemoveCanonical(urlMap_.GetURL(id).Ref());
      }
    }
    sites_ = std::move(kept);
    // Queued gathers of removed sites would run under IDs that no longer
    // name them and write directories nothing refers to.
    std::erase_if(requests_, [this](const SiteGatherParams& request) { return sites_.count(request.siteID) == 0; });
    actionSiteEpoch_ = epoch;
    Save();
  }
  DeleteAside(trash);
  // Also what a reset cut short by a crash left aside.
  std::vector<FileLocation> leftovers;
  for (UnixPlatform::FileLoop loop(sitesFolder, MakeRef(std::string(TrashPrefix) + "*")); loop.HasEntry(); loop.Next()) {
    leftovers.push_back(loop.GetCurrent().Location());
  }
  for (const FileLocation& leftover : leftovers) DeleteAside(leftover);
  for (const auto& callback : epochResetNotification) callback();
  return true;
}
