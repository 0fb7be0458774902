// The register-level model of one simulated xHCI controller: the part a test
// drives itself once the stack has handed the controller over ("primitive
// mode"), and which the stack's own mode shares.
//
// It holds the operational registers below the port register sets, the
// runtime registers (MFINDEX and the interrupters), the doorbells, the
// driver memory the controller reaches by DMA, the event rings and the
// command ring. Capability values come from an XhciProfile (bench file).
//
// Threading: register accesses apply their immediate effect under the core's
// lock and schedule the rest ("later" work: reset completion, HCH latency,
// save/restore, command processing, MFINDEX wraps, interrupt moderation) on
// the core's scheduler thread, which runs on the platform clock. DMA and event
// writing run only on the scheduler thread; interrupts are handed to the
// InterruptSink after the lock is released. Work is done in the order it was
// caused (time, then sequence), so runs repeat.
//
// Lock order: a caller may hold its own lock while calling the core; the core
// never calls out while holding its lock.
#pragma once

#include <rigsim/bus_trace.h>

#include <platform/event.h>
#include <platform/export.h>
#include <platform/thread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <vector>

namespace rigsim {

// How the controller signals interrupts, as its PCI configuration space says.
enum class InterruptDelivery : uint8_t { Line, Msi, MsiX };

// Named faults of a profile; each makes one register or ring check fail.
struct XhciFaults {
  bool imodiNotReset = false;         // IMODI reads 0 after a reset instead of 4000
  bool runLeftAfterLightReset = false;  // R/S reads 1 after an LHCRST
  bool ehbSetAfterReset = false;      // ERDP.EHB reads 1 after a reset
  bool erdpKeptByReset = false;       // a reset leaves the ERDP dequeue pointer as written
  bool pagesizeWritable = false;
  bool mfindexWritable = false;
  bool mfindexRunsWhileHalted = false;  // MFINDEX, once started, runs on when the controller halts
  bool cssReadsOne = false;           // CSS reads 1 once written
  bool runWriteRestarts = false;      // a USBCMD write with R/S 1 while running starts the controller again (HCH 1 meanwhile)
  bool eintClearedByZero = false;     // writing 0 to USBSTS.EINT clears it
  bool eintNotCleared = false;        // writing 1 to USBSTS.EINT leaves it set (a part whose status flag sticks once its event is handled)
  bool ehbNotCleared = false;         // writing 1 to ERDP.EHB leaves it set
  bool interruptIgnoresIe = false;    // signals with IMAN.IE 0
  bool interruptIgnoresInte = false;  // signals with USBCMD.INTE 0
  bool crcrReadsRcsAndPointer = false;
  bool crcrTakesPointerWhileRunning = false;
  bool crrWritable = false;
  bool csReadsOne = false;
  bool caReadsOne = false;
  bool stopTakenWhileStopped = false;  // CS/CA written with CRR 0 posts a stopped event
  bool stopOnZeroWrite = false;        // a 0 written to CS or CA while running stops the ring
  bool stopEventAtStoppedTrb = false;  // stopped event names the last run TRB, not the next one
  bool completionAtLinkTrb = false;    // completion after a Link TRB names the Link TRB
  bool nonZeroCompletionParameter = false;
  bool wrapEventsWithoutEwe = false;
  bool noRingFullEvent = false;         // overwrites the oldest event instead
  bool processWhileFull = false;
  bool segmentDroppedOnShrink = false;  // a lower ERSTSZ abandons the segment in use at once
  bool getExtendedPropertyWithoutGsc = false;  // GSC 0 but Get Extended Property succeeds
  bool getExtendedPropertyTransactionError = false;  // Get Extended Property ends in USB Transaction Error
  bool outOfOrderCompletions = false;  // a batch of commands completes in another order than it was placed
  // Extended capabilities.
  bool capabilityIdWritable = false;        // a Capability ID byte takes writes (until HCRST)
  bool supportedProtocolWritable = false;   // a Supported Protocol name string takes writes (until HCRST)
  bool overlappingPortRanges = false;       // the second protocol range starts one port early
  bool noPortOffsetOne = false;             // the first protocol range starts at port 2
  bool smiFlagsNotSet = false;              // ownership, Command and BAR writes leave USBLEGCTLSTS 31:29 as they were
  bool smiFlagsNotClearable = false;        // USBLEGCTLSTS 31:29 ignore writes of 1
  bool capabilityId7 = false;               // a capability with the reserved ID 7 ends the list
  bool usb3L1c = false;                     // USB 3 Supported Protocol capabilities set L1C (bit 16)
  bool usb2Hso = false;                     // USB 2 ones set HSO although their ports take every speed
  // Root port PORTPMSC (each as PortpmscRules says).
  bool usb2PortpmscReservedWritable = false;
  bool flaKeptOnConnect = false;
  bool flaKeptByPortReset = false;
  bool u1TimeoutKeptByPortReset = false;
  bool usb2PortpmscKeptByReset = false;
  bool u2TimeoutKeptByReset = false;
  bool portpmscClearedByLightReset = false;
  bool l1StatusWritable = false;
  bool l1WithoutStatus = false;
  bool lwsReadsOne = false;
  bool usb3PortpmscKeptByReset = false;
  bool noSupportedProtocol = false;         // the list holds no Supported Protocol capability
  bool protocolPortZero = false;            // the first protocol range starts at port 0
  bool protocolPortAboveMax = false;        // the last protocol range names one port above MaxPorts
  // PCI configuration space.
  bool noPmCapability = false;
  bool twoMsixCapabilities = false;
  bool msixTablePbaOverlap = false;         // the pending-bit array starts inside the MSI-X table
  bool pciCapabilityLoop = false;           // the last capability's next pointer leads back to the first
  bool noPciCapabilityList = false;         // Status.Capabilities List 0 and a Capabilities Pointer of 0
  // Device slots, transfer rings and port events.
  bool disableSlotRefused = false;               // Disable Slot ends in Context State Error and frees nothing
  bool addressDeviceBsrRefused = false;          // Address Device with BSR 1 ends in TRB Error
  bool transferEventWithoutIoc = false;          // a transfer TRB without IOC still posts its event
  bool transferEventsOutOfOrder = false;         // a doorbell's first event is posted after its second
  bool transferBatchStopsAfterFirst = false;     // a doorbell runs one TRB; the rest waits for the next one
  bool transactionsNotRetried = false;           // a transaction nobody answers is tried once, whatever CErr
  bool transferEventsOnPrimary = false;          // Transfer Events go to interrupter 0 whatever the TRB names
  bool primaryTransferEventsOnSecondary = false; // events for interrupter 0 go to a secondary one that has a ring
  bool commandCompletionsOnSecondary = false;    // command completions go to a secondary interrupter with a ring
  bool vectorOffByOne = false;                   // a secondary interrupter's message carries the vector after its own
  bool portEventsWhileHalted = false;            // Port Status Change Events are written while HCH is 1
  bool addressDeviceTransactionError = false;    // Address Device with BSR 0 ends in USB Transaction Error
  // Root ports, port power and port change reporting.
  bool pcdNotSet = false;                 // a port change leaves USBSTS.PCD as it was
  bool pcdNotCleared = false;             // writing 1 to USBSTS.PCD leaves it set
  bool plugEventPortMirrored = false;     // the event of a device plugged in names port MaxPorts + 1 - n
  bool eventForUnpoweredPlug = false;     // a device plugged into an unpowered port posts a port event
  bool eventForUnpoweredUnplug = false;   // a device pulled from an unpowered port posts a port event
  bool usb2EnabledAtPlug = false;         // a USB 2 port enables itself when a device is plugged in (no reset)
  bool prcKept = false;                   // writing 1 to PORTSC.PRC leaves it set (the next reset clears it as it starts)
  bool cscFirstClearIgnored = false;      // the first write of 1 to PORTSC.CSC after a connection leaves it set
  bool detachLeavesPolling = false;       // an unplugged device leaves the link in Polling, not RxDetect
  bool usb3EmptyPowerOnDisabled = false;  // powering an empty USB 3 port on leaves its link Disabled
  bool pcdClearedByZero = false;          // any write to USBSTS clears PCD, a 0 in its bit too
  bool plugEventCodeError = false;        // the event of a device plugged in completes with TRB Error, not Success
  bool changeEventCodeError = false;      // every other Port Status Change Event (an unplug, a reset's end) too
  bool pedWriteKept = false;              // a write of 1 to PORTSC.PED disables the port, which still reads PED 1
  bool usb3DisableSilent = false;         // a USB 3 port disabled by software loses its connection without CSC
  bool rxDetectIgnoredWhenDisabled = false;  // an RxDetect link-state write to SS.Disabled is ignored
  bool u3TakenWhenDisabled = false;       // a U3 link-state write on a disabled USB 2 port is taken
  bool wprReadsOne = false;               // PORTSC.WPR reads 1 while the warm reset runs
  bool wrcNotSet = false;                 // a warm reset completes without WRC
  bool ppDroppedByWarmReset = false;      // PP reads 0 from 300 ms after a warm reset (until software writes PORTSC)
  bool ppDroppedByHotReset = false;       // PP reads 0 after a USB 3 port's hot reset (until software writes PORTSC)
  bool prcClearedByZero = false;          // a write of 0 to PORTSC.PRC clears it
  bool wrcClearedByZero = false;          // a write of 0 to PORTSC.WRC clears it
  bool wrcKept = false;                   // a write of 1 to PORTSC.WRC leaves it set
  bool usb3PowerOnNotEnabled = false;     // a USB 3 port powered on with its device connects without PED (Polling)
  // Slot commands.
  bool slotIdPastMaxSlotsEn = false;        // slots numbered from 2 while MaxSlots leaves room: the last is MaxSlotsEn + 1
  bool slotIdRepeated = false;              // an Enable Slot right after another names the other's slot again
  bool noSlotsWithSlotId = false;           // No Slots Available Error names Slot ID MaxSlotsEn instead of 0
  bool addressChangesInterrupterTarget = false;  // BSR 1 stores the Interrupter Target one higher than given
  bool addressCopiesAllContexts = false;    // Address Device copies every input Endpoint Context, added or not
  bool addressBsr1OnAddressed = false;      // BSR 1 on an Addressed slot succeeds (back to Default)
  bool addressReused = false;               // BSR 0 takes the lowest address of the pool, held by another slot or not
  bool disableSlotLeavesEp0Running = false; // Disable Slot writes the default endpoint back as Running
  bool addressDisabledSlot = false;         // Address Device on a slot not enabled succeeds
  bool unknownCommandSucceeds = false;      // a command TRB of an undefined type completes with Success
  bool disableAddressedSlotRefused = false;  // Disable Slot of an Addressed slot ends in Context State Error
  bool refusedAddressClearsAddress = false;  // a refused Address Device writes the Slot Context back with address 0
  bool addressDropsEp0Dcs = false;          // BSR 1 writes Endpoint 0's dequeue pointer back without its DCS
  bool addressEp0NotRunning = false;        // BSR 1 writes Endpoint 0 back Stopped instead of Running
  bool ignoresMaxSlotsEn = false;           // Enable Slot hands out every slot up to MaxSlots
  bool repeatDisableSucceeds = false;       // a Disable Slot right after the same slot's succeeds again
  bool defaultSlotWithAddress = false;      // BSR 1 writes the Slot Context back with the slot's ID as address
  // Endpoint and context commands.
  bool feSetFromVersion1 = false;           // from HCIVERSION 1.0 on, added Endpoint Contexts are written back with bit 0 of dword 1 set
  bool feDroppedOn096 = false;              // below 1.0, bit 0 of dword 1 (FE) is not copied
  bool configureCopiesUnaddedContexts = false;  // Configure Endpoint copies the input Endpoint Contexts whose Add flag is clear
  bool bandwidthUnlimited = false;          // periodic endpoints never run out of bandwidth
  bool refusedConfigureWritesOutput = false;  // a Configure Endpoint refused for bandwidth still writes the new contexts
  bool evaluateChangesSlotState = false;    // Evaluate Context writes the Slot Context back in the Default state
  bool evaluateKeepsEp0MaxPacket = false;   // Evaluate Context ignores the Endpoint 0 Context (A1)
  bool gen1SublinkNotification = false;     // a Gen 1 SuperSpeed device gets a Sublink Speed notification too
  bool sublinkNotificationSlotIdZero = false;  // a Sublink Speed notification's event carries Slot ID 0
  bool sublinkNotificationsReversed = false;  // the transmit notification comes before the receive one
  bool oneSublinkNotification = false;      // only the receive notification becomes an event
  // Event Data, Link TRBs and doorbells.
  bool eventDataUnalignedWithoutEd = false;  // ED is set only when the Event Data could point at a TRB (16-byte aligned)
  bool eventDataRequestedLength = false;    // the EDTLA counts the bytes a TRB asked for, not the bytes moved
  bool eventDataLengthNotReset = false;     // the EDTLA is not reset after an Event Data event
  bool eventDataCodeAlwaysSuccess = false;  // an Event Data event reports Success after a short packet too
  bool commandLinkEventOnTarget = false;    // a command-ring Link TRB's event goes to its Interrupter Target
  bool commandLinkEventSlotId = false;      // ... names Slot ID 1
  bool commandLinkEventError = false;       // ... completes with TRB Error
  bool commandLinkEventWithoutIoc = false;  // a command-ring Link TRB with IOC 0 posts its event too
  bool transferLinkEventOnPrimary = false;  // a transfer-ring Link TRB's event goes to interrupter 0
  bool transferLinkEventLength = false;     // ... reports Length 4
  bool doorbellRunsEnabledSlot = false;     // a slot in the Enabled state takes doorbells
  bool doorbellRunsDefaultSlotEndpoints = false;    // a Default slot takes doorbells for any endpoint
  bool doorbellRunsAddressedSlotEndpoints = false;  // an Addressed slot takes doorbells for any endpoint
  bool doorbellRunsDisabledEndpoints = false;       // a Configured slot takes doorbells for endpoints it lacks
  bool doorbellLatchedWhileHalted = false;  // a doorbell rung while halted runs once R/S is 1 again
  bool doorbellTakesStreamId = false;       // a DB Stream ID for an endpoint without streams is looked up
  bool doorbellStreamIdReadBack = false;    // a doorbell register reads back its DB Stream ID
  bool addedEndpointsStopped = false;       // Configure Endpoint leaves added endpoints Stopped instead of Running
  bool configureLeavesSlotAddressed = false;  // Configure Endpoint leaves the Slot State Addressed when it enables endpoints
  bool dropKeepsOutputContexts = false;     // dropped endpoints are disabled but their output contexts are not written
  bool deconfigureKeepsOutputContexts = false;  // DC 1 writes the Slot Context only; the endpoints' output contexts stay as they were
  bool periodicIntervalRewritten = false;   // interrupt and isochronous endpoints are written back with Interval one higher
  bool evaluateRefusesExitLatency = false;  // Evaluate Context with a Max Exit Latency above 0 ends in Max Exit Latency Too Large Error
  bool evaluateCopiesUnaddedContexts = false;  // Evaluate Context copies the input Endpoint Contexts whose Add flag is clear
  // Protocol Speed ID dwords of the USB 3 capability, each wrong in one way.
  bool psiMissingPortSpeed = false;  // no PSI for the Gen1x1 Port Speed (4) the ports report
  bool psiZeroPsiv = false;          // the first PSI has PSIV 0
  bool psiAsymmetric = false;        // an asymmetric pair (PLT 2, then PLT 3) follows the PSIs
  bool psiHalfDuplex = false;        // the first PSI has PFD 0
  bool psiLpOnGen1 = false;          // the 5 Gb/s PSI has LP 1 (SuperSpeedPlus)
  bool psiRateMismatch = false;      // PSIV 4 defines 10 Gb/s instead of 5
  // Command ring control, interrupts and MFINDEX wraps.
  bool crcrReadsPointer = false;         // CRCR reads back its Command Ring Pointer (RCS still reads 0)
  bool crcrTakesRcsWhileRunning = false;  // RCS written with a pointer while the ring runs is taken (the pointer is not)
  bool ehbKeptWhenCaughtUp = false;      // a write of 1 to EHB that meets the enqueue position leaves EHB set
  bool wrapEventNotSuccess = false;      // MFINDEX Wrap Events carry Completion Code Undefined Error
  bool smiEventNotMirrored = false;      // USBLEGCTLSTS.SMI on Event Interrupt stays 0 whatever EINT is
  bool stoppedRingKeepsPointer = false;  // once stopped, the ring ignores a new Command Ring Pointer and RCS
  bool crrReadsZero = false;             // CRR reads 0 although the ring runs
  bool crrKeptAfterStop = false;         // CRR reads 1 once the ring was stopped
  bool ehbNotSet = false;                // an interrupt leaves EHB 0 (each event interrupts anew)
  bool eintNotSet = false;               // an interrupt leaves USBSTS.EINT 0
  bool evaluateStopsEp0 = false;         // Evaluate Context with A1 leaves the default endpoint Stopped
  bool enableSlotNoSlotsLeft = false;    // Enable Slot ends in No Slots Available with slots free
  bool enableSlotRefused = false;        // Enable Slot ends in Context State Error
  bool evaluateKeepsInterrupterTarget = false;  // Evaluate Context with A0 takes Max Exit Latency only
  bool stackEvaluateRefusedAtFullSpeed = false;  // the stack's Evaluate Context changing a full-speed EP0's size fails
  // Negotiate Bandwidth, Set LTV and Force Header.
  bool negotiateBandwidthRefused = false;   // Negotiate Bandwidth ends in TRB Error (BNC or not)
  bool noBandwidthRequests = false;         // Negotiate Bandwidth posts no Bandwidth Request Event
  bool bandwidthRequestForCommandedSlot = false;  // ... and one for the slot the command names too
  bool bandwidthRequestNotSuccess = false;  // Bandwidth Request Events carry Bandwidth Error instead of Success
  bool bandwidthRequestsOnPrimary = false;  // Bandwidth Request Events go to interrupter 0, whatever the target
  bool setLtvRefused = false;               // Set LTV ends in TRB Error (LTC or not)
  bool setLtvSlotId = false;                // Set LTV's completion names Slot ID 3
  bool forceHeaderSlotId = false;           // Force Header's completion names Slot ID 1
  // Interrupt blocking and isochronous rings.
  bool beiIgnored = false;               // an event of a TRB with BEI 1 interrupts as any other
  bool isochEventsSilent = false;        // an isochronous endpoint's completion events never interrupt
  bool noRingUnderrun = false;           // an isochronous ring found empty reports no Ring Underrun or Overrun
  bool errorEventsBlocked = false;       // an error event of a TRB with BEI 1 does not interrupt either
  // Event ring full and No Op transfer TRBs.
  bool ringFullErrorCodeSuccess = false;  // the Event Ring Full Error is written with Completion Code Success
  bool noOpTransferEventMissing = false;  // a No Op transfer TRB with IOC completes without a Transfer Event
  // Get Port Bandwidth and the bandwidth domains.
  bool usb3PortReportsUsb2Bandwidth = false;  // a USB 3 root port reports 90 % for LS, FS and HS
  bool usb2PortReportsSsBandwidth = false;    // a USB 2 root port reports 90 % for SuperSpeed
  bool highSpeedShare70 = false;              // high speed is reported 10 points below what is free (idle 70)
  bool bandwidthNotLowered = false;           // reservations never lower the reported values
  bool disableSlotKeepsBandwidth = false;     // Disable Slot leaves the slot's periodic bandwidth reserved (until HCRST)
  bool noSecondaryBandwidthError = false;     // a transaction translator's overflow ends in Bandwidth Error, not Secondary Bandwidth Error
  bool bandwidthErrorAsSecondary = false;     // a root port's overflow, with no translator in the way, ends in Secondary Bandwidth Error
  bool refusedConfigureTakesBandwidth = false;  // a Configure Endpoint refused for the TT's budget reserves it anyway (until HCRST)
  bool addressDropsTtHubSlot = false;         // Address Device writes the Slot Context back with TT Hub Slot ID 0
  bool hubBandwidthPastPorts = false;         // a hub's Port Bandwidth Context holds its LS/FS value past its port count
  bool ttLowSpeedNotLowered = false;         // a transaction translator's low-speed share is reported as if nothing were reserved
  bool ttHubEndpointReserved = false;        // a high-speed hub's own interrupt endpoint is charged to its transaction translator
  bool usb2SsWhileReserved = false;          // a USB 2 root port holding a periodic reservation reports 90 % for SuperSpeed
  bool refusedConfigureTakesLowSpeed = false;  // ... reserves it for low speed only (until HCRST)
  bool ttBudgetPerDevice = false;            // a transaction translator's budget is judged per device, not for all below the hub
  // Link power: U3 entry reporting, resume and remote wake, hardware LPM.
  bool u3EntryEventWithoutU3e = false;  // entering U3 sets PLC (and raises its event) with CONFIG.U3E 0
  bool u3EntryNoEvent = false;          // with U3E 1, entering U3 sets PLC without a Port Status Change Event
  bool u3EntryNoPlc = false;            // with U3E 1, entering U3 raises the event but leaves PLC 0
  bool u3WithoutLws = false;            // a PLS of U3 written without LWS suspends the port
  bool resumeEventWithoutPlc = false;   // software's resume to U0 raises the event but leaves PLC 0
  bool plcKept = false;                 // a write of 1 to PLC leaves it set
  bool plcClearedByZero = false;        // a write of 0 to PLC clears it
  bool wakeSkipsResume = false;         // a remote wake takes the link straight to U0 (PLC set)
  bool wakeWithoutPlc = false;          // a remote wake shows Resume without PLC
  bool hleNotKept = false;              // PORTPMSC.HLE of a USB 2 port reads 0
  bool noHardwareL1 = false;            // HLE 1 never takes an idle USB 2 link to L1
  bool resumeNoEvent = false;           // software's resume to U0 sets PLC without a Port Status Change Event
  bool u3EntryPlcKept = false;          // the PLC set by entering U3 does not clear on a write of 1
  bool resumeEventPortMirrored = false;  // the event of a resume to U0 names the mirrored port (n+1-port)
  bool evaluateDropsExitLatency = false;  // Evaluate Context with A0 succeeds but leaves Max Exit Latency as it was
  bool resumeStateKept = false;          // a U0 written while the link is in Resume is ignored
  bool usb2SuspendIgnored = false;       // a USB 2 port ignores a U3 written with LWS (the link stays in U0)
  bool stackShortPacketAsSuccess = false;  // the stack's bulk and interrupt IN transfers ended short complete as plain successes
  bool stackShortControlOverrun = false;   // a control read the device ends short gets bytes 0xA5 written behind its data
  // The endpoint commands, halts and Reset Device.
  bool stopLeavesRunning = false;            // Stop Endpoint completes with Success and leaves the endpoint Running
  bool stopStoppedSucceeds = false;          // Stop Endpoint on a Stopped endpoint completes with Success
  bool doorbellKeepsStopped = false;         // a doorbell does not take a Stopped endpoint back to Running
  bool restartedTdNeverCompletes = false;    // a TD a stop interrupted is not run again after the restart
  bool transactionErrorAsStall = false;      // a transaction without handshake fails its TD with Stall Error
  bool haltAdvancesDequeue = false;          // a halt leaves the dequeue pointer past the failing TRB
  bool haltedDoorbellRuns = false;           // a Halted endpoint runs its ring on a doorbell
  bool resetEndpointReleasesBandwidth = false;  // Reset Endpoint raises its port's reported share by a point
  bool setDequeueKeepsPointer = false;       // Set TR Dequeue Pointer leaves the context's pointer as it was
  bool setDequeueDropsDcs = false;           // Set TR Dequeue Pointer writes DCS 0 whatever the command says
  bool restartIgnoresNewDequeue = false;     // the restart after Set TR Dequeue Pointer runs from the old position
  bool resetDeviceKeepsAddress = false;      // Reset Device leaves the USB Device Address in the Slot Context
  bool resetDeviceKeepsEndpoints = false;    // Reset Device disables the periodic endpoints only
  bool resetDeviceSetsEp0Interval = false;   // Reset Device (from 1.1) writes the default endpoint back with Interval 1
  bool configureAddRefused = false;          // a Configure Endpoint that adds endpoints ends in Resource Error
  bool configureDropsDcs = false;            // Configure Endpoint writes an added endpoint's output DCS as 0
  bool configureRaisesShare = false;         // Configure Endpoint raises its port's reported share by a point
  bool haltNotWritten = false;               // a halt leaves the output Endpoint Context as it was (Running)
  bool resetEndpointOutputStale = false;     // Reset Endpoint leaves the output Endpoint Context as it was (Halted)
  bool resetEndpointSlotIdZero = false;      // Reset Endpoint's completion names Slot ID 0
  bool evaluateSlotIdZero = false;           // Evaluate Context's completion names Slot ID 0
  bool setDequeueRestartsDataEndpoint = false;  // Set TR Dequeue Pointer leaves an endpoint other than the default one Running
  bool resetDeviceKeepsContextEntries = false;  // Reset Device leaves Context Entries as they were
  bool resetDeviceKeepsPeriodicEndpoints = false;  // Reset Device disables the bulk and control endpoints only
  bool resetDeviceDisablesEp0 = false;       // Reset Device writes the default endpoint back Disabled
  bool resetDeviceLowersShare = false;       // Reset Device leaves a point of its port's share taken
  bool setDequeueRestartsEp0 = false;        // Set TR Dequeue Pointer leaves the default endpoint Running
  bool resetEndpointSlotAddressed = false;   // Reset Endpoint writes the Slot State back as Addressed
  bool resetEndpointRefused = false;         // Reset Endpoint ends in Context State Error and changes nothing
  bool resetDeviceRefused = false;           // Reset Device ends in Context State Error and changes nothing
  bool resetDeviceSlotAddressed = false;     // Reset Device writes the Slot State back as Addressed
  bool stopRefused = false;                  // Stop Endpoint on a Running endpoint ends in Context State Error
  bool stopParameterWhenTdStopped = false;   // Stop Endpoint that stops a TD in progress names a Completion Parameter
  bool stallAsTransactionError = false;      // a STALL handshake fails its TD with USB Transaction Error
  bool errorEventMissing = false;            // a transfer TRB that fails (stall, no handshake, babble) posts no event
  bool babbleAsShortPacket = false;          // a packet longer than the IN TRB's room completes as Short Packet
  bool shortDataStageOverrun = false;        // a control read the device ends short gets bytes 0xA5 written behind its data
  bool haltedEndpointPolled = false;         // an endpoint halted by a STALL is tried again every ms for 300 ms
  bool resetDeviceLeavesEndpointsRunning = false;  // Reset Device succeeds but leaves the slot Configured, its address set and its data endpoints Running
  bool evaluateUnanswered = false;           // Evaluate Context runs but posts no Command Completion Event
  bool noForcedStopEvent = false;            // a stop between TDs raises no Transfer Event, Force Stopped Event or not
  bool forcedStopPointerAhead = false;       // the forced event's TRB Pointer names the TRB after the dequeue position
  bool stoppedEventOnPrimary = false;        // the Stopped event of a TD in progress goes to interrupter 0, not the TRB's target
  bool stoppedEventRepeated = false;         // the Stopped event is written a second time, 2500 ms after the stop
  bool readAheadKeptAfterStop = false;       // Stop Endpoint keeps the TRBs read ahead: a restart runs them as read
  bool stopHaltedSucceeds = false;           // Stop Endpoint on a Halted endpoint completes with Success and stops it
  bool stopHaltedShownRunning = false;       // Stop Endpoint on a Halted endpoint ends in Context State Error but writes the output Endpoint Context as Running
  bool forcedStopEventStopped = false;       // the forced event between TDs says Stopped (26), not Stopped - Length Invalid
  bool stoppedResidueOneMore = false;        // a Stopped event's length is one more than the bytes the TRB has left
  bool forcedEventWithoutFse = false;        // a 0.96 controller without FSE forces the stop event between TDs all the same
  bool stoppedEventMissing = false;          // a stop during a TD raises no Stopped event
  bool stoppedEventLengthInvalid = false;    // a stop during a TD reports Stopped - Length Invalid
  bool restartRepeatsStoppedEvent = false;  // the doorbell that restarts a stopped endpoint writes its Stopped event again
  bool stopCompletesWithError = false;       // Stop Endpoint stops the endpoint, writes its event and completes with Context State Error
  // PORTLI and the integrated hub.
  bool rxLaneCountWritable = false;          // PORTLI keeps the Rx Lane Count software writes
  bool txLaneCountWritable = false;          // PORTLI keeps the Tx Lane Count software writes
  bool integratedHubWithoutIhi = false;      // the capability of a port with an integrated hub reports IHI 0
  // PORTSC over writes and resets.
  bool ocaWritable = false;                  // OCA takes software's writes
  bool portSpeedWritable = false;            // Port Speed takes software's writes
  bool picWritableWithoutPind = false;       // PIC takes software's writes with PIND 0
  bool picShownUnpowered = false;            // PIC reads as written while PP is 0
  bool picClearedByHotReset = false;         // a hot reset clears PIC
  bool picClearedByWarmReset = false;        // a warm reset clears PIC
  bool wceClearedByWarmReset = false;        // a warm reset clears WCE
  bool ccsClearedByHotReset = false;         // CCS reads 0 for a while after a hot reset
  bool wrcSetByHcrst = false;                // an HCRST shows WRC on the USB 3 ports (it warm-resets them)
  bool occKeptByHcrst = false;               // an HCRST leaves OCC set
  bool cecKeptByHcrst = false;               // an HCRST leaves CEC set
  bool lgoAcceptedWhileTimerRuns = false;    // a root port accepts a device's LGO_U1 at a U1 Timeout of 1 to 0xFE
  bool lgoRejectedAtTimeoutFF = false;       // a root port rejects a device's LGO_U1/U2 at a time-out of 0xFF too
  bool resumeTakenOutsideU3 = false;         // a USB 2 port takes PLS 15 (with LWS) from U0
  bool rxDetectTakenOutsideDisabled = false;  // a USB 3 port takes PLS 5 (with LWS) from U0
  bool usb3HotResetNeverCompletes = false;   // PR written on a USB 3 root port stays set
  bool usb3HotResetSilent = false;           // a USB 3 root port's hot reset sets PRC without a Port Status Change Event
  // The stack's isochronous loop-back transfers.
  bool stackNoRingUnderrun = false;          // an isochronous OUT ring found empty records no Ring Underrun
  bool stackNoRingOverrun = false;           // an isochronous IN ring found empty records no Ring Overrun
  bool stackLateRingUnderrun = false;        // every 100th isochronous OUT transfer's Ring Underrun names an interval beyond its window
  bool stackMissedServiceInterval = false;   // the 3rd isochronous transfer of an endpoint misses its service interval
  bool stackIsochEndpointStopped = false;    // after an isochronous transfer the endpoint reads Stopped
  bool idtParameterAsPointer = false;        // an OUT TRB with Immediate Data sends the bytes its Parameter points at (0s where no memory is)
  bool stopCompletionBeforeEvent = false;    // Stop Endpoint's completion is posted before the stopped endpoint's Transfer Event
  bool stoppedResidueZero = false;           // a Stopped event of a TD in progress says 0 bytes left
  bool forcedStopEventSuccess = false;       // the forced event between TDs says Success
  bool notificationIgnoresDnctrl = false;   // a device notification becomes an event whatever DNCTRL enables
  bool notificationsDropped = false;         // no device notification ever becomes an event
  bool notificationGatedByNextBit = false;   // a device notification of type N is gated by DNCTRL bit N+1, not N
  bool forcedStopLengthNotZero = false;      // the forced event between TDs carries the TRB Transfer Length of the TRB run last
  // How a TD is parsed.
  bool partialTdStopDequeueBack = false;     // a stop while a TD waits for its next TRB leaves the dequeue pointer on the TRB last run
  bool chainedIocEventMissing = false;       // a chained TRB with IOC raises no event
  bool shortPacketParsingStops = false;     // with PAE 1 the TRBs after a short packet are not parsed (only the TD's last reports)
  bool shortPacketParsingGoesOn = false;    // with PAE 0 every Event Data TRB after a short packet is parsed and reports
  bool stoppedLengthInvalidAsStopped = false;  // with SPC a stop after a short packet on a TRB not owned says Stopped (26)
  bool stoppedShortPacketResidue = false;   // a Stopped - Short Packet event's length is the TRB's bytes left, not the EDTLA
  bool entLinkEndsTd = false;              // a Link TRB after a TRB with ENT ends the TD: the TRB it points to starts a new one
  bool dropOnlyConfigureRefused = false;   // a Configure Endpoint that only drops endpoints ends in Resource Error
  bool isochErrorAsSuccess = false;        // damaged isochronous data completes its TRB with Success
  bool isochErrorHalts = false;            // an isochronous TRB that fails with USB Transaction Error halts the endpoint
  bool transactionsTriedTwice = false;       // a transaction nobody answers is tried twice, whatever CErr
  bool setAddressTdExecuted = false;         // a SET_ADDRESS Setup TD on the default ring is sent and completes with Success
  bool setAddressSentWithTrbError = false;   // ... is sent on the bus, yet ends in TRB Error
  bool isochFrameLate = false;               // an Isoch TRB with SIA 0 runs one frame after the one its Frame ID names
  // A part without a scheduling window: an Isoch TRB with SIA 0 runs at the
  // endpoint's next service opportunity, as with SIA 1, whatever frame its
  // Frame ID names (a past one is not missed, a later one not waited for).
  bool isochWindowIgnored = false;
  bool setupNoHandshakeAsStall = false;      // a control transfer whose SETUP nobody answers fails with Stall Error
  bool controlErrorEventMissing = false;     // a control TD that fails posts no event
  bool setDequeueRefused = false;            // Set TR Dequeue Pointer ends in Context State Error and changes nothing
  bool resetDefaultEndpointRefused = false;  // Reset Endpoint of the default endpoint ends in Context State Error
  bool invalidPidNotRetried = false;         // an answer with an invalid PID ends the TD at the first try
  bool invalidPidAsStall = false;            // a transaction answered with an invalid PID CErr times ends in Stall Error
  bool stackIsochCountersRefused = false;    // the driver refuses to clear or read an isochronous endpoint's counters
  bool stackEndpointStateRefused = false;    // the driver refuses to read an isochronous endpoint's state once it has run
  bool stackIsochOpenRefused = false;        // the stack refuses to open an isochronous endpoint (no periodic bandwidth left)
  bool stackInterruptOpenRefused = false;    // the stack refuses to open an interrupt endpoint (no periodic bandwidth left)
  // A part that cannot change a periodic endpoint's Interval: the driver's
  // Evaluate Context of an endpoint's new interval ends in Parameter Error.
  bool stackIntervalRefused = false;
  // A part whose bandwidth check counts a changed endpoint on top of the
  // periodic schedule it already holds: the driver's Configure Endpoint of an
  // endpoint's committed changes ends in Bandwidth Error.
  bool stackCommitRefused = false;
  bool readsWaitForCancel = false;  // interrupt IN transfers keep no time-out: they end when answered or cancelled
  bool eobNextTdWithoutErdy = false;   // after a SuperSpeed DP with EOB the next IN TD is asked for at once, before the device's ERDY
  bool shortInAsSuccess = false;       // a bulk or interrupt IN TD of one TRB the device ends short completes with Success
  bool stackIsochWriteShort = false;         // an isochronous OUT transfer's last packet misses its microframe: it ends with the bytes before it
  bool stackServiceIntervalsMissed = false;  // every isochronous transfer misses its service interval
  bool ispWithoutIocSilent = false;          // a TRB with ISP but without IOC that ends short posts no event
  bool configKeptByHcrst = false;            // HCRST leaves CONFIG as software wrote it
  bool ocaKeptByHcrst = false;               // HCRST leaves a root port's OCA set
  bool hcrstNoBusReset = false;              // HCRST drives no hot reset on an enabled USB 3 link
  bool hcrstIdleUsb3InU3 = false;            // after HCRST an empty USB 3 root port shows U3
  bool flaChangeSendsNoLmp = false;          // a change of a USB 3 port's FLA sends no Set Link Function LMP
  bool hcrstPortpmscNotDefault = false;      // after HCRST a USB 3 root port's PORTPMSC shows a U2 time-out
  bool hcrstSetsFla = false;                 // after HCRST a USB 3 root port's PORTPMSC shows FLA 1
  // Periodic schedule in stack mode.
  bool stackTwoTdsPerInterval = false;       // a periodic TD queued behind another shares its service interval
  // How the stack serves interrupt endpoints.
  bool interruptServedAtHalfInterval = false;  // an interrupt endpoint is served every 2^(Interval-1) microframes
  bool nakRetriedTwiceInInterval = false;      // a NAKed interrupt transaction is tried twice in each service interval
  bool interruptTimeoutTriedTwice = false;     // an interrupt transaction nobody answers is tried twice, whatever CErr
  // Bus traffic rules.
  bool setAddressSentWithBsr = false;          // Address Device with BSR 1 puts a SET_ADDRESS on the bus all the same
  bool sofsWhileHalted = false;                // SOFs and ITPs go on after Run/Stop is cleared and the controller halts
  bool nakedOutTriedAfterResetDevice = false;  // a NAKed bulk OUT is still tried after Reset Device ended the slot's traffic
  bool nakedOutTriedAfterDisableSlot = false;  // a NAKed bulk OUT is still tried after Disable Slot
  bool noSofsWhileRunning = false;             // the running controller sends no SOFs or ITPs
  // Packets Pending in the stack's SuperSpeed bulk DPs and ACK TPs.
  bool ppInLastPacket = false;          // the last DP of an OUT transfer and the last ACK TP of an IN one carry PP 1
  bool ppNeverSet = false;              // no DP or ACK TP carries PP
  bool ppThroughLongTransfers = false;  // a transfer of more than one packet carries PP 1 in every DP and ACK TP
  // A SETUP refused with a NAK CErr times ends its TD in Stall Error: the
  // complete split's NAK below a hub, a SuperSpeed device's NRDY.
  bool splitSetupNakAsStall = false;
  bool setupNrdyAsStall = false;
  bool superSpeedErrorEventMissing = false;  // a bulk or interrupt TD of a SuperSpeed device that fails posts no event
  // A part whose interrupt endpoints drop their error events while its bulk
  // endpoints report them: an interrupt TD that fails posts no event.
  bool interruptErrorEventMissing = false;
  // Split transactions.
  bool splitErrorEventMissing = false;  // a TD of a low- or full-speed device below a high-speed hub that fails posts no event
};

struct XhciProfile {
  uint16_t hciVersion = 0x0120;
  uint8_t capLength = 0x20;
  uint16_t maxIntrs = 8;
  uint8_t erstMax = 4;
  uint16_t maxScratchpads = 4;
  bool scratchpadRestore = false;
  uint8_t u1ExitLatency = 10;
  uint16_t u2ExitLatency = 2047;
  bool ac64 = true;
  bool csz = false;
  bool ppc = false;
  bool lhrc = true;
  bool spc = true;
  bool sec = true;
  bool cfc = true;
  uint32_t hccParams2 = (1u << 0) | (1u << 2) | (1u << 3) | (1u << 5) | (1u << 8);  // U3C FSC CTC CIC GSC
  bool ltc = false;          // HCCPARAMS1 LTC: Set LTV succeeds
  bool pind = false;         // HCCPARAMS1 PIND: the root ports have indicators (PORTSC.PIC)
  // Faulty root port resets, by PORTSC bit: what an HCRST leaves set, what a
  // hot and a warm reset clear (see PortscRules).
  uint32_t hcrstSetPortscBits = 0;
  uint32_t hcrstPollingShownMs = 0;  // faulty: for this long after an HCRST a root port's link reads Polling
  uint32_t hotResetClearedPortscBits = 0;
  uint32_t warmResetClearedPortscBits = 0;
  bool bnc = false;          // HCCPARAMS1 BNC: bandwidth negotiation offered (the command runs either way)
  bool fse = false;          // HCCPARAMS1 bit 8 on a 0.96 controller: Force Stopped Event (1.0 on: always)
  bool pae = false;          // HCCPARAMS1 bit 8 from 1.0 on: Parse All Event Data after a short packet
  bool forceHeader = true;   // Force Header succeeds on a USB 3 root port
  bool forceEvent = false;   // Force Event (virtualization) succeeds
  uint32_t extendedPropertyBitmap = 0x1;  // Get Extended Property (ECI 0): supported capabilities
  uint32_t reservedHcsParams2Bits = 0;    // fault: bits set in reserved fields
  InterruptDelivery delivery = InterruptDelivery::Msi;
  uint8_t msiMmc = 3;        // 2^MMC vectors offered
  uint8_t msiMme = 3;        // 2^MME vectors enabled by the stack
  uint16_t msixTableSize = 7;
  bool msiCapability = true;   // an MSI capability in configuration space (always with "msi" delivery)
  bool msixCapability = false; // an MSI-X capability (always with "msix" delivery)
  // PCI header.
  uint32_t classCode = 0x0C0330;   // base class, sub-class, programming interface (xHCI)
  uint64_t bar0Address = 0xF7E00000;  // register space; bits 15:4 are what the BAR reports below its size
  uint8_t sbrn = 0x32;             // serial bus release number: USB 3.2
  uint8_t fladj = 0x20;
  uint32_t rtsOff = 0x1000;        // runtime register space offset (bits 4:0 reserved)
  // Supported Protocol capabilities: the USB 3 ports' minor revision (0xFF:
  // from the ports' top speed) and whether USB 2 ports announce BESL LPM.
  uint8_t usb3MinorRevision = 0xFF;
  bool usb2Blc = true;
  bool usb2L1c = true;              // USB 2 ports announce L1 (software LPM) support
  bool usb2Ihi = false;             // USB 2 ports announce an integrated hub (IHI)
  // Protocol Speed IDs: the USB 2 capability's count (0 none; 3 HS, FS and
  // LS; 1 or 2 the first of these), its High-speed Only bit, whether the USB
  // 3 capability has its PSIs, a USB 3.2 capability whose fastest PSI is
  // Gen1x2, and a capability of another protocol after the USB ones (1: with
  // an asymmetric pair of PSIs, 2: with a PSI of PLT 1).
  uint8_t usb2Psic = 0;
  bool usb2Hso = false;
  bool usb3SpeedIds = true;
  bool usb32TopGen1x2 = false;
  uint8_t otherProtocol = 0;
  uint8_t debugErstMax = 0;        // Debug Capability DCERST Max
  uint8_t extraCapabilityId = 0;   // a capability of this ID ends the list (0: none)
  // Timing on the platform clock (logical microseconds).
  uint32_t haltLatencyUs = 1000;
  uint32_t resetUs = 5000;
  uint32_t lightResetUs = 5000;
  uint32_t saveRestoreUs = 5000;
  uint32_t commandLatencyUs = 20;
  // USB device addresses the controller hands out on its bus: 1 to this.
  uint8_t addressPool = 127;
  // Devices the controller keeps state for at once (slots past Enabled): an
  // Address Device beyond them ends in Resource Error; 0: no limit.
  uint8_t deviceResources = 0;
  // A doorbell the controller ignores is answered with a Transfer Event of
  // Endpoint Not Enabled Error instead of silence.
  bool ignoredDoorbellEvent = false;
  // Periodic bytes a SuperSpeed root port takes per bus interval (90 % of
  // the 62,500 bytes of a microframe); high and full/low speed budgets are
  // fixed in the model.
  uint32_t superSpeedIntervalBudget = 56250;
  // The most bytes one isochronous endpoint may move per service interval,
  // for the controller's own buffers (0: no such limit); a larger endpoint
  // is refused with Resource Error.
  uint32_t isochEndpointBytes = 0;
  // Endpoints the controller keeps state for at once, over all slots and
  // the default control endpoints included: a Configure Endpoint beyond
  // them ends in Resource Error; 0: no limit.
  uint8_t endpointResources = 0;
  uint32_t microframeNs = 125000;  // one MFINDEX step (a faulty clock: 128205 for 7800/s)
  // Device Notification Events of an Address Device posted after its
  // completion instead of before it (both are allowed).
  bool notificationsAfterCompletion = false;
  // ERSTSZ read once per pass of an event ring, as it starts at segment 0,
  // instead of at each segment's end: a segment added or cut off counts
  // from the next pass (both are allowed).
  bool erstszReadPerPass = false;
  // Get Port Bandwidth is implemented (without: TRB Error).
  bool getPortBandwidth = true;
  // USB 2 Supported Protocol capabilities announcing hardware LPM (HLC):
  // bit n for the (n+1)th USB 2 capability of the list.
  uint8_t usb2Hlc = 0xFF;
  // A USB 2 port written Resume while suspended goes on showing U3 (with
  // PLC 0) until software writes U0, as a 0.96 controller may.
  bool usb2ResumeShowsU3 = false;
  // A SET_ADDRESS Setup TD on the default control endpoint's ring halts the
  // controller with Host Controller Error instead of ending in TRB Error
  // (both are allowed; neither sends the request).
  bool setAddressTdHalts = false;
  XhciFaults faults;
};

// One run of root ports with the same protocol and revision.
struct XhciProtocolRange {
  uint8_t major = 2;
  uint8_t minor = 0;
  uint8_t first = 1;
  uint8_t count = 1;
  bool integratedHub = false;  // USB 2: the run is the port of an integrated hub (IHI)
};

// Bench-file names: a numeric profile field (booleans take 0 or 1) and a
// fault knob.
struct XhciProfileField {
  const char* name;
  uint64_t max;
  void (*set)(XhciProfile& profile, uint64_t value);
};
struct XhciFaultKnob {
  const char* name;
  bool XhciFaults::*member;
};
KX_EXPORT std::span<const XhciProfileField> XhciProfileFields();
KX_EXPORT std::span<const XhciFaultKnob> XhciFaultKnobs();

// PCI configuration space of the controller, built from the profile: the
// bytes, and per byte the bits software may write.
using PciConfigSpace = std::array<uint8_t, 256>;
struct PciIdentity {
  uint16_t vendor = 0;
  uint16_t device = 0;
  uint8_t revision = 0;
};
KX_EXPORT void BuildXhciConfigSpace(const XhciProfile& profile, const PciIdentity& id, PciConfigSpace& space,
                                    PciConfigSpace& writable);

// A controller access that found no live driver buffer.
struct DmaFault {
  uint64_t address = 0;
  uint32_t length = 0;
  bool write = false;
  std::string what;  // which structure the controller was reaching for
};

// A ring segment the controller went through: an event ring segment it
// loaded from its table (interrupter and TRB count), or a command ring
// segment it left by its Link TRB (the TRBs from where it entered, link included).
struct RingSegmentUse {
  bool command = false;
  uint32_t interrupter = 0;
  uint32_t trbs = 0;
  bool operator==(const RingSegmentUse&) const = default;
};

// A doorbell rung for a device slot (the last few are kept).
struct DoorbellRing {
  uint32_t target = 0;  // doorbell register index (slot ID)
  uint32_t value = 0;
};

// Delivers one interrupt: the value an interrupt wait completes with.
using InterruptSink = std::function<void(uint32_t value)>;

class DeviceModel;
struct SetupPacket;

// What the controller around the core gives it of the bus: the device a
// root port and a route string lead to. Called only with the owner's lock
// held (the core's scheduler takes that lock before its own).
class XhciBus {
 public:
  struct Path {
    DeviceModel* device = nullptr;  // null: nothing answers there
    uint8_t speed = 0;              // the device's speed as a PORTSC Port Speed value
    // A full- or low-speed device below a high-speed hub: that hub's route
    // string (on the same root port) and the hub port the path leaves it by.
    bool translated = false;
    uint32_t hubRoute = 0;
    uint8_t hubPort = 0;
  };
  virtual Path Find(uint8_t rootPort, uint32_t routeString) = 0;
  // A device reached by a control request asked to attach again (a
  // compliance device whose test firmware now runs): the port it hangs on
  // reconnects it. Called with no lock of the core held.
  virtual void Reconnect(uint8_t rootPort, uint32_t routeString) {
    (void)rootPort;
    (void)routeString;
  }
  // A control request is about to reach the device at rootPort/routeString
  // (the bench's port-action log hears of it).
  virtual void NoteControl(uint8_t rootPort, uint32_t routeString, const SetupPacket& setup) {
    (void)rootPort;
    (void)routeString;
    (void)setup;
  }

