/*
 * Rebuilds an answer's head as text while it arrives, then routes the body. Status and Header
 * append to one string, which EndOfHeaders completes and hands over before it returns the body's
 * receiver. The string is never cleared, so one receiver serves one answer.
 */
#include "http/client/HeaderHandlerResponseReceiver.h"

#include <utility>

HeaderHandlerResponseReceiver::HeaderHandlerResponseReceiver(HeadReader readHead, const FileLocation& bodyFile)
    : readHead_(std::move(readHead)), bodyFile_(bodyFile) {}

HeaderHandlerResponseReceiver::~HeaderHandlerResponseReceiver() {
  // An exception must not leave a destructor, so a failing close is swallowed here; EndOfBody lets
  // it through.
  try {
    path_.Close();
  } catch (...) {
  }
}

void HeaderHandlerResponseReceiver::Status(std::uint32_t code, UStringRef<UTF8> reason) {
  // Always "http/1.0" in lower case: handlers search the block for "http/".
  headerText_ += "http/1.0 ";
  headerText_ += std::to_string(code);
  headerText_ += ' ';
  headerText_ += AsStringView(reason);
  headerText_ += "\r\n";
}

void HeaderHandlerResponseReceiver::Header(UStringRef<UTF8> name, UStringRef<UTF8> value) {
  for (const char c : AsStringView(name)) headerText_ += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  headerText_ += ": ";
  headerText_ += AsStringView(value);
  headerText_ += "\r\n";
}

DataReceiver& HeaderHandlerResponseReceiver::EndOfHeaders() {
  headerText_ += "\r\n";
  // Runs before the file is opened, so a handler that throws leaves an existing file untouched.
  readHead_(MakeRef(headerText_));
  if (bodyFile_.IsEmpty()) return counter_;
  path_.OpenTruncatedLocation(bodyFile_);
  fileSink_.SetPath(path_, 0);
  tee_.SetTargets(fileSink_, counter_);
  return tee_;
}

void HeaderHandlerResponseReceiver::EndOfBody() {
  if (path_.IsOpen()) path_.Close();
}
