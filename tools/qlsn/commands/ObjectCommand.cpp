// object get and object put: named data objects between a device and a file.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ExitStatus.h"
#include "QuelvorSN.h"
#include "base/Failure.h"
#include "base/OutputFile.h"
#include "base/Signals.h"
#include "base/Text.h"
#include "commands/Commands.h"
#include "device/OpenDevice.h"
#include "device/Results.h"

namespace qlsn::tool {

namespace {

// A result line of object get/put: on stderr, unless -q.
void report(const CommonOptions &common, const std::string &line) {
  if (!common.quiet) std::fprintf(stderr, "%s\n", line.c_str());
}

// The result of an object transfer: a lost link is named as such (the
// request in flight ends at once when the device goes away).
// The arguments of object get and object put.
struct ObjectArgs {
  std::string locator;
  std::string name;
  std::string file;
};

void checkTransfer(uint32_t rc, const ObjectArgs &args, const char *doing, const std::string &what) {
  if (rc == QL_SN_ERROR_COMMUNICATION)
    throw Failure("connection to " + printable(args.locator) + " lost while " + doing + " object '" +
                  printable(args.name) + "': " + resultText(rc));
  check(rc, what);
}

int objectGet(const CommonOptions &common, const ObjectArgs &args) {
  OpenDevice dev(args.locator, common);
  const std::string what = "cannot read object '" + printable(args.name) + "'";
  // Objects can be of any length; the first read tells the full length when
  // the buffer was too small, and the read is repeated with room for it.
  constexpr uint64_t kLargestObject = uint64_t{4} << 30;
  uint64_t capacity = uint64_t{1} << 20;
  std::vector<unsigned char> data;
  uint64_t size = 0;
  for (int attempt = 0;; ++attempt) {
    data.resize(static_cast<size_t>(std::max<uint64_t>(capacity, 1)));
    size = capacity;
    const uint32_t rc = QL_SN_ReadDataObject(dev.handle(), args.name.c_str(), data.data(), &size);
    if (rc == QL_SN_ERROR_BUFFER_TOO_SMALL && attempt < 4 && size > capacity) {
      if (size > kLargestObject)
        throw Failure(what + ": the object holds " + std::to_string(size) + " bytes, more than qlsn reads");
      capacity = size;
      continue;
    }
    checkTransfer(rc, args, "reading", what);
    break;
  }
  dev.close();
  // Interrupted meanwhile: the file is left as it was.
  if (Signals::count() > 0) return kExitOk;
  Signals::Stoppable writing;
  if (args.file == "-") {
    standardOutput().write(data.data(), static_cast<size_t>(size));
  } else {
    OutputFile out(args.file);
    out.write(data.data(), static_cast<size_t>(size));
    out.close();
    report(common, printable(args.name) + ": " + std::to_string(size) + " bytes read into " + args.file);
  }
  return kExitOk;
}

int objectPut(const CommonOptions &common, const ObjectArgs &args) {
  std::vector<unsigned char> data = readWholeFile(args.file);
  const uint64_t size = data.size();
  if (data.empty()) data.resize(1);  // a valid pointer for an empty object
  OpenDevice dev(args.locator, common);
  checkTransfer(QL_SN_WriteDataObject(dev.handle(), args.name.c_str(), data.data(), size), args, "writing",
                "cannot write object '" + printable(args.name) + "'");
  dev.close();
  report(common, printable(args.name) + ": " + std::to_string(size) + " bytes written from " +
                     (args.file == "-" ? std::string("standard input") : args.file));
  return kExitOk;
}

class ObjectCommand final : public Command {
 public:
  void define(CommandOptions &o) override {
    get_ = &o.subcommand("get", "read an object into FILE ('-': standard output)");
    put_ = &o.subcommand("put", "write FILE ('-': standard input) as an object");
    for (CommandOptions *sub : {get_, put_}) {
      sub->positional("LOCATOR", args_.locator, kLocatorHelp);
      sub->positional("NAME", args_.name, "object name, 1..63 characters");
      sub->positional("FILE", args_.file, "local file");
    }
  }
  void validate(const CommonOptions &common) override {
    // --json applies to the subcommands that print tables, values or a
    // summary; here it would be silently ignored.
    if (common.json) throw UsageError("--json: object prints no table or value");
  }
  int run(const CommonOptions &common) override {
    return get_->chosen() ? objectGet(common, args_) : objectPut(common, args_);
  }

 private:
  ObjectArgs args_;
  CommandOptions *get_ = nullptr;
  CommandOptions *put_ = nullptr;
};

}  // namespace

std::unique_ptr<Command> makeObjectCommand() { return std::make_unique<ObjectCommand>(); }

}  // namespace qlsn::tool