 protected:
  ~XhciBus() = default;
};

class KX_EXPORT XhciCore {
 public:
  // What the controller around the core contributes to the capability registers.
  struct Shape {
    uint8_t maxSlots = 32;
    uint8_t maxPorts = 0;
    uint32_t maxPsa = 0;
    uint32_t xecpDwords = 0;  // extended capabilities offset in dwords
    uint32_t dbOff = 0x2000;  // moved up when the runtime registers need the room
    uint64_t bufferHandleBase = 0x800000;  // handles are distinct per controller
    std::vector<XhciProtocolRange> protocols;  // one Supported Protocol capability each
    bool loopProtocols = false;  // faulty list: the last next-pointer leads into a mirror of the list
    // Per root port: how long, after a controller in primitive mode starts,
    // a connection found at its reset takes to be reported (ms).
    std::vector<uint32_t> portDetectMs;
    // The owner's bus and the lock that guards it (both may be null: no
    // device then answers). The scheduler takes `ownerLock` before its own.
    XhciBus* bus = nullptr;
    std::mutex* ownerLock = nullptr;
    // The owner's bus trace (may be null): the microframe clock and every
    // try of every transaction the transfer rings send.
    BusTrace* trace = nullptr;
  };

  XhciCore(XhciProfile profile, Shape shape, InterruptSink sink);
  ~XhciCore();
  XhciCore(const XhciCore&) = delete;
  XhciCore& operator=(const XhciCore&) = delete;

