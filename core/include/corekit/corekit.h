// Everything CoreKit offers, in one include.
#pragma once

#include <corekit/conversions.h>
#include <corekit/exceptions.h>
#include <corekit/file_copy.h>
#include <corekit/formatting.h>
#include <corekit/safe_string.h>
#include <corekit/simple_buffer.h>
#include <corekit/sv_wrapper.h>
#include <corekit/time_strings.h>
