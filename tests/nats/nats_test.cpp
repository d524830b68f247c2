// qlsn publish and qlsn stream nats:// against real nats-server processes
// that each test starts on free loopback ports: recordings equal to the
// device's own, a durable consumer stopped and resumed, a three-node cluster
// losing one node and then all of them, a client of another language
// reading what docs/nats.md describes, and messages that break the format.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <set>

#include "NatsServers.h"
#include "qlsn_cli_run.h"

using namespace qlsn_cli;
using namespace qlsn_nats_test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

// The summary qlsn printed with --json on standard error (the last JSON
// object there).
Json summaryOf(const RunResult &r) {
  const size_t start = r.err.rfind("\n{");
  const std::string text = start == std::string::npos ? r.err.substr(r.err.find('{') == std::string::npos ? r.err.size() : r.err.find('{'))
                                                      : r.err.substr(start + 1);
  auto j = Json::parse(text, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// Every summary object of a run with several devices, in order.
std::vector<Json> summariesOf(const std::string &err) {
  std::vector<Json> out;
  size_t pos = 0;
  while ((pos = err.find("{\n", pos)) != std::string::npos) {
    size_t end = err.find("\n}", pos);
    if (end == std::string::npos) break;
    auto j = Json::parse(err.substr(pos, end + 2 - pos), nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
    pos = end + 2;
  }
  return out;
}

uint64_t residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// A qlsn process whose id the test needs (memory, signals).
class Qlsn {
 public:
  explicit Qlsn(const ScratchDir &dir) : dir_(dir), out_(dir.file("q" + std::to_string(++counter_) + ".out")),
                                         err_(dir.file("q" + std::to_string(counter_) + ".err")) {}
  ~Qlsn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void start(const std::vector<std::string> &args) {
    std::vector<std::string> argv{QLSN_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> c;
    for (auto &a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    const char *out = out_.c_str(), *err = err_.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int o = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644), e = ::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execv(c[0], c.data());
      ::_exit(127);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  std::string err() const { return readFile(err_); }
  RunResult wait(std::chrono::milliseconds timeout) {
    RunResult r;
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) {
      r.timedOut = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(out_);
    r.err = readFile(err_);
    return r;
  }

 private:
  static inline int counter_ = 0;
  const ScratchDir &dir_;
  std::string out_, err_;
  pid_t pid_ = -1;
};

class NatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveNatsServer()) GTEST_FAIL() << "nats-server is missing: install Debian's package nats-server (scripts/deps.sh)";
    ASSERT_TRUE(dir_.ok());
  }
  void startServers(int count, const std::string &extra = "") {
    servers_ = std::make_unique<NatsServers>(dir_.file(""), count, extra);
    ASSERT_TRUE(servers_->start()) << "nats-server did not become healthy";
  }
  // The messages a stream holds, and their bytes, from its state.
  uint64_t storedMessages(const std::string &stream = "QLSN") {
    const Json st = servers_->streamState(stream);
    return st.is_object() ? st.value("messages", uint64_t{0}) : 0;
  }
  uint64_t storedBytes(const std::string &stream = "QLSN") {
    const Json st = servers_->streamState(stream);
    return st.is_object() ? st.value("bytes", uint64_t{0}) : 0;
  }
  std::string source(const std::string &device, size_t server = 0) {
    return (*servers_)[server].url() + "/qlsn." + device;
  }

  ScratchDir dir_;
  std::unique_ptr<NatsServers> servers_;
};

// The device's own CSV of `frames` frames, with the same options.
std::string deviceCsv(const ScratchDir &dir, const std::string &locator, const std::string &frames,
                      std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"stream", locator, "-n", frames, "-o", dir.file("ref.csv"), "-q", "--buffers", "64"};
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult r = runTool(dir, args);
  EXPECT_EQ(r.status, 0) << r.err;
  return readFile(dir.file("ref.csv"));
}

TEST_F(NatsTest, RecordingsOfPublishedDevicesEqualTheDevicesOwn) {
  startServers(1);
  // Two devices of one process, each its own subject.
  const RunResult pub = runTool(dir_, {"publish", "sim://demo", "sim://fast", "--name", "demo", "--name", "fast", "-n",
                                       "3000", "--buffers", "64", "--server", (*servers_)[0].url(), "--json"});
  ASSERT_EQ(pub.status, 0) << pub.err;
  const auto summaries = summariesOf(pub.err);
  ASSERT_EQ(summaries.size(), 2u) << pub.err;
  for (const auto &s : summaries) {
    EXPECT_EQ(s["frames_stored"], 3000) << s.dump();
    EXPECT_EQ(s["frames_lost"], 0);
  }

  struct Case {
    std::string device, locator;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases{
      {"demo", "sim://demo", {}},
      {"fast", "sim://fast", {}},
      {"demo", "sim://demo", {"--source", "0:2", "--source", "2:2", "--index", "--header"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.device + " " + testing::PrintToString(c.options));
    std::vector<std::string> args{"stream", source(c.device), "-o", dir_.file("nats.csv"), "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = runTool(dir_, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json s = summaryOf(r);
    EXPECT_EQ(s["frames_written"], 3000);
    EXPECT_EQ(s["gaps"], 0);
    std::string got = readFile(dir_.file("nats.csv"));
    std::string want = deviceCsv(dir_, c.locator, "3000", c.options);
    if (std::find(c.options.begin(), c.options.end(), "--header") != c.options.end()) {
      // The description lines name another source and time; the frames
      // below them must be the same.
      got = got.substr(got.find("\nframe,"));
      want = want.substr(want.find("\nframe,"));
    }
    EXPECT_TRUE(got == want) << "the CSV of the published device differs from the device's own";
  }

  // -n stops within a message; raw output holds exactly the frames.
  const RunResult raw = runTool(dir_, {"stream", source("fast"), "-n", "1234", "-o", dir_.file("f.raw"), "-q"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(readFile(dir_.file("f.raw")).size(), 1234u * 32);
}

TEST_F(NatsTest, DurableConsumerStoppedAndRestartedMissesAndRepeatsNothing) {
  startServers(1);
  Qlsn pub(dir_);
  pub.start({"publish", "sim://demo", "--name", "demo", "-n", "4000", "--server", (*servers_)[0].url(), "-q"});
  ASSERT_TRUE(waitFor([&] { return storedMessages() >= 2; }, 20s));

  // The first run follows the live stream and is stopped once it has
  // written part of it.
  Qlsn first(dir_);
  first.start({"stream", source("demo"), "--durable", "rec", "--follow", "-f", "raw", "-o", dir_.file("a.raw"), "-q"});
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir_.file("a.raw")) &&
                                   std::filesystem::file_size(dir_.file("a.raw")) >= 1000u * 39; },
                      20s));
  first.signal(SIGTERM);
  const RunResult a = first.wait(20s);
  EXPECT_EQ(a.status, 143) << a.err;
  const RunResult p = pub.wait(30s);
  ASSERT_EQ(p.status, 0) << p.err;

  // The second one takes the rest of what is stored and ends there.
  const RunResult b = runTool(dir_, {"stream", source("demo"), "--durable", "rec", "-f", "raw", "-o", dir_.file("b.raw"), "--json"});
  EXPECT_EQ(b.status, 0) << b.err;
  const std::string both = readFile(dir_.file("a.raw")) + readFile(dir_.file("b.raw"));
  EXPECT_GT(readFile(dir_.file("b.raw")).size(), 0u);
  runTool(dir_, {"stream", "sim://demo", "-n", "4000", "-f", "raw", "-o", dir_.file("ref.raw"), "-q"});
  EXPECT_EQ(both.size(), 4000u * 39);
  EXPECT_TRUE(both == readFile(dir_.file("ref.raw"))) << "frames missing or repeated across the restart";

  // A third run finds nothing left.
  const RunResult c = runTool(dir_, {"stream", source("demo"), "--durable", "rec", "-f", "raw", "-o", dir_.file("c.raw"), "-q"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(readFile(dir_.file("c.raw")).size(), 0u);
}

// Publishes raw messages into the stream, as a faulty or hostile publisher
// would.
class RawPublisher {
 public:
  explicit RawPublisher(const std::string &url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
  }
  ~RawPublisher() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  void publish(const std::string &subject, const std::string &body, const std::map<std::string, std::string> &headers) {
    natsMsg *m = nullptr;
    natsMsg_Create(&m, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
    for (const auto &[k, v] : headers) natsMsgHeader_Set(m, k.c_str(), v.c_str());
    jsPubAck *ack = nullptr;
    EXPECT_EQ(js_PublishMsg(&ack, js_, m, nullptr, nullptr), NATS_OK) << subject;
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(m);
  }
  // The session of the device's latest meta document.
  std::string latestSession(const std::string &device) {
    natsMsg *m = nullptr;
    std::string session;
    if (js_GetLastMsg(&m, js_, "QLSN_META", ("qlsn." + device + ".meta").c_str(), nullptr, nullptr) == NATS_OK) {
      const auto j = Json::parse(std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m)), nullptr, false);
      if (j.is_object()) session = j.value("session", std::string());
      natsMsg_Destroy(m);
    }
    return session;
  }
  // Every frames message the stream holds for the device: its first frame
  // and frame count, in the order stored.
  std::vector<std::pair<uint64_t, uint64_t>> storedFrames(const std::string &device) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = "QLSN";
    so.Ordered = true;
    natsSubscription *sub = nullptr;
    if (js_SubscribeSync(&sub, js_, ("qlsn." + device + ".frames").c_str(), nullptr, &so, nullptr) != NATS_OK) return out;
    for (;;) {
      natsMsg *m = nullptr;
      if (natsSubscription_NextMsg(&m, sub, 2000) != NATS_OK) break;
      const char *first = nullptr, *frames = nullptr;
      natsMsgHeader_Get(m, "Qlsn-First-Frame", &first);
      natsMsgHeader_Get(m, "Qlsn-Frames", &frames);
      out.emplace_back(std::stoull(first ? first : "0"), std::stoull(frames ? frames : "0"));
      jsMsgMetaData *md = nullptr;
      const bool last = natsMsg_GetMetaData(&md, m) == NATS_OK && md->NumPending == 0;
      jsMsgMetaData_Destroy(md);
      natsMsg_Destroy(m);
      if (last) break;
    }
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    return out;
  }
  void addStream(const std::string &name, const std::string &subject) {
    jsStreamConfig c;
    jsStreamConfig_Init(&c);
    c.Name = name.c_str();
    const char *subjects[] = {subject.c_str()};
    c.Subjects = subjects;
    c.SubjectsLen = 1;
    EXPECT_EQ(js_AddStream(nullptr, js_, &c, nullptr, nullptr), NATS_OK);
  }

 private:
  natsConnection *nc_ = nullptr;
  jsCtx *js_ = nullptr;
};

TEST_F(NatsTest, BadInputIsRefusedWithAClearErrorAndNothingPastWhatWasValid) {
  startServers(1);
  const std::string url = (*servers_)[0].url();
  struct Usage {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Usage> usage{
      {{"publish", "sim://demo", "--server", "nats://127.0.0.1:" + std::to_string(freePort())}, 1, "nats-server"},
      {{"publish", "sim://demo", "--server", "nats://user:secret@127.0.0.1:4222"}, 2, "no user or password in the URL"},
      {{"publish", "sim://demo", "--server", "http://127.0.0.1:4222"}, 2, "the scheme is nats://"},
      {{"publish", "sim://demo", "--name", "a.b"}, 2, "--name 'a.b'"},
      {{"publish", "sim://demo", "--replicas", "2"}, 2, "expected 1 or 3"},
      {{"stream", "nats://127.0.0.1:4222"}, 2, "expected nats://HOST:PORT/PREFIX.DEVICE"},
      {{"stream", "nats://127.0.0.1:4222/qlsn.x", "--from", "yesterday"}, 2, "--from 'yesterday'"},
      {{"stream", "nats://127.0.0.1:4222/qlsn.x", "--type", "0:0=float64"}, 2, "--type"},
      {{"stream", "sim://demo", "--follow"}, 2, "only for a nats:// source"},
      {{"stream", url + "/qlsn.nobody", "-o", dir_.file("none.csv")}, 1, "no stream QLSN"},
  };
  for (const auto &u : usage) {
    SCOPED_TRACE(testing::PrintToString(u.args));
    const RunResult r = runTool(dir_, u.args);
    EXPECT_EQ(r.status, u.status) << r.err;
    EXPECT_NE(r.err.find(u.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("none.csv")));

  // A stream of that name that captures other subjects is not used.
  RawPublisher raw(url);
  raw.addStream("OTHER", "other.>");
  const RunResult bound = runTool(dir_, {"publish", "sim://demo", "-n", "10", "--server", url, "--stream", "OTHER"});
  EXPECT_EQ(bound.status, 1);
  EXPECT_NE(bound.err.find("stream OTHER exists with another layout"), std::string::npos) << bound.err;

  // Valid messages, then broken ones: the reader writes the valid frames
  // and stops at the first broken message with exit status 1.
  ASSERT_EQ(runTool(dir_, {"publish", "sim://demo", "--name", "d", "-n", "100", "--frames-per-buffer", "50",
                           "--server", url, "-q"})
                .status,
            0);
  const std::string session = raw.latestSession("d");
  ASSERT_FALSE(session.empty());
  const std::map<std::string, std::string> good{{"Qlsn-Session", session}, {"Qlsn-First-Frame", "100"},
                                                {"Qlsn-Frames", "2"},      {"Qlsn-Frame-Size", "39"},
                                                {"Qlsn-Flags", "16"},      {"Qlsn-Lost", "0"},
                                                {"Qlsn-Time", "2024-01-01T00:00:00.000000Z"}};
  struct Broken {
    std::string name;
    std::string body;
    std::map<std::string, std::string> headers;
    std::string message;
  };
  auto without = [&](const std::string &h) {
    auto m = good;
    m.erase(h);
    return m;
  };
  const std::vector<Broken> broken{
      {"short body", std::string(77, '\0'), good, "body of 77 bytes"},
      {"no first frame", std::string(78, '\0'), without("Qlsn-First-Frame"), "no header Qlsn-First-Frame"},
      {"no session", std::string(78, '\0'), without("Qlsn-Session"), "no header Qlsn-Session"},
  };
  for (const auto &b : broken) {
    SCOPED_TRACE(b.name);
    const std::string device = "bad" + std::to_string(&b - broken.data());
    // The device's meta document, copied, then its valid frames, then the
    // broken message.
    ASSERT_EQ(runTool(dir_, {"publish", "sim://demo", "--name", device, "-n", "100", "--frames-per-buffer", "50",
                             "--server", url, "-q"})
                  .status,
              0);
    runTool(dir_, {"stream", url + "/qlsn." + device, "-o", dir_.file("first.csv"), "-q"});
    auto headers = b.headers;
    if (headers.count("Qlsn-Session")) headers["Qlsn-Session"] = raw.latestSession(device);
    raw.publish("qlsn." + device + ".frames", b.body, headers);
    const RunResult r = runTool(dir_, {"stream", url + "/qlsn." + device, "-o", dir_.file("bad.csv")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("qlsn: bad message: " + b.message), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir_.file("bad.csv")), readFile(dir_.file("first.csv"))) << "frames past the valid ones written";
  }
}

TEST_F(NatsTest, SecretsComeFromFilesOrTheEnvironmentOnly) {
  startServers(1, "authorization { user: rec, password: \"s3cret pw\" }");
  const std::string url = (*servers_)[0].url();
  writeFile(dir_.file("pw"), "s3cret pw\n");
  writeFile(dir_.file("wrong"), "nope\n");
  struct Case {
    std::vector<std::string> args;
    const char *password;  // QLSN_NATS_PASSWORD, or nullptr
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--user", "rec", "--password-file", dir_.file("pw")}, nullptr, 0, ""},
      {{"--user", "rec"}, "s3cret pw", 0, ""},
      {{"--user", "rec", "--password-file", dir_.file("wrong")}, nullptr, 1, "cannot connect"},
      {{}, nullptr, 1, "cannot connect"},
      {{"--user", "rec", "--password-file", dir_.file("missing")}, nullptr, 1, "missing"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    if (c.password) ::setenv("QLSN_NATS_PASSWORD", c.password, 1);
    std::vector<std::string> args{"publish", "sim://demo", "--name", "auth", "-n", "100", "--server", url, "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = runTool(dir_, args);
    ::unsetenv("QLSN_NATS_PASSWORD");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << "the password shown: " << r.err;
  }
  // The reader authenticates the same way, and reads the latest session.
  const RunResult r = runTool(dir_, {"stream", url + "/qlsn.auth", "--user", "rec", "--password-file", dir_.file("pw"),
                                     "-o", dir_.file("a.csv"), "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(readFile(dir_.file("a.csv"))).size(), 101u);
}

TEST_F(NatsTest, NodeClientReadsMetaAndFramesFromTheDocumentedFormat) {
  const std::string script = std::string(QLSN_SOURCE_DIR) + "/tests/nats/node/read.mjs";
  const std::string modules = std::string(QLSN_SOURCE_DIR) + "/tests/nats/node/node_modules/nats";
  if (!std::filesystem::exists(modules)) GTEST_FAIL() << "npm package nats missing: run scripts/deps.sh";
  startServers(1);
  ASSERT_EQ(runTool(dir_, {"publish", "sim://demo", "--name", "demo", "-n", "2000", "--server", (*servers_)[0].url(), "-q"})
                .status,
            0);
  const std::string cmd = "node " + script + " " + (*servers_)[0].url() + " qlsn demo 2000 >" + dir_.file("node.out") +
                          " 2>&1";
  const int rc = std::system(cmd.c_str());
  const std::string out = readFile(dir_.file("node.out"));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("2000 frames checked"), std::string::npos) << out;
}

class NatsClusterTest : public NatsTest {
 protected:
  void SetUp() override {
    NatsTest::SetUp();
    if (sanitized()) GTEST_SKIP() << "cluster failover runs in the plain build only";
    startServers(3);
  }
  std::string replicaStates() {
    std::string text;
    for (size_t i = 0; i < servers_->size(); ++i) text += (*servers_)[i].jsz().dump() + "\n";
    return text;
  }
  // Waits until every member holds the stream up to the same last message.
  bool waitReplicasCurrent(std::chrono::milliseconds timeout = 30s) {
    return waitFor([&] {
      for (const char *name : {"QLSN", "QLSN_META"}) {
        std::set<uint64_t> last;
        for (size_t i = 0; i < servers_->size(); ++i) {
          const Json j = (*servers_)[i].jsz();
          uint64_t seq = 0;
          for (const auto &a : j.value("account_details", Json::array()))
            for (const auto &s : a.value("stream_detail", Json::array()))
              if (s.value("name", "") == name && s.contains("cluster") && s["cluster"].contains("leader"))
                seq = s["state"].value("last_seq", uint64_t{0});
          if (seq == 0) return false;
          last.insert(seq);
        }
        if (last.size() != 1) return false;
      }
      return true;
    }, timeout);
  }
  // Waits until the R3 stream holds at least `messages` messages.
  bool waitStored(uint64_t messages, std::chrono::milliseconds timeout = 30s) {
    return waitFor([&] { return storedMessages() >= messages; }, timeout);
  }
};

TEST_F(NatsClusterTest, OneNodeKilledAndRestartedMidStreamEveryFrameStoredOnce) {
  Qlsn pub(dir_);
  pub.start({"publish", "sim://demo", "--name", "demo", "-n", "6000", "--replicas", "3", "--server", servers_->urls(),
             "--json"});
  // Killed once frames flow; the publisher is connected to the first
  // server, so it must also reconnect and resend.
  ASSERT_TRUE(waitStored(20)) << pub.err();
  const uint64_t before = storedBytes();
  (*servers_)[0].kill9();
  // Restarted once the two others have stored more: a thousand frames
  // (messages join more frames while the cluster recovers, so their count
  // says less than their bytes).
  ASSERT_TRUE(waitFor([&] { return storedBytes() >= before + 1000 * 39; }, 30s)) << pub.err() << replicaStates();
  ASSERT_TRUE((*servers_)[0].start());
  ASSERT_TRUE((*servers_)[0].waitHealthy());
  const RunResult p = pub.wait(60s);
  ASSERT_EQ(p.status, 0) << p.err;
  const Json ps = summaryOf(p);
  EXPECT_EQ(ps["frames_stored"], 6000) << ps.dump();
  EXPECT_EQ(ps["frames_lost"], 0);
  ASSERT_TRUE(waitReplicasCurrent()) << replicaStates();
  ASSERT_TRUE(servers_->waitMetaLeader());

  // A member that has just come back may take a while to serve its API:
  // the reader is given longer than its default 5 s for it.
  const RunResult r = runTool(dir_, {"stream", servers_->urls().substr(0, servers_->urls().find(',')) + "/qlsn.demo",
                                     "--server", servers_->urls(), "-f", "raw", "-o", dir_.file("c.raw"), "--json",
                                     "--timeout", "30000"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json s = summaryOf(r);
  EXPECT_EQ(s["frames_written"], 6000);
  EXPECT_EQ(s["gaps"], 0);
  // The stream itself holds every frame once: its messages, ordered by
  // their first frame, follow each other without overlap or hole.
  RawPublisher store((*servers_)[1].url());
  auto stored = store.storedFrames("demo");
  std::sort(stored.begin(), stored.end());
  uint64_t next = 0;
  for (const auto &[first, n] : stored) {
    EXPECT_EQ(first, next) << "a frame stored twice or not at all";
    next = first + n;
  }
  EXPECT_EQ(next, 6000u);
  runTool(dir_, {"stream", "sim://demo", "-n", "6000", "-f", "raw", "-o", dir_.file("ref.raw"), "-q"});
  EXPECT_TRUE(readFile(dir_.file("c.raw")) == readFile(dir_.file("ref.raw")));
  std::fprintf(stderr, "failover, one node: sent %llu, stored %llu, lost %llu, resent %llu, already stored %llu\n",
               static_cast<unsigned long long>(ps.value("frames_taken", uint64_t{0})),
               static_cast<unsigned long long>(ps.value("frames_stored", uint64_t{0})),
               static_cast<unsigned long long>(ps.value("frames_lost", uint64_t{0})),
               static_cast<unsigned long long>(ps.value("resent", uint64_t{0})),
               static_cast<unsigned long long>(ps.value("duplicates", uint64_t{0})));
}

TEST_F(NatsClusterTest, AllNodesDownForFiveSecondsGapReportedMemoryBoundedPublishingResumes) {
  // 64 KiB hold less than two seconds of the demo device's 39 kB/s.
  const uint64_t window = 64 << 10;
  Qlsn pub(dir_);
  pub.start({"publish", "sim://demo", "--name", "demo", "--replicas", "3", "--window", std::to_string(window),
             "--server", servers_->urls(), "--json"});
  ASSERT_TRUE(waitStored(20)) << pub.err();
  const uint64_t baseline = residentKiB(pub.pid());
  for (size_t i = 0; i < servers_->size(); ++i) (*servers_)[i].kill9();
  // Five seconds without any server, the publisher's memory sampled.
  uint64_t peak = baseline;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    peak = std::max(peak, residentKiB(pub.pid()));
    std::this_thread::sleep_for(50ms);
  }
  for (size_t i = 0; i < servers_->size(); ++i) ASSERT_TRUE((*servers_)[i].start());
  for (size_t i = 0; i < servers_->size(); ++i) ASSERT_TRUE((*servers_)[i].waitHealthy());
  // Publishing resumes by itself: the stream grows past what the window
  // held during the outage.
  const uint64_t afterOutage = storedMessages() + window / 1950 + 20;
  ASSERT_TRUE(waitStored(afterOutage, 60s)) << pub.err();
  pub.signal(SIGINT);
  const RunResult p = pub.wait(60s);
  EXPECT_EQ(p.status, 130) << p.err;
  const Json ps = summaryOf(p);
  ASSERT_TRUE(ps.is_object()) << p.err;
  const uint64_t taken = ps.value("frames_taken", uint64_t{0}), lost = ps.value("frames_lost", uint64_t{0});
  EXPECT_GT(lost, 2000u) << ps.dump();
  EXPECT_EQ(ps.value("frames_stored", uint64_t{0}) + lost, taken) << ps.dump();
  EXPECT_EQ(ps.value("frames_unacknowledged", uint64_t{1}), 0u) << ps.dump();
  EXPECT_LE(ps.value("max_window_bytes", uint64_t{0}), window);
  // What libnats and the heap add around the window stays within a few
  // windows, not the outage's 39 kB a second for ever.
  EXPECT_LE((peak - std::min(peak, baseline)) * 1024, 4 * window + (4u << 20))
      << "resident " << baseline << " KiB before, " << peak << " KiB at most while the servers were down";
  ASSERT_GE(ps["gap_frames"].size(), 1u) << ps.dump();

  // The reader sees the same gaps, at the same frames, and every frame
  // the publisher stored around them.
  ASSERT_TRUE(waitReplicasCurrent()) << replicaStates();
  ASSERT_TRUE(servers_->waitMetaLeader());
  const RunResult r = runTool(dir_, {"stream", (*servers_)[1].url() + "/qlsn.demo", "--server", servers_->urls(), "-f",
                                     "raw", "-o", dir_.file("gap.raw"), "--json", "--timeout", "30000"});
  EXPECT_EQ(r.status, 3) << r.err;
  const Json s = summaryOf(r);
  ASSERT_TRUE(s.is_object()) << r.err;
  EXPECT_EQ(s["frames_written"].get<uint64_t>(), taken - lost);
  EXPECT_EQ(s["gaps"], ps["gap_frames"].size());
  runTool(dir_, {"stream", "sim://demo", "-n", std::to_string(taken), "-f", "raw", "-o", dir_.file("ref.raw"), "-q"});
  const std::string want = readFile(dir_.file("ref.raw"));
  // The reference less the frames the publisher names as lost.
  std::string expected;
  uint64_t at = 0;
  for (const auto &g : ps["gap_frames"]) {
    const uint64_t first = g["first_frame"], n = g["frames"];
    expected += want.substr(at * 39, (first - at) * 39);
    at = first + n;
  }
  expected += want.substr(at * 39);
  EXPECT_TRUE(readFile(dir_.file("gap.raw")) == expected) << "frames around the gap differ";
  std::fprintf(stderr,
               "outage of all nodes: sent %llu, stored %llu, lost %llu in %zu gaps, resent %llu, already stored %llu, "
               "resident +%llu KiB (window %llu KiB)\n",
               static_cast<unsigned long long>(taken), static_cast<unsigned long long>(taken - lost),
               static_cast<unsigned long long>(lost), ps["gap_frames"].size(),
               static_cast<unsigned long long>(ps.value("resent", uint64_t{0})),
               static_cast<unsigned long long>(ps.value("duplicates", uint64_t{0})),
               static_cast<unsigned long long>(peak - std::min(peak, baseline)),
               static_cast<unsigned long long>(window / 1024));
}

}  // namespace