  const XhciProfile& Profile() const { return profile_; }

  // Capability registers 00h-1Ch; false beyond them.
  bool ReadCapability(uint32_t offset, uint32_t& value) const;
  // Operational registers below the port register sets (offset < 400h).
  void ReadOperational(uint32_t offset, uint32_t& value);
  // Returns true when the write asks for a controller reset (HCRST, or
  // LHCRST: `light`), so the owner can reset what it models (ports, slots).
  bool WriteOperational(uint32_t offset, uint32_t value, bool& light);
  // Runtime registers; false beyond the last interrupter.
  bool ReadRuntime(uint32_t offset, uint32_t& value);
  bool WriteRuntime(uint32_t offset, uint32_t value);
  uint32_t RuntimeSize() const { return 0x20 + 32u * static_cast<uint32_t>(interrupters_.size()); }
  uint32_t DoorbellOffset() const;
  void WriteDoorbell(uint32_t index, uint32_t value);
  // What doorbell register `index` reads: its DB Target; DB Stream ID 0.
  uint32_t ReadDoorbell(uint32_t index);
  uint32_t Mfindex();

  // The stack hands the controller to the test: stops it and waits for HCH,
  // forgets its rings (HCInitWithMode(1)).
  void HandOver();
  // The stack takes the controller back: reset and run (HCInit).
  void TakeBack();
  // Interrupter 0's IMODI in the stack's own mode ("IMODInterval").
  uint32_t StackImodInterval();
  void SetDelivery(InterruptDelivery delivery, uint32_t vectors);
  bool MessageSignalled() const;
  // A root port's change bits (PORTSC 17-23) as they are now; `rising`: one
  // of them has just gone from 0 to 1. Sets USBSTS.PCD; in primitive mode a
  // running controller posts a Port Status Change Event for a rising change.
  // `eventPort` (0: the port itself) is the Port ID the event names.
  void NotePortStatus(uint8_t port, bool changeBitSet, bool rising, uint8_t eventPort = 0, bool codeError = false);

