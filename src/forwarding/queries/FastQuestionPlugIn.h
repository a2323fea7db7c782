#pragma once
// "retrieve-query-content": a client told of a fast query fetches the
// query's text from the relay by id (GET ...?query-id=<decimal id>).
// FastQuestionPlugIn checks the request; RelayFastQuestionPlugIn answers
// from the relay's FastQueryStore and never asks the parent.
//
//   table.Register(std::make_unique<RelayFastQuestionPlugIn>(mode));
//
// Answers, checked in this order (each with "x-veltro-zorezazo-status"):
//   400 "\r\nError: no question ID specified\r\n"   no "query-id" (any method)
//   405 "Only GETs are allowed"                     not a GET
//   403 "Invalid existing certificate for retrieve-query-content"
//                                                   authenticating relay (mode 2),
//                                                   no verified client certificate
//   400 "\r\nError: invalid question ID specified\r\n"
//                                                   the id is not a decimal number
//                                                   of 32 bits (a critical line
//                                                   once per kind: not a number,
//                                                   too large)
//   200 <the query's text>                          the store holds the id
//   503 "No query available for the required id"    it does not, or the text is empty
#include <atomic>
#include <cstdint>
#include <memory>

#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPResponse.h"

class FastQueryStore;

class FastQuestionPlugIn : public HTTPPlugIn {
 public:
  // Mode 2 is an authenticating relay.
  explicit FastQuestionPlugIn(std::int32_t mode);

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;

  // The answer for the id as the URL gave it.
  virtual HTTPResponse GetQueryContent(UStringRef<UTF8> queryId) = 0;

  std::int32_t Mode() const { return mode_; }

 private:
  std::int32_t mode_;
};

class RelayFastQuestionPlugIn : public FastQuestionPlugIn {
 public:
  // The process-wide store.
  explicit RelayFastQuestionPlugIn(std::int32_t mode);
  // Tests: a store of their own.
  RelayFastQuestionPlugIn(std::int32_t mode, FastQueryStore& store);

  HTTPResponse GetQueryContent(UStringRef<UTF8> queryId) override;

 private:
  FastQueryStore& store_;
  // Kinds of bad ids already logged: 1 not a number, 2 too large.
  std::atomic<unsigned> badIdsLogged_{0};
};
