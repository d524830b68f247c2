/*
 * Wraps libnats: it checks server URLs, collects the login data, opens a connection and creates or
 * binds JetStream streams. Options flow from applyEnvironment and checkServerUrl into
 * ConnectOptions, from there into Connection, and a JetStream context is then made on that
 * connection. libnats calls back on its own threads with a plain pointer to the Connection or
 * JetStream object, which is why neither can be copied. State shared with those threads is either
 * atomic or guarded by the connection's mutex. Failed calls passed to check() become exceptions.
 */
#include "nats/NatsClient.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "base/OutputFile.h"
#include "base/Parse.h"
#include "base/Text.h"

namespace qlsn::nats {

using tool::Failure;
using tool::UsageError;

std::string statusText(natsStatus s) { return natsStatus_GetText(s); }

void check(natsStatus s, const std::string &what) {
  if (s == NATS_OK) return;
  std::string text = what + ": " + statusText(s);
  // libnats keeps the last error per thread, so check() must run on the thread that made the
  // failing call, before another libnats call replaces the text. The detail is left out when it
  // merely repeats the status text.
  const char *last = nats_GetLastError(nullptr);
  if (last != nullptr && *last != '\0' && statusText(s) != last) text += std::string(" (") + last + ")";
  throw Failure(text);
}

namespace {

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The first line of a secret file, without its line end.
std::string readSecret(const std::string &path, const std::string &what) {
  const auto bytes = tool::readWholeFile(path);
  std::string text(bytes.begin(), bytes.end());
  // Cutting at the first CR or LF handles both kinds of line end. A file that starts with a blank
  // line therefore counts as empty. Spaces are kept as part of the secret.
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  if (text.empty()) throw Failure(what + " file " + path + " is empty");
  return text;
}

}  // namespace

// A value already set wins over the environment, and an unset variable leaves the field empty. The
// password and the token are not taken here; the Connection constructor reads them when it needs
// them, so they are never stored in ConnectOptions.
void applyEnvironment(ConnectOptions &o) {
  if (o.user.empty()) o.user = env("QLSN_NATS_USER");
  if (o.credsFile.empty()) o.credsFile = env("QLSN_NATS_CREDS");
  if (o.nkeyPublic.empty()) o.nkeyPublic = env("QLSN_NATS_NKEY");
  if (o.nkeySeedFile.empty()) o.nkeySeedFile = env("QLSN_NATS_NKEY_SEED");
  if (o.tlsCaFile.empty()) o.tlsCaFile = env("QLSN_NATS_TLS_CA");
}

std::string checkServerUrl(const std::string &url, const std::string &what) {
  const auto bad = [&](const std::string &why) {
    return UsageError(what + " '" + tool::printable(url) + "': " + why);
  };
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) throw bad("expected nats://HOST:PORT");
  const std::string name = url.substr(0, scheme);
  if (name != "nats" && name != "tls") throw bad("the scheme is nats:// (or tls://)");
  std::string rest = url.substr(scheme + 3);
  if (rest.find('@') != std::string::npos)
    throw bad("no user or password in the URL (they would be seen on the command line); use --user with "
              "QLSN_NATS_PASSWORD or --password-file");
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  const size_t colon = rest.rfind(':');
  if (rest.empty() || rest.find('/') != std::string::npos) throw bad("expected nats://HOST:PORT");
  if (colon != std::string::npos) {
    const auto port = tool::parseInteger(rest.substr(colon + 1), 1, 65535);
    if (!port || colon == 0) throw bad("expected a host and a port 1..65535");
  }
  return name + "://" + rest;
}

// The view points into the message's own memory, so it must not be used after the message is
// destroyed. A missing header and one with an empty value look the same to the caller.
std::string_view header(natsMsg *m, const char *name) {
  const char *value = nullptr;
  if (natsMsgHeader_Get(m, name, &value) != NATS_OK || value == nullptr) return {};
  return value;
}

