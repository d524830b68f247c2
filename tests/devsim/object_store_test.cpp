// The simulator's object store: readers see the object as it was opened and
// share it rather than copy it, and stored objects together with the writes
// in progress stay within the store's limit, in memory and in a directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ObjectStore.h"

namespace {

namespace sim = qlsn::devsim;
using Bytes = std::vector<uint8_t>;
using Result = sim::ObjectStore::Result;

Bytes filled(std::size_t n, uint8_t v) { return Bytes(n, v); }

Bytes readAll(const sim::ObjectStore::Reader &r) {
  Bytes out(static_cast<std::size_t>(r.size()));
  // In two pieces, the way chunks go out.
  const std::size_t half = out.size() / 2;
  EXPECT_EQ(r.read(0, out.data(), half), half);
  EXPECT_EQ(r.read(half, out.data() + half, out.size()), out.size() - half);
  EXPECT_EQ(r.read(out.size(), out.data(), 1), 0u);
  return out;
}

// A directory of the test's own, removed again.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/qlsn-store-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

class StoreKinds : public ::testing::TestWithParam<bool> {
 protected:
  // A store of 1000 bytes in all, objects of at most 600.
  std::unique_ptr<sim::ObjectStore> makeStore() {
    return std::make_unique<sim::ObjectStore>(GetParam() ? dir_.path() : std::string(), 600, 1000);
  }
  TempDir dir_;
};

TEST_P(StoreKinds, AReaderKeepsTheObjectAsItWasOpened) {
  auto store = makeStore();
  ASSERT_TRUE(store->usable());
  ASSERT_EQ(store->put("obj", filled(300, 1)), Result::Ok);
  sim::ObjectStore::Reader first, second;
  ASSERT_EQ(store->open("obj", first), Result::Ok);
  ASSERT_EQ(store->open("obj", second), Result::Ok);
  ASSERT_EQ(store->put("obj", filled(100, 2)), Result::Ok);
  EXPECT_EQ(readAll(first), filled(300, 1));
  EXPECT_EQ(readAll(second), filled(300, 1));
  sim::ObjectStore::Reader third;
  ASSERT_EQ(store->open("obj", third), Result::Ok);
  EXPECT_EQ(readAll(third), filled(100, 2));
  EXPECT_EQ(store->open("missing", third), Result::NotFound);
  EXPECT_EQ(store->open("../obj", third), Result::BadName);
}

TEST_P(StoreKinds, StoredObjectsAndWritesInProgressStayWithinTheLimit) {
  auto store = makeStore();
  ASSERT_EQ(store->put("a", filled(500, 1)), Result::Ok);
  EXPECT_EQ(store->storedBytes(), 500u);
  // Objects beyond their own limit, or beyond the room left.
  sim::ObjectStore::Reservation r;
  EXPECT_EQ(store->reserve("b", 601, r), Result::TooLarge);
  EXPECT_EQ(store->reserve("b", 501, r), Result::TooLarge);
  // ...but a write replacing "a" has its room.
  EXPECT_EQ(store->reserve("a", 600, r), Result::Ok);
  r = sim::ObjectStore::Reservation();
  EXPECT_EQ(store->put("b", filled(501, 1)), Result::TooLarge);
  // A write's reservation holds its room against others until it ends.
  ASSERT_EQ(store->reserve("b", 400, r), Result::Ok);
  EXPECT_EQ(store->reservedBytes(), 400u);
  EXPECT_EQ(store->put("c", filled(200, 1)), Result::TooLarge);
  EXPECT_EQ(store->put("b", filled(400, 3), &r), Result::Ok);
  {
    sim::ObjectStore::Reservation gone = std::move(r);
  }
  EXPECT_EQ(store->reservedBytes(), 0u);
  EXPECT_EQ(store->storedBytes(), 900u);
  // A replaced object's bytes are not counted twice.
  EXPECT_EQ(store->put("a", filled(600, 4)), Result::Ok);
  EXPECT_EQ(store->storedBytes(), 1000u);
  Bytes back;
  ASSERT_EQ(store->get("a", back), Result::Ok);
  EXPECT_EQ(back, filled(600, 4));
}

INSTANTIATE_TEST_SUITE_P(MemoryAndDirectory, StoreKinds, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Directory" : "Memory"; });

}  // namespace
