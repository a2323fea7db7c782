#include "relay/PeerTrackerRelayHTTPServer.h"

#include "peershare/ServedFileStatusQueue.h"

PeerTrackerRelayHTTPServer::PeerTrackerRelayHTTPServer(HTTPServerConfiguration& configuration,
                                                       HTTPPlugInTable& plugIns, Event& stopEvent,
                                                       const ContentTypeLookup* contentTypes,
                                                       std::vector<ListeningSocket>* listeners,
                                                       std::int32_t authenticationMode, RelayServerServices services,
                                                       ServedFileStatusQueue* servedFiles)
    : RelayHTTPServer(configuration, plugIns, stopEvent, contentTypes, listeners, authenticationMode,
                      std::move(services)),
      servedFiles_(servedFiles) {}

void PeerTrackerRelayHTTPServer::OnFilesStarted(const ServedFileList& files) {
  if (servedFiles_ != nullptr) servedFiles_->Post(ServedFileEvent::Started, files);
}

void PeerTrackerRelayHTTPServer::OnFilesFailed(const ServedFileList& files) {
  if (servedFiles_ != nullptr) servedFiles_->Post(ServedFileEvent::Failed, files);
}

void PeerTrackerRelayHTTPServer::OnFilesCompleted(const ServedFileList& files) {
  if (servedFiles_ != nullptr) servedFiles_->Post(ServedFileEvent::Completed, files);
}
