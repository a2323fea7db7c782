#pragma once
// PeerTrackerRelayHTTPServer: the relay's HTTP server with the peer-sharing
// tracker told about the download files it serves, so that the client
// elected to fetch a file from the relay moves from NEW through DOWNLOADING
// to DOWNLOADED (or FAILED).
//
// The server reports on its own thread after each pass of its loop; these
// hooks only hand the lists to the queue, whose thread writes the database:
// the server thread never waits on the database.
#include "relay/RelayHTTPServer.h"

class ServedFileStatusQueue;

class PeerTrackerRelayHTTPServer : public RelayHTTPServer {
 public:
  // Without a queue (peer sharing not started) the reports are dropped.
  PeerTrackerRelayHTTPServer(HTTPServerConfiguration& configuration, HTTPPlugInTable& plugIns, Event& stopEvent,
                             const ContentTypeLookup* contentTypes, std::vector<ListeningSocket>* listeners,
                             std::int32_t authenticationMode, RelayServerServices services,
                             ServedFileStatusQueue* servedFiles);

 protected:
  void OnFilesStarted(const ServedFileList& files) override;
  void OnFilesFailed(const ServedFileList& files) override;
  void OnFilesCompleted(const ServedFileList& files) override;

 private:
  ServedFileStatusQueue* servedFiles_;
};