  // --- Extended capabilities in space 0, from xECP: USB Legacy Support at
  // kLegacyOffset, the Supported Protocol capabilities from kProtocolOffset,
  // then the Debug Capability (present, never enabled by a debug host).
  // false: the offset holds no extended capability. ---
  static constexpr uint32_t kLegacyOffset = 0x4F8;
  static constexpr uint32_t kProtocolOffset = 0x500;
  bool ReadExtended(uint32_t offset, uint32_t& value);
  bool WriteExtended(uint32_t offset, uint32_t value);
  uint32_t DebugCapabilityOffset() const { return debugOffset_; }
  void ClaimOsOwnership();                     // the stack's HCInit*
  void NoteConfigWrite(bool command, bool bar);  // PCI Command / BAR written

  // Interrupters the model keeps: MaxIntrs, bounded by what xHCI allows (1024).
  uint32_t Interrupters() const { return static_cast<uint32_t>(interrupters_.size()); }

  // Whether device slot `slotId` holds an addressed device directly on root
  // port `rootPort` (route string 0): the device a USB 2 port's LPM token
  // names through PORTPMSC's L1 Device Slot.
  bool SlotAddressedOnRootPort(uint32_t slotId, uint8_t rootPort) const;
  // A device notification packet (its first word) from the device on a
  // root port: a Device Notification Event for the slot addressed there,
  // while DNCTRL enables the notification's type.
  void NoteDeviceNotification(uint8_t rootPort, uint32_t word0);
  // CONFIG.U3E, where HCCPARAMS2.U3C lets it count: root ports report their entry into U3.
  bool U3EntryReported() const;

