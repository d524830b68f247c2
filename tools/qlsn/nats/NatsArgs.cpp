// The command-line options of the NATS commands and their checks.
#include <cstring>

#include "Common.h"
#include "nats/NatsCommands.h"
#include "nats/NatsFormat.h"

namespace qlsn::nats {

using tool::UsageError;

std::string NatsArgs::streamName() const { return stream.empty() ? defaultStreamName(prefix) : stream; }

void addNatsOptions(CLI::App &cmd, NatsArgs &a, bool withPrefix) {
  // On qlsn stream these options go with a nats:// source; their help says so.
  const std::string on = withPrefix ? "" : "nats://: ";
  if (withPrefix)
    cmd.add_option("--server", a.serverTexts,
                   "NATS server URL nats://HOST:PORT, several comma-separated or repeated (default nats://127.0.0.1:4222)")
        ->type_name("URL");
  else
    cmd.add_option("--server", a.serverTexts, on + "more servers of the cluster, nats://HOST:PORT (repeatable)")
        ->type_name("URL");
  if (withPrefix)
    cmd.add_option("--prefix", a.prefix, "first part of every subject, PREFIX.DEVICE.frames (default qlsn)")
        ->type_name("PREFIX");
  cmd.add_option("--stream", a.stream, on + "JetStream stream name (default: the prefix in capitals, QLSN)")
      ->type_name("NAME");
  cmd.add_flag("--no-jetstream", [&a](int64_t) { a.jetstream = false; },
               on + "core NATS only: live fan-out, nothing stored, no acknowledgements");
  cmd.add_option("--user", a.connect.user, on + "user name; the password from QLSN_NATS_PASSWORD or --password-file")
      ->type_name("NAME");
  cmd.add_option("--password-file", a.connect.passwordFile, on + "file whose first line is the password")
      ->type_name("FILE");
  cmd.add_option("--token-file", a.connect.tokenFile, on + "file whose first line is the token (or QLSN_NATS_TOKEN)")
      ->type_name("FILE");
  cmd.add_option("--nkey", a.connect.nkeyPublic, on + "the user's public NKey, with --nkey-seed")->type_name("KEY");
  cmd.add_option("--nkey-seed", a.connect.nkeySeedFile, on + "file holding the NKey seed")->type_name("FILE");
  cmd.add_option("--creds", a.connect.credsFile, on + "user credentials file (JWT and seed)")->type_name("FILE");
  cmd.add_option("--tls-ca", a.connect.tlsCaFile, on + "CA certificates to trust (PEM); connects with TLS")
      ->type_name("FILE");
  cmd.add_option("--tls-cert", a.connect.tlsCertFile, on + "client certificate chain (PEM), with --tls-key")
      ->type_name("FILE");
  cmd.add_option("--tls-key", a.connect.tlsKeyFile, on + "client private key (PEM)")->type_name("FILE");
}

void checkNatsArgs(NatsArgs &a) {
  applyEnvironment(a.connect);
  if (!a.serverTexts.empty()) a.connect.servers.clear();
  for (const auto &text : a.serverTexts) {
    size_t start = 0;
    for (;;) {
      const size_t comma = text.find(',', start);
      const std::string url = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      a.connect.servers.push_back(checkServerUrl(url, "--server"));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (!isPrefix(a.prefix))
    throw UsageError("--prefix '" + tool::printable(a.prefix) +
                     "': expected subject tokens of letters, digits, '-' and '_', separated by '.'");
  if (!a.stream.empty() && !isToken(a.stream))
    throw UsageError("--stream '" + tool::printable(a.stream) + "': expected letters, digits, '-' and '_'");
}

From parseFrom(const std::string &text) {
  From f;
  if (text == "start") return f;
  if (text == "now") {
    f.kind = From::Now;
    return f;
  }
  if (const auto seq = tool::parseInteger(text, 1, INT64_MAX)) {
    f.kind = From::Sequence;
    f.sequence = static_cast<uint64_t>(*seq);
    return f;
  }
  if (const auto ns = parseUtc(text)) {
    f.kind = From::Time;
    f.timeNs = *ns;
    return f;
  }
  throw UsageError("--from '" + tool::printable(text) +
                   "': expected start, now, a stream sequence number or a UTC time such as 2024-05-01T12:00:00Z");
}

bool isNatsSource(const std::string &locator) {
  return locator.rfind("nats://", 0) == 0 || locator.rfind("tls://", 0) == 0;
}

void parseNatsSource(const std::string &locator, NatsSourceArgs &args, std::string &prefix, std::string &device) {
  const size_t scheme = locator.find("://");
  const size_t slash = locator.find('/', scheme + 3);
  const auto bad = [&](const std::string &why) {
    return UsageError("'" + tool::printable(locator) + "': " + why);
  };
  if (slash == std::string::npos) throw bad("expected nats://HOST:PORT/PREFIX.DEVICE");
  const std::string server = checkServerUrl(locator.substr(0, slash), "the source");
  const std::string subject = locator.substr(slash + 1);
  const size_t dot = subject.rfind('.');
  if (dot == std::string::npos || dot == 0) throw bad("expected nats://HOST:PORT/PREFIX.DEVICE");
  prefix = subject.substr(0, dot);
  device = subject.substr(dot + 1);
  if (!isPrefix(prefix) || !isToken(device))
    throw bad("PREFIX.DEVICE must be subject tokens of letters, digits, '-' and '_'");
  args.nats.serverTexts.insert(args.nats.serverTexts.begin(), server);
  args.nats.prefix = prefix;
}

}  // namespace qlsn::nats
