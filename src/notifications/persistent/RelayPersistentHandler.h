#pragma once
// RelayPersistentHandler: this relay's end of the persistent connection it
// holds to its parent. Its thread reads the frames the parent pushes
// (PersistentRelayFrames.h): each notification is merged into the incoming
// queue, each heartbeat restarts the heartbeat clock. When the connection
// fails (the parent closed it, a frame cannot be read, heartbeats stopped)
// the handler closes it and signals the lost event, on which the parent
// requester opens a new one.
//
//   auto handler = std::make_unique<RelayPersistentHandler>(
//       ReadConnection{fd, ssl, owner}, incoming, stopEvent, lostEvent, heartbeatSeconds);
//   ...
//   handler.reset();   // ends the thread within one idle wait
//
// Heartbeats: with an interval of N seconds (0: no watch), each time N + 5
// seconds pass without a heartbeat counts as one miss and restarts the
// clock; the fourth miss in a row ends the connection. The clock is looked
// at between messages and after every idle wait, so a connection that went
// silent (the parent vanished without closing it) is ended too.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "http/client/RelayHTTPRequester.h"
#include "platform/threads/Event.h"

class IncomingNotificationQueue;

struct PersistentHandlerTiming {
  // The longest wait for data before the events and the clock are looked at.
  std::int64_t idleWaitMicroseconds = 1'000'000;
  std::function<std::int64_t()> clock;  // monotonic microseconds; empty: the system's
};

class RelayPersistentHandler : public PersistentConnectionHandler {
 public:
  // The connection to read: its descriptor, its TLS session (null for a
  // plain connection) and what keeps both open.
  struct ReadConnection {
    int fd = -1;
    void* tlsSession = nullptr;
    std::shared_ptr<void> owner;
  };
  using Timing = PersistentHandlerTiming;

  RelayPersistentHandler(ReadConnection connection, IncomingNotificationQueue& incoming, Event& stopEvent,
                         Event& lostEvent, std::uint32_t heartbeatSeconds, Timing timing = {});
  ~RelayPersistentHandler() override;
  RelayPersistentHandler(const RelayPersistentHandler&) = delete;
  RelayPersistentHandler& operator=(const RelayPersistentHandler&) = delete;

  // The connection from a parent requester's persistent request.
  static ReadConnection FromPooledSender(std::unique_ptr<PooledSender> sender);

 private:
  void Run();
  // Reads what arrived into the frame reader; false when nothing came
  // within the idle wait.
  bool ReadSome();
  void CheckHeartbeatDeadline();
  void OnNotification(const std::string& content);
  void OnHeartbeat();
  void CloseSocket();
  std::int64_t Now() const;

  ReadConnection connection_;
  IncomingNotificationQueue& incoming_;
  Event& stopEvent_;
  Event& lostEvent_;
  Event exitEvent_;
  std::uint32_t heartbeatSeconds_;
  Timing timing_;
  // Touched by the reading thread only.
  std::int64_t lastHeartbeat_ = 0;
  std::int16_t missedCount_ = 0;
  std::array<std::uint8_t, 16384> buffer_{};
  std::size_t filled_ = 0;
  std::thread thread_;
};
