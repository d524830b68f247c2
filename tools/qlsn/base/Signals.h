// SIGINT and SIGTERM, the only state of qlsn that belongs to the whole
// process rather than to one command. Before start() they end the program as
// usual. start() blocks both in every thread (threads made later inherit
// that) and takes them on a thread of its own, which only counts them: the
// commands look at the count at their safe points, stop cleanly and exit
// with 128 + the signal's number. A signal beyond `patience` ends the
// program at once, with the same status; so does a signal that arrives while
// the command has nothing to stop cleanly (see Stoppable).
#pragma once

namespace qlsn::tool {

class Signals {
 public:
  static void start();
  static int count();        // signals received since start()
  static int exitStatus();   // 128 + the first signal's number, or 0 when none came
  static void setPatience(int signals);  // default 1

  // While one of these exists, a signal is counted and left to the command;
  // otherwise the first signal ends the program at once.
  class Stoppable {
   public:
    Stoppable();
    ~Stoppable();
    Stoppable(const Stoppable &) = delete;
    Stoppable &operator=(const Stoppable &) = delete;
  };
};

}  // namespace qlsn::tool
