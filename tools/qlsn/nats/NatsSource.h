// A device published into NATS as the source of a stream
// (nats://HOST:PORT/PREFIX.DEVICE): the stream core takes its messages as
// blocks, in frame order, each checked before it is handed over; frames
// missing between them are a gap before the next block, as a device's
// DataLost buffer is. With --durable each block is acknowledged once it is
// given back, that is once every sink has written it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/CommonOptions.h"
#include "nats/NatsArgs.h"
#include "stream/Source.h"

namespace qlsn::tool {

// The options of sources other than devices, as a streaming subcommand's
// command line gives them.
struct SourceOptions {
  nats::NatsSourceArgs nats;
  std::string fromText;
};

}  // namespace qlsn::tool

namespace qlsn::nats {

// Connects and reads the device's meta document. Throws Failure.
std::unique_ptr<tool::StreamSource> openNatsSource(const std::string &locator, const tool::CommonOptions &common,
                                                   const tool::SourceOptions *options);

}  // namespace qlsn::nats
