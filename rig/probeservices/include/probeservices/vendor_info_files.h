// The vendor info files of the device under test, chosen by the operator: the
// caller owns what the reads hand out until it passes them to the clean-up.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <vector>

class CVendorInfoFile;
struct tagKX_IOPTRS;

// 1 with the file of the upstream port loaded; 0x40000000 when none was chosen
// or it could not be loaded (the pointer is then null).
KX_EXTERN_C TEST_STATUS KXCommon_ReadSingleVIF(tagKX_IOPTRS* context, CVendorInfoFile** vif);
// 1 with a new list of the downstream ports' files, in the order chosen.
KX_EXTERN_C TEST_STATUS KXCommon_ReadMultipleVIFs(tagKX_IOPTRS* context, std::vector<CVendorInfoFile*>** list);
// Takes both from the caller (nulling its pointers) and deletes them; always 1.
KX_EXTERN_C TEST_STATUS KXCommon_CleanupVIFs(tagKX_IOPTRS* context, CVendorInfoFile** vif,
                                             std::vector<CVendorInfoFile*>** list);
