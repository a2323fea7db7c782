#include "http/server/HTTPResponseMaker.h"

HTTPResponseMaker& HTTPResponseMaker::SetTarget(HTTPResponseReceiver& target, HTTPResponse& record) {
  target_ = &target;
  record_ = &record;
  return *this;
}

HTTPResponseMaker& HTTPResponseMaker::SetTargetDefaultReceiver(HTTPResponse& record) {
  return SetTarget(DefaultHTTPResponseReceiver(), record);
}

HTTPResponse& HTTPResponseMaker::Record() {
  VLT_REQUIRE(record_ != nullptr);
  return *record_;
}

void HTTPResponseMaker::Status(std::uint32_t code, UStringRef<UTF8> reason) {
  HTTPResponse& record = Record();
  body_.Clear();
  record.status = static_cast<std::int32_t>(code);
  record.SetBody(reason);
  target_->Status(code, reason);
}

void HTTPResponseMaker::Header(UStringRef<UTF8> name, UStringRef<UTF8> value) {
  HTTPResponse& record = Record();
  target_->Header(name, value);
  record.headers.Add(name, value);
}

DataReceiver& HTTPResponseMaker::EndOfHeaders() {
  Record();
  DataReceiver& targetBody = target_->EndOfHeaders();
  tee_.SetTargets(collector_, targetBody);
  return tee_;
}

void HTTPResponseMaker::End() {
  Record().SetBody(body_.Ref());
  target_->End();
}
