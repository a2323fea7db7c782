#pragma once
// The relay's long-lived objects, which RelayRun owns from their start-up
// step to its end. Members are declared in the order the steps build them,
// so they are destroyed in the reverse order. A member stays empty until its
// step has built it, and peer sharing stays empty when its tracker cannot be
// opened; whatever needs a member (a plug-in, a task) checks.
//
//   RelayObjects objects;
//   BuildRelayObjects(objects);            // fills what exists
//   RunPlugins(configuration, objects);    // serves until stopped
//
// Forward declarations only: this header is included by every step.
#include <cstdint>
#include <memory>

class DMZTakeOver;
class GatherMainLoop;
class GatherOptionsManager;
class IncomingNotificationQueue;
class OutgoingNotificationQueue;
class PersistentConnectionSets;
class RelayNotificationQueue;
struct PeerShareObjects;
class RelayClientCommands;
class GatherState;
class PostFileOptionsManager;
class RelayDownloads;
class RelayHTTPRequester;
class ServerRefreshRequests;
struct RelayMailbox;
struct ReportForwardingState;
class UploadManager;
class UploadManagerLog;
class URLToGatherIDMap;

struct RelayObjects {
  RelayObjects();
  ~RelayObjects();
  RelayObjects(const RelayObjects&) = delete;
  RelayObjects& operator=(const RelayObjects&) = delete;

  // This relay's computer ID, from its registration; 0 while it has none.
  std::uint64_t computerID = 0;
  // What the gather thread asks of the HTTP server (made with the objects;
  // the gather state's callbacks and the server hold it).
  std::unique_ptr<ServerRefreshRequests> serverRefreshes;
  // The gather and download settings, the site URL map and the gather
  // state (which writes its file when it goes).
  std::unique_ptr<GatherOptionsManager> gatherOptions;
  std::unique_ptr<URLToGatherIDMap> urlMap;
  std::unique_ptr<GatherState> gatherState;
  // The connections clients and child relays hold open to this relay
  // (before the queues that write into them).
  std::unique_ptr<PersistentConnectionSets> persistentConnections;
  // News from the parent waiting to be applied, the queues towards the
  // clients below, and the registration plug-in's door into them. Declared
  // before the download manager, which pings through them until it is gone.
  std::unique_ptr<IncomingNotificationQueue> incomingNotifications;
  std::unique_ptr<OutgoingNotificationQueue> outgoingNotifications;
  std::unique_ptr<RelayClientCommands> clientCommands;
  // Every request to the parent goes through it.
  std::unique_ptr<RelayHTTPRequester> parentRequester;
  // The news for child relays and the proxy agent (it posts through the
  // parent requester, so it goes first).
  std::unique_ptr<RelayNotificationQueue> relayNotifications;
  // The download cache and manager with their plug-ins (they use the
  // parent requester, so they go first).
  std::unique_ptr<RelayDownloads> downloads;
  // The gather thread: site gathers, archived sites and the download
  // manager's passes. It uses everything above, so it goes first.
  std::unique_ptr<GatherMainLoop> gatherLoop;
  // The report path's buffer figures and relay statuses (its plug-ins and
  // their threads live in the plug-in table, which goes first).
  std::unique_ptr<ReportForwardingState> reports;
  // Uploads: the manager sending buffered uploads to the parent (none when
  // the upload URL setting is empty), its log, and the upload settings of
  // the file-upload plug-in and the clean-up tasks.
  std::unique_ptr<UploadManagerLog> uploadManagerLog;
  std::unique_ptr<UploadManager> uploadManager;
  std::unique_ptr<PostFileOptionsManager> uploadOptions;
  // The mailboxes of the computers below (database, state, announcer); it
  // uses the parent requester and the client queue, so it goes first.
  std::unique_ptr<RelayMailbox> mailbox;
  // Peer sharing: the tracker database and its request manager (the tracker
  // plug-in and the server's served-file reports use them).
  std::unique_ptr<PeerShareObjects> peerShare;
  // A relay in a DMZ: its end of the tunnel from its inner relay.
  std::unique_ptr<DMZTakeOver> dmzTakeOver;
};
