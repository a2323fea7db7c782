#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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

void TubeWriter::Queue(const TubeFrameRun& run, TubeCompletion completion) {
  std::size_t written = 0;
  if (handedOver_.load(std::memory_order_acquire) == 0 && descriptor_ >= 0 && tube_.IsOpen()) {
    const boost::system::error_code error = Send(run, 0, false, written);
    if (error != boost::asio::error::would_block) {
      Finish(run, written, error, completion);
      return;
    }
  }
  handedOver_.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::post(loop_, [this, run, written, completion = std::move(completion)]() mutable {
    Write(run, written, completion);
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

boost::system::error_code TubeWriter::Send(const TubeFrameRun& run, std::size_t skip, bool wait,
                                           std::size_t& written) {
  // Each frame's header, then its piece of the body (none when empty).
  std::array<std::array<std::uint8_t, TubeFrameHeaderSize>, TubeMaxFramesPerSend> headers;
  iovec pieces[2 * TubeMaxFramesPerSend];
  const std::size_t frames = run.FrameCount();
  const auto* body = static_cast<const std::uint8_t*>(run.body.data());
  std::size_t offset = 0;
  std::size_t count = 0;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const std::size_t piece = std::min<std::size_t>(run.body.size() - offset, TubeMaxDataBody);
    headers[frame] = EncodeTubeFrameHeader({run.connectionId, run.type, static_cast<std::uint32_t>(piece)});
    pieces[count++] = {headers[frame].data(), TubeFrameHeaderSize};
    if (piece > 0) pieces[count++] = {const_cast<std::uint8_t*>(body + offset), piece};
    offset += piece;
  }
  iovec* next = pieces;
  written = 0;
  std::size_t left = skip;
  for (;;) {
    SkipWritten(next, count, left);
    if (count == 0) break;
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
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

void TubeWriter::Write(const TubeFrameRun& run, std::size_t skip, TubeCompletion& completion) {
  std::size_t written = 0;
  const boost::system::error_code error =
      descriptor_ < 0 ? boost::asio::error::bad_descriptor : Send(run, skip, true, written);
  Finish(run, written, error, completion);
}

void TubeWriter::Finish(const TubeFrameRun& run, std::size_t written, const boost::system::error_code& error,
                        TubeCompletion& completion) {
  if (IsLogCategoryEnabled("debug")) {
    // One line per frame, as if each had been written on its own.
    std::size_t left = run.body.size();
    for (std::size_t frame = 0; frame < run.FrameCount(); ++frame) {
      const std::size_t piece = std::min<std::size_t>(left, TubeMaxDataBody);
      const std::size_t wrote = std::min(written, TubeFrameHeaderSize + piece);
      LogMessage("debug") << "Wrote to the tube: " << run.connectionId << ", type: " << TubeMessageTypeName(run.type)
                          << ", body size: " << piece << ", wrote: " << wrote << " - status: " << error.message();
      left -= piece;
      written -= wrote;
    }
  }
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
