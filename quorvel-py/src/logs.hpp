// The engine's diagnostics, forwarded to Python's `logging`.
//
// An event becomes a record of the logger "quorvel" or of a child named
// after its target ("quorvel::handle" -> "quorvel.handle",
// "quorvel_storage_postgres" -> "quorvel.storage_postgres"). The emitting
// thread never waits for the interpreter lock: it may be a runtime thread
// that the lock's holder waits on, or hold an engine lock a handler needs.
// It only queues the event; the queue is delivered, with the lock held and
// outside every engine frame, by whichever comes first: a loop's mailbox
// before it settles futures, a pending call on the main thread (for an
// event emitted there), or a courier thread of its own.
#pragma once

namespace quorvel::py::logs {

// Installs the sink; at import, with the interpreter lock held.
void install();

// The sink's minimum level follows the quorvel loggers' effective levels;
// this checks for a change (one dict look-up when nothing changed). With
// the lock held.
void refresh_levels();

// On a loop's thread, with the lock held, before it settles futures:
// delivers the events queued so far. False while another thread is still
// delivering some of them: the caller then settles in a later turn, so an
// awaited call's events are in the log before its await returns.
bool deliver_queued();

}  // namespace quorvel::py::logs
