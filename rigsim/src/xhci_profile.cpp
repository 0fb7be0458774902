// The bench file's names for the register model's profile fields and fault
// knobs, so the bench reader stays a table walk.
#include <rigsim/xhci_core.h>

#include <cstdint>

namespace rigsim {

namespace {

// Each member pointer given as the template argument makes its own function, yet they all share
// one signature, so fields of different widths and bools fit the same table column as plain
// function pointers. The expression p.*Member is an lvalue, so decltype yields a reference type.
// Without remove_reference_t the cast below would be to a reference, which a uint64_t cannot
// become for a field of another type.
template <auto Member>
void Set(XhciProfile& p, uint64_t v) {
  using T = std::remove_reference_t<decltype(p.*Member)>;
  // The cast narrows without a check: 0x1FF put in an 8-bit unsigned field is stored as 0xFF,
  // while a bool takes any nonzero value as true. The bound in the field's table row therefore has
  // to be applied before this call, and a bound wider than its member would let values be cut
  // silently.
  p.*Member = static_cast<T>(v);
}

// Each row holds the bench name, the largest value accepted and the setter. The bound limits size
// only: rtsOff stops at the last 32-byte boundary below 4 GiB, but a smaller unaligned value is
// still within it. Some values have a special sense where they are used. A usb3MinorRevision of
// 0xFF keeps the minor revision of the port range, an extraCapabilityId of 0 adds no such
// capability, a microframeNs of 0 counts as 1 when a microframe's start is computed, and
// msixTableSize is one less than the entry count, so 7 describes 8 entries.
constexpr XhciProfileField kFields[] = {
    {"hciVersion", 0xFFFF, Set<&XhciProfile::hciVersion>},
    {"capLength", 0xFF, Set<&XhciProfile::capLength>},
    {"maxIntrs", 0x7FF, Set<&XhciProfile::maxIntrs>},
    {"erstMax", 15, Set<&XhciProfile::erstMax>},
    {"maxScratchpads", 1023, Set<&XhciProfile::maxScratchpads>},
    {"scratchpadRestore", 1, Set<&XhciProfile::scratchpadRestore>},
    {"u1ExitLatency", 0xFF, Set<&XhciProfile::u1ExitLatency>},
    {"u2ExitLatency", 0xFFFF, Set<&XhciProfile::u2ExitLatency>},
    {"ac64", 1, Set<&XhciProfile::ac64>},
    {"csz", 1, Set<&XhciProfile::csz>},
    {"ppc", 1, Set<&XhciProfile::ppc>},
    {"lhrc", 1, Set<&XhciProfile::lhrc>},
    {"spc", 1, Set<&XhciProfile::spc>},
    {"sec", 1, Set<&XhciProfile::sec>},
    {"cfc", 1, Set<&XhciProfile::cfc>},
    {"hccParams2", 0xFFFFFFFF, Set<&XhciProfile::hccParams2>},
    {"extendedPropertyBitmap", 0xFFFFFF, Set<&XhciProfile::extendedPropertyBitmap>},
    {"reservedHcsParams2Bits", 0xFFFFFFFF, Set<&XhciProfile::reservedHcsParams2Bits>},
    {"msiMmc", 7, Set<&XhciProfile::msiMmc>},  // 6 and 7 are reserved: for faulty profiles
    {"msiMme", 5, Set<&XhciProfile::msiMme>},
    {"msixTableSize", 0x7FF, Set<&XhciProfile::msixTableSize>},
    {"msiCapability", 1, Set<&XhciProfile::msiCapability>},
    {"msixCapability", 1, Set<&XhciProfile::msixCapability>},
    {"classCode", 0xFFFFFF, Set<&XhciProfile::classCode>},
    {"bar0Address", UINT64_MAX, Set<&XhciProfile::bar0Address>},
    {"sbrn", 0xFF, Set<&XhciProfile::sbrn>},
    {"fladj", 0x3F, Set<&XhciProfile::fladj>},
    {"rtsOff", 0xFFFFFFE0, Set<&XhciProfile::rtsOff>},
    {"usb3MinorRevision", 0xFF, Set<&XhciProfile::usb3MinorRevision>},
    {"usb2Blc", 1, Set<&XhciProfile::usb2Blc>},
    {"usb2L1c", 1, Set<&XhciProfile::usb2L1c>},
    {"usb2Ihi", 1, Set<&XhciProfile::usb2Ihi>},
    {"usb2Psic", 3, Set<&XhciProfile::usb2Psic>},
    {"usb2Hso", 1, Set<&XhciProfile::usb2Hso>},
    {"usb3SpeedIds", 1, Set<&XhciProfile::usb3SpeedIds>},
    {"usb32TopGen1x2", 1, Set<&XhciProfile::usb32TopGen1x2>},
    {"otherProtocol", 2, Set<&XhciProfile::otherProtocol>},
    {"debugErstMax", 0x1F, Set<&XhciProfile::debugErstMax>},
    {"extraCapabilityId", 0xFF, Set<&XhciProfile::extraCapabilityId>},
    {"ltc", 1, Set<&XhciProfile::ltc>},
    {"bnc", 1, Set<&XhciProfile::bnc>},
    {"fse", 1, Set<&XhciProfile::fse>},
    {"forceHeader", 1, Set<&XhciProfile::forceHeader>},
    {"forceEvent", 1, Set<&XhciProfile::forceEvent>},
    {"haltLatencyUs", 10'000'000, Set<&XhciProfile::haltLatencyUs>},
    {"resetUs", 10'000'000, Set<&XhciProfile::resetUs>},
    {"lightResetUs", 10'000'000, Set<&XhciProfile::lightResetUs>},
    {"saveRestoreUs", 10'000'000, Set<&XhciProfile::saveRestoreUs>},
    {"commandLatencyUs", 1'000'000, Set<&XhciProfile::commandLatencyUs>},
    {"addressPool", 127, Set<&XhciProfile::addressPool>},
    {"deviceResources", 0xFF, Set<&XhciProfile::deviceResources>},
    {"ignoredDoorbellEvent", 1, Set<&XhciProfile::ignoredDoorbellEvent>},
    {"superSpeedIntervalBudget", 0xFFFFFFFF, Set<&XhciProfile::superSpeedIntervalBudget>},
    {"isochEndpointBytes", 0xFFFFFFFF, Set<&XhciProfile::isochEndpointBytes>},
    {"endpointResources", 0xFF, Set<&XhciProfile::endpointResources>},
    {"microframeNs", 10'000'000, Set<&XhciProfile::microframeNs>},
    {"notificationsAfterCompletion", 1, Set<&XhciProfile::notificationsAfterCompletion>},
    {"erstszReadPerPass", 1, Set<&XhciProfile::erstszReadPerPass>},
    {"usb2Hlc", 0xFF, Set<&XhciProfile::usb2Hlc>},
    {"usb2ResumeShowsU3", 1, Set<&XhciProfile::usb2ResumeShowsU3>},
};

// The # operator turns the member's name into the bench name, so the two cannot drift apart and a
// misspelt knob does not compile. It also means that renaming a member of XhciFaults renames the
// knob in bench files. A template could not do this, as it has no access to the spelling of its
// argument. The macro is undefined after the table to keep it out of the rest of the translation
// unit.
#define KX_KNOB(name) {#name, &XhciFaults::name}
// Rows carry a bare member pointer and no setter, so every knob must be a member of the same type;
// one that needs a number belongs in the profile fields instead. Knobs can depend on the profile
// and on each other. The psi knobs change nothing unless usb3SpeedIds is set and the USB 3 range
// has a nonzero minor revision, and noSupportedProtocol empties the ranges before protocolPortZero
// looks at them. With msixTablePbaOverlap and an msixTableSize of 7, the table takes 128 bytes and
// the pending bits start 64 bytes into it, at 0x3040. The name usb2Hso is in both tables, and
// either one sets the capability bit.
constexpr XhciFaultKnob kKnobs[] = {
    KX_KNOB(imodiNotReset), KX_KNOB(runLeftAfterLightReset), KX_KNOB(ehbSetAfterReset),
    KX_KNOB(pagesizeWritable), KX_KNOB(mfindexWritable), KX_KNOB(mfindexRunsWhileHalted),
    KX_KNOB(cssReadsOne), KX_KNOB(eintClearedByZero), KX_KNOB(ehbNotCleared),
    KX_KNOB(interruptIgnoresIe), KX_KNOB(interruptIgnoresInte), KX_KNOB(crcrReadsRcsAndPointer),
    KX_KNOB(crcrTakesPointerWhileRunning), KX_KNOB(crrWritable), KX_KNOB(csReadsOne),
    KX_KNOB(caReadsOne), KX_KNOB(stopTakenWhileStopped), KX_KNOB(stopOnZeroWrite),
    KX_KNOB(stopEventAtStoppedTrb), KX_KNOB(completionAtLinkTrb), KX_KNOB(nonZeroCompletionParameter),
    KX_KNOB(wrapEventsWithoutEwe), KX_KNOB(noRingFullEvent), KX_KNOB(processWhileFull),
    KX_KNOB(getExtendedPropertyWithoutGsc), KX_KNOB(outOfOrderCompletions), KX_KNOB(segmentDroppedOnShrink),
    KX_KNOB(capabilityIdWritable), KX_KNOB(supportedProtocolWritable), KX_KNOB(overlappingPortRanges),
    KX_KNOB(noPortOffsetOne), KX_KNOB(smiFlagsNotSet), KX_KNOB(smiFlagsNotClearable), KX_KNOB(capabilityId7),
    KX_KNOB(noSupportedProtocol), KX_KNOB(protocolPortZero), KX_KNOB(protocolPortAboveMax),
    KX_KNOB(noPciCapabilityList), KX_KNOB(disableSlotRefused), KX_KNOB(addressDeviceBsrRefused),
    KX_KNOB(noPmCapability), KX_KNOB(twoMsixCapabilities), KX_KNOB(msixTablePbaOverlap), KX_KNOB(pciCapabilityLoop),
    KX_KNOB(transferEventWithoutIoc), KX_KNOB(transferEventsOutOfOrder), KX_KNOB(transferBatchStopsAfterFirst),
    KX_KNOB(transactionsNotRetried),
    KX_KNOB(transferEventsOnPrimary), KX_KNOB(primaryTransferEventsOnSecondary),
    KX_KNOB(commandCompletionsOnSecondary), KX_KNOB(vectorOffByOne), KX_KNOB(portEventsWhileHalted),
    KX_KNOB(addressDeviceTransactionError),
    KX_KNOB(slotIdPastMaxSlotsEn), KX_KNOB(slotIdRepeated), KX_KNOB(noSlotsWithSlotId),
    KX_KNOB(addressChangesInterrupterTarget), KX_KNOB(addressCopiesAllContexts), KX_KNOB(addressBsr1OnAddressed),
    KX_KNOB(addressReused), KX_KNOB(disableSlotLeavesEp0Running), KX_KNOB(addressDisabledSlot),
    KX_KNOB(unknownCommandSucceeds), KX_KNOB(disableAddressedSlotRefused), KX_KNOB(refusedAddressClearsAddress),
    KX_KNOB(addressDropsEp0Dcs), KX_KNOB(addressEp0NotRunning), KX_KNOB(ignoresMaxSlotsEn),
    KX_KNOB(repeatDisableSucceeds), KX_KNOB(defaultSlotWithAddress),
    KX_KNOB(feSetFromVersion1), KX_KNOB(feDroppedOn096), KX_KNOB(configureCopiesUnaddedContexts),
    KX_KNOB(bandwidthUnlimited), KX_KNOB(refusedConfigureWritesOutput), KX_KNOB(evaluateChangesSlotState),
    KX_KNOB(evaluateKeepsEp0MaxPacket), KX_KNOB(gen1SublinkNotification), KX_KNOB(sublinkNotificationsReversed),
    KX_KNOB(oneSublinkNotification), KX_KNOB(addedEndpointsStopped), KX_KNOB(configureLeavesSlotAddressed), KX_KNOB(dropKeepsOutputContexts),
    KX_KNOB(deconfigureKeepsOutputContexts), KX_KNOB(periodicIntervalRewritten), KX_KNOB(evaluateRefusesExitLatency),
    KX_KNOB(evaluateCopiesUnaddedContexts),
    KX_KNOB(psiMissingPortSpeed), KX_KNOB(psiZeroPsiv), KX_KNOB(psiAsymmetric), KX_KNOB(psiHalfDuplex),
    KX_KNOB(psiLpOnGen1), KX_KNOB(psiRateMismatch),
    KX_KNOB(erdpKeptByReset), KX_KNOB(getExtendedPropertyTransactionError), KX_KNOB(usb3L1c), KX_KNOB(usb2Hso),
    KX_KNOB(runWriteRestarts),
    KX_KNOB(usb2PortpmscReservedWritable), KX_KNOB(flaKeptOnConnect), KX_KNOB(flaKeptByPortReset),
    KX_KNOB(u1TimeoutKeptByPortReset), KX_KNOB(usb2PortpmscKeptByReset), KX_KNOB(u2TimeoutKeptByReset),
    KX_KNOB(portpmscClearedByLightReset), KX_KNOB(l1StatusWritable), KX_KNOB(l1WithoutStatus), KX_KNOB(lwsReadsOne),
    KX_KNOB(usb3PortpmscKeptByReset),
    KX_KNOB(eventDataUnalignedWithoutEd), KX_KNOB(eventDataRequestedLength), KX_KNOB(eventDataLengthNotReset),
    KX_KNOB(eventDataCodeAlwaysSuccess), KX_KNOB(commandLinkEventOnTarget), KX_KNOB(commandLinkEventSlotId),
    KX_KNOB(commandLinkEventError), KX_KNOB(commandLinkEventWithoutIoc), KX_KNOB(transferLinkEventOnPrimary),
    KX_KNOB(transferLinkEventLength), KX_KNOB(doorbellRunsEnabledSlot), KX_KNOB(doorbellRunsDefaultSlotEndpoints),
    KX_KNOB(doorbellRunsAddressedSlotEndpoints), KX_KNOB(doorbellRunsDisabledEndpoints),
    KX_KNOB(doorbellLatchedWhileHalted), KX_KNOB(doorbellTakesStreamId), KX_KNOB(doorbellStreamIdReadBack),
    KX_KNOB(pcdNotSet), KX_KNOB(pcdNotCleared), KX_KNOB(plugEventPortMirrored), KX_KNOB(eventForUnpoweredPlug),
    KX_KNOB(eventForUnpoweredUnplug), KX_KNOB(usb2EnabledAtPlug), KX_KNOB(prcKept),
    KX_KNOB(cscFirstClearIgnored), KX_KNOB(detachLeavesPolling), KX_KNOB(usb3EmptyPowerOnDisabled),
    KX_KNOB(pcdClearedByZero), KX_KNOB(plugEventCodeError), KX_KNOB(changeEventCodeError),
    KX_KNOB(pedWriteKept), KX_KNOB(usb3DisableSilent), KX_KNOB(rxDetectIgnoredWhenDisabled),
    KX_KNOB(u3TakenWhenDisabled), KX_KNOB(wprReadsOne), KX_KNOB(wrcNotSet), KX_KNOB(ppDroppedByWarmReset),
    KX_KNOB(ppDroppedByHotReset), KX_KNOB(prcClearedByZero), KX_KNOB(wrcClearedByZero),
    KX_KNOB(wrcKept), KX_KNOB(usb3PowerOnNotEnabled),
    KX_KNOB(crcrReadsPointer), KX_KNOB(crcrTakesRcsWhileRunning), KX_KNOB(ehbKeptWhenCaughtUp),
    KX_KNOB(wrapEventNotSuccess), KX_KNOB(smiEventNotMirrored), KX_KNOB(stoppedRingKeepsPointer),
    KX_KNOB(crrReadsZero), KX_KNOB(ehbNotSet), KX_KNOB(eintNotSet), KX_KNOB(crrKeptAfterStop),
    KX_KNOB(evaluateStopsEp0), KX_KNOB(enableSlotNoSlotsLeft), KX_KNOB(enableSlotRefused),
    KX_KNOB(evaluateKeepsInterrupterTarget),
    KX_KNOB(stackEvaluateRefusedAtFullSpeed),
    KX_KNOB(negotiateBandwidthRefused), KX_KNOB(noBandwidthRequests), KX_KNOB(bandwidthRequestForCommandedSlot),
    KX_KNOB(bandwidthRequestNotSuccess), KX_KNOB(bandwidthRequestsOnPrimary), KX_KNOB(setLtvRefused),
    KX_KNOB(setLtvSlotId), KX_KNOB(forceHeaderSlotId),
    KX_KNOB(beiIgnored), KX_KNOB(isochEventsSilent), KX_KNOB(noRingUnderrun), KX_KNOB(errorEventsBlocked),
    KX_KNOB(ringFullErrorCodeSuccess), KX_KNOB(noOpTransferEventMissing),
    KX_KNOB(u3EntryEventWithoutU3e), KX_KNOB(u3EntryNoEvent), KX_KNOB(u3EntryNoPlc), KX_KNOB(u3WithoutLws),
    KX_KNOB(resumeEventWithoutPlc), KX_KNOB(plcKept), KX_KNOB(plcClearedByZero), KX_KNOB(wakeSkipsResume),
    KX_KNOB(wakeWithoutPlc), KX_KNOB(hleNotKept), KX_KNOB(noHardwareL1), KX_KNOB(resumeNoEvent),
    KX_KNOB(u3EntryPlcKept), KX_KNOB(resumeEventPortMirrored), KX_KNOB(evaluateDropsExitLatency),
    KX_KNOB(resumeStateKept), KX_KNOB(usb2SuspendIgnored),
};
#undef KX_KNOB

}  // namespace

// The span takes its length from the array, so a new row needs no count changed elsewhere. The
// table has static storage, which lets callers keep the span for the whole run, and its elements
// are const: a caller alters a profile through a row's setter, never the row. The bound is only
// passed along here, so comparing a value with it falls to the code that walks the table.
std::span<const XhciProfileField> XhciProfileFields() { return kFields; }
// Same lifetime and sizing as the field table. The member pointers belong to XhciFaults, so they
// are applied to the faults member of a profile, not to the profile itself. Both tables sit in the
// unnamed namespace, which leaves these two functions as the way in from other translation units.
std::span<const XhciFaultKnob> XhciFaultKnobs() { return kKnobs; }

}  // namespace rigsim
