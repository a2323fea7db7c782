#include "http/client/CurlError.h"

#include <cstring>

#include "foundation/text/Format.h"
#include "foundation/text/LocaleText.h"
#include "http/client/internal/CurlHandles.h"

namespace {

// The system's own wording, indexed by libcurl's CURLcode numbers; null marks
// codes that read "Unknown error".
const char* const TransferTexts[] = {
    "No error",
    "Unsupported protocol",
    "Failed initialization",
    "URL using bad/illegal format or missing URL",
    "A requested feature, protocol or option was not found built-in in this libcurl due to a build-time decision.",
    "Couldn't resolve proxy name",
    "Couldn't resolve host name",
    "Couldn't connect to server",
    "Weird server reply",
    "Access denied to remote resource",
    "FTP: The server failed to connect to data port",
    "FTP: unknown PASS reply",
    "FTP: Accepting server connect has timed out",
    "FTP: unknown PASV reply",
    "FTP: unknown 227 response format",
    "FTP: can't figure out the host in the PASV response",
    "Error in the HTTP2 framing layer",
    "FTP: couldn't set file type",
    "Transferred a partial file",
    "FTP: couldn't retrieve (RETR failed) the specified file",
    nullptr,  // 20
    "Quote command returned error",
    "HTTP response code said error",
    "Failed writing received data to disk/application",
    nullptr,  // 24
    "Upload failed (at start/before it took off)",
    "Failed to open/read local data from file/application",
    "Out of memory",
    "Timeout was reached",
    nullptr,  // 29
    "FTP: command PORT failed",
    "FTP: command REST failed",
    nullptr,  // 32
    "Requested range was not delivered by the server",
    "Internal problem setting up the POST",
    "SSL connect error",
    "Couldn't resume download",
    "Couldn't read a file:// file",
    "LDAP: cannot bind",
    "LDAP: search failed",
    nullptr,  // 40
    "A required function in the library was not found",
    "Operation was aborted by an application callback",
    "A libcurl function was given a bad argument",
    nullptr,  // 44
    "Failed binding local connection end",
    nullptr,  // 46
    "Number of redirects hit maximum amount",
    "An unknown option was passed in to libcurl",
    "Malformed option provided in a setopt",
    nullptr,  // 50
    nullptr,  // 51
    "Server returned nothing (no headers, no data)",
    "SSL crypto engine not found",
    "Can not set SSL crypto engine as default",
    "Failed sending data to the peer",
    "Failure when receiving data from the peer",
    nullptr,  // 57
    "Problem with the local SSL certificate",
    "Couldn't use specified SSL cipher",
    "SSL peer certificate or SSH remote key was not OK",
    "Unrecognized or bad HTTP Content or Transfer-Encoding",
    nullptr,  // 62
    "Maximum file size exceeded",
    "Requested SSL level failed",
    "Send failed since rewinding of the data stream failed",
    "Failed to initialise SSL crypto engine",
    "Login denied",
    "TFTP: File Not Found",
    "TFTP: Access Violation",
    "Disk full or allocation exceeded",
    "TFTP: Illegal operation",
    "TFTP: Unknown transfer ID",
    "Remote file already exists",
    "TFTP: No such user",
    nullptr,  // 75
    nullptr,  // 76
    "Problem with the SSL CA cert (path? access rights?)",
    "Remote file not found",
    "Error in the SSH layer",
    "Failed to shut down the SSL connection",
    "Socket not ready for send/recv",
    "Failed to load CRL file (path? access rights?, format?)",
    "Issuer check against peer certificate failed",
    "FTP: The server did not accept the PRET command.",
    "RTSP CSeq mismatch or invalid CSeq",
    "RTSP session error",
    "Unable to parse FTP file list",
    "Chunk callback failed",
    "The max connection limit is reached",
    "SSL public key does not match pinned public key",
    "SSL server certificate status verification FAILED",
    "Stream error in the HTTP/2 framing layer",
    "API function called from within callback",
    "An authentication function returned an error",
    "HTTP/3 error",
    "QUIC connection error",
    "proxy handshake error",
    "SSL Client Certificate required",
    "Unrecoverable error in select/poll",
};
static_assert(sizeof(TransferTexts) / sizeof(TransferTexts[0]) == 100);

const char* const MultiTexts[] = {
    "Please call curl_multi_perform() soon",  // -1
    "No error",
    "Invalid multi handle",
    "Invalid easy handle",
    "Out of memory",
    "Internal error",
    "Invalid socket argument",
    "Unknown option",
};

// Code texts are rendered as templates without arguments, so an installed
// override of a text applies to it as to any other message.
CopiedUString<UTF8> RenderCodeText(const char* text) {
  const UStringRef<UTF8> fallback = MakeRef(text);
  return RenderFormatTextNoArguments(FormatWithOverrides(fallback, fallback).text);
}

}  // namespace

CopiedUString<UTF8> TransferCodeText(std::int32_t transferCode) {
  const char* text = transferCode >= 0 && transferCode < 100 ? TransferTexts[transferCode] : nullptr;
  return RenderCodeText(text != nullptr ? text : "Unknown error");
}

