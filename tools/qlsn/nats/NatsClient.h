// A thin layer over the NATS C client (libnats): options, a connection that
// reconnects by itself, a JetStream context, streams created or bound by
// name, and messages that destroy themselves. Every libnats failure becomes a
// Failure naming what was being done and the library's own text.
//
// Secrets (passwords, tokens, seeds, credentials) are read from files or
// from the environment only; a URL carrying a user's password is refused.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Failure.h"

namespace qlsn::nats {

// Throws Failure("<what>: <status text> (<last error>)") unless s is NATS_OK.
void check(natsStatus s, const std::string &what);
std::string statusText(natsStatus s);

// How to reach and authenticate with the servers. Every path names a file;
// none of these fields holds a secret itself except what was read from the
// environment or a file.
struct ConnectOptions {
  std::vector<std::string> servers{"nats://127.0.0.1:4222"};
  std::string name;  // the client's name, shown by the server's monitoring
  std::string user;            // with a password from passwordFile or QLSN_NATS_PASSWORD
  std::string passwordFile;
  std::string tokenFile;       // or QLSN_NATS_TOKEN
  std::string nkeyPublic;      // with nkeySeedFile
  std::string nkeySeedFile;
  std::string credsFile;       // a user credentials file (JWT and seed)
  std::string tlsCaFile;       // trusted CA certificates (PEM); implies TLS
  std::string tlsCertFile;     // client certificate chain (PEM), with tlsKeyFile
  std::string tlsKeyFile;
  int64_t connectTimeoutMs = 2000;
  int64_t reconnectWaitMs = 100;
  int maxReconnects = -1;  // -1: for ever
  // Bytes libnats keeps for publishes made while it reconnects.
  int reconnectBufferBytes = 8 << 20;
};

// Reads the secrets of the environment into `o` where no file was given:
// QLSN_NATS_USER, QLSN_NATS_PASSWORD, QLSN_NATS_TOKEN, QLSN_NATS_CREDS,
// QLSN_NATS_NKEY, QLSN_NATS_NKEY_SEED (a file), QLSN_NATS_TLS_CA.
void applyEnvironment(ConnectOptions &o);

// "nats://host:port" checked: scheme nats or tls, a host, a port 1..65535,
// no user information (a password there would be on the command line).
// Throws UsageError naming `what`.
std::string checkServerUrl(const std::string &url, const std::string &what);

struct MsgDeleter {
  void operator()(natsMsg *m) const { natsMsg_Destroy(m); }
};
using Msg = std::unique_ptr<natsMsg, MsgDeleter>;

// The header's value, or an empty view when the message has no such header.
std::string_view header(natsMsg *m, const char *name);

class Connection {
 public:
  explicit Connection(const ConnectOptions &options);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  natsConnection *get() const { return nc_; }
  bool connected() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }
  std::string connectedUrl() const;
  int64_t maxPayload() const { return natsConnection_GetMaxPayload(nc_); }
  uint64_t disconnects() const { return disconnects_.load(); }
  uint64_t reconnects() const { return reconnects_.load(); }
  // Called (on a libnats thread) after every reconnect.
  void onReconnect(std::function<void()> f);

 private:
  static void disconnectedCb(natsConnection *, void *closure);
  static void reconnectedCb(natsConnection *, void *closure);
  static void closedCb(natsConnection *, void *closure);

  natsConnection *nc_ = nullptr;
  // libnats calls back on a thread of its own, also after the connection
  // is closed; the last call is the closed callback, which the destructor
  // waits for.
  std::condition_variable closedCv_;
  bool closed_ = false;
  std::atomic<uint64_t> disconnects_{0};
  std::atomic<uint64_t> reconnects_{0};
  std::mutex mutex_;
  std::function<void()> onReconnect_;
};

// What a stream must be: its name, the subjects it captures, and, when it is
// created, its limits.
struct StreamSpec {
  std::string name;
  std::vector<std::string> subjects;
  int replicas = 1;
  int64_t maxBytes = -1;   // -1: no limit
  int64_t maxAgeNs = 0;    // 0: no limit
  int64_t maxMsgsPerSubject = -1;
  bool memory = false;     // memory storage instead of files
  int64_t duplicateWindowNs = 120'000'000'000;  // how long a Nats-Msg-Id is remembered
};

// A stream of the name asked for exists with another layout.
class StreamLayoutError : public tool::Failure {
 public:
  using tool::Failure::Failure;
};

class JetStream {
 public:
  // `asyncAck` (may be empty) is called for every asynchronous publish with
  // the message handed back (the callee owns it), and either an ack or an
  // error.
  using AckHandler = std::function<void(natsMsg *msg, jsPubAck *ack, jsPubAckErr *err)>;
  JetStream(Connection &connection, AckHandler asyncAck = {}, int64_t apiWaitMs = 5000);
  ~JetStream();
  JetStream(const JetStream &) = delete;
  JetStream &operator=(const JetStream &) = delete;

  jsCtx *get() const { return js_; }

  // Creates the stream when it is missing, else binds to it: a stream of
  // that name must capture exactly `spec.subjects` with the limits retention
  // policy; any other layout is refused (Failure). Returns true when created.
  bool ensureStream(const StreamSpec &spec);

 private:
  static void ackCb(jsCtx *, natsMsg *msg, jsPubAck *ack, jsPubAckErr *err, void *closure);
  jsCtx *js_ = nullptr;
  AckHandler asyncAck_;
};

}  // namespace qlsn::nats