  // --- Driver memory ---
  bool Allocate(uint32_t length, uint32_t alignment, uint64_t& handle, uint64_t& address, uint64_t& busAddress);
  bool Free(uint64_t handle);
  bool Read(uint64_t handle, uint32_t offset, std::span<uint8_t> out);
  bool Write(uint64_t handle, uint32_t offset, std::span<const uint8_t> in);
  // Driver buffers allocated and not yet freed.
  size_t BufferCount() const;

  std::vector<DmaFault> DmaFaults() const;
  std::vector<DoorbellRing> Doorbells() const;
  // Interrupts signalled so far, by interrupter, over the controller's life.
  std::vector<uint64_t> InterruptsSignalled() const;
  // The ring segments the controller went through, in order (the last few thousand).
  std::vector<RingSegmentUse> RingSegmentsUsed() const;
  // The BELT values Set LTV commands gave the controller, in order (the last few thousand).
  std::vector<uint16_t> BeltsTaken() const;

 private:
  struct Buffer {
    std::unique_ptr<uint8_t[]> storage;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint64_t bus = 0;
  };
  struct EventRing {
    bool latched = false;
    uint32_t segment = 0;
    uint64_t segmentBase = 0;
    uint32_t segmentSize = 0;
    uint32_t index = 0;
    bool cycle = true;
    bool full = false;
    uint32_t passSegments = 0;  // ERSTSZ as read when this pass began
  };
  struct Interrupter {
    bool ie = false;
    bool ip = false;
    uint32_t imod = 4000;
    uint32_t erstsz = 0;
    uint64_t erstba = 0;
    uint64_t erdp = 0;  // pointer and DESI; EHB kept apart
    bool ehb = false;
    bool ehbShownSet = false;  // EHB reads 1 although it was cleared (a faulty profile)
    bool pending = false;
    uint64_t pendingSequence = 0;  // orders signals by when their events came
    uint32_t imodcLoaded = 0;    // IMODC as last loaded (IMODI at an interrupt, or written)
    uint64_t imodcLoadedUs = 0;  // when it was loaded
    EventRing ring;
  };
  enum class Work : uint8_t {
    HaltSettle, ResetDone, LightResetDone, SaveDone, RestoreDone, CommandStep, Wrap, Signal, TransferStep, PortEvents,
    IsochService, LateTransferEvent
  };
  // Endpoint Context states.
  enum class EpState : uint8_t { Disabled = 0, Running = 1, Halted = 2, Stopped = 3, Error = 4 };
  struct Endpoint {
    std::array<uint32_t, 8> context{};  // the Endpoint Context as last taken from software
    EpState state = EpState::Disabled;
    uint8_t type = 0;  // EP Type of the context
    uint16_t maxPacket = 0;
    uint64_t dequeue = 0;
    bool cycle = true;
    // The TD the ring stands in: bytes moved so far (for Event Data), a
    // short packet seen, and whether a TD was left unfinished.
    bool inTd = false;
    uint32_t tdBytes = 0;
    bool tdShort = false;
    uint32_t trbMoved = 0;  // bytes of the current Normal TRB the device took before it NAKed
    // A control transfer: the setup packet of the current Setup Stage and
    // whether its Data Stage has run the request already.
    bool setupValid = false;
    std::array<uint8_t, 8> setup{};
    bool requestDone = false;
    bool restarted = false;  // a doorbell ran it again: its context says so when the ring runs
    uint32_t stallPolls = 0;  // haltedEndpointPolled: tries of the stalled TRB still to come
    std::optional<uint64_t> staleDequeue;  // fault: where a restart runs from instead of the new pointer
    // The TRBs read ahead of the dequeue pointer when the doorbell rang (up
    // to four, by address); a stop drops them, and only the
    // readAheadKeptAfterStop fault runs them afterwards as they were read.
    std::vector<std::pair<uint64_t, std::array<uint32_t, 4>>> readAhead;
    bool readAheadServed = false;
    std::optional<std::pair<uint32_t, std::array<uint32_t, 4>>> stoppedEvent;  // (interrupter, event) of its last stop
    WireRetry traceRetry;    // the transaction a NAK or a time-out left to a later doorbell
    // An isochronous ring: a service opportunity booked, a TD run since the
    // ring was last found empty, and that emptiness reported.
    bool isochBooked = false;
    bool isochTdRan = false;
    bool emptyReported = false;
    // (TRB, microframe): the SIA 0 TD at that TRB was found inside its
    // scheduling window and waits for its frame's first microframe.
    std::optional<std::pair<uint64_t, uint64_t>> isochTdDue;
    uint64_t shortAt = 0;  // the TRB of the TD's short packet: the search for the TD's end stops there after a lap
    bool lastEnt = false;  // the TRB run last had ENT: the next one is evaluated with it
    // A SuperSpeed IN burst the device ended with a short DP with EOB: the
    // next TD waits for the device's ERDY.
    bool awaitingErdy = false;
  };
  // Slot Context states (and Disabled: not enabled).
  enum class SlotState : uint8_t { Enabled = 0, Default = 1, Addressed = 2, Configured = 3 };
  struct DeviceSlot {
    bool enabled = false;
    SlotState state = SlotState::Enabled;
    std::array<uint32_t, 8> context{};  // the Slot Context as the controller keeps it
    std::array<Endpoint, 32> endpoints;  // by DCI; 0 unused
  };
  struct Timed {
    uint64_t atUs;
    uint64_t sequence;
    Work work;
    uint64_t generation;
    bool operator>(const Timed& o) const { return atUs != o.atUs ? atUs > o.atUs : sequence > o.sequence; }
  };
  using Trb = std::array<uint32_t, 4>;

