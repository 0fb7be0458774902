// The device summary: a plain-text profile of the host controller and the
// device under test, with the embedded devices of a hub and the aggregate
// maximum power of its ports.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

struct tagKX_IOPTRS;

KX_EXTERN_C TEST_STATUS DFW_Summary(tagKX_IOPTRS* context);
