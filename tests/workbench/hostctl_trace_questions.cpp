// The xHCI host-controller suite's questions about the analyzer trace, in the
// scripted operator's table: WorkbenchDemo answers each one from the
// simulated bus trace with the predicate the module's tests read it by (the
// headers register them as this file is loaded), rather than closing the
// question unanswered.
#include "bus_trace_questions.h"
#include "end_of_burst_trace.h"
#include "interval_trace_questions.h"
#include "isoch_interval_trace.h"
#include "lgo_u1_trace.h"
#include "packets_pending_trace.h"
#include "transfer_trace_questions.h"