  // All below: lock held.
  uint64_t NowUs() const;
  void Schedule(Work work, uint64_t delayUs);
  // Applies the register-only work (HCH, reset, save/restore completion) due
  // by now, so an access at the very instant it is due sees it; stops at the
  // first due work of another kind, which the scheduler thread runs in order.
  void SettleDueRegisterWork();
  void ResetRegisters(bool light);
  void SetRunStop(bool run);
  void HaltSettle();
  uint64_t Microframes(uint64_t us) const;
  void StartMfindex();
  void FreezeMfindex();
  void ScheduleWrap();
  // EWE is set, or the profile posts wrap events without it.
  bool WrapEventPostable() const;
  uint32_t WrapEventCode() const;
  bool StoppedRingKeepsPointer() const;
  uint8_t* Resolve(uint64_t bus, uint32_t length, bool write, const char* what);
  bool DmaRead(uint64_t bus, void* out, uint32_t length, const char* what);
  // Reads what the host's memory holds there, without a fault where it holds nothing (false then).
  bool PeekBus(uint64_t bus, void* out, uint32_t length) const;
  bool DmaWrite(uint64_t bus, const void* in, uint32_t length, const char* what);
  void HostControllerError();
  enum class Room : uint8_t { Yes, Full, None };
  bool LoadSegment(Interrupter& in, EventRing& ring, uint32_t segment);
  bool LatchEventRing(Interrupter& in);
  bool AdvancePosition(Interrupter& in, EventRing& ring);
  uint64_t EnqueueAddress(const EventRing& ring) const { return ring.segmentBase + 16ull * ring.index; }
  // Whether interrupter n's ring takes one more event; writes the ring-full
  // event when the slot left is the last one.
  Room MakeRoom(uint32_t n);
  // `interrupt` false: a blocking event (BEI 1), written without asking for an interrupt.
  void StoreEvent(Interrupter& in, Trb trb, bool interrupt = true);
  // Writes an event on interrupter n; false when the ring cannot take it.
  bool PostEvent(uint32_t n, Trb trb, bool interrupt = true);
  void CommandStep();
  // Runs one command: its completion code, and the Command Completion
  // Parameter and Slot ID it reports.
  uint32_t RunCommand(const Trb& trb, uint32_t& parameter, uint32_t& slotId);
  uint32_t ForceHeader(const Trb& trb) const;
  // Negotiate Bandwidth: the Bandwidth Request Events of the slots sharing
  // the commanded slot's root port (xhci_bandwidth_requests.cpp).
  uint32_t NegotiateBandwidth(uint32_t slotId);
  uint32_t SetLatencyToleranceValue(const Trb& trb, uint32_t& slotId);
  uint32_t ForceEvent(const Trb& trb);
  void PostHeldCompletion();
  // Device slots, contexts and transfer rings (xhci_slots.cpp).
  uint32_t ContextSize() const { return profile_.csz ? 64u : 32u; }
  DeviceSlot* SlotOf(uint32_t id);
  void DropSlots();
  void RingEndpoint(uint32_t slotId, uint32_t value);
  // Why a doorbell for an endpoint of an enabled slot is ignored, if it is
  // (xhci_doorbells.cpp).
  enum class DoorbellRefusal : uint8_t { None, EnabledSlot, NotControl, NotEnabled, StreamId, NotRunnable };
  DoorbellRefusal RefuseDoorbell(const DeviceSlot& slot, uint32_t dci, uint32_t streamId) const;
  // Posts the Transfer Event a doorbell gets without running anything.
  void AnswerDoorbell(uint32_t slotId, uint32_t dci, uint32_t code);
  // Slots other than `slotId` that hold a device's state (past Enabled).
  uint32_t DevicesHeld(uint32_t slotId) const;
  // The Command Completion Event of a command-ring Link TRB at `at`, when it
  // asks for one; false: the ring has no room now (try again later).
  bool CommandLinkEvent(uint64_t at, const Trb& link);
  // The Transfer Event of a transfer-ring Link TRB at `at`; false: no room.
  bool TransferLinkEvent(uint32_t slotId, uint32_t dci, uint64_t at, const Trb& link, bool& posted);
  uint32_t EnableSlot(uint32_t& slotId);
  uint32_t DisableSlot(uint32_t slotId);
  // The lowest address of the pool that no other slot holds; 0: none left.
  uint32_t FreeAddress(uint32_t slotId) const;
  // DCBAA entry `slotId` (0 when it cannot be read).
  uint64_t OutputContextOf(uint32_t slotId);
  void CopyInputEndpoints(uint32_t slotId, uint64_t input);
  bool ScratchpadsLive();
  bool ReadContext(uint64_t at, std::array<uint32_t, 8>& out, const char* what);
  bool WriteOutput(uint32_t slotId, uint32_t dci);
  uint32_t AddressDevice(const Trb& trb);
  uint32_t ConfigureEndpoint(const Trb& trb);
  uint32_t EvaluateContext(const Trb& trb);
  uint32_t EndpointCommand(const Trb& trb);
  uint32_t ResetDevice(const Trb& trb);
  uint32_t GetPortBandwidth(const Trb& trb);
  // Bandwidth domains (xhci_bandwidth.cpp): the primary one of a root port
  // per bus class, and the transaction translator of a high-speed hub.
  uint32_t TtHubOf(const std::array<uint32_t, 8>& slotContext) const;
  uint32_t BusClassOf(const std::array<uint32_t, 8>& slotContext) const;
  uint64_t PrimaryLoad(uint32_t rootPort, uint32_t busClass, uint32_t slotId,
                       const std::array<Endpoint, 32>* candidate) const;
  uint64_t TtLoad(uint32_t hub, uint32_t slotId, const std::array<Endpoint, 32>* candidate) const;
  // The completion code a Configure Endpoint gets for its bandwidth: 0 when
  // `endpoints` fit slot `slotId`'s domains, else Bandwidth Error or
  // Secondary Bandwidth Error.
  uint32_t BandwidthRefusal(uint32_t slotId, const std::array<Endpoint, 32>& endpoints);
  uint32_t PrimaryRefusal(uint32_t ttHub) const;
  // A slot about to be disabled keeps its reservation (a faulty profile).
  void KeepReservation(uint32_t slotId);
  uint8_t RootPortPercent(uint32_t port, uint32_t devSpeed) const;
  uint8_t RootPortShare(uint32_t port, uint32_t devSpeed) const;  // without the faulty released points
  uint8_t TtPercent(uint32_t hub, uint32_t devSpeed) const;
  // Bytes of the driver buffer from bus address `bus` to its end (0: none).
  uint32_t DmaRoom(uint64_t bus) const;
  // Reservations no slot holds any more (faulty profiles), by domain key.
  std::map<uint32_t, uint64_t> keptLoad_;
  std::map<uint32_t, int32_t> releasedShare_;  // faults: points commands added to (or took from) a root port's share
  bool IsochEndpointsBuffered(const std::array<Endpoint, 32>& endpoints) const;
  // The endpoints of slot `id` as `endpoints` says and of the others as they
  // are fit the profile's endpoint resources.
  bool EndpointResourcesFit(uint32_t id, const std::array<Endpoint, 32>& endpoints) const;
  bool StreamsAllowed(const std::array<uint32_t, 8>& context) const;
  // Device Notification Events for the Sublink Speed notifications a device
  // sends once addressed, while DNCTRL lets them through.
  void PostSublinkSpeedNotifications(uint32_t slotId, const DeviceModel& device);
  void LoadEndpoint(Endpoint& ep, const std::array<uint32_t, 8>& context);
  // The device a slot context leads to, with the controller's own checks
  // (speed, hubs on the way, transaction translator); null: a transaction error.
  DeviceModel* Reach(const std::array<uint32_t, 8>& slotContext);
  void StopEndpoint(uint32_t slotId, uint32_t dci);
  uint32_t StoppedResidue(const Endpoint& ep);
  void ReadAhead(Endpoint& ep);
  bool ReadTransferTrb(Endpoint& ep, uint64_t at, Trb& trb);
  void ClearDefaultEndpointFields(std::array<uint32_t, 8>& context) const;
  void WriteDisabledContext(uint32_t slotId, uint32_t dci);
  uint32_t CommandInterrupter();
  uint32_t TransferInterrupter(uint32_t target);
  void TransferStep();
  // The device of the slot has room or data now (DeviceModel::
  // TakeTransferReadyRequest): its endpoints with a TD waiting run again.
  void RequeueWaiting(uint32_t slotId);
  enum class Ran : uint8_t { Next, Idle, Hold, Halt };
  bool TakeErdy(DeviceSlot& slot, uint32_t slotId, uint32_t dci);  // the next TD after an EOB may start
  Ran RunTransferTrb(uint32_t slotId, uint32_t dci, bool& posted);
  void PostTransferEvent(uint32_t target, Trb event, bool& posted, bool interrupt = true);
  // Isochronous rings (xhci_isoch.cpp): TDs run at the endpoint's service
  // opportunities, every 2^Interval microframes of MFINDEX.
  uint64_t MicroframeCount() const;
  uint64_t MicroframeStartUs(uint64_t microframe) const;
  uint64_t NextServiceMicroframe(const Endpoint& ep) const;
  void BookIsochService(uint32_t slotId, uint32_t dci, uint64_t microframe);
  void IsochService();
  void ServeIsoch(uint32_t slotId, uint32_t dci);
  // The transfer TRB at `at` past the Link TRBs that lead to it (`at` and
  // `cycle` follow them); false when the controller does not own it.
  bool PeekTransferTrb(uint64_t& at, bool& cycle, Trb& trb);
  // What waits at the endpoint's dequeue pointer: no TD, a TD due at
  // `startMicroframe` (SIA 1: at once; SIA 0: its Frame ID's frame, inside
  // the scheduling window), or a SIA 0 TD whose frame is past (not
  // schedulable). `at` is its first TRB, past any Link TRBs.
  enum class IsochTd : uint8_t { None, Due, Missed };
  IsochTd IsochTdWaiting(Endpoint& ep, uint64_t& at, uint64_t& startMicroframe);
  // The Isochronous Scheduling Threshold HCSPARAMS2 states, in whole frames.
  uint64_t IsochThresholdFrames() const;
  // Passes over the TD at `at` with a Missed Service Error event; false
  // when its last TRB is not on the ring yet.
  bool MissIsochTd(uint32_t slotId, uint32_t dci, uint64_t at);
  void ResumeTransfers();
  void PostPortEvents();
  bool PostStopped();
  void RequestStop(bool abort);
  void MarkPending(Interrupter& in);
  void CheckSignals(std::vector<uint32_t>& out);
  uint32_t ModerationCounter(const Interrupter& in) const;
  void WriteErdp(uint32_t n, uint64_t value, bool low, bool high);
  void Loop();
  // Extended capabilities (lock held).
  void BuildExtendedCapabilities();
  bool ReadLegacy(uint32_t offset, uint32_t& value);
  bool WriteLegacy(uint32_t offset, uint32_t value);
  void RaiseSmiFlag(uint32_t flag);
  uint32_t ReadDebug(uint32_t at) const;
  void WriteDebug(uint32_t at, uint32_t value);

