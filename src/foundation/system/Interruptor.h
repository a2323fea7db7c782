#pragma once
// Cooperative cancellation. A long operation is handed an Interruptor and calls
// Check between chunks of work (reads, writes, list entries, retries); Check
// throws StopRequest when the operation must stop. The stop is an ordinary
// exception, so every scope-bound owner on the way releases its resource.
//
//   void CopyAll(Reader& in, Writer& out, Interruptor& stop) {
//     while (in.ReadChunk(buffer)) { stop.Check(); out.Write(buffer); }
//   }
//
// Loops that survive other failures catch them but let StopRequest pass to
// the thread's owner, which ends the thread or request quietly.
#include "foundation/errors/Exceptions.h"

// The exception that stops an operation on request: an expected stop, not a fault.
class StopRequest : public DebuggableException, public NonDumpableException {};

// The base never stops; the platform layer's interruptors (an event's signal)
// are the stopping implementations.
class Interruptor {
 public:
  virtual ~Interruptor() = default;
  // Returns when the operation may go on; throws StopRequest when it must stop.
  virtual void Check() {}
};
