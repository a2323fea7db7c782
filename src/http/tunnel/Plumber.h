#pragma once
// The two ends of a DMZ tunnel. Each owns an event loop, the Tube that
// frames the tunnel's traffic and the thread that runs the loop.
// - Plumber, the inner relay's end: built by the parent requester over the
//   connection a DMZ relay accepted; streams arrive as CONNECT frames and
//   are joined to this relay's own HTTP port on 127.0.0.1.
// - PlumberServer, the DMZ relay's end: built by the HTTP server when it
//   takes a tunnel request's connection over; it listens on 127.0.0.1 at the
//   local tunnel port, and every local client accepted there (the DMZ relay's
//   own requests to its parent) is carried through the tube.
//
//   auto end = std::make_unique<Plumber>(std::move(pooledSender), httpPort);
//   ...
//   if (!end->IsRunning()) end.reset();     // the periodic clean-up
#include <atomic>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/client/DMZConfiguration.h"
#include "http/client/RelayHTTPRequester.h"
#include "http/tunnel/Tube.h"
#include "platform/threads/Thread.h"

class PlumberBase : public Callable<void (*)()> {
 public:
  PlumberBase(std::uint16_t httpPort, bool dmzSide, TubeTiming timing, TunnelStatePublisher& state);
  ~PlumberBase() override;
  PlumberBase(const PlumberBase&) = delete;
  PlumberBase& operator=(const PlumberBase&) = delete;

  void Run() override { ThreadBody(); }
  // Adopts the tunnel's descriptor and starts the end's thread.
  void Start(int descriptor);
  // Whether the end still serves its tunnel: its thread runs and the tube
  // is open.
  bool IsRunningEnd();

  const Tube& GetTube() const { return tube_; }

 protected:
  virtual void ThreadBody() = 0;
  // Shuts the tube down on its loop, ends the loop and joins the thread.
  // Every most-derived destructor calls it first: the thread runs the
  // derived class's body.
  void StopThread() noexcept;

  boost::asio::io_context loop_;
  Tube tube_;
  Thread thread_;
};

class Plumber : public PlumberBase, public DMZTunnelEnd {
 public:
  // Takes the connection over (the tube gets a descriptor of its own; the
  // sender keeps its TLS session until this end is destroyed) and starts.
  Plumber(std::unique_ptr<PooledSender> sender, std::uint16_t httpPort,
          TubeTiming timing = TubeTiming::FromSettings(GetDMZConfiguration()),
          TunnelStatePublisher& state = ProcessTunnelState());
  // The same over a bare connected descriptor (adopted).
  Plumber(int descriptor, std::uint16_t httpPort, TubeTiming timing,
          TunnelStatePublisher& state = ProcessTunnelState());
  ~Plumber() override;

  bool IsRunning() override { return IsRunningEnd(); }

 protected:
  void ThreadBody() override;

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::unique_ptr<PooledSender> sender_;
};

class PlumberServerBase : public PlumberBase {
 public:
  // Opens the listener on 127.0.0.1 at plumberPort (0: any free port);
  // a failing step throws a system error named after it ("bind" when the
  // port is taken).
  PlumberServerBase(std::string peerAddress, std::uint16_t httpPort, std::uint16_t plumberPort, TubeTiming timing,
                    TunnelStatePublisher& state);
  ~PlumberServerBase() override;

  const std::string& PeerAddress() const { return peerAddress_; }
  std::uint16_t ListenPort() const { return listenPort_; }

 protected:
  void ThreadBody() override;

 private:
  void StartAccept();
  void OnAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
  void Stop();

  TunnelStatePublisher& state_;
  std::string peerAddress_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t listenPort_ = 0;
  std::atomic<bool> serverUp_{false};
};

class PlumberServer : public PlumberServerBase {
 public:
  PlumberServer(std::string peerAddress, std::uint16_t httpPort, std::uint16_t plumberPort,
                TubeTiming timing = TubeTiming::FromSettings(GetDMZConfiguration()),
                TunnelStatePublisher& state = ProcessTunnelState());
  ~PlumberServer() override;

  // Keeps whatever held the taken-over connection (its TLS session) until
  // this end is destroyed.
  void KeepConnectionOwner(std::shared_ptr<void> owner) { connectionOwner_ = std::move(owner); }

 private:
  std::shared_ptr<void> connectionOwner_;
};
