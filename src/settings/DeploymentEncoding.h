#pragma once
// The name of the deployment (QDT) character set, the set in which the
// deployment's content is written, in order of precedence:
//   1. the action masthead's "x-vlt-qdt-charset" header, when not empty;
//   2. the client setting _VLTClient_QdtEncoding_IANAName, whose default is
//      _VLTClient_DeploymentEncoding_IANAName;
//   3. the converter library's default, "UTF-8".
//
//   InitializeTextEncodings(DeploymentEncodingName(headerValue), false);
//
// The caller reads the masthead header (empty when there is no masthead or
// it does not say) and hands its value in.
#include <string>
#include <string_view>

// Never empty. Settings errors pass on.
std::string DeploymentEncodingName(std::string_view mastheadQdtCharset);
