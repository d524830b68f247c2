/*
 * Holds the fixed list of subcommands, each with its name, summary and factory function, and hands
 * it out as a span or as one comma-separated text for messages. A command object exists only once
 * a caller invokes the factory.
 */
#include "CommandTable.h"

#include "commands/Commands.h"

namespace qlsn::tool {

namespace {

// The order here is the order of the help and of commandNames(). A new subcommand needs one line
// here.
const CommandEntry kCommands[] = {
    {"list", "list the devices that can be opened", makeListCommand},
    {"interfaces", "list the interfaces of the transport", makeInterfacesCommand},
    {"info", "show a device's versions, channels and data sources", makeInfoCommand},
    {"props", "list the device's known properties with names, types and values", makePropsCommand},
    {"get", "read a property (arrays one value a line)", makeGetCommand},
    {"set", "write a property", makeSetCommand},
    {"read", "read the present value of one data source, scaled to its unit", makeReadCommand},
    {"stream", "record a stream of frames to a CSV, raw or HDF5 file", makeStreamCommand},
    {"events", "print the device's events as they arrive", makeEventsCommand},
    {"object", "read or write a named data object", makeObjectCommand},
    {"publish", "publish devices' frames, events and description into NATS JetStream", makePublishCommand},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const CommandEntry> commandTable() { return kCommands; }

std::string commandNames() {
  std::string text;
  for (const CommandEntry &c : kCommands) {
    if (!text.empty()) text += ", ";
    text += c.name;
  }
  return text;
}

}  // namespace qlsn::tool
