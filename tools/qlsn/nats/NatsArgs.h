// The arguments of qlsn publish (devices into NATS) and of a published
// device as the source of a stream (nats://HOST:PORT/PREFIX.DEVICE).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/CommonOptions.h"
#include "nats/FramePublisher.h"
#include "nats/NatsClient.h"

namespace qlsn::nats {

// The connection options both commands take.
struct NatsArgs {
  ConnectOptions connect;
  std::vector<std::string> serverTexts;  // --server, each possibly a comma-separated list
  std::string prefix = "qlsn";
  std::string stream;  // empty: defaultStreamName(prefix)
  bool jetstream = true;
  bool coreOnly = false;  // --no-jetstream as given; checkNatsArgs() sets jetstream
  std::string streamName() const;
};
// Checks the URLs and names; fills connect.servers. Throws UsageError.
void checkNatsArgs(NatsArgs &args);

struct PublishArgs {
  NatsArgs nats;
  std::vector<std::string> locators;
  std::vector<std::string> names;           // --name, one per locator in order
  std::vector<std::string> sources;         // "CH:SRC"
  uint64_t frames = 0;
  double seconds = 0;
  uint32_t buffers = 16;
  std::optional<uint32_t> framesPerBuffer;
  int replicas = 1;
  int64_t maxBytes = -1;
  int64_t maxAgeNs = 0;
  bool memory = false;
  PublisherOptions publisher;
};


// Where a nats:// source starts.
struct From {
  enum Kind { Start, Now, Time, Sequence } kind = Start;
  int64_t timeNs = 0;
  uint64_t sequence = 0;
};
From parseFrom(const std::string &text);  // throws UsageError

struct NatsSourceArgs {
  NatsArgs nats;
  From from;
  bool fromGiven = false;
  bool follow = false;
  std::string durable;
  uint64_t holdBytes = 64 << 20;  // frames held back waiting for late ones
  int64_t holdMs = 5000;
  int64_t idleMs = 1000;          // without --follow: nothing more for this long ends the read
};
bool isNatsSource(const std::string &locator);
// Splits nats://HOST:PORT/PREFIX.DEVICE into the server and the subject
// parts, adding the server to the args. Throws UsageError.
void parseNatsSource(const std::string &locator, NatsSourceArgs &args, std::string &prefix, std::string &device);

}  // namespace qlsn::nats
