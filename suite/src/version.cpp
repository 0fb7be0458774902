// The version this library was built as; the banner lines of a run read it.
#include <platform/export.h>

KX_EXTERN_C const char* KxVersion_PlanReader() { return KX_VERSION_STRING; }