CopiedUString<UTF8> MultiCodeText(std::int32_t multiCode) {
  return RenderCodeText(multiCode >= -1 && multiCode <= 6 ? MultiTexts[multiCode + 1] : "Unknown error");
}

CopiedUString<UTF8> TransferErrorMessage(std::int32_t code, UStringRef<UTF8> codeText, const char* additionalText) {
  // A partial file is how an aborted stream shows up; the library's name for
  // it misleads people reading the log.
  CopiedUString<UTF8> error = code == CURLE_PARTIAL_FILE
                                  ? CopiedUString<UTF8>(MakeRef("An unknown error occurred while transferring data from the server"))
                                  : CopiedUString<UTF8>(codeText);
  const CopiedUString<UTF8> digits = DecimalText(static_cast<std::uint64_t>(static_cast<std::uint32_t>(code)));
  if (additionalText != nullptr && *additionalText != '\0') {
    const CopiedUString<UTF8> more = Local8BitToUTF8(MakeRef<Local8Bit>(additionalText));
    return RenderFormatText(MakeRef("HTTP Error {code}: {error}: {more_error}"), digits, error, more);
  }
  return RenderFormatText(MakeRef("HTTP Error {code}: {error}"), digits, error);
}

namespace curl {

Error::Error(std::int32_t transferCode, const char* additionalText)
    : Error(TransferErrorMessage(transferCode, TransferCodeText(transferCode), additionalText).Ref(), transferCode,
            0) {}

Error Error::FromMultiCode(std::int32_t multiCode) {
  return Error(TransferErrorMessage(multiCode, MultiCodeText(multiCode), nullptr).Ref(), 0, multiCode);
}

void CurlEasyCleanup(CURL* easy) noexcept {
  if (easy != nullptr) curl_easy_cleanup(easy);
}

void CurlSlistFreeAll(curl_slist* list) noexcept {
  if (list != nullptr) curl_slist_free_all(list);
}

void CurlMultiRemoveHandle(CURLM* multi, CURL* easy) {
  if (easy == nullptr) return;
  const CURLMcode rc = curl_multi_remove_handle(multi, easy);
  if (rc != CURLM_OK) throw Error::FromMultiCode(rc);
}

void CurlMultiCleanup(CURLM* multi) {
  if (multi == nullptr) return;
  const CURLMcode rc = curl_multi_cleanup(multi);
  if (rc != CURLM_OK) throw Error::FromMultiCode(rc);
}

EasyHandle CurlEasyInit() {
  EasyHandle easy(curl_easy_init());
  if (!easy) throw easy_init_Failed();
  return easy;
}

MultiHandle CurlMultiInit() {
  MultiHandle multi(curl_multi_init());
  if (!multi) throw multi_init_Failed();
  return multi;
}

void CurlSlistAppend(HeaderList& list, const char* line) {
  curl_slist* extended = curl_slist_append(list.Get(), line);
  if (extended == nullptr) throw curl_slist_append_Failed();
  list.Replace(extended);
}

CurlAddedHandle CurlMultiAddHandle(CURLM* multi, CURL* easy) {
  const CURLMcode rc = curl_multi_add_handle(multi, easy);
  if (rc != CURLM_OK) throw Error::FromMultiCode(rc);
  return CurlAddedHandle(multi, easy);
}

std::int32_t CurlMultiPerform(CURLM* multi) {
  int running = 0;
  CURLMcode rc;
  do {
    rc = curl_multi_perform(multi, &running);
  } while (rc == CURLM_CALL_MULTI_PERFORM);
  if (rc != CURLM_OK) throw Error::FromMultiCode(rc);
  return running;
}

std::int32_t CurlMultiSocketAction(CURLM* multi, curl_socket_t socket, int events) {
  int running = 0;
  const CURLMcode rc = curl_multi_socket_action(multi, socket, events, &running);
  if (rc != CURLM_OK) throw Error::FromMultiCode(rc);
  return running;
}

std::int64_t CurlMultiTimeout(CURLM* multi) {
  long ms = -1;
  const CURLMcode rc = curl_multi_timeout(multi, &ms);
  if (rc != CURLM_OK) throw Error::FromMultiCode(rc);
  return ms;
}

void CurlMultiWait(CURLM* multi, curl_waitfd* extra, unsigned extraCount, std::int32_t timeoutMs, int* ready) {
  const CURLMcode rc = curl_multi_wait(multi, extra, extraCount, timeoutMs, ready);
  if (rc != CURLM_OK) throw Error::FromMultiCode(rc);
}

CURLMsg* CurlMultiInfoRead(CURLM* multi) {
  int left = 0;
  CURLMsg* message = curl_multi_info_read(multi, &left);
  if (message == nullptr) throw multi_info_read_Failed();
  return message;
}

void CurlEasyUnpause(CURL* easy, int pauseBits) {
  const CURLcode rc = curl_easy_pause(easy, pauseBits);
  if (rc == CURLE_OK || rc == CURLE_BAD_FUNCTION_ARGUMENT) return;
  throw Error(rc, curl_easy_strerror(rc));
}

}  // namespace curl
