#include "http/client/DMZConfiguration.h"

#include <memory>
#include <string_view>

#include "formats/url/URLComponents.h"
#include "foundation/text/TextOperations.h"
#include "settings/TypedSettings.h"

namespace {

constexpr std::string_view App = "VLTRelay";
constexpr std::string_view Section = "DMZ";

std::mutex recordLock;
std::unique_ptr<DMZConfiguration> record;

}  // namespace

std::uint32_t ReadDMZNumberSetting(UStringRef<UTF8> key, std::uint32_t defaultValue) {
  return ConfigurationNumber(2, MakeRef(App), MakeRef(Section), key, defaultValue).Value();
}

std::vector<CopiedUString<UTF8>> ReadDMZListSetting(UStringRef<UTF8> key) {
  const ConfigurationString text(2, MakeRef(App), MakeRef(Section), key, MakeRef(""));
  std::vector<CopiedUString<UTF8>> pieces;
  for (UStringRef<UTF8> piece : SplitUString(text.Value().Ref(), MakeRef(","), true, false))
    pieces.emplace_back(piece);
  return pieces;
}

std::vector<CopiedUString<UTF8>> ReadParentRelayIPs() { return ReadDMZListSetting(MakeRef("ParentRelayIPs")); }

void DMZConfiguration::Load() {
  parentEnabled = ReadDMZNumberSetting(MakeRef("ParentEnable"), 0) != 0;
  childEnabled = ReadDMZNumberSetting(MakeRef("ChildEnable"), 0) != 0;
  keepAliveInterval =
      static_cast<std::int64_t>(ReadDMZNumberSetting(MakeRef("ConnectionKeepAliveSeconds"), 60)) * 1'000'000;
  childRelayURLs.clear();
  httpPort = static_cast<std::uint16_t>(ConfigurationNumber(2, App, "HTTPServer", "PortNumber", 52311).Value());
  plumberServerPort = static_cast<std::uint16_t>(
      ReadDMZNumberSetting(MakeRef("PlumberServerPort"), static_cast<std::uint32_t>(httpPort) + 1));
  {
    std::lock_guard<std::mutex> hold(textLock_);
    tunnelLocalAddress_ = CopiedUString<UTF8>();
    parentRelay_ = ConfigurationString(3, App, Section, "ParentRelay", "").Value();
  }
  serverUp_.store(false);
  if (parentEnabled) {
    for (const CopiedUString<UTF8>& host : ReadDMZListSetting(MakeRef("ChildRelayHosts"))) {
      URLComponents url;
      url.SetScheme(MakeRef("https")).SetHost(host.Ref()).SetPort(httpPort);
      childRelayURLs.push_back(url.Compose());
    }
  }
  if (childEnabled) ClearParentRelay();
}

void DMZConfiguration::SetParentRelay(UStringRef<UTF8> address) {
  ConfigurationString setting(3, App, Section, "ParentRelay", "");
  setting.Set(address);
  std::lock_guard<std::mutex> hold(textLock_);
  parentRelay_ = CopiedUString<UTF8>(address);
}

CopiedUString<UTF8> DMZConfiguration::GetParentRelay() const {
  std::lock_guard<std::mutex> hold(textLock_);
  return parentRelay_;
}

void DMZConfiguration::SetTunnelLocalAddress(UStringRef<UTF8> address) {
  std::lock_guard<std::mutex> hold(textLock_);
  tunnelLocalAddress_ = CopiedUString<UTF8>(address);
}

CopiedUString<UTF8> DMZConfiguration::GetTunnelLocalAddress() const {
  std::lock_guard<std::mutex> hold(textLock_);
  return tunnelLocalAddress_;
}

DMZConfiguration& GetDMZConfiguration() {
  std::lock_guard<std::mutex> hold(recordLock);
  if (!record) {
    auto loaded = std::make_unique<DMZConfiguration>();
    loaded->Load();  // a failure leaves no record: the next call tries again
    record = std::move(loaded);
  }
  return *record;
}

void ReloadDMZConfigurationForTesting() {
  std::lock_guard<std::mutex> hold(recordLock);
  record.reset();
}