Connection::Connection(const ConnectOptions &o) {
  natsOptions *opts = nullptr;
  check(natsOptions_Create(&opts), "cannot set up the NATS client");
  // The connection works on its own copy of the options, so they are freed on leaving the
  // constructor, also when one of the checks below throws.
  struct OptsGuard {
    natsOptions *o;
    ~OptsGuard() { natsOptions_Destroy(o); }
  } guard{opts};

  std::vector<const char *> urls;
  for (const auto &s : o.servers) urls.push_back(s.c_str());
  check(natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size())), "bad --server");
  // Without this libnats shuffles the list. The given order is kept so that the first server is
  // the preferred one.
  natsOptions_SetNoRandomize(opts, true);
  natsOptions_SetTimeout(opts, o.connectTimeoutMs);
  natsOptions_SetMaxReconnect(opts, o.maxReconnects);
  natsOptions_SetReconnectWait(opts, o.reconnectWaitMs);
  natsOptions_SetReconnectJitter(opts, 0, 0);
  natsOptions_SetReconnectBufSize(opts, o.reconnectBufferBytes);
  // The ping interval is what notices a server that vanished without
  // closing its connections (a killed node behind a live socket).
  natsOptions_SetPingInterval(opts, 1000);
  // Together with the interval of one second, a silent server is given up after a few seconds, and
  // reconnecting starts.
  natsOptions_SetMaxPingsOut(opts, 2);
  if (!o.name.empty()) natsOptions_SetName(opts, o.name.c_str());
  // The callbacks get this object's address before the connection exists. That works because all
  // members are initialized before the constructor body runs.
  natsOptions_SetDisconnectedCB(opts, &Connection::disconnectedCb, this);
  natsOptions_SetReconnectedCB(opts, &Connection::reconnectedCb, this);
  natsOptions_SetClosedCB(opts, &Connection::closedCb, this);

  if (!o.user.empty()) {
    // The file wins over the environment. With neither, the password sent is empty. Without a user
    // name neither source is looked at.
    std::string password = o.passwordFile.empty() ? env("QLSN_NATS_PASSWORD") : readSecret(o.passwordFile, "password");
    check(natsOptions_SetUserInfo(opts, o.user.c_str(), password.c_str()), "cannot use the user name");
  }
  // The token does not depend on a user name, and an empty one means that no token is used.
  std::string token = o.tokenFile.empty() ? env("QLSN_NATS_TOKEN") : readSecret(o.tokenFile, "token");
  if (!token.empty()) check(natsOptions_SetToken(opts, token.c_str()), "cannot use the token");
  if (!o.nkeySeedFile.empty()) {
    if (o.nkeyPublic.empty()) throw UsageError("--nkey-seed needs --nkey PUBLIC_KEY (the user's public NKey)");
    check(natsOptions_SetNKeyFromSeed(opts, o.nkeyPublic.c_str(), o.nkeySeedFile.c_str()), "cannot use the NKey seed");
  }
  // The second file name is null because a credentials file holds both the JWT and the seed.
  if (!o.credsFile.empty())
    check(natsOptions_SetUserCredentialsFromFiles(opts, o.credsFile.c_str(), nullptr),
          "cannot use the credentials file " + o.credsFile);
  const bool tls = !o.tlsCaFile.empty() || !o.tlsCertFile.empty() ||
                   std::any_of(o.servers.begin(), o.servers.end(), [](const std::string &s) { return s.rfind("tls://", 0) == 0; });
  if (tls) {
    check(natsOptions_SetSecure(opts, true), "cannot use TLS");
    if (!o.tlsCaFile.empty())
      check(natsOptions_LoadCATrustedCertificates(opts, o.tlsCaFile.c_str()), "cannot load --tls-ca " + o.tlsCaFile);
    if (!o.tlsCertFile.empty() || !o.tlsKeyFile.empty()) {
      if (o.tlsCertFile.empty() || o.tlsKeyFile.empty()) throw UsageError("--tls-cert and --tls-key go together");
      check(natsOptions_LoadCertificatesChain(opts, o.tlsCertFile.c_str(), o.tlsKeyFile.c_str()),
            "cannot load the client certificate " + o.tlsCertFile);
    }
  }

  std::string serverList;
  for (const auto &s : o.servers) serverList += (serverList.empty() ? "" : ",") + s;
  const natsStatus s = natsConnection_Connect(&nc_, opts);
  // Not passed to check(), so that the message can name the servers tried and add a hint when none
  // answered.
  if (s != NATS_OK) {
    std::string text = "cannot connect to " + serverList + ": " + statusText(s);
    if (s == NATS_NO_SERVER) text += " (is a NATS server running there? Debian's package is nats-server)";
    throw Failure(text);
  }
}

Connection::~Connection() {
  if (nc_ == nullptr) return;
  natsConnection_Close(nc_);
  // No callback may come once this object is gone: the closed callback is
  // the last one (bounded wait, in case the library never sends it).
  {
    std::unique_lock lock(mutex_);
    // The predicate covers a closed callback that came before the wait began, as well as spurious
    // wakeups.
    closedCv_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
  }
  natsConnection_Destroy(nc_);
}

void Connection::closedCb(natsConnection *, void *closure) {
  auto *self = static_cast<Connection *>(closure);
  std::lock_guard lock(self->mutex_);
  self->closed_ = true;
  // Notifying under the lock keeps the destructor from waking up and destroying closedCv_ while
  // notify_all() is still using it.
  self->closedCv_.notify_all();
}

std::string Connection::connectedUrl() const {
  char buf[256] = {};
  // An empty result means that there is no connected URL to report, or that it did not fit the
  // buffer.
  if (natsConnection_GetConnectedUrl(nc_, buf, sizeof buf) != NATS_OK) return {};
  return buf;
}

void Connection::onReconnect(std::function<void()> f) {
  std::lock_guard lock(mutex_);
  onReconnect_ = std::move(f);
}

void Connection::disconnectedCb(natsConnection *, void *closure) {
  ++static_cast<Connection *>(closure)->disconnects_;
}

