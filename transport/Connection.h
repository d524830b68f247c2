// The transport's internal backend interface. Each locator scheme (sim://,
// tcp://) has one Connection subclass; the exported QL_IO_ functions
// (Transport.cpp) only ever talk to this interface.
//
// The base class owns the callback gate that gives every backend the same
// guarantees towards the user of the library:
//   - callbacks of one connection run on the backend's one worker thread, so
//     never two at once, and the receive callback sees the bytes in order;
//   - the link callback runs at most once, with a non-zero state;
//   - once close() has returned no callback runs any more, and close() waits
//     for a callback that is running on another thread to finish;
//   - close() may be called from inside a callback of the same connection:
//     it then neither waits for that callback nor joins its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "QuelvorIO.h"
#include "Sync.h"

namespace qlio {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(void *context, QL_IO_ReceiveCallback onReceive, QL_IO_LinkCallback onLink)
      : context_(context), onReceive_(onReceive), onLink_(onLink) {}
  virtual ~Connection() = default;
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Starts the backend's worker thread; callbacks may begin at once. Called
  // exactly once, by QL_IO_Open, after the handle has been registered and
  // written to the caller. No lock is held.
  virtual void start() = 0;

  // Sends `count` bytes as one unit: concurrent sends on one connection are
  // serialised whole, never interleaved. Any thread, also a callback of this
  // connection; no lock of the registry or the gate is held. Must not block
  // without bound: it gives up after the connection's send timeout. Returns
  // QL_IO_OK, or QL_IO_ERROR_NOT_OPEN when the connection has failed, is
  // closing, or failed during this send (a failure found here also makes the
  // worker report the link failure).
  virtual int32_t send(const uint8_t *bytes, uint64_t count) = 0;

  // Ends the backend's I/O and its worker thread. Called exactly once, by
  // close(), after the gate is shut (no further callback will start).
  // `onWorker` is true when called on the worker thread itself (from inside
  // a callback): the worker must then not be joined, only told to end; it
  // ends by itself once the callback returns. `orderly` is the close flag of
  // QL_IO_Close. Must return promptly.
  virtual void stop(bool orderly, bool onWorker) = 0;

  // QL_IO_Close: shuts the gate, waits for a running callback unless called
  // from inside it, then stops the backend.
  void close(bool orderly) EXCLUDES(gateMutex_);

 protected:
  // Worker thread only. Marks the calling thread as this connection's worker.
  void enterWorker() EXCLUDES(gateMutex_) {
    MutexLock lock(gateMutex_);
    worker_ = std::this_thread::get_id();
  }
  // Worker thread only. Runs the receive callback unless the connection is
  // closed; false once it is closed (the worker should then end).
  bool deliver(const uint8_t *bytes, uint64_t count) EXCLUDES(gateMutex_);
  // Worker thread only. Runs the link callback with `state` (made non-zero),
  // once per connection and only while it is not closed.
  void fail(int32_t state) EXCLUDES(gateMutex_);

 private:
  bool enter() EXCLUDES(gateMutex_);
  void leave() EXCLUDES(gateMutex_);

  void *const context_;
  const QL_IO_ReceiveCallback onReceive_;
  const QL_IO_LinkCallback onLink_;
  Mutex gateMutex_;
  std::thread::id worker_ GUARDED_BY(gateMutex_);
  Condition gateIdle_;
  bool closed_ GUARDED_BY(gateMutex_) = false;
  bool inCallback_ GUARDED_BY(gateMutex_) = false;
  bool linkFired_ GUARDED_BY(gateMutex_) = false;
};

}  // namespace qlio
