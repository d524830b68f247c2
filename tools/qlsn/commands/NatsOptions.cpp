#include "commands/NatsOptions.h"

#include "base/Failure.h"
#include "base/Text.h"
#include "nats/NatsFormat.h"

namespace qlsn::nats {

using tool::UsageError;

void addNatsOptions(tool::CommandOptions &o, NatsArgs &a, bool withPrefix) {
  // On qlsn stream these options go with a nats:// source; their help says
  // so. The texts live as long as the options: in a table of their own.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (const char *on : {"", "nats://: "}) {
      t.push_back(std::string(on) + "JetStream stream name (default: the prefix in capitals, QLSN)");
      t.push_back(std::string(on) + "core NATS only: live fan-out, nothing stored, no acknowledgements");
      t.push_back(std::string(on) + "user name; the password from QLSN_NATS_PASSWORD or --password-file");
      t.push_back(std::string(on) + "file whose first line is the password");
      t.push_back(std::string(on) + "file whose first line is the token (or QLSN_NATS_TOKEN)");
      t.push_back(std::string(on) + "the user's public NKey, with --nkey-seed");
      t.push_back(std::string(on) + "file holding the NKey seed");
      t.push_back(std::string(on) + "user credentials file (JWT and seed)");
      t.push_back(std::string(on) + "CA certificates to trust (PEM); connects with TLS");
      t.push_back(std::string(on) + "client certificate chain (PEM), with --tls-key");
      t.push_back(std::string(on) + "client private key (PEM)");
    }
    return t;
  }();
  // Start of the half to use: 0 for publish, 22 / 2 = 11 for a source. With a source, --user then
  // reads entry 11 + 2 = 13, the prefixed twin of entry 2.
  const size_t k = withPrefix ? 0 : texts.size() / 2;
  if (withPrefix) {
    o.repeated("--server", a.serverTexts,
               "NATS server URL nats://HOST:PORT, several comma-separated or repeated (default nats://127.0.0.1:4222)",
               "URL");
    o.option("--prefix", a.prefix, "first part of every subject, PREFIX.DEVICE.frames (default qlsn)", "PREFIX");
  } else {
    o.repeated("--server", a.serverTexts, "nats://: more servers of the cluster, nats://HOST:PORT (repeatable)", "URL");
  }
  o.option("--stream", a.stream, texts[k].c_str(), "NAME");
  o.flag("--no-jetstream", a.coreOnly, texts[k + 1].c_str());
  o.option("--user", a.connect.user, texts[k + 2].c_str(), "NAME");
  o.option("--password-file", a.connect.passwordFile, texts[k + 3].c_str(), "FILE");
  o.option("--token-file", a.connect.tokenFile, texts[k + 4].c_str(), "FILE");
  o.option("--nkey", a.connect.nkeyPublic, texts[k + 5].c_str(), "KEY");
  o.option("--nkey-seed", a.connect.nkeySeedFile, texts[k + 6].c_str(), "FILE");
  o.option("--creds", a.connect.credsFile, texts[k + 7].c_str(), "FILE");
  o.option("--tls-ca", a.connect.tlsCaFile, texts[k + 8].c_str(), "FILE");
  o.option("--tls-cert", a.connect.tlsCertFile, texts[k + 9].c_str(), "FILE");
  o.option("--tls-key", a.connect.tlsKeyFile, texts[k + 10].c_str(), "FILE");
}

void addSourceOptions(tool::CommandOptions &o, tool::SourceOptions &options) {
  addNatsOptions(o, options.nats.nats, false);
  o.option("--from", options.fromText,
           "nats://: where to start: start (the device's latest session, default), now, a stream sequence number or a "
           "UTC time 2024-05-01T12:00:00Z",
           "WHERE");
  o.flag("--follow", options.nats.follow, "nats://: go on with live frames after what is stored");
  o.option("--durable", options.nats.durable, "nats://: a durable consumer of this name, resuming where it stopped",
           "NAME");
}

void checkSourceOptions(tool::SourceOptions &options, const std::string &locator,
                        const std::vector<std::string> &deviceOptionsGiven, bool framesGiven) {
  NatsSourceArgs &a = options.nats;
  if (!isNatsSource(locator)) {
    const ConnectOptions &c = a.nats.connect;
    // Pairs whether an option was given with its name. An option added to addNatsOptions or
    // addSourceOptions needs a row here as well, or it would be silently accepted with a device
    // locator. When several were given, the first in this order is the one reported.
    const std::pair<bool, const char *> given[] = {
        {!a.nats.serverTexts.empty(), "--server"}, {!a.nats.stream.empty(), "--stream"},
        {a.nats.coreOnly, "--no-jetstream"},      {!options.fromText.empty(), "--from"},
        {a.follow, "--follow"},                   {!a.durable.empty(), "--durable"},
        {!c.user.empty(), "--user"},              {!c.passwordFile.empty(), "--password-file"},
        {!c.tokenFile.empty(), "--token-file"},   {!c.nkeyPublic.empty(), "--nkey"},
        {!c.nkeySeedFile.empty(), "--nkey-seed"}, {!c.credsFile.empty(), "--creds"},
        {!c.tlsCaFile.empty(), "--tls-ca"},       {!c.tlsCertFile.empty(), "--tls-cert"},
        {!c.tlsKeyFile.empty(), "--tls-key"}};
    for (const auto &[is, name] : given)
      if (is) throw UsageError(std::string(name) + ": only for a nats:// source");
    return;
  }
  for (const auto &opt : deviceOptionsGiven)
    throw UsageError(opt + ": a published device comes as it was published (types, layout, buffers and mode)");
  // fromGiven keeps an explicit --from apart from the default. Both fields are set before the copy
  // below, so the checks see the starting point too.
  if (!options.fromText.empty()) {
    a.from = parseFrom(options.fromText);
    a.fromGiven = true;
  }
  std::string prefix, device;
  // The locator is parsed into a copy, and the prefix and device found are dropped: this pass is
  // only for the errors it throws. The caller's options keep just what was set above, so the
  // locator still has to be parsed again when the source is opened.
  NatsSourceArgs probe = a;
  parseNatsSource(locator, probe, prefix, device);
  checkNatsArgs(probe.nats);
  if (!a.durable.empty() && !isToken(a.durable))
    throw UsageError("--durable '" + tool::printable(a.durable) + "': expected letters, digits, '-' and '_'");
  if (!a.durable.empty() && framesGiven)
    throw UsageError("--frames with --durable: a durable consumer stops at whole messages; use --seconds or Ctrl-C");
}

}  // namespace qlsn::nats
