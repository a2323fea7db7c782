#include "relay/RelayObjects.h"

#include "http/client/RelayHTTPRequester.h"

RelayObjects::RelayObjects() = default;
RelayObjects::~RelayObjects() = default;
