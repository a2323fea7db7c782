#include "http/tunnel/Plumber.h"

#include <unistd.h>

#include <boost/asio/post.hpp>

#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "http/client/HTTPRequestSender.h"
#include "http/tunnel/PlumberConnection.h"

PlumberBase::PlumberBase(std::uint16_t httpPort, bool dmzSide, TubeTiming timing, TunnelStatePublisher& state)
    : tube_(loop_, httpPort, dmzSide, timing, state) {}

PlumberBase::~PlumberBase() { StopThread(); }

void PlumberBase::Start(int descriptor) {
  tube_.Assign(descriptor);
  thread_.Join();
  thread_ = Thread(*this);
}

bool PlumberBase::IsRunningEnd() {
  try {
    Thread handle = thread_;
    if (handle.IsEmpty() || handle.IsFinished()) return false;
    return tube_.IsOpen();
  } catch (...) {
    return false;
  }
}

void PlumberBase::StopThread() noexcept {
  try {
    if (!thread_.IsEmpty()) {
      boost::asio::post(loop_, [this] {
        tube_.Shutdown();
        loop_.stop();
      });
      thread_.Join();
    }
    // No other thread uses the loop now (a posted shutdown may not have run
    // when the thread had already ended).
    tube_.Shutdown();
  } catch (...) {
    LogMessage("critical") << "Exception occurred while attempting to stop the Plumber: "
                           << CurrentExceptionMessage().Ref();
  }
}

namespace {

int DuplicateDescriptor(int descriptor) {
  const int copy = descriptor >= 0 ? ::dup(descriptor) : -1;
  if (copy < 0)
    throw boost::system::system_error(
        descriptor >= 0 ? boost::system::error_code(errno, boost::system::system_category())
                        : boost::system::error_code(boost::asio::error::bad_descriptor),
        "assign");
  return copy;
}

}  // namespace

Plumber::Plumber(std::unique_ptr<PooledSender> sender, std::uint16_t httpPort, TubeTiming timing,
                 TunnelStatePublisher& state)
    : PlumberBase(httpPort, false, timing, state), sender_(std::move(sender)) {
  guard_.emplace(loop_.get_executor());
  // The tube writes plain frames on the connection: the sender keeps its TLS
  // session, and the tube works on a descriptor of its own.
  const int descriptor = sender_ != nullptr ? sender_->socket : -1;
  Start(DuplicateDescriptor(descriptor));
}

Plumber::Plumber(int descriptor, std::uint16_t httpPort, TubeTiming timing, TunnelStatePublisher& state)
    : PlumberBase(httpPort, false, timing, state) {
  guard_.emplace(loop_.get_executor());
  Start(descriptor);
}

Plumber::~Plumber() {
  StopThread();
  sender_.reset();
  guard_.reset();
}

void Plumber::ThreadBody() {
  try {
    SetCurrentThreadName("Plumber Thread");
    tube_.OnTunnelEstablished();
    loop_.run();
  } catch (...) {
    LogMessage("critical") << "Exception occurred in Plumber Thread: " << CurrentExceptionMessage().Ref();
    try {
      tube_.Shutdown();
    } catch (...) {
      LogMessage("critical") << "Exception occurred while attempting to stop the Plumber: "
                             << CurrentExceptionMessage().Ref();
    }
  }
}

PlumberServerBase::PlumberServerBase(std::string peerAddress, std::uint16_t httpPort, std::uint16_t plumberPort,
                                     TubeTiming timing, TunnelStatePublisher& state)
    : PlumberBase(httpPort, true, timing, state), state_(state), peerAddress_(std::move(peerAddress)),
      acceptor_(loop_) {
  using boost::asio::ip::tcp;
  const tcp::endpoint local(boost::asio::ip::address_v4::loopback(), plumberPort);
  boost::system::error_code error;
  const auto check = [&error](const char* step) {
    if (error) throw boost::system::system_error(error, step);
  };
  acceptor_.open(tcp::v4(), error);
  check("open");
  acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
  check("set_option");
  acceptor_.bind(local, error);
  check("bind");
  acceptor_.listen(128, error);
  check("listen");
  listenPort_ = acceptor_.local_endpoint().port();
}

PlumberServerBase::~PlumberServerBase() {
  StopThread();
  if (serverUp_.load()) {
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "Destroying the PlumberServer while it appears to still be up";
    try {
      Stop();
    } catch (...) {
      // Destruction goes on.
    }
  }
}

void PlumberServerBase::ThreadBody() {
  try {
    SetCurrentThreadName("Plumber Server Thread");
    tube_.OnTunnelEstablished();
    StartAccept();
    serverUp_.store(true);
    state_.SetServerUp(true);
    state_.SetParentRelay(MakeRef(peerAddress_));
    boost::system::error_code ignored;
    while (loop_.run_one() > 0) {
      // Once the tube is closed the listener goes too; the pending accept
      // then completes with an error and stops the server.
      if (!tube_.IsOpen() && acceptor_.is_open()) acceptor_.close(ignored);
    }
  } catch (...) {
    LogMessage("critical") << "Exception occurred in Plumber Server Thread: " << CurrentExceptionMessage().Ref();
    try {
      Stop();
    } catch (...) {
      LogMessage("critical") << "Exception occurred while attempting to stop the PlumberServer: "
                             << CurrentExceptionMessage().Ref();
    }
  }
  try {
    state_.SetParentRelay(MakeRef(""));
  } catch (...) {
    LogMessage("critical") << "Exception occurred in Plumber Server Thread: " << CurrentExceptionMessage().Ref();
  }
}

void PlumberServerBase::StartAccept() {
  if (!acceptor_.is_open()) return;
  acceptor_.async_accept([this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
                           OnAccept(error, std::move(socket));
                         });
}

void PlumberServerBase::OnAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
  if (!tube_.IsOpen()) {
    Stop();
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  if (!error) {
    boost::system::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    if (!peerError) {
      // The stream's id is the local client's source port.
      auto connection = PlumberConnection::Make(std::move(socket), tube_, peer.port());
      connection->Start();
    }
  }
  StartAccept();
}

void PlumberServerBase::Stop() {
  serverUp_.store(false);
  state_.SetServerUp(false);
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  tube_.Shutdown();
}

PlumberServer::PlumberServer(std::string peerAddress, std::uint16_t httpPort, std::uint16_t plumberPort,
                             TubeTiming timing, TunnelStatePublisher& state)
    : PlumberServerBase(std::move(peerAddress), httpPort, plumberPort, timing, state) {}

PlumberServer::~PlumberServer() {
  StopThread();
  connectionOwner_.reset();
}
