/*
 * Reads a parent relay's frames on a thread of its own and acts on them. Each round of Run looks
 * at the stop and exit events, then at the heartbeat clock, then reads one chunk, feeds it to the
 * frame reader and handles every message it completed. An exception that reaches Run's outer catch
 * ends the connection and signals the lost event; a requested end does not signal it. The
 * heartbeat state and the read buffer belong to that thread once it runs, and so need no lock.
 */
#include "notifications/persistent/RelayPersistentHandler.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <string>

#include "foundation/errors/LogSeam.h"
#include "foundation/system/Clock.h"
#include "notifications/IncomingNotificationQueue.h"
#include "notifications/persistent/PersistentRelayFrames.h"
#include "platform/net/Socket.h"
#include "platform/net/TLSCalls.h"

namespace {

// The connection ended: closed by the parent, or given up for missing
// heartbeats.
class PersistentConnectionClosed : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

void LogCategory(const char* category, const std::string& text) {
  if (IsLogCategoryEnabled(category)) LogLine(category, text);
}

}  // namespace

// The descriptor and the TLS session are read before sender is moved into owner. The sender's own
// socket is preferred, then that of the inner sender, else -1. A null sender gives an empty
// connection with descriptor -1.
RelayPersistentHandler::ReadConnection RelayPersistentHandler::FromPooledSender(std::unique_ptr<PooledSender> sender) {
  ReadConnection connection;
  if (!sender) return connection;
  connection.fd = sender->socket != -1 ? sender->socket : (sender->sender ? sender->sender->Socket() : -1);
  connection.tlsSession = sender->sender ? sender->sender->TLSSession() : nullptr;
  connection.owner = std::shared_ptr<PooledSender>(std::move(sender));
  return connection;
}

RelayPersistentHandler::RelayPersistentHandler(ReadConnection connection, IncomingNotificationQueue& incoming,
                                               Event& stopEvent, Event& lostEvent, std::uint32_t heartbeatSeconds,
                                               Timing timing)
    : connection_(std::move(connection)),
      incoming_(incoming),
      stopEvent_(stopEvent),
      lostEvent_(lostEvent),
      heartbeatSeconds_(heartbeatSeconds),
      timing_(std::move(timing)) {
  // Set before the thread starts: left at 0, the first look at the clock could count a miss at
  // once. The thread starts last, when every member it uses is ready.
  lastHeartbeat_ = Now();
  thread_ = std::thread([this] { Run(); });
}

RelayPersistentHandler::~RelayPersistentHandler() {
  // The signal must come before the join, or the thread would go on reading. The join lets no
  // member go while Run still uses it.
  exitEvent_.Signal();
  if (thread_.joinable()) thread_.join();
}

std::int64_t RelayPersistentHandler::Now() const {
  return timing_.clock ? timing_.clock() : MonotonicMicroseconds();
}

void RelayPersistentHandler::Run() {
  PersistentRelayFrameReader frames;
  try {
    for (;;) {
      if (stopEvent_.Wait(0)) return;  // the socket goes with the handler
      if (exitEvent_.Wait(0)) {
        LogCategory("debug", "Persistent Handler: Thread exited. Connection closed");
        CloseSocket();
        return;
      }
      CheckHeartbeatDeadline();
      // A quiet idle wait also lands here, and the next round looks at the events and the clock
      // again.
      if (!ReadSome()) continue;
      // What came whole before a bad header is still handled.
      std::exception_ptr badFrame;
      try {
        frames.Append(buffer_.data(), filled_);
      } catch (const PersistentRelayFrameError&) {
        badFrame = std::current_exception();
      }
      while (std::optional<PersistentRelayMessage> message = frames.Next()) {
        if (message->kind == PersistentRelayMessage::Heartbeat) {
          OnHeartbeat();
        } else {
          OnNotification(message->content);
        }
      }
      // Goes to the outer catch, which ends the connection: after a bad header the start of the
      // next frame is unknown.
      if (badFrame) std::rethrow_exception(badFrame);
    }
  } catch (...) {
    LogCategory("critical", "Persistent Handler error: " + std::string(AsStringView(CurrentExceptionMessage().Ref())) +
                                ". Connection closed");
    CloseSocket();
    missedCount_ = 0;
    // Signalled last, when the socket is already shut down and the thread has nothing left to do.
    lostEvent_.Signal();
  }
}

bool RelayPersistentHandler::ReadSome() {
  filled_ = 0;
  auto* ssl = static_cast<SSL*>(connection_.tlsSession);
  // OpenSSL may hold bytes it has already decrypted. The descriptor does not show as readable for
  // them, so waiting on it could delay a message that is already here.
  const bool pending = ssl != nullptr && SSL_pending(ssl) > 0;
  if (!pending && !WaitForReadable(connection_.fd, timing_.idleWaitMicroseconds)) return false;
  if (ssl != nullptr) {
    ByteCursor cursor(buffer_.data(), buffer_.data() + buffer_.size());
    // A record still incomplete reads nothing; the parent's close raises.
    filled_ = static_cast<std::size_t>(SSLRead(ssl, cursor));
    return filled_ != 0;
  }
  // MSG_DONTWAIT keeps the thread from blocking here, past its idle wait, if the descriptor was
  // reported readable but has nothing to give.
  const ssize_t n = ::recv(connection_.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
  if (n == 0) throw PersistentConnectionClosed(MakeRef("the parent closed the connection"));
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    throw PersistentConnectionClosed(MakeRef("the connection failed"));
  }
  filled_ = static_cast<std::size_t>(n);
  return true;
}

// With an interval of 60 the limit is 65 seconds. Silence is counted at about 65, 130 and 195
// seconds, which brings missedCount_ to 3, and the look at about 260 seconds throws. The product
// is taken in 64 bits, as 60 million microseconds times a large interval would not fit in 32.
void RelayPersistentHandler::CheckHeartbeatDeadline() {
  if (heartbeatSeconds_ == 0) return;
  const std::int64_t now = Now();
  if (now - lastHeartbeat_ < static_cast<std::int64_t>(heartbeatSeconds_) * 1'000'000 + 5'000'000) return;
  if (missedCount_ > 2) {
    LogCategory("critical", "Missing heartbeat on persistent connection");
    throw PersistentConnectionClosed(MakeRef("Missing heartbeat on persistent connection"));
  }
  ++missedCount_;
  lastHeartbeat_ = now;
}

void RelayPersistentHandler::OnHeartbeat() {
  LogCategory("debug", "Heartbeat received on persistent connection");
  lastHeartbeat_ = Now();
  missedCount_ = 0;
}

void RelayPersistentHandler::OnNotification(const std::string& content) {
  LogCategory("debug", "Notification received on persistent connection");
  // A notification that cannot be inflated, parsed or queued is logged and dropped. Its frame was
  // read whole, so the following frames are still in step and the connection can stay.
  try {
    incoming_.AddNotification(ParsePersistentRelayNotification(content));
  } catch (...) {
    LogCategory("critical", "An error occurred handling notification message: " +
                                std::string(AsStringView(CurrentExceptionMessage().Ref())));
  }
}

void RelayPersistentHandler::CloseSocket() {
  // The descriptor itself belongs to the connection's owner, which closes it
  // when the handler goes; ending the connection here is what the parent sees.
  if (connection_.fd != -1) (void)::shutdown(connection_.fd, SHUT_RDWR);
}
