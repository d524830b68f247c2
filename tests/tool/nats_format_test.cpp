// The NATS message format as the reader checks it: subject tokens, UTC
// times, meta documents and frames headers, each a table of what is taken
// and what is refused.
#include <gtest/gtest.h>

#include "base/Failure.h"
#include "nats/NatsClient.h"
#include "nats/NatsFormat.h"

namespace qlsn::nats {
namespace {

// Each list of refused strings holds one fault per entry, and a failure prints the entry that was
// wrongly taken.
TEST(NatsFormat, TokensPrefixesAndStreamNames) {
  EXPECT_TRUE(isToken("SIM-DEMO_0001"));
  for (const char *bad : {"", "a.b", "a*", ">", "a b", "ä"}) EXPECT_FALSE(isToken(bad)) << bad;
  // Every character here is an allowed one, so the length of 65 alone is the reason for refusal.
  EXPECT_FALSE(isToken(std::string(65, 'a')));
  // Each character a token cannot hold becomes one underscore and runs are not merged, so "://"
  // gives three.
  EXPECT_EQ(tokenOf("tcp://127.0.0.1:7000"), "tcp___127_0_0_1_7000");
  EXPECT_TRUE(isPrefix("lab.hall-2"));
  // A prefix is tokens joined by single dots: an empty token at the start, end or middle is
  // refused, and so is a wildcard.
  for (const char *bad : {"", ".a", "a.", "a..b", "a.*"}) EXPECT_FALSE(isPrefix(bad)) << bad;
  EXPECT_EQ(defaultStreamName("lab.a"), "LAB_A");
  EXPECT_EQ(metaStreamName("QLSN"), "QLSN_META");
}

TEST(NatsFormat, UtcTimesRoundTripAndNonsenseIsRefused) {
  // A whole number of microseconds, so the six-digit text drops nothing and parsing it gives back
  // exactly this value.
  const int64_t ns = 1714564800123456000;  // 2024-05-01T12:00:00.123456Z
  EXPECT_EQ(utcMicros(ns), "2024-05-01T12:00:00.123456Z");
  EXPECT_EQ(parseUtc(utcMicros(ns)), ns);
  EXPECT_EQ(parseUtc("2024-05-01T12:00:00Z"), 1714564800000000000);
  // The digits after the point are a decimal fraction, not a count of microseconds: ".5" adds
  // 500000000 ns.
  EXPECT_EQ(parseUtc("2024-05-01T12:00:00.5Z"), 1714564800500000000);
  for (const char *bad : {"2024-05-01", "2024-05-01T12:00:00", "2024-13-01T12:00:00Z", "2024-05-01T12:00:00.Z",
                          "2024-05-01 12:00:00Z", "1969-12-31T23:59:59Z", "2024-05-01T12:00:00.12x4Z"})
    EXPECT_FALSE(parseUtc(bad)) << bad;
}

// The layout is packed: 4 bytes at offset 0, then 8 bytes at offset 4, which makes a frame of 12.
// The broken documents below depend on these numbers, so change them together.
Meta natsDemoMeta() {
  Meta m;
  m.session = "0123456789abcdef0123456789abcdef";
  m.device = "demo";
  m.description.locator = "sim://demo";
  m.description.mode = "continuous";
  m.description.frameRate = 1000.0;
  tool::Element a, b;
  a.channelName = b.channelName = "analog";
  a.sourceName = "ramp";
  b.sourceName = "temperature";
  a.info.type = a.info.delivery = QL_SN_DTYPE_INT32;
  a.size = 4;
  b.info.source = 1;
  b.info.type = b.info.delivery = QL_SN_DTYPE_FLOAT64;
  b.size = 8;
  b.offset = 4;
  m.description.elements = {a, b};
  m.description.frameSize = 12;
  return m;
}

TEST(NatsFormat, MetaDocumentsRoundTripAndBrokenOnesAreRefused) {
  const Json good = metaToJson(natsDemoMeta());
  const Meta back = metaFromJson(good.dump(), "qlsn.demo.meta");
  EXPECT_EQ(back.session, natsDemoMeta().session);
  EXPECT_EQ(back.description.frameSize, 12u);
  ASSERT_EQ(back.description.elements.size(), 2u);
  EXPECT_EQ(back.description.elements[1].offset, 4u);
  EXPECT_EQ(back.description.elements[1].sourceName, "temperature");
  EXPECT_EQ(*back.description.frameRate, 1000.0);

  // Each change breaks a copy of the good document, and message is the part of the failure text
  // that names the fault.
  struct Case {
    const char *name;
    std::function<void(Json &)> change;
    const char *message;
  };
  // Setting the first size to 2 also makes the second offset wrong, yet the size is what must be
  // reported, so sizes have to be checked before the offsets that follow from them.
  const std::vector<Case> cases{
      {"not JSON", [](Json &j) { j = "["; }, "not a JSON object"},
      {"another format", [](Json &j) { j["format"] = "x"; }, "'format'"},
      {"a later version", [](Json &j) { j["version"] = 2; }, "layout version 2"},
      {"no elements", [](Json &j) { j["elements"] = Json::array(); }, "'elements'"},
      {"size of another type", [](Json &j) { j["elements"][0]["size"] = 2; }, "is not the size of delivery type int32"},
      {"a hole between elements", [](Json &j) { j["elements"][1]["offset"] = 5; }, "'offset' 5, expected 4"},
      {"frame size not the sum", [](Json &j) { j["frame_size"] = 13; }, "'frame_size' 13"},
      {"session with a dot", [](Json &j) { j["session"] = "a.b"; }, "'session' is not a token"},
      {"channel out of range", [](Json &j) { j["elements"][0]["channel"] = 256; }, "'channel' is out of range"},
      {"missing field", [](Json &j) { j.erase("locator"); }, "no field 'locator'"},
  };
  for (const auto &c : cases) {
    Json j = good;
    c.change(j);
    // The "not JSON" case turns the document into a JSON string. Its bare content is passed on,
    // since dump() would add quotes and make it valid JSON again.
    const std::string text = j.is_string() ? j.get<std::string>() : j.dump();
    try {
      metaFromJson(text, "qlsn.demo.meta");
      ADD_FAILURE() << c.name << ": taken";
    } catch (const tool::Failure &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
      // The subject given to metaFromJson must appear in the text, so that a user can tell which
      // message was bad.
      EXPECT_NE(std::string(e.what()).find("bad meta document on qlsn.demo.meta"), std::string::npos);
    }
  }
}

TEST(NatsFormat, FramesHeadersAreCheckedBeforeTheBodyIsUsed) {
  // Messages made without a connection need the library opened.
  ASSERT_EQ(nats_Open(-1), NATS_OK);
  const std::map<std::string, std::string> good{
      {kHeaderSession, "0123456789abcdef0123456789abcdef"}, {kHeaderFirstFrame, "100"}, {kHeaderFrames, "2"},
      {kHeaderFrameSize, "12"}, {kHeaderFlags, "16"}, {kHeaderLost, "0"}, {kHeaderTime, "2024-05-01T12:00:00.000000Z"}};
  struct Case {
    const char *name;
    std::string header, value;  // empty value: the header left out
    size_t body;
    const char *message;        // nullptr: taken
  };
  // A body must be exactly frames times frame size, here 2 * 12 = 24 bytes. Where a case changes
  // one of those numbers to another count, the body is resized to agree (0 frames with 0 bytes, 2
  // * 13 = 26), so that only the header can be at fault.
  const std::vector<Case> cases{
      {"valid", "", "", 24, nullptr},
      {"body one byte short", "", "", 23, "body of 23 bytes"},
      {"body one byte long", "", "", 25, "body of 25 bytes"},
      {"no frames header", kHeaderFrames, "", 24, "no header Qlsn-Frames"},
      {"zero frames", kHeaderFrames, "0", 0, "not a count above 0"},
      {"frames not a number", kHeaderFrames, "2x", 24, "not a count above 0"},
      {"negative first frame", kHeaderFirstFrame, "-1", 24, "not a frame index"},
      {"other frame size", kHeaderFrameSize, "13", 26, "frame size 13"},
      {"no lost header", kHeaderLost, "", 24, "no header Qlsn-Lost"},
      {"session with a wildcard", kHeaderSession, "a*", 24, "not a token"},
  };
  for (const auto &c : cases) {
    natsMsg *raw = nullptr;
    const std::string body(c.body, '\0');
    ASSERT_EQ(natsMsg_Create(&raw, "qlsn.demo.frames", nullptr, body.data(), static_cast<int>(body.size())), NATS_OK);
    Msg msg(raw);
    // An empty header name matches none of the good headers, so those cases send the full set
    // unchanged and differ only in their body.
    for (const auto &[k, v] : good)
      if (k != c.header || !c.value.empty()) natsMsgHeader_Set(raw, k.c_str(), (k == c.header ? c.value : v).c_str());
    try {
      const FrameHeaders h = readFrameHeaders(raw, 12);
      // Reached only when the message was taken, which is right only for a case without an
      // expected message.
      EXPECT_EQ(c.message, nullptr) << c.name << ": taken";
      EXPECT_EQ(h.firstFrame, 100u);
      EXPECT_EQ(h.frames, 2u);
    } catch (const BadMessage &e) {
      // This has to end the test on a null message, because the search on the next line would read
      // through that pointer.
      ASSERT_NE(c.message, nullptr) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace qlsn::nats
