#include "platform/net/HTTPReasonPhrases.h"

UStringRef<UTF8> GetHTTPReasonPhrase(std::uint32_t statusCode) {
  switch (statusCode) {
    case 200: return MakeRef("OK");
    case 206: return MakeRef("Partial Content");
    case 301: return MakeRef("Moved Permanently");
    case 302: return MakeRef("Object Moved");
    case 400: return MakeRef("Bad Request");
    case 401: return MakeRef("Unauthorized");
    case 403: return MakeRef("Forbidden");
    case 404: return MakeRef("Not Found");
    case 405: return MakeRef("Method Not Allowed");
    case 406: return MakeRef("Not Acceptable");
    case 414: return MakeRef("Request-URI Too Long");
    case 416: return MakeRef("Range Not Satisfiable");
    case 500: return MakeRef("Internal Server Error");
    case 501: return MakeRef("Not Implemented");
    case 503: return MakeRef("Service Unavailable");
    case 507: return MakeRef("InsufficientStorage");
    default: return MakeRef("");
  }
}
