// Fuzz entry for the descriptor walks: whatever bytes a device sends, every
// walk, list, getter and dump stays inside them. Written as a libFuzzer entry
// point; fuzz_driver.cpp runs it without libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <benchcore/AppState.h>
#include <corekit/exceptions.h>
#include <desckit/descriptor_range.h>
#include <desckit/descriptor_set.h>
#include <desckit/usb_helper.h>

namespace {

CUsbHelper& Helper() {
  static CUsbHelper* helper = [] {
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    return new CUsbHelper(nullptr);
  }();
  return *helper;
}

// Walks that follow the iterator's rules may throw its two errors; anything
// else escaping is a finding.
template <class F>
void MayThrowWalkError(F&& walk) {
  try {
    walk();
  } catch (const KXRunTimeException&) {
  }
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned short length = static_cast<unsigned short>(size > 0xFFFF ? 0xFFFF : size);
  // An exact-size copy: one byte past the end is a sanitizer finding.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[length ? length : 1]);
  if (length) std::memcpy(bytes.get(), data, length);
  const CDescriptorRange range(length ? bytes.get() : nullptr, length);

  const CDescriptorRangeIterator validEnd = range.ValidUntil();
  const unsigned short count = range.Count();
  const auto all = range.GetAll();
  Check(all->size() == count);
  for (const auto& sub : *all) Check(sub.SubRangeOf(range));
  for (unsigned short n = 0; n < count; ++n) {
    const CDescriptorRangeIterator it = range.begin() + n;
    (void)CUsbHelper::GenerateDescriptorLabel(**it, nullptr);
    (void)it.As<_USB_INTERFACE_DESCRIPTOR>();
  }
  (void)range.FirstTooShort();
  (void)validEnd;
  for (unsigned char type : {0x02, 0x04, 0x05, 0x0B, 0x10, 0x24, 0x30}) Check(range.Count(type) <= count);
  MayThrowWalkError([&] { (void)range.FindFirst(0x05); });
  MayThrowWalkError([&] { (void)range[count]; });
  (void)range.OutputString(Helper(), true);
  (void)range.OutputString(Helper(), false);

  CConfigDescriptorSet config(Helper(), 0);
  config.SetDescriptor(data, length);
  const auto interfaces = config.GetInterfaceList();
  for (const auto& sub : *interfaces) Check(sub.SubRangeOf(config));
  const auto functions = config.GetFunctionList();
  for (const auto& sub : *functions) Check(sub.SubRangeOf(config));

  CBOSDescriptorSet bos(Helper());
  bos.SetDescriptor(data, length);
  const uint8_t* end = bos.Bytes() + bos.Length();
  const auto inside = [&](const void* p, size_t need) {
    const auto* b = static_cast<const uint8_t*>(p);
    // A record handed out lies inside the set (its bLength is the caller's to judge).
    Check(p == nullptr || (b >= bos.Bytes() && b + need <= end));
  };
  inside(bos.Get20ExtensionDesc(), 7);
  inside(bos.GetSSDesc(), 10);
  inside(bos.GetContainer(), 20);
  inside(bos.GetPDCap(), 18);
  inside(bos.GetBattery(), 24);
  inside(bos.GetConsumer(), 24);
  if (const auto* provider = bos.GetProvider()) inside(provider, 8u + 4u * provider->bNumOfPDObjects);
  (void)bos.SupportsSuperSpeed();
  return 0;
}
