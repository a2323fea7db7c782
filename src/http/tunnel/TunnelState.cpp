#include "http/tunnel/TunnelState.h"

#include "http/client/DMZConfiguration.h"

namespace {

class SettingsTunnelState : public TunnelStatePublisher {
 public:
  void SetTunnelLocalAddress(UStringRef<UTF8> address) override {
    GetDMZConfiguration().SetTunnelLocalAddress(address);
  }
  void SetParentRelay(UStringRef<UTF8> address) override { GetDMZConfiguration().SetParentRelay(address); }
  void SetServerUp(bool up) override { GetDMZConfiguration().SetServerUp(up); }
};

}  // namespace

TunnelStatePublisher& ProcessTunnelState() {
  static SettingsTunnelState state;
  return state;
}

TubeTiming TubeTiming::FromSettings(const DMZConfiguration& dmz) {
  // The record holds a 32-bit count of seconds in microseconds: no overflow here.
  return FromPeriod(std::chrono::microseconds(dmz.keepAliveInterval));
}
