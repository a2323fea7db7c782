#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/post.hpp>

#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "http/tunnel/Tube.h"

TubeWriter::TubeWriter(Tube& tube) : tube_(tube) { guard_.emplace(loop_.get_executor()); }

TubeWriter::~TubeWriter() {
  guard_.reset();
  try {
    thread_.Join();
  } catch (...) {
    // A failed join leaves nothing to clean up here.
  }
  if (descriptor_ >= 0) ::close(descriptor_);
}

void TubeWriter::AdoptDescriptor(int descriptor) {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = descriptor;
}

void TubeWriter::Start() {
  thread_.Join();
  thread_ = Thread(*this);
}

void TubeWriter::Stop() { guard_.reset(); }

void TubeWriter::Queue(const TubeFrameHeader& header, boost::asio::const_buffer body, TubeCompletion completion) {
  std::size_t written = 0;
  if (handedOver_.load(std::memory_order_acquire) == 0 && descriptor_ >= 0 && tube_.IsOpen()) {
    const boost::system::error_code error = Send(EncodeTubeFrameHeader(header), body, 0, false, written);
    if (error != boost::asio::error::would_block) {
      Finish(header, body, written, error, completion);
      return;
    }
  }
  handedOver_.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::post(loop_, [this, header, body, written, completion = std::move(completion)]() mutable {
    Write(header, body, written, completion);
    handedOver_.fetch_sub(1, std::memory_order_acq_rel);
  });
}

void TubeWriter::Run() {
  SetCurrentThreadName("Tube Writer Thread");
  try {
    loop_.run();
  } catch (...) {
    LogMessage("critical") << "Exception occurred in Tube Writer Thread: " << CurrentExceptionMessage().Ref();
    // The tube belongs to its loop's thread: the shutdown is handed there.
    boost::asio::post(tube_.Loop(), [&tube = tube_] { tube.Shutdown(); });
  }
}

boost::system::error_code TubeWriter::Send(const std::array<std::uint8_t, TubeFrameHeaderSize>& header,
                                           boost::asio::const_buffer body, std::size_t skip, bool wait,
                                           std::size_t& written) {
  iovec pieces[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                     {const_cast<void*>(body.data()), body.size()}};
  iovec* next = pieces;
  int count = body.size() > 0 ? 2 : 1;
  written = 0;
  std::size_t left = skip;
  for (;;) {
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + left;
      next->iov_len -= left;
    }
    if (count == 0) break;
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = ::sendmsg(descriptor_, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    left = 0;
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait) {
          written += skip;
          return boost::asio::error::would_block;
        }
        // The socket is non-blocking for the event loop: wait until it takes
        // more. A shutdown of the tube wakes this wait with a hang-up.
        pollfd waiting{descriptor_, POLLOUT, 0};
        if (::poll(&waiting, 1, -1) < 0 && errno != EINTR)
          return {errno, boost::system::system_category()};
        continue;
      }
      written += skip;
      return {errno, boost::system::system_category()};
    }
    left = static_cast<std::size_t>(sent);
    written += left;
  }
  written += skip;
  return {};
}

void TubeWriter::Write(const TubeFrameHeader& header, boost::asio::const_buffer body, std::size_t skip,
                       TubeCompletion& completion) {
  std::size_t written = 0;
  const boost::system::error_code error = descriptor_ < 0 ? boost::asio::error::bad_descriptor
                                                          : Send(EncodeTubeFrameHeader(header), body, skip, true, written);
  Finish(header, body, written, error, completion);
}

void TubeWriter::Finish(const TubeFrameHeader& header, boost::asio::const_buffer body, std::size_t written,
                        const boost::system::error_code& error, TubeCompletion& completion) {
  if (IsLogCategoryEnabled("debug"))
    LogMessage("debug") << "Wrote to the tube: " << header.connectionId << ", type: "
                        << TubeMessageTypeName(header.type) << ", body size: " << body.size()
                        << ", wrote: " << written << " - status: " << error.message();
  if (error) OnWriteError(error);
  // Completions belong to the streams, which live on the owner's loop: they
  // run (and are released) there, never on this thread, and never inside
  // the Queue call that wrote the frame.
  boost::asio::post(tube_.Loop(), [completion = std::move(completion), error] { completion(error); });
}

void TubeWriter::OnWriteError(const boost::system::error_code& error) {
  if (tube_.IsOpen() && IsLogCategoryEnabled("debug"))
    LogMessage("debug") << "TubeWriter: Error while writing into " << tube_.RemoteAddress() << ": '"
                        << error.message() << "'";
  boost::asio::post(tube_.Loop(), [&tube = tube_] { tube.Shutdown(); });
}
