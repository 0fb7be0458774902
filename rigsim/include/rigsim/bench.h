// A simulated bench: the controllers of a bench file with their root ports,
// the devices that can be plugged in, the driver objects that make the
// controllers visible to the driver channel, and the physical actions a
// person (or a scripted operator) performs on the bench.
//
//   auto bench = rigsim::Bench::Load(rigsim::Bench::DefaultBenchFile());
//   bench->Register();                     // CDriverHandles now finds its controllers
//   bench->Detach(0, 5);                   // unplug whatever is on controller 0, port 5
//   bench->Attach(0, 5, "ss-faulty");      // plug in another device of the bench file
//
// A SuperSpeed hub with a companion (DeviceSpec::companion) is one physical
// hub of two halves: plugged into a USB 3 root port with a USB 2 partner,
// its USB 2 half connects on the partner; plugged into port n of another
// such hub, its halves go to port n of each half; unplugging takes both.
#pragma once

#include <rigsim/bench_file.h>
#include <rigsim/controller.h>
#include <rigsim/device_model.h>
#include <rigsim/hub_model.h>
#include <rigsim/port_action_log.h>

#include <platform/devio.h>
#include <platform/export.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rigsim {

// A physical action on the bench, as a script writes it:
//   "attach <controller>:<port>[/<hub port>...] <device>", "detach <controller>:<port>[/<hub port>...]",
//   "powercycle <controller>:<port> [<off ms>]", "overcurrent <controller>:<port>[/<hub port>...]",
//   "interrupt <controller> <value>", "remotewake <controller>:<port>[/<hub port>...]",
//   "powerloss <controller>:<port>[/<hub port>...]" (the mass-storage device there
//   expects to lose power: a unit attention on each of its LUNs),
//   "connector <controller>:<port>[/<hub port>...] <n> attach <partner>|detach|hardreset"
//   (connector n of the bridge there: a partner plugged in or pulled, or a
//   PD Hard Reset on it; partner kinds as the bridge model knows them)
// A hub port path names the connectors of the physical hubs below the root
// port (their SuperSpeed port numbers): a device plugged there reaches the
// half of its speed, a physical hub both halves.
struct BenchAction {
  enum class Kind : uint8_t {
    Attach, Detach, PowerCycle, Interrupt, OverCurrent, RemoteWake, Battery, Connector, ExternalPower, AaCable,
    ConfigError, PowerLoss
  };
  enum class ConnectorEvent : uint8_t { Attach, Detach, HardReset, PowerDirection };
  Kind kind = Kind::Attach;
  size_t controller = 0;
  uint8_t port = 0;
  std::string device;   // Attach
  uint32_t offMs = 0;   // PowerCycle: how long the device stays unpowered; OverCurrent (a root port), ConfigError: how long until the condition comes (logical ms)
  uint32_t value = 0;   // Interrupt: what the interrupt reports
  std::vector<uint8_t> hubPorts;  // Attach, Detach, RemoteWake, Battery, OverCurrent: the hub ports below the root port, from the root down
  uint8_t battery = 0;            // Battery: the battery ID
  bool insert = false;            // Battery: inserted (else removed); ExternalPower, AaCable, OverCurrent: on (else off)
  uint8_t connector = 0;          // Connector: its number (from 1)
  ConnectorEvent event = ConnectorEvent::Attach;  // Connector: what happens there; Attach names `device`, the partner kind
};

// The action, or a description of what is wrong with the text.
KX_EXPORT std::variant<BenchAction, std::string> ParseBenchAction(std::string_view text);

// One controller of the bench as a PCI host-controller catalogue lists it.
struct BenchCatalogueEntry {
  size_t controller = 0;        // index on the bench
  uint16_t pciVendorId = 0;
  uint16_t pciDeviceId = 0;
  uint32_t pciClass = 0x0C0330;  // base class, sub-class, programming interface: xHCI
  std::string name;              // the controller's display name
  std::string location = "Simulated bench";
};

class PortPairing;

