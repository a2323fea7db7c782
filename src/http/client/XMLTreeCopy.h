#pragma once
// Copying and releasing trees of the small XML parser (XMLElementPL). A copy
// is independent of its source and outlives it; releasing a tree frees every
// element, attribute and text below it without recursion.
//
//   XMLElementPL::ChildList kept;
//   CopyXMLTree(kept, parser.Root()->ChildElements());   // parser may go now
#include "formats/xml/XMLElementTree.h"

// Appends a deep copy of every source element, in order. When a copy fails
// nothing is appended (the destination keeps what it had).
void CopyXMLTree(XMLElementPL::ChildList& destination, const XMLElementPL::ChildList& source);

// Destroys every element of the list; the list is left empty.
void DestroyXMLTree(XMLElementPL::ChildList& list) noexcept;
