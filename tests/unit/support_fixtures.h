// Fixtures for unit tests that drive a Device over the fake transport without
// the open sequence: the test connects the Device to a fake connection itself
// and decides whether it counts as open.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "FakeIo.h"
#include "api/Device.h"
#include "api/HandleTable.h"

namespace qlsn::testing {

class ConnectedDeviceTest : public fakeio::FakeIoTest {
 protected:
  void TearDown() override {
    if (inTable_) handles::remove(handle);
    inTable_ = false;
    // The connection goes first, so no callback can reach the device while it
    // is destroyed; the device then finds its link already gone.
    fakeio::reset();
    if (device) {
      std::lock_guard<std::mutex> guard(device->mutex);
      device->isOpen = false;
    }
    device.reset();
  }

  // Creates the Device, opens a fake connection for it, and enters it into
  // the handle table so the exports reach it through `handle`.
  void connect(bool open = true) {
    device = std::make_shared<Device>();
    uint32_t io = 0;
    ASSERT_EQ(QL_IO_Open(&io, "fake:unit", nullptr, device.get(), &Device::onReceive, &Device::onLink), 0);
    conn = &fakeio::lastConnection();
    {
      std::lock_guard<std::mutex> guard(device->mutex);
      device->ioHandle = io;
      device->isOpen = open;
      device->setProtocolVersion({1, 2, 0, 0});
    }
    ASSERT_EQ(handles::insert(device, handle), 0u);
    inTable_ = true;
  }

  // Loads the scripted device's model into the Device (while it is not yet
  // open, as the open sequence does) and then marks the Device open.
  uint32_t loadAndOpen(const fakeio::Model &model) {
    conn->device().setModel(model);
    Lock lock(device->mutex);
    device->isOpen = false;
    const uint32_t rc = device->loadModel(lock);
    device->isOpen = true;
    return rc;
  }

  void setOpen(bool open) {
    std::lock_guard<std::mutex> guard(device->mutex);
    device->isOpen = open;
  }

  std::shared_ptr<Device> device;
  fakeio::Connection *conn = nullptr;
  uint32_t handle = 0;

 private:
  bool inTable_ = false;
};

}  // namespace qlsn::testing