  const XhciProfile profile_;
  const Shape shape_;
  const InterruptSink sink_;
  mutable std::mutex mutex_;

  // Operational state.
  uint32_t usbcmd_ = 0;
  bool halted_ = true;
  bool hse_ = false, eint_ = false, pcd_ = false, sre_ = false, sss_ = false, rss_ = false, cnr_ = false, hce_ = false;
  uint32_t dnctrl_ = 0;
  uint64_t dcbaap_ = 0;
  uint32_t configReg_ = 0;
  uint32_t pagesize_ = 1;
  // Command ring.
  bool crr_ = false;
  bool ccs_ = false;
  bool commandRingStopped_ = false;  // a Command Ring Stopped event was posted since the reset
  bool crcrLowWrittenRunning_ = false;  // CRR when CRCR's low dword was last written
  uint32_t stopBitsWrittenRunning_ = 0;  // CS and CA of that write when the ring ran (a faulty read keeps them)
  uint64_t commandSegmentStart_ = 0;     // where the command ring was entered last
  std::deque<RingSegmentUse> segmentsUsed_;
  void NoteSegmentUse(RingSegmentUse use);
  uint64_t commandDequeue_ = 0;
  bool stopRequested_ = false;
  bool abortRequested_ = false;
  bool commandStepQueued_ = false;
  bool commandHeld_ = false;  // waiting for room on the event ring
  uint64_t lastRunTrb_ = 0;
  std::optional<Trb> heldCompletion_;  // fault: a completion posted after the next command's
  std::vector<std::pair<uint32_t, Trb>> lateNotifications_;  // (interrupter, event) after the completion
  std::deque<std::pair<uint32_t, Trb>> lateTransferEvents_;   // fault: (interrupter, event) due at their LateTransferEvent
  std::optional<Trb> roomHeldCompletion_;  // a completion waiting for room on the event ring
  bool resetting_ = false;
  bool cssWritten_ = false;
  bool lightResetting_ = false;
  uint64_t nextWrapUs_ = 0;
  // MFINDEX.
  uint32_t mfindexBase_ = 0;
  uint64_t mfindexStartUs_ = 0;
  bool mfindexRunning_ = false;
  std::vector<Interrupter> interrupters_;
  InterruptDelivery delivery_;
  uint32_t vectors_ = 1;
  std::vector<DoorbellRing> doorbells_;
  std::vector<uint64_t> signalled_;  // by interrupter, never reset
  std::array<uint32_t, 256> doorbellValues_{};  // last written, by register
  // Device slots by ID (index 0 unused), and the endpoints whose doorbell
  // was rung, in the order rung (slot << 8 | DCI).
  std::vector<DeviceSlot> slots_;
  std::deque<uint32_t> transferQueue_;
  std::vector<uint32_t> stallPollsDue_;  // haltedEndpointPolled: endpoints to try again
  // Devices that asked to attach again (root port, route string), reconnected
  // by the bus once the scheduler has let go of its locks.
  std::vector<std::pair<uint8_t, uint32_t>> reconnects_;
  bool transferStepQueued_ = false;
  bool transferHeld_ = false;  // waiting for room on an event ring
  bool scratchpadsChecked_ = false;
  std::optional<std::pair<uint32_t, Trb>> heldTransferEvent_;  // fault: posted after the next one
  std::vector<std::pair<uint64_t, uint32_t>> isochDue_;  // booked service opportunities: (when, slot << 8 | DCI)
  // Port change bits by root port, the ports whose event is still to be
  // written, and whether the stack has handed the controller to a test.
  std::vector<bool> portChanged_;
  std::deque<std::pair<uint8_t, bool>> portEvents_;  // the port, and whether its event completes with an error
  // Ports whose connection a starting controller reports once its detect
  // time is up (when, logical us; port).
  std::vector<std::pair<uint64_t, uint8_t>> detecting_;
  uint32_t previousEnable_ = 0;  // the slot the command just run enabled, 0 when it enabled none
  uint32_t previousDisable_ = 0;  // the slot the command just run disabled, 0 when it disabled none
  bool primitive_ = false;
  std::deque<uint16_t> beltsTaken_;  // Set LTV's BELT values, never reset
  bool writeWhileHalted_ = false;  // fault: a port event reaches memory while halted
  uint32_t legacySupport_ = 0;
  uint32_t legacyControl_ = 0;
  // Extended capability dwords from kProtocolOffset, the first dword of
  // each capability (by offset), and what faulty ones took from writes.
  std::vector<uint32_t> extended_;
  std::vector<uint32_t> capabilityStarts_;
  std::vector<uint32_t> nameStrings_;  // offsets of the Supported Protocol name strings
  uint32_t debugOffset_ = 0;
  std::array<uint32_t, 16> debug_{};
  std::map<uint32_t, uint32_t> writtenIds_;
  std::map<uint32_t, uint32_t> writtenNames_;

