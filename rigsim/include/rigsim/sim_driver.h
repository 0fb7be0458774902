// The driver object of one simulated controller: registered with the device
// I/O layer under the test driver's interface GUID, it serves every
// I/O-control request of the driver channel with the channel's own record
// codecs and hands the work to its SimController.
#pragma once

#include <rigsim/controller.h>

#include <platform/devio.h>
#include <platform/export.h>

#include <memory>

namespace rigsim {

// {AA5CCC6E-DCF2-43E7-AFEA-393BFD44ACBA}
KX_EXPORT const kx::platform::devio::Guid& TestDriverInterfaceGuid();

class KX_EXPORT SimDriver : public kx::platform::devio::DeviceDriver {
 public:
  explicit SimDriver(std::shared_ptr<SimController> controller);
  ~SimDriver() override;

  SimController& Controller() { return *controller_; }

  void OnIoControl(const std::shared_ptr<kx::platform::devio::IoRequest>& request) override;
  void OnCancel(const std::shared_ptr<kx::platform::devio::IoRequest>& request) override;

 private:
  using Request = std::shared_ptr<kx::platform::devio::IoRequest>;

  void Registers(const Request& r, bool read, bool wide);
  void ConfigSpace(const Request& r);
  void HostControllerInfo(const Request& r);
  void Buffers(const Request& r);
  void Endpoints(const Request& r);
  void ControlTransfer(const Request& r, bool singleStep);
  void BulkTransfer(const Request& r);
  void Enumeration(const Request& r);
  void Ports(const Request& r);
  void Waits(const Request& r);
  void Streams(const Request& r);
  void IsochCounterRequests(const Request& r);
  // A request kept by the controller: cancel it if the caller did so while it was being kept.
  void AfterKept(const Request& r);
  // A submission the controller kept, or one that failed at once (the request
  // completes with the error, and with its record for `returnRecord`): true
  // when nothing more is to be done with the request here.
  bool KeptOrFailed(const Request& r, const Submission& s, bool returnRecord);

  std::shared_ptr<SimController> controller_;
};

}  // namespace rigsim
