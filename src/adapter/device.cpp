/*
 * Picks the platform adapter, preferring TAP and falling back to TUN.
 */
#include "adapter/device.h"

#include "adapter/linux_dev.h"

namespace quorlen {

const Error& errDeviceClosed() {
  // Built once, so each call returns the same object.
  static const Error err = Error::New("file already closed");
  return err;
}

Result<std::shared_ptr<Device>> openDevice() { return openDeviceWith(openLinux); }

Result<std::shared_ptr<Device>> openDeviceWith(const DeviceOpener& openMode) {
  auto tap = openMode("tap");
  if (tap) return std::move(tap).value();
  auto tun = openMode("tun");
  if (tun) return std::move(tun).value();
  // When both modes fail, the error carries both causes so neither is lost.
  return Error::New("cannot create a virtual adapter. TAP: " + tap.error().text() + " | TUN: " + tun.error().text());
}

}  // namespace quorlen
