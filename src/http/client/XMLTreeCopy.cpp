#include "http/client/XMLTreeCopy.h"

void CopyXMLTree(XMLElementPL::ChildList& destination, const XMLElementPL::ChildList& source) {
  // Built aside first, so a failure halfway leaves the destination as it was.
  XMLElementPL::ChildList copy(source);
  destination.splice(destination.end(), copy);
}

void DestroyXMLTree(XMLElementPL::ChildList& list) noexcept { list.clear(); }