class KX_EXPORT Bench {
 public:
  // A device of the bench file is made when it is first named (attached,
  // asked for); those plugged in at the start, those tied to others (a hub's
  // downstream devices, a hub's USB 2 half) and compliance devices (their
  // firmware images are read then, and may be missing) are made at once. A
  // bench file may list hundreds of profiles of which a run uses one. Throws
  // std::runtime_error when a device cannot be made.
  explicit Bench(BenchSpec spec);
  // Benches made one after another from one file share its reading.
  explicit Bench(std::shared_ptr<const BenchSpec> spec);
  ~Bench();  // unregisters; whatever is still pending ends aborted
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Reads a bench file (throws BenchFileError).
  static std::unique_ptr<Bench> Load(const std::filesystem::path& file);
  // What the bench file's reader warned of (BenchSpec::warnings).
  const std::vector<std::string>& Warnings() const { return warnings_; }
  // The bench the product ships: "benches/default.json" beside this library.
  static std::filesystem::path DefaultBenchFile();

  // Makes each controller a driver instance of the test driver's interface,
  // in controller order. False (and nothing registered) when one fails.
  bool Register();
  // Makes one controller a driver instance under the given device path and
  // friendly name (a driver installer binding just that controller). False
  // when the bench is already registered whole, the controller is not on the
  // bench, or the path is taken.
  bool Register(size_t controller, const std::string& path, const std::string& friendlyName);
  void Unregister();
  // Takes away the one driver instance registered under `path` (a driver
  // installer unbinding just that controller); the bench's other instances
  // stay. False when no instance has that path.
  bool Unregister(const std::string& path);
  bool IsRegistered() const;
  // Device paths of the registered instances, in controller order.
  std::vector<std::string> InstancePaths() const;

  size_t ControllerCount() const { return controllers_.size(); }
  // The bench file's "version" text (empty when it gives none).
  const std::string& Version() const { return version_; }
  // Each controller as a PCI host-controller catalogue lists it, in order.
  std::vector<BenchCatalogueEntry> CatalogueEntries() const;
  SimController& Controller(size_t index) { return *controllers_.at(index); }
  std::shared_ptr<SimController> SharedController(size_t index) { return controllers_.at(index); }

  // Devices by name (those of the bench file, and any added).
  std::shared_ptr<DeviceModel> Device(std::string_view name) const;
  std::vector<std::string> DeviceNames() const;
  // Adds a device model (a test's own); false when the name is taken.
  bool AddDevice(std::shared_ptr<DeviceModel> device);

  // Physical actions. Each returns nothing on success, else what went wrong.
  [[nodiscard]] std::optional<std::string> Attach(size_t controller, uint8_t port, std::string_view device);
  [[nodiscard]] std::optional<std::string> Detach(size_t controller, uint8_t port);
  // The same on a connector of a physical hub below the root port; the hub
  // sees the connect or the disconnect as it happens.
  [[nodiscard]] std::optional<std::string> AttachBelow(size_t controller, uint8_t port,
                                                       const std::vector<uint8_t>& hubPorts, std::string_view device);
  [[nodiscard]] std::optional<std::string> DetachBelow(size_t controller, uint8_t port,
                                                       const std::vector<uint8_t>& hubPorts);
  [[nodiscard]] std::optional<std::string> PowerCycle(size_t controller, uint8_t port, uint32_t offMs = 0);
  // The port's power switch reports over-current (until software powers the port off).
  // `delayMs` later (logical time): the condition meets whatever the test does then.
  [[nodiscard]] std::optional<std::string> OverCurrent(size_t controller, uint8_t port, uint32_t delayMs = 0);
  // A USB 3 root port's link fails its configuration with the partner: CEC.
  [[nodiscard]] std::optional<std::string> ConfigError(size_t controller, uint8_t port, uint32_t delayMs = 0);
  // The same on a port of the hub below the root port (none: the root port
  // itself), on both halves of a physical hub; `present` false removes it.
  [[nodiscard]] std::optional<std::string> OverCurrentBelow(size_t controller, uint8_t port,
                                                            const std::vector<uint8_t>& hubPorts, bool present = true);
  // The wake button of the device on the port. A device that does not wake
  // (its link is not suspended, or nothing armed it) is not an error: the
  // press just has no effect. Nothing plugged in is.
  [[nodiscard]] std::optional<std::string> RemoteWake(size_t controller, uint8_t port,
                                                      const std::vector<uint8_t>& hubPorts = {});
  // A battery of the PD device there is removed or inserted; an insertion
  // that wakes the device resumes its link as the wake button does.
  [[nodiscard]] std::optional<std::string> Battery(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts,
                                                   uint8_t battery, bool insert);
  // A partner plugged into or pulled from a connector of the bridge there,
  // a PD Hard Reset or a power role swap on it (`partner`: the kind
  // attached); an event there wakes the bridge's suspended link as its wake
  // button does.
  [[nodiscard]] std::optional<std::string> Connector(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts,
                                                     uint8_t connector, BenchAction::ConnectorEvent event,
                                                     std::string_view partner = {});
  // The external power source of the hub there switched off or on: a hub
  // that leaves the bus without it is unplugged, and plugged in at the same
  // place when it comes back.
  [[nodiscard]] std::optional<std::string> ExternalPower(size_t controller, uint8_t port,
                                                         const std::vector<uint8_t>& hubPorts, bool on);
  // An A-A cable from the hub port the path ends at to another downstream
  // port, plugged or pulled.
  [[nodiscard]] std::optional<std::string> AaCable(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts,
                                                   bool on);
  // The controller raises an interrupt (it must be in primitive mode).
  [[nodiscard]] std::optional<std::string> RaiseInterrupt(size_t controller, uint32_t value);
  [[nodiscard]] std::optional<std::string> Perform(const BenchAction& action);

