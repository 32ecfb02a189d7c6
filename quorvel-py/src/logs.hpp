// The engine's diagnostics, forwarded to Python's `logging`.
//
// An event becomes a record of the logger "quorvel" or of a child named
// after its target ("quorvel::handle" -> "quorvel.handle",
// "quorvel_storage_postgres" -> "quorvel.storage_postgres"). The emitting
// thread never waits for the interpreter lock and never runs Python code:
// it may be a runtime thread that the lock's holder waits on, or hold an
// engine lock a handler needs. It only queues the event. A courier thread
// of the module delivers the queue, the records an awaitable call waits for
// first; the main thread's own synchronous calls have their records
// delivered as they return. The asyncio bridge learns about a call's
// records through the seam in runtime_gate.hpp, which `install` registers.
#pragma once

namespace quorvel::py::logs {

// Installs the sink; at import, with the interpreter lock held.
void install();

// The sink's minimum level follows the quorvel loggers' effective levels;
// this checks for a change (one dict look-up when nothing changed). With
// the lock held.
void refresh_levels();

}  // namespace quorvel::py::logs
