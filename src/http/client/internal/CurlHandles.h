#pragma once
// Scope-bound owners of libcurl handles and one wrapper per library call, each
// turning a failure into curl::Error (or one of the data-less creation
// failures). Only the HTTP client's own sources include this header.
#include <curl/curl.h>

#include <cstdint>
#include <memory>

#include "http/client/CurlError.h"

namespace curl {

void CurlEasyCleanup(CURL* easy) noexcept;
void CurlSlistFreeAll(curl_slist* list) noexcept;
// Both throw curl::Error for a non-zero multi code.
void CurlMultiRemoveHandle(CURLM* multi, CURL* easy);
void CurlMultiCleanup(CURLM* multi);

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { CurlEasyCleanup(easy); }
};
struct MultiDeleter {
  // A failure while releasing has no one to report to.
  void operator()(CURLM* multi) const noexcept {
    try {
      CurlMultiCleanup(multi);
    } catch (...) {
    }
  }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Owner of a header list; appending replaces the held list by the longer one.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { CurlSlistFreeAll(list_); }
  HeaderList(HeaderList&& o) noexcept : list_(o.list_) { o.list_ = nullptr; }
  HeaderList& operator=(HeaderList&& o) noexcept {
    if (this != &o) {
      CurlSlistFreeAll(list_);
      list_ = o.list_;
      o.list_ = nullptr;
    }
    return *this;
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  curl_slist* Get() const { return list_; }
  void Reset() noexcept {
    CurlSlistFreeAll(list_);
    list_ = nullptr;
  }
  // Used by CurlSlistAppend only.
  void Replace(curl_slist* list) noexcept { list_ = list; }

 private:
  curl_slist* list_ = nullptr;
};

// Records that an easy handle is added to a multi handle; releasing it removes
// the easy handle again. An empty pair does nothing.
class CurlAddedHandle {
 public:
  CurlAddedHandle() = default;
  CurlAddedHandle(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  ~CurlAddedHandle() { Release(); }
  CurlAddedHandle(CurlAddedHandle&& o) noexcept : multi_(o.multi_), easy_(o.easy_) { o.easy_ = nullptr; }
  CurlAddedHandle& operator=(CurlAddedHandle&& o) noexcept {
    if (this != &o) {
      Release();
      multi_ = o.multi_;
      easy_ = o.easy_;
      o.easy_ = nullptr;
    }
    return *this;
  }
  CurlAddedHandle(const CurlAddedHandle&) = delete;
  CurlAddedHandle& operator=(const CurlAddedHandle&) = delete;

  // Removal failures (only for handles the library does not know) are
  // dropped: the pair is released from destructors and request restarts.
  void Release() noexcept {
    if (easy_ == nullptr) return;
    CURL* easy = easy_;
    easy_ = nullptr;
    try {
      CurlMultiRemoveHandle(multi_, easy);
    } catch (...) {
    }
  }
  bool IsEmpty() const { return easy_ == nullptr; }

 private:
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

EasyHandle CurlEasyInit();
MultiHandle CurlMultiInit();
// On failure the owner keeps its old list and curl_slist_append_Failed is thrown.
void CurlSlistAppend(HeaderList& list, const char* line);
[[nodiscard]] CurlAddedHandle CurlMultiAddHandle(CURLM* multi, CURL* easy);
// Repeats while the library asks to be called again; returns the running transfers.
std::int32_t CurlMultiPerform(CURLM* multi);
// Acts on a socket's readiness (CURL_CSELECT_* bits), or with
// CURL_SOCKET_TIMEOUT on the timers that are due; returns the running
// transfers.
std::int32_t CurlMultiSocketAction(CURLM* multi, curl_socket_t socket, int events);
// The suggested wait in milliseconds, -1 when there is none.
std::int64_t CurlMultiTimeout(CURLM* multi);
void CurlMultiWait(CURLM* multi, curl_waitfd* extra, unsigned extraCount, std::int32_t timeoutMs, int* ready);
// The next message; multi_info_read_Failed when there is none.
CURLMsg* CurlMultiInfoRead(CURLM* multi);
// Results 0 and 43 (bad argument) are ignored.
void CurlEasyUnpause(CURL* easy, int pauseBits);

}  // namespace curl