  // What every controller of the bench did to its ports, in one order
  // (PortActionLog): the stand-in for a link exerciser on each port.
  PortActionLog& PortActions() const { return *actions_; }

  // The USB 2 half of a SuperSpeed hub (DeviceSpec::companion), if it has one.
  std::shared_ptr<DeviceModel> CompanionOf(const DeviceModel& hub) const;

 private:
  std::optional<std::string> CheckPort(size_t controller, uint8_t port) const;
  // The device on a root port or below hubs there, or why there is none.
  std::variant<std::shared_ptr<DeviceModel>, std::string> DeviceAt(size_t controller, uint8_t port,
                                                                   const std::vector<uint8_t>& hubPorts) const;
  // The USB 2 partner of a USB 3 root port, if it has one.
  std::optional<PortLocation> Usb2PartnerOf(size_t controller, uint8_t port) const;
  std::optional<std::string> PowerLoss(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts);
  // The USB 3 port whose device visits this USB 2 port, if any: unplugging
  // the connector takes the device off both.
  std::optional<PortLocation> VisitorHome(size_t controller, uint8_t port) const;
  // Where a device is plugged in ("0:2", "0:2/3" below a hub), if anywhere.
  std::optional<std::string> PlaceOf(const DeviceModel& device) const;
  // Why the device (or a device below it) cannot be plugged in: it is somewhere already.
  std::optional<std::string> AlreadyPlaced(const DeviceModel& device) const;
  // AttachBelow and DetachBelow on the models alone; the caller lets the
  // controllers notice what changed below their ports.
  std::optional<std::string> PlugBelow(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts,
                                       std::string_view device);
  std::optional<std::string> PullBelow(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts);
  void NoticeChangesBelow();
  // The hub whose connector the path's last port names, and where it is.
  std::variant<std::shared_ptr<HubModel>, std::string> HubAbove(size_t controller, uint8_t port,
                                                                const std::vector<uint8_t>& hubPorts,
                                                                std::string& place) const;
  // The two registrations under the bench's lock; Register announces what
  // they added once the lock is released.
  bool RegisterAllInstances();
  bool RegisterInstance(size_t controller, const std::string& path, const std::string& friendlyName);
  // The bench file's device of that name, if it has one.
  const DeviceSpec* SpecOf(std::string_view name) const;
  // The model of a device by name, made now if it was not yet; null when
  // there is none. Under the bench's lock (or while the bench is built).
  std::shared_ptr<DeviceModel> ModelOf(std::string_view name) const;

  std::shared_ptr<PortActionLog> actions_ = std::make_shared<PortActionLog>();
  std::vector<std::shared_ptr<SimController>> controllers_;
  std::shared_ptr<PortPairing> pairing_;
  std::shared_ptr<const BenchSpec> spec_;
  std::string version_;
  std::vector<std::string> warnings_;
  // The models made so far, and those added.
  mutable std::map<std::string, std::shared_ptr<DeviceModel>, std::less<>> devices_;
  std::map<const DeviceModel*, std::shared_ptr<DeviceModel>> companions_;  // fixed once built
  std::map<std::pair<size_t, uint8_t>, PortLocation> usb2Partners_;       // fixed once built
  mutable std::mutex mutex_;  // devices_ and the registrations
  std::vector<kx::platform::devio::DeviceInterfaceRegistration> registrations_;
  std::vector<std::string> paths_;
  // Hubs that left the bus with their external power, by place ("0:5/2"): their names.
  std::map<std::string, std::string> unpoweredHubs_;
};

}  // namespace rigsim
