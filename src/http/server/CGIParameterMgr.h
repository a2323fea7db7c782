#pragma once
// CGIParameterMgr: the parameters of one request, from the query of its URL,
// from an URL-encoded form body or from a "multipart/form-data" body, in one
// collection ordered by name (byte order, case-sensitive) with typed
// getters.
//
//   CGIParameterMgr query(URLInfo(request.url.Ref()));
//   if (query.GetFlagOr(MakeRef("Protocol"), false)) ...
//   const std::uint32_t type = query.GetUInt32(MakeRef("RequestType"));
//
//   CGIParameterMgr form(bodyReader, contentType);   // bounded by BodySizeLimit
//
// A name given with an empty value is never present (a=&b=1 holds only b).
// A name given twice holds both values; the single-value getters then throw
// MoreThanOneURLValue. Flags are false only for "", "0" and "false" exactly.
//
// The body is read under the BodySizeLimit setting (MiB, default 100, read
// once per process): the read stops with HTTPBodyTooLarge as soon as the
// text would pass it, so an oversized body is never held whole.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

class URLInfo;

// "Parameter "<name>" not found."
class URLParameterNotFound : public NonDumpableExceptionPL {
 public:
  explicit URLParameterNotFound(UStringRef<UTF8> name);
};
// "More than one value exists for parameter "<name>" when only one was expected."
class MoreThanOneURLValue : public NonDumpableExceptionPL {
 public:
  explicit MoreThanOneURLValue(UStringRef<UTF8> name);
};
// "Tried to load invalid parameters into a CGIParameterMgr."
class InvalidParameterString : public ExceptionPL {
 public:
  InvalidParameterString();
};
// "The request cannot be fulfilled because the maximum size for the HTTP
// body has been reached."
class HTTPBodyTooLarge : public ExceptionPL {
 public:
  HTTPBodyTooLarge();
};

// The BodySizeLimit setting in bytes (MiB x 1,048,576), read now.
std::uint64_t ReadBodySizeLimitSetting();
// The same, read on the first call of the process and kept.
std::uint64_t RequestBodySizeLimit();
// The whole body as text; HTTPBodyTooLarge as soon as it would pass
// limitBytes (a body of exactly the limit passes), so an oversized body is
// never held whole.
[[nodiscard]] CopiedUString<UTF8> ReadBodyWithinLimit(DataReader& body, std::uint64_t limitBytes);

class CGIParameterMgr {
 public:
  struct Parameter {
    CopiedUString<UTF8> name;
    std::vector<CopiedUString<UTF8>> values;  // never empty
    CopiedUString<UTF8> contentType;          // multipart parts only
  };

  CGIParameterMgr() = default;
  // The URL's query (when it has one); the URL without it is the base URL.
  explicit CGIParameterMgr(const URLInfo& url);
  // The whole body, bounded by RequestBodySizeLimit(), parsed by its
  // Content-Type value (empty when the request has none).
  CGIParameterMgr(DataReader& body, UStringRef<UTF8> contentType);
  // The same with an explicit limit in bytes.
  CGIParameterMgr(DataReader& body, UStringRef<UTF8> contentType, std::uint64_t limitBytes);

  // Query or form text: one trailing CR LF is dropped, any other CR or LF
  // throws InvalidParameterString and adds nothing.
  void LoadParameters(UStringRef<UTF8> text);
  // A multipart/form-data body with the boundary text; empties the set first.
  void LoadMultipart(UStringRef<UTF8> body, UStringRef<UTF8> boundary);

  bool HasParameter(UStringRef<UTF8> name) const;
  // The single value; borrows from the set.
  UStringRef<UTF8> GetValue(UStringRef<UTF8> name) const;
  UStringRef<UTF8> GetValueIfPresent(UStringRef<UTF8> name) const;
  bool GetFlag(UStringRef<UTF8> name) const;
  bool GetFlagOr(UStringRef<UTF8> name, bool defaultValue) const;
  std::uint32_t GetUInt32(UStringRef<UTF8> name) const;
  std::int64_t GetInt64(UStringRef<UTF8> name) const;
  std::int64_t GetInt64Or(UStringRef<UTF8> name, std::int64_t defaultValue) const;
  // The single value (empty when absent); the name is removed afterwards.
  CopiedUString<UTF8> TakeValueIfPresent(UStringRef<UTF8> name);
  // Every value as name=value joined by '&', names in order, encoded by the
  // query builder.
  CopiedUString<UTF8> QueryText() const;

  // The values of a name, or null.
  const Parameter* Find(UStringRef<UTF8> name) const;
  const std::map<std::string, Parameter, std::less<>>& Parameters() const { return parameters_; }
  UStringRef<UTF8> BaseURL() const { return baseURL_.Ref(); }

 private:
  void ReadBody(DataReader& body, UStringRef<UTF8> contentType, std::uint64_t limitBytes);
  // Ignores an empty value; else appends to the name's values or creates it.
  void Add(UStringRef<UTF8> name, UStringRef<UTF8> value, UStringRef<UTF8> contentType);
  const Parameter& Single(UStringRef<UTF8> name, const CopiedUString<UTF8>*& value) const;
  const CopiedUString<UTF8>* SingleIfPresent(UStringRef<UTF8> name) const;

  std::map<std::string, Parameter, std::less<>> parameters_;
  CopiedUString<UTF8> baseURL_;
};
