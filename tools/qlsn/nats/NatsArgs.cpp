// The checks of the NATS commands' arguments.
#include <cstring>

#include "base/Failure.h"
#include "base/Parse.h"
#include "base/Text.h"
#include "nats/NatsArgs.h"
#include "nats/NatsFormat.h"

namespace qlsn::nats {

using tool::UsageError;

// With the default prefix and no --stream this gives QLSN, the upper-cased prefix.
std::string NatsArgs::streamName() const { return stream.empty() ? defaultStreamName(prefix) : stream; }

// Call it after parseNatsSource, which only queues its server in serverTexts; the loop here is
// what moves the texts into connect.servers.
void checkNatsArgs(NatsArgs &a) {
  a.jetstream = !a.coreOnly;
  applyEnvironment(a.connect);
  // Servers given on the command line replace the built-in local default instead of joining it.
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
  // Whole numbers are tried before times, with 1 as the lowest sequence accepted. The two forms
  // cannot be confused, since parseUtc wants '-' as the fifth character.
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

// Looks at the scheme alone; the rest of the locator is checked in parseNatsSource.
bool isNatsSource(const std::string &locator) {
  return locator.rfind("nats://", 0) == 0 || locator.rfind("tls://", 0) == 0;
}

void parseNatsSource(const std::string &locator, NatsSourceArgs &args, std::string &prefix, std::string &device) {
  const size_t scheme = locator.find("://");
  // The search starts behind the "//" of the scheme, so it finds the slash that ends HOST:PORT.
  const size_t slash = locator.find('/', scheme + 3);
  const auto bad = [&](const std::string &why) {
    return UsageError("'" + tool::printable(locator) + "': " + why);
  };
  if (slash == std::string::npos) throw bad("expected nats://HOST:PORT/PREFIX.DEVICE");
  const std::string server = checkServerUrl(locator.substr(0, slash), "the source");
  const std::string subject = locator.substr(slash + 1);
  // The last dot splits, because a prefix may hold dots itself: "lab.rack.dev1" gives prefix
  // "lab.rack" and device "dev1".
  const size_t dot = subject.rfind('.');
  if (dot == std::string::npos || dot == 0) throw bad("expected nats://HOST:PORT/PREFIX.DEVICE");
  prefix = subject.substr(0, dot);
  device = subject.substr(dot + 1);
  if (!isPrefix(prefix) || !isToken(device))
    throw bad("PREFIX.DEVICE must be subject tokens of letters, digits, '-' and '_'");
  // The locator's server goes in front of those from --server, and Connection keeps the order, so
  // it is tried first.
  args.nats.serverTexts.insert(args.nats.serverTexts.begin(), server);
  args.nats.prefix = prefix;
}

}  // namespace qlsn::nats