  // Driver memory: by handle, and by bus address for DMA.
  std::map<uint64_t, Buffer> buffers_;
  std::map<uint64_t, uint64_t> byBus_;  // bus address -> handle
  uint64_t nextHandle_ = 0x10;
  uint64_t nextBus_;
  std::vector<DmaFault> faults_;

  // NAKed bulk OUT transactions (xhci_slots.cpp): a faulty controller keeps
  // trying (as strays, once a frame) what Reset Device or Disable Slot should
  // have ended, until the device takes the data or goes, or the controller
  // halts.
  struct StrayTransaction {
    WireTarget wire;
    uint32_t length = 0;
    WireRetry retry;
    uint32_t tries = 0;
  };
  void PollNakedTransfersLater();
  void KeepStrayTransactions(uint32_t slotId);
  bool TryStray(StrayTransaction& stray);  // false once it is over
  std::vector<StrayTransaction> strayTransactions_;

  // Scheduler.
  std::priority_queue<Timed, std::vector<Timed>, std::greater<Timed>> timed_;
  uint64_t sequence_ = 0;
  uint64_t generation_ = 0;  // bumped by resets: older timed work is void
  std::atomic<bool> stopping_{false};
  kx::platform::Event wake_{kx::platform::ResetMode::Auto};
  kx::platform::Thread thread_;  // takes part in virtual time
};

}  // namespace rigsim