void Connection::reconnectedCb(natsConnection *, void *closure) {
  auto *self = static_cast<Connection *>(closure);
  // Counted before the handler runs, so that reconnects() read inside the handler includes this
  // reconnect.
  ++self->reconnects_;
  std::function<void()> f;
  {
    // The handler is copied under the lock and called outside it, so it may call onReconnect()
    // itself without a deadlock.
    std::lock_guard lock(self->mutex_);
    f = self->onReconnect_;
  }
  if (f) f();
}

JetStream::JetStream(Connection &connection, AckHandler asyncAck, int64_t apiWaitMs) : asyncAck_(std::move(asyncAck)) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = apiWaitMs;
  // The publisher bounds what is in flight by bytes itself; libnats must
  // never stall a publish on a count of its own.
  o.PublishAsync.MaxPending = 1 << 24;
  // Without a handler ackCb is not registered, so it never calls an empty function.
  if (asyncAck_) {
    o.PublishAsync.AckHandler = &JetStream::ackCb;
    o.PublishAsync.AckHandlerClosure = this;
  }
  check(natsConnection_JetStream(&js_, connection.get(), &o), "cannot use JetStream");
}

JetStream::~JetStream() { jsCtx_Destroy(js_); }

void JetStream::ackCb(jsCtx *, natsMsg *msg, jsPubAck *ack, jsPubAckErr *err, void *closure) {
  static_cast<JetStream *>(closure)->asyncAck_(msg, ack, err);
}

// An existing stream is compared by subjects, retention and messages per subject. Its storage,
// replicas, size and age limits are left as they are, since those in the spec apply only when the
// stream is created here.
bool JetStream::ensureStream(const StreamSpec &spec) {
  jsStreamInfo *info = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, js_, spec.name.c_str(), nullptr, &jerr);
  if (s == NATS_OK) {
    struct InfoGuard {
      jsStreamInfo *i;
      ~InfoGuard() { jsStreamInfo_Destroy(i); }
    } guard{info};
    const jsStreamConfig *c = info->Config;
    // Sets make the comparison independent of the order in which subjects are listed.
    std::set<std::string> have, want(spec.subjects.begin(), spec.subjects.end());
    for (int i = 0; i < c->SubjectsLen; ++i) have.insert(c->Subjects[i]);
    std::string haveText;
    for (const auto &h : have) haveText += (haveText.empty() ? "" : " ") + h;
    std::string wantText;
    for (const auto &w : want) wantText += (wantText.empty() ? "" : " ") + w;
    if (have != want)
      throw StreamLayoutError("stream " + spec.name + " exists with another layout: it captures '" + haveText + "', not '" +
                    wantText + "' (choose another --stream or --prefix)");
    if (c->Retention != js_LimitsPolicy)
      throw StreamLayoutError("stream " + spec.name + " exists with another layout: its retention is not 'limits'");
    if (spec.maxMsgsPerSubject > 0 && c->MaxMsgsPerSubject != spec.maxMsgsPerSubject)
      throw StreamLayoutError("stream " + spec.name + " exists with another layout: it keeps " +
                    std::to_string(c->MaxMsgsPerSubject) + " messages a subject, not " +
                    std::to_string(spec.maxMsgsPerSubject));
    // A spec without a cap per subject also refuses a stream that has one, because such a stream
    // would drop messages the caller expects to be kept.
    if (spec.maxMsgsPerSubject <= 0 && c->MaxMsgsPerSubject > 0)
      throw StreamLayoutError("stream " + spec.name + " exists with another layout: it keeps only " +
                    std::to_string(c->MaxMsgsPerSubject) + " messages a subject");
    return false;
  }
  // Not found may show in the status or in the JetStream error code, and either leads on to
  // creating the stream. Any other error throws here.
  if (s != NATS_NOT_FOUND && jerr != JSStreamNotFoundErr) check(s, "cannot look up stream " + spec.name);

  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = spec.name.c_str();
  // The config borrows these pointers and those into spec, so the vector must live until
  // js_AddStream returns.
  std::vector<const char *> subjects;
  for (const auto &sub : spec.subjects) subjects.push_back(sub.c_str());
  cfg.Subjects = subjects.data();
  cfg.SubjectsLen = static_cast<int>(subjects.size());
  cfg.Retention = js_LimitsPolicy;
  // When a limit is reached the oldest messages go, and new publishes are still accepted.
  cfg.Discard = js_DiscardOld;
  cfg.Storage = spec.memory ? js_MemoryStorage : js_FileStorage;
  cfg.Replicas = spec.replicas;
  cfg.MaxBytes = spec.maxBytes;
  cfg.MaxAge = spec.maxAgeNs;
  cfg.MaxMsgsPerSubject = spec.maxMsgsPerSubject;
  cfg.Duplicates = spec.duplicateWindowNs;
  cfg.AllowDirect = true;
  jerr = static_cast<jsErrCode>(0);
  s = js_AddStream(&info, js_, &cfg, nullptr, &jerr);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return true;
  }
  // Another publisher may have created it meanwhile: bind to it then.
  if (jerr == JSStreamNameExistErr) return ensureStream(spec);
  check(s, "cannot create stream " + spec.name);
  return false;
}

}  // namespace qlsn::nats
